// The counters and the health endpoint of the real program (BLACKLIST_METRICS_LISTEN on a Unix
// socket), against a private redis-server: each kind of answer moves its own series, the
// fail-opens are counted apart, and /healthz follows the enforcing rule.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "eventually.h"
#include "flags.h"
#include "process.h"
#include "redis_server.h"
#include "service_waits.h"
#include "temp_dir.h"
#include "test_cookies.h"
#include "unix_client.h"

namespace {

using testing_support::base64;
using testing_support::checksumCookieValue;
using testing_support::encryptedCookieValue;
using testing_support::eventually;
using testing_support::Process;
using testing_support::programPath;
using testing_support::randomBytes;
using testing_support::RedisServer;
using testing_support::TempDir;
using testing_support::UnixClient;
using namespace std::chrono_literals;

// Runs the real program as a child process, sends it requests, and compares the series scraped
// from its metrics socket with what those requests should have moved. The fixture gives each test
// its own Redis holding one listed address and its own folder for the endpoint. A test starts the
// program, waits for the endpoint, sends lines and scrapes, through standard input or, in the last
// test, a client socket. Most expected values are absolute counts, so they hold only for a freshly
// started process.
const std::string kSecret = "s3cr3t-Pa55";
constexpr const char* kListed = "203.0.113.7";

using Answer = testing_support::HttpAnswer;

// An empty result means that no answer came, which filter() relies on while the program is still
// starting.
std::optional<Answer> get(const std::string& socket, const std::string& path) {
  return testing_support::httpGetUnix(socket, path);
}

// Keys are whole series names, labels included, so a lookup must spell the labels exactly as the
// endpoint prints them.
std::map<std::string, double> samples(const std::string& text) {
  return testing_support::scrapeSamples(text);
}

class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override { redis_.set(std::string("bl:") + kListed, "1"); }

  // The filter with the endpoint, with these arguments after the usual ones.
  std::unique_ptr<Process> filter(std::vector<std::string> extra,
                                  const std::string& redisAddress = "") {
    std::vector<std::string> args = {"-checksum-secret", kSecret, "-redis-address",
                                     redisAddress.empty() ? redis_.address() : redisAddress};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = std::make_unique<Process>(
        programPath(), args, std::vector<std::string>{"BLACKLIST_METRICS_LISTEN=" + endpoint_});
    // Without this wait the first scrape would race the start of the program. It is an EXPECT
    // because gtest's ASSERT macros cannot be used in a function that returns a value.
    EXPECT_TRUE(eventually([&] { return get(endpoint_, "/metrics").has_value(); }, 10s))
        << p->stderrText();
    return p;
  }

  // Returns a fresh map each time. Tests read it with operator[], which yields 0 for a series that
  // is absent.
  std::map<std::string, double> scrape() {
    std::optional<Answer> a = get(endpoint_, "/metrics");
    EXPECT_TRUE(a && a->status == 200);
    return a ? samples(a->body) : std::map<std::string, double>{};
  }

  // Sends one line and returns its answer.
  static std::string ask(Process& p, const std::string& line) {
    EXPECT_TRUE(p.write(line + "\n"));
    // A missing answer becomes a text that equals no expected answer, so the caller's comparison
    // fails and shows it.
    return p.readLine(20s).value_or("<no answer>");
  }

  RedisServer redis_;
  TempDir dir_;
  // Must stay declared after dir_, because members are initialised in declaration order and this
  // one reads dir_.
  std::string endpoint_ = dir_ / "metrics.sock";
};

// Each line moves exactly its own series: the verdict by path, and an "OK" by its reason.
TEST_F(MetricsTest, EachAnswerCountedByVerdictAndReason) {
  const std::string key = randomBytes(32);
  // The cookie holds the same secret that filter() passes to the program, the listed address and a
  // Unix time one hour ahead. It is encrypted with the key that its case hands over in base64.
  const std::string encrypted = encryptedCookieValue(
      key, kSecret + "|" + kListed + "|" + std::to_string(time(nullptr) + 3600));
  // The last member names the one series expected to grow by 1. For a passed line that is the
  // reason; its verdict series is worked out in the loop below.
  struct Case {
    std::vector<std::string> settings;
    std::string line, answer, series;
  } cases[] = {
      {{},
       std::string(kListed) + "///",
       "BLOCK2",
       R"(blacklist_requests_total{path="filter",verdict="block"})"},
      {{}, "198.51.100.1///", "OK2", R"(blacklist_passes_total{reason="not_listed"})"},
      {{},
       std::string(kListed) + "///kiv=" + checksumCookieValue(kSecret, kListed, "1700000000"),
       "OK2",
       R"(blacklist_passes_total{reason="cookie_checksum"})"},
      {{"-cookie-key", base64(key)},
       std::string(kListed) + "///kiv=" + encrypted,
       "OK2",
       R"(blacklist_passes_total{reason="cookie_encrypted"})"},
      {{}, "not a request", "OK1", R"(blacklist_passes_total{reason="invalid_request"})"},
  };
  for (const Case& c : cases) {
    for (const char* mode : {"-cached=true", "-cached=false"}) {
      std::vector<std::string> settings = c.settings;
      // The long deadline keeps a busy machine from turning a lookup into a fail-open, which would
      // move another series.
      settings.insert(settings.end(), {mode, "-timeout", "10s"});
      auto p = filter(settings);
      // The one address is kListed. Waiting for it in both modes keeps the first refresh from
      // landing between the two scrapes and moving series that must stand still.
      ASSERT_TRUE(eventually([&] { return scrape()["blacklist_snapshot_addresses"] == 1; }, 10s));
      const std::map<std::string, double> before = scrape();
      EXPECT_EQ(ask(*p, c.line), c.answer) << c.line;
      const std::map<std::string, double> after = scrape();
      for (const auto& [series, value] : after) {
        // These can change for reasons other than the verdict. The Redis failure counter is named
        // "connection_failures", so it does not match "connections" and must still stay put.
        if (series.find("_bucket") != std::string::npos ||
            series.find("_sum") != std::string::npos ||
            series.find("age_seconds") != std::string::npos ||
            series.find("connections") != std::string::npos)
          continue;
        // A series that first appears in the second scrape counts from 0.
        const double moved = value - (before.count(series) ? before.at(series) : 0);
        const bool ok = series.find("verdict=\"ok\"") != std::string::npos;
        const bool answer = series.find("blacklist_requests_total") == 0;
        const bool lookup = series.find("blacklist_lookups_total") == 0;
        const bool timed = series == "blacklist_decision_duration_seconds_count";
        double want = series == c.series ? 1 : 0;
        // Overrides the value above for both filter verdicts. With "OK2" the ok series wants 1 and
        // the block series 0; with "BLOCK2" it is the reverse. Series of the socket path keep
        // wanting 0.
        if (answer && series.find("path=\"filter\"") != std::string::npos)
          want = (ok == (c.answer == "OK2" || c.answer == "OK1")) ? 1 : 0;
        if (lookup || timed) continue;  // looked at below
        EXPECT_EQ(moved, want) << c.line << " " << mode << " " << series;
      }
      const bool decided = c.answer != "OK1";
      // A line that starts with the listed address expects "listed" even when its cookie lets it
      // pass: the lookup still finds the address. "not a request" gets an empty outcome, and the
      // check is skipped.
      const std::string outcome = c.line.rfind(kListed, 0) == 0 ? "listed"
                                  : decided                     ? "not_listed"
                                                                : "";
      if (!outcome.empty()) {
        const std::string s = "blacklist_lookups_total{outcome=\"" + outcome + "\"}";
        // at() throws on an absent key, so the outcome series must be exported before the first
        // lookup.
        EXPECT_EQ(after.at(s) - before.at(s), 1) << c.line << " " << mode;
      }
      // End of input ends the filter. It has to be gone before the next round, which listens on
      // the same endpoint path.
      p->closeStdin();
      EXPECT_EQ(p->wait(), 0);
    }
  }
}

// One decision in eight of each thread is timed; the filter decides on one thread.
TEST_F(MetricsTest, DecisionTimesAreSampled) {
  auto p = filter({"-cached=false", "-timeout", "10s"});
  for (int i = 0; i < 16; i++) EXPECT_EQ(ask(*p, "198.51.100.1///"), "OK2");
  std::map<std::string, double> m = scrape();
  // 16 decisions at one in eight give 2 samples, while the request counter below still counts all
  // 16.
  EXPECT_EQ(m["blacklist_decision_duration_seconds_count"], 2);
  EXPECT_EQ(m[R"(blacklist_decision_duration_seconds_bucket{le="+Inf"})"], 2);
  EXPECT_GT(m["blacklist_decision_duration_seconds_sum"], 0);
  EXPECT_EQ(m[R"(blacklist_requests_total{path="filter",verdict="ok"})"], 16);
  p->closeStdin();
  EXPECT_EQ(p->wait(), 0);
}

// A Redis that has gone, or answers too late, lets the request pass: counted as fail-opens,
// never as "not listed".
TEST_F(MetricsTest, FailOpensCountedApart) {
  auto p = filter({"-cached=false", "-timeout", "200ms"});
  EXPECT_EQ(ask(*p, "198.51.100.1///"), "OK2");  // a connection to Redis is open now
  // The open connection stays up but gets no reply, so the lookup runs into the 200ms deadline
  // instead of failing to connect.
  redis_.pause();
  EXPECT_EQ(ask(*p, std::string(kListed) + "///"), "OK2");
  redis_.resume();
  std::map<std::string, double> m = scrape();
  EXPECT_EQ(m[R"(blacklist_passes_total{reason="deadline_missed"})"], 1);
  EXPECT_EQ(m[R"(blacklist_lookups_total{outcome="timed_out"})"], 1);

  redis_.stop();
  EXPECT_EQ(ask(*p, std::string(kListed) + "///"), "OK2");
  m = scrape();
  EXPECT_EQ(m[R"(blacklist_passes_total{reason="lookup_failed"})"], 1);
  EXPECT_EQ(m[R"(blacklist_lookups_total{outcome="failed"})"], 1);
  // Still 1, from the first request alone: neither fail-open was added here.
  EXPECT_EQ(m[R"(blacklist_passes_total{reason="not_listed"})"], 1);
  // Summed over the causes, with a lower bound, because the test does not fix how the lost server
  // shows itself or how often.
  double failures = 0;
  for (const char* cause : {"connect", "io", "timeout", "auth"})
    failures +=
        m["blacklist_redis_connection_failures_total{cause=\"" + std::string(cause) + "\"}"];
  EXPECT_GE(failures, 1);
  p->closeStdin();
  EXPECT_EQ(p->wait(), 0);
}

// Cached: enforcing once a refresh has succeeded; without one, every pass is a fail-open
// (no_snapshot), /healthz answers 503 with the reason and the gauge is 0.
TEST_F(MetricsTest, HealthFollowsTheRefresh) {
  {
    auto p = filter({"-cached=true"});
    ASSERT_TRUE(eventually([&] { return scrape()["blacklist_enforcing"] == 1; }, 10s));
    std::optional<Answer> h = get(endpoint_, "/healthz");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 200);
    EXPECT_EQ(h->body, "enforcing\n");
    std::map<std::string, double> m = scrape();
    // Exactly one, since the next refresh is due only after the 15-second interval checked below.
    EXPECT_EQ(m[R"(blacklist_refreshes_total{result="ok"})"], 1);
    EXPECT_LT(m["blacklist_snapshot_age_seconds"], 15);
    EXPECT_EQ(m["blacklist_refresh_interval_seconds"], 15);
    EXPECT_EQ(m["blacklist_build_info{version=\"" + std::string(blacklist::kVersion) + "\"}"], 1);
    p->closeStdin();
    EXPECT_EQ(p->wait(), 0);
  }
  // Nothing listens at this path, so the refresh fails and no snapshot ever exists.
  auto p = filter({"-cached=true"}, dir_ / "no-redis.sock");
  ASSERT_TRUE(eventually(
      [&] { return scrape()[R"(blacklist_refreshes_total{result="failed"})"] == 1; }, 10s));
  EXPECT_EQ(ask(*p, std::string(kListed) + "///"), "OK2");
  std::map<std::string, double> m = scrape();
  EXPECT_EQ(m[R"(blacklist_passes_total{reason="no_snapshot"})"], 1);
  EXPECT_EQ(m["blacklist_enforcing"], 0);
  // With no successful refresh to measure from, the age is reported as infinity.
  EXPECT_EQ(m["blacklist_snapshot_age_seconds"], HUGE_VAL);
  std::optional<Answer> h = get(endpoint_, "/healthz");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 503);
  EXPECT_EQ(h->body, "not enforcing: no successful refresh yet\n");
  EXPECT_EQ(get(endpoint_, "/other")->status, 404);
  p->closeStdin();
  EXPECT_EQ(p->wait(), 0);
}

// The socket service counts under its own path, with its connections.
TEST_F(MetricsTest, SocketPathAndConnections) {
  const std::string socket = dir_ / "s.sock";
  // Started directly, since filter() neither sets up a socket nor waits for one to accept
  // connections.
  Process p(programPath(),
            {"-socket", socket, "-pidfile", dir_ / "pid", "-redis-address", redis_.address(),
             "-cached=false", "-timeout=10s"},
            {"BLACKLIST_METRICS_LISTEN=" + endpoint_});
  ASSERT_TRUE(testing_support::acceptsConnections(p, socket));
  {
    UnixClient c(socket);
    ASSERT_TRUE(c.send(std::string(R"({"IP":")") + kListed + R"(","Xff":"","Cookies":""})" +
                       "\n{\"IP\":\"198.51.100.1\",\"Xff\":\"\",\"Cookies\":\"\"}\n{nope\n"));
    EXPECT_EQ(c.readLine().value_or(""), "BLOCK");
    EXPECT_EQ(c.readLine().value_or(""), "OK");
    EXPECT_EQ(c.readLine().value_or(""), "OK");
    std::map<std::string, double> m = scrape();
    EXPECT_EQ(m[R"(blacklist_requests_total{path="socket",verdict="block"})"], 1);
    // The unlisted address and the undecodable line both count as ok; the latter also moves
    // invalid_request.
    EXPECT_EQ(m[R"(blacklist_requests_total{path="socket",verdict="ok"})"], 2);
    EXPECT_EQ(m[R"(blacklist_passes_total{reason="invalid_request"})"], 1);
    EXPECT_EQ(m["blacklist_connections_open"], 1);
  }
  // The client closed at the end of the block above, but the service notices that in its own time,
  // hence the polling.
  EXPECT_TRUE(eventually([&] { return scrape()["blacklist_connections_open"] == 0; }, 5s));
  EXPECT_GE(scrape()["blacklist_connections_accepted_total"], 1);
  p.kill(SIGTERM);
  p.wait();
}

}  // namespace
