// The challenge service over real HTTP: the library's server on a Unix socket and on loopback,
// spoken to with raw requests, among them oversized and malformed ones, and under a flood of
// slow clients.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "address.h"
#include "flags.h"
#include "log_capture.h"
#include "process.h"
#include "server.h"
#include "temp_dir.h"
#include "text.h"
#include "work.h"

namespace blacklist::challenge {
namespace {

class ChallengeHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    buildPrivateRanges();
    ASSERT_FALSE(dir_.empty());
    s_.listen = dir_ + "/challenge.sock";
    s_.difficulty = 6;
    s_.challengeKeyBytes = std::string(32, 'c');
    restart();
  }
  void TearDown() override { server_.reset(); }

  void restart() {
    server_.reset();
    Result<std::unique_ptr<Server>> started = Server::start(s_);
    ASSERT_TRUE(started.ok()) << started.error();
    server_ = std::move(*started);
  }

  // A connected socket, or -1.
  int connectToServer() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", s_.listen.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  // Sends raw bytes and returns everything the server answers before it closes the connection
  // (every request here ends in a close) or waitSeconds pass.
  std::string exchange(const std::string& request, int waitSeconds = 5) {
    int fd = connectToServer();
    if (fd < 0) return "connect failed";
    timeval tv{waitSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (size_t off = 0; off < request.size();) {
      ssize_t n = send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;  // the server may answer and close before reading everything
      off += static_cast<size_t>(n);
    }
    std::string out;
    char buf[8192];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
      out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
  }
  static int status(const std::string& answer) {
    return answer.starts_with("HTTP/1.1 ") ? std::atoi(answer.c_str() + 9) : -1;
  }
  static std::string post(const std::string& body, const std::string& extra = "") {
    return "POST /captcha/verify HTTP/1.1\r\nHost: x\r\nX-Real-IP: 203.0.113.7\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\nConnection: close\r\n" +
           extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  testing_support::TempDir tmp_;
  const std::string dir_ = tmp_.path();
  ChallengeSettings s_;
  std::unique_ptr<Server> server_;
};

TEST_F(ChallengeHttp, PageThenVerifyOverTheSocket) {
  std::string page = exchange(
      "GET /captcha?return=/page?a=1&b=2 HTTP/1.1\r\nHost: x\r\nX-Real-IP: 203.0.113.7\r\n"
      "X-Forwarded-For: 198.51.100.1\r\nX-Forwarded-For: 198.51.100.2\r\n"
      "Connection: close\r\n\r\n");
  ASSERT_EQ(status(page), 200) << page;
  EXPECT_NE(page.find("\r\nCache-Control: no-store\r\n"), std::string::npos);
  size_t at = page.find("data-challenge=\"");
  ASSERT_NE(at, std::string::npos);
  at += 16;
  std::string token = page.substr(at, page.find('"', at) - at);
  int nonce = 0;
  while (!workDone(token, std::to_string(nonce), 6)) nonce++;
  EXPECT_NE(page.find("\r\nSet-Cookie: kiv_check=1; Path=/captcha; Max-Age=300; HttpOnly; "
                      "SameSite=Lax; Secure\r\n"),
            std::string::npos)
      << page;
  std::string body =
      "challenge=" + token + "&nonce=" + std::to_string(nonce) + "&return=%2Fpage%3Fa%3D1%26b%3D2";
  // Two X-Forwarded-For headers are one list: the token was issued for both items. Two Cookie
  // lines are one header too, and the page's test cookie in the second one counts.
  std::string both =
      "X-Forwarded-For: 198.51.100.1, 198.51.100.2\r\nCookie: a=1\r\nCookie: kiv_check=1\r\n";
  std::string ok = exchange(post(body, both));
  ASSERT_EQ(status(ok), 303) << ok;
  EXPECT_NE(ok.find("\r\nLocation: /page?a=1&b=2\r\n"), std::string::npos);
  EXPECT_NE(ok.find("\r\nSet-Cookie: kiv="), std::string::npos);
  EXPECT_NE(ok.find("; SameSite=Lax; Secure\r\n"), std::string::npos) << "no scheme reported";
  EXPECT_EQ(status(exchange(post(body, "X-Forwarded-For: 198.51.100.1\r\n"))), 403);

  // The scheme comes from the front-end's header: plain http, no Secure.
  std::string plain = exchange(post(body, both + "X-Forwarded-Proto: http\r\n"));
  ASSERT_EQ(status(plain), 303) << plain;
  EXPECT_NE(plain.find("; SameSite=Lax\r\n"), std::string::npos) << plain;
  // Without the test cookie: the page that says so, not the cookie.
  std::string dropped = exchange(post(body, "X-Forwarded-For: 198.51.100.1, 198.51.100.2\r\n"));
  EXPECT_EQ(status(dropped), 403);
  EXPECT_EQ(dropped.find("Set-Cookie"), std::string::npos);
  EXPECT_NE(dropped.find("did not keep this site's cookie"), std::string::npos);
}

// Slow clients, each sending a byte now and then, take every place the server has; each must
// lose it at the request deadline, so that honest requests are still answered, also while the
// slow ones come back as soon as they are cut off.
TEST_F(ChallengeHttp, SlowClientsCannotHoldThePageShut) {
  testing_support::LogCapture log;
  server_.reset();  // the settings are read-only while a server runs
  s_.maxConnections = 50;
  s_.requestTimeoutNs = 1'000'000'000;
  restart();
  constexpr int kSlow = 200;
  std::vector<int> slow(kSlow, -1);
  std::atomic<bool> stop{false};
  std::atomic<int> cuts{0};
  // Every 100 ms one more byte of a never-ending header on each connection; a connection the
  // server closed is opened again. Bounded: 60 s at most, whatever the rest of the test does.
  std::thread trickle([&] {
    for (int round = 0; round < 600 && !stop; round++) {
      for (int& fd : slow) {
        if (fd < 0) {
          fd = connectToServer();
          if (fd >= 0) send(fd, "GET /captcha HTTP/1.1\r\nX: ", 27, MSG_NOSIGNAL);
          continue;
        }
        char buf[256];
        ssize_t got = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN) ||
            send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
          close(fd);
          fd = -1;
          cuts++;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // every place taken

  // Honest requests, all at once; each waits for a place behind the slow ones.
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::future<std::string>> honest;
  for (int i = 0; i < 5; i++) {
    honest.push_back(std::async(std::launch::async, [this] {
      return exchange("GET /captcha HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 30);
    }));
  }
  for (auto& h : honest) {
    std::string answer = h.get();
    EXPECT_EQ(status(answer), 200) << answer.substr(0, 200);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  stop = true;
  trickle.join();
  for (int fd : slow) {
    if (fd >= 0) close(fd);
  }
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_GE(cuts.load(), s_.maxConnections) << "the held places were freed";
  // Said in the log, in a line for many; the library's own line per closed connection is
  // limited to 20 per ten seconds (the test may span two such windows).
  std::string lines = log.withoutDates();
  EXPECT_NE(lines.find("http: closed "), std::string::npos) << lines;
  EXPECT_NE(
      lines.find(" connections whose request took longer than 1s (100ms with every place taken)\n"),
      std::string::npos);
  EXPECT_LE(testing_support::countOf(lines, "\nhttp: "), 45u) << lines;
}

TEST_F(ChallengeHttp, BadInputGetsAClearAnswerAndTheServerGoesOn) {
  struct Case {
    std::string name, request;
    int low, high;
  };
  const Case cases[] = {
      {"huge query",
       "GET /captcha?return=/" + std::string(200'000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 400,
       499},
      {"huge header",
       "GET /captcha HTTP/1.1\r\nHost: x\r\nX-Real-IP: " + std::string(100'000, '1') + "\r\n\r\n",
       400, 499},
      {"declared huge body",
       post("").replace(post("").find("Content-Length: 0"), 17, "Content-Length: 999999999"), 413,
       413},
      {"huge body", post(std::string(50'000, 'a')), 413, 413},
      {"broken form", post("challenge=%zz&nonce=%"), 400, 400},
      {"binary form", post(std::string("\0\xff%\r\n&&==", 10)), 400, 400},
      {"bad token", post("challenge=AAAA&nonce=1"), 400, 400},
      {"not HTTP", "hello there\r\n\r\n", 400, 499},
      {"unknown version", "GET /captcha HTTP/9.9\r\n\r\n", 400, 505},
      // A NUL byte in the request line: the library hangs up without an answer.
      {"binary", std::string("\x16\x03\x01\x02\x00\r\n\r\n", 9), -1, -1},
      {"unknown path", "GET /etc/passwd HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404,
       404},
  };
  for (const auto& c : cases) {
    int got = status(exchange(c.request));
    EXPECT_GE(got, c.low) << c.name;
    EXPECT_LE(got, c.high) << c.name;
  }
  EXPECT_EQ(status(exchange("GET /captcha HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), 200);
}

// The program: -version on standard output, and the decision service's own settings refused as
// unknown flags rather than accepted and ignored.
TEST(ChallengeProgram, VersionAndUnknownFlags) {
  testing_support::Process version(CHALLENGE_BINARY, {"-version"});
  EXPECT_EQ(version.readAll(),
            "blacklist-challenge version " + std::string(blacklist::kVersion) + "\n");
  EXPECT_EQ(version.wait(), 0);
  EXPECT_EQ(version.stderrAfterExit(), "");

  for (const char* flag : {"-socket", "-redis-address", "-memprofile"}) {
    SCOPED_TRACE(flag);
    testing_support::Process p(CHALLENGE_BINARY, {flag, "x"});
    EXPECT_EQ(p.wait(), 2);
    const std::string err = p.stderrAfterExit();
    const std::string first = std::string("flag provided but not defined: ") + flag + "\n";
    EXPECT_EQ(err.substr(0, first.size()), first) << err;
    EXPECT_NE(err.find("Usage of "), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace blacklist::challenge
