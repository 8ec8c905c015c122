// The challenge page's counters over real HTTP: each outcome of a page and of a verification,
// sent to the library's server on a Unix socket, moves exactly its own series; and the program's
// -metrics-listen serves /metrics and /healthz on a loopback port and on a Unix socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <signal.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "address.h"
#include "flags.h"
#include "metrics.h"
#include "process.h"
#include "redis_server.h"
#include "server.h"
#include "service.h"
#include "temp_dir.h"
#include "text.h"
#include "token.h"
#include "work.h"

namespace blacklist::challenge {
namespace {

// Sends raw bytes to address (host:port, or a Unix socket path) and returns everything answered
// before the server closes the connection or 5 s pass.
std::string roundTrip(const std::string& address, const std::string& request) {
  // A slash marks a Unix socket path; host:port text contains none, so one helper serves the
  // page's socket and both kinds of metrics endpoint.
  int fd = -1;
  if (address.find('/') != std::string::npos) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", address.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      // This text does not begin with "HTTP/1.1 ", so status() turns it into -1 and the caller's
      // status check fails with the words at hand.
      return "connect failed";
    }
  } else {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port =
        htons(static_cast<uint16_t>(std::atoi(address.c_str() + address.find(':') + 1)));
    inet_pton(AF_INET, address.substr(0, address.find(':')).c_str(), &addr.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return "connect failed";
    }
  }
  // The limit holds for each recv, so it starts again with every piece that arrives.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (size_t off = 0; off < request.size();) {
    // Without MSG_NOSIGNAL, a server that answers and closes early would end the whole test
    // program with SIGPIPE. A failed send only stops the sending; the answer is still read below.
    ssize_t n = send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string out;
  char buf[8192];
  // A close gives 0 and a timeout -1. Both end the loop, and whatever had arrived by then is
  // returned.
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

// The prefix is 9 characters long and atoi stops at the blank after the code: "HTTP/1.1 303 See
// Other" gives 303. Anything else, an empty answer included, gives -1.
int status(const std::string& answer) {
  return answer.starts_with("HTTP/1.1 ") ? std::atoi(answer.c_str() + 9) : -1;
}

// "Connection: close" makes the server end the exchange; on a connection kept open, roundTrip
// would sit out its receive timeout.
std::string get(const std::string& address, const std::string& path) {
  return roundTrip(address, "GET " + path +
                                " HTTP/1.1\r\nHost: x\r\nX-Real-IP: 203.0.113.7\r\n"
                                "Connection: close\r\n\r\n");
}

// The challenge series of a metrics text: "name{labels}" to value.
std::map<std::string, double> challengeSeries(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // This also drops the # HELP and # TYPE lines, which begin with another character.
    if (!line.starts_with("blacklist_challenge_")) continue;
    // The value follows the last blank, so a blank inside a label value would stay in the key.
    size_t blank = line.rfind(' ');
    out[line.substr(0, blank)] = std::strtod(line.c_str() + blank + 1, nullptr);
  }
  return out;
}

// Kept as text because the bounds appear literally in the le labels; solvedAfter() converts them
// to numbers for comparing.
constexpr std::string_view kBounds[] = {"0.1", "0.25", "0.5", "1", "2.5", "5", "10", "25", "60"};

// The server runs inside the test process, so metrics::render() can read its counters directly.
// SetUp only prepares the settings; a test calls start() itself, because the cookie form has to be
// chosen before the server starts.
class ChallengeMetrics : public ::testing::Test {
 protected:
  void SetUp() override {
    buildPrivateRanges();
    ASSERT_FALSE(tmp_.path().empty());
    s_.listen = tmp_ / "challenge.sock";
    // nonce() is static and repeats this 6 as a literal, so the two must change together.
    s_.difficulty = 6;
    s_.checksumSecret = "s3cret";
    // token() encodes with this same key, which is why the server accepts tokens it did not issue
    // itself.
    s_.challengeKeyBytes = std::string(32, 'c');
  }
  void TearDown() override { server_.reset(); }

  void start(bool encrypted) {
    server_.reset();  // the settings are read-only while a server runs
    // The presence of this key selects the cookie form: with 32 bytes the server counts cookies as
    // encrypted, with none as checksum.
    s_.cookieKeyBytes = encrypted ? std::string(32, 'K') : std::string();
    Result<std::unique_ptr<Server>> started = Server::start(s_);
    ASSERT_TRUE(started.ok()) << started.error();
    server_ = std::move(*started);
  }

  // A token for 203.0.113.7 issued ageMs ago, as the page would have issued it.
  std::string token(int64_t ageMs, int64_t noscriptAfterMs = 0) const {
    CandidateList list;
    // The list must equal the one the server builds from the request: X-Real-IP alone, no
    // X-Forwarded-For. A post() from another remote therefore ends as other_list.
    collectCandidates("203.0.113.7", "", s_.ignorePrivateIPs, list);
    Token t;
    t.difficulty = static_cast<uint8_t>(s_.difficulty);
    // Age is expressed through the expiry alone. With ageMs 3000 the token expires 3 s sooner than
    // a fresh one; with the lifetime plus 1000 it expired one second ago.
    t.expiresMs = wallNowMs() - ageMs + s_.challengeLifetimeNs / 1'000'000;
    t.noscriptAfterMs = noscriptAfterMs;
    t.listDigest = candidateDigest(list.all());
    return encodeToken(t, s_.challengeKeyBytes);
  }
  static std::string nonce(const std::string& token, bool right) {
    // Counts up from 0 to the first nonce whose work check equals `right`, so the same search also
    // yields a nonce that is certain to be wrong.
    for (int i = 0;; i++) {
      if (workDone(token, std::to_string(i), 6) == right) return std::to_string(i);
    }
  }
  // The defaults make an acceptable request: the address token() is made for, and the test cookie
  // the page sets. A case overrides one of them to provoke its refusal.
  std::string post(const std::string& body, const std::string& remote = "203.0.113.7",
                   const std::string& cookie = "kiv_check=1") {
    return roundTrip(s_.listen, "POST /captcha/verify HTTP/1.1\r\nHost: x\r\nX-Real-IP: " + remote +
                                    "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                    "Connection: close\r\nCookie: " +
                                    cookie + "\r\nContent-Length: " + std::to_string(body.size()) +
                                    "\r\n\r\n" + body);
  }

  testing_support::TempDir tmp_;
  ChallengeSettings s_;
  std::unique_ptr<Server> server_;
};

// The series a verified answer solved after `seconds` moves: every bucket that holds it.
std::map<std::string, double> solvedAfter(double seconds) {
  // Histogram buckets are cumulative. After 3.0 s the buckets 5, 10, 25, 60 and +Inf each grow by
  // one; after 0.1 s all of them do, since a bound includes its own value. The _sum series is left
  // out because its growth is not a whole number.
  std::map<std::string, double> m;
  for (std::string_view b : kBounds) {
    if (seconds <= std::strtod(std::string(b).c_str(), nullptr))
      m["blacklist_challenge_solve_duration_seconds_bucket{le=\"" + std::string(b) + "\"}"] = 1;
  }
  m["blacklist_challenge_solve_duration_seconds_bucket{le=\"+Inf\"}"] = 1;
  m["blacklist_challenge_solve_duration_seconds_count"] = 1;
  return m;
}

// Runs each case between two readings of the counters and compares the differences, so counts left
// by earlier cases do not matter. A series that a case does not name must stand still, which
// catches an outcome counted twice or under the wrong label.
TEST_F(ChallengeMetrics, EachOutcomeMovesItsOwnSeries) {
  const std::string pages = "blacklist_challenge_pages_total";
  const std::string checksum = "blacklist_challenge_cookies_issued_total{form=\"checksum\"}";
  const std::string encrypted = "blacklist_challenge_cookies_issued_total{form=\"encrypted\"}";
  auto result = [](std::string_view r) {
    return "blacklist_challenge_verifications_total{result=\"" + std::string(r) + "\"}";
  };
  auto with = [](std::map<std::string, double> m, const std::string& key) {
    m[key] = 1;
    return m;
  };
  auto okWith = [&](double seconds, const std::string& cookie) {
    std::map<std::string, double> m = with(solvedAfter(seconds), result("ok"));
    // An empty cookie means verified but no cookie issued: without the test cookie the answer is a
    // 403, yet the result still counts as ok and the solve time is recorded.
    if (!cookie.empty()) m[cookie] = 1;
    return m;
  };
  // A refused answer gets a new page.
  auto refused = [&](std::string_view r) { return with({{pages, 1}}, result(r)); };

  // Each token is made as its answer is sent, so a right one is solved within milliseconds.
  auto answer = [&](const std::string& t, bool right = true,
                    const std::string& remote = "203.0.113.7",
                    const std::string& cookie = "kiv_check=1") {
    // The nonce is searched for the very token being sent, so even an altered token arrives with
    // correct work and is refused for the alteration alone.
    return post("challenge=" + t + "&nonce=" + nonce(t, right), remote, cookie);
  };
  struct Case {
    std::string name;
    bool encrypted;
    // A function rather than a ready request, so that it runs only after the server has started
    // and the counters have been read.
    std::function<std::string()> send;
    int status;
    std::map<std::string, double> moved;  // every challenge series not named stays
    double sumAtLeast = 0;                // the solve time's sum grows by this much at least
  };
  const Case cases[] = {
      {"page", false, [&] { return get(s_.listen, "/captcha?return=/a"); }, 200, {{pages, 1}}},
      {"right answer, checksum cookie", false, [&] { return answer(token(0)); }, 303,
       okWith(0.1, checksum)},
      {"right answer, encrypted cookie", true, [&] { return answer(token(0)); }, 303,
       okWith(0.1, encrypted)},
      {"solved 3 s after the page", false, [&] { return answer(token(3000)); }, 303,
       okWith(3.0, checksum), 3.0},
      {"right answer, test cookie not kept", false,
       [&] { return answer(token(0), true, "203.0.113.7", "a=1"); }, 403, okWith(0.1, "")},
      {"wrong nonce", false, [&] { return answer(token(0), false); }, 403, refused("wrong_nonce")},
      {"no nonce, form without JavaScript off", false,
       [&] { return post("challenge=" + token(0)); }, 403, refused("wrong_nonce")},
      {"no nonce before the wait is over", false,
       [&] { return post("challenge=" + token(0, wallNowMs() + 60'000)); }, 403,
       refused("wrong_nonce")},
      {"expired", false, [&] { return answer(token(s_.challengeLifetimeNs / 1'000'000 + 1000)); },
       403, refused("expired")},
      {"token changed", false,
       [&] {
         std::string t = token(0);
         // Picks a letter that differs from the present one whatever it is; writing 'A' alone
         // would leave some tokens unchanged.
         t[10] = t[10] == 'A' ? 'B' : 'A';
         return answer(t);
       },
       400, refused("tampered")},
      {"form unreadable", false, [&] { return post("challenge=%zz&nonce=1"); }, 400,
       refused("tampered")},
      {"other address list", false, [&] { return answer(token(0), true, "203.0.113.8"); }, 403,
       refused("other_list")},
      // Refused before any verification: not counted.
      {"body too large", false, [&] { return post(std::string(10'000, 'a')); }, 413, {}},
      {"verify by GET", false, [&] { return get(s_.listen, "/captcha/verify"); }, 405, {}},
  };
  bool running = false, encryptedNow = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A restart is needed only when the cookie form changes. `running` covers the first case,
    // whose form equals the initial value of encryptedNow although no server exists yet.
    if (!running || c.encrypted != encryptedNow) {
      start(c.encrypted);
      running = true;
      encryptedNow = c.encrypted;
    }
    const std::map<std::string, double> before = challengeSeries(metrics::render());
    // One page counter, five results, two cookie forms, and twelve for the histogram: nine bounds,
    // +Inf, _sum and _count. Stopping here on a mismatch also protects the at() lookups below,
    // which throw on a missing series.
    ASSERT_EQ(before.size(), 1u + 5 + 2 + 12) << "every series registered from the start";
    const std::string got = c.send();
    EXPECT_EQ(status(got), c.status) << got.substr(0, 300);
    const std::map<std::string, double> after = challengeSeries(metrics::render());
    for (const auto& [series, value] : after) {
      // The sum holds real seconds, so it gets a range: the 3 s case must add at least 3.0 and
      // less than 4.0, a case without a solve time less than 1.0.
      if (series.ends_with("_sum")) {
        const double grew = value - before.at(series);
        EXPECT_GE(grew, c.sumAtLeast);
        EXPECT_LT(grew, c.sumAtLeast + 1.0);
        continue;
      }
      auto moved = c.moved.find(series);
      EXPECT_EQ(value - before.at(series), moved == c.moved.end() ? 0 : moved->second) << series;
    }
  }
}

// The program with -metrics-listen: the endpoint on a loopback port and on a Unix socket path,
// and, where it cannot listen, one log line while the page goes on.
TEST(ChallengeProgramMetrics, EndpointServesMetricsAndHealth) {
  testing_support::TempDir tmp;
  struct Case {
    std::string name, metricsListen;
    bool served;
  };
  // The last path lies in a directory that is not created, so binding the socket there fails.
  const Case cases[] = {
      {"loopback port", "127.0.0.1:" + std::to_string(testing_support::freeLoopbackPort()), true},
      {"unix socket", tmp / "metrics.sock", true},
      {"cannot listen", tmp / "missing/metrics.sock", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The three programs use this path in turn; each has exited before the next one starts.
    const std::string page = tmp / "challenge.sock";
    testing_support::Process p(CHALLENGE_BINARY, {"-listen", page, "-metrics-listen",
                                                  c.metricsListen, "-difficulty", "4"});
    // Connecting before this line appears could find no socket yet.
    ASSERT_TRUE(p.waitForStderr("blacklist-challenge listening on ")) << p.stderrText();
    // The one page request of this process, and so the 1 expected in pages_total below. It also
    // shows that the page works where the metrics endpoint cannot listen.
    ASSERT_EQ(status(get(page, "/captcha")), 200);
    if (c.served) {
      const std::string health = get(c.metricsListen, "/healthz");
      EXPECT_EQ(status(health), 200) << health;
      EXPECT_TRUE(health.ends_with("\r\n\r\nserving\n")) << health;
      const std::string scrape = get(c.metricsListen, "/metrics");
      EXPECT_EQ(status(scrape), 200) << scrape;
      EXPECT_NE(scrape.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
      EXPECT_NE(scrape.find("\nblacklist_build_info{version=\"" + std::string(blacklist::kVersion) +
                            "\"} 1\n"),
                std::string::npos);
      // The line breaks on both sides pin the whole line, so a value such as 10 would not match.
      EXPECT_NE(scrape.find("\nblacklist_challenge_pages_total 1\n"), std::string::npos) << scrape;
      // Nothing was verified in this run: the series must be present at 0 before its first event.
      EXPECT_NE(scrape.find("\nblacklist_challenge_verifications_total{result=\"tampered\"} 0\n"),
                std::string::npos);
    } else {
      ASSERT_TRUE(p.waitForStderr("metrics endpoint " + c.metricsListen + ": ")) << p.stderrText();
    }
    p.kill(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
    if (!c.served) {
      // Counted after the exit, when standard error is complete, so a repeated attempt to log the
      // failure would show.
      EXPECT_EQ(testing_support::countOf(p.stderrAfterExit(), "metrics endpoint"), 1u);
    }
  }
}

}  // namespace
}  // namespace blacklist::challenge
