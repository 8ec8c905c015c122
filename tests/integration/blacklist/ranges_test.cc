// Network keys and the allowlist (BLACKLIST_RANGES) end to end: the filter and the socket
// service, in cached and direct mode, against a real redis-server; and with the switch off,
// the behaviour of plain address keys, with no allowlist key read.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "process.h"
#include "redis_server.h"
#include "service_waits.h"
#include "temp_dir.h"
#include "unix_client.h"

namespace {

using testing_support::acceptsConnections;
using testing_support::kRefreshed;
using testing_support::Process;
using testing_support::programPath;
using testing_support::RedisServer;
using testing_support::TempDir;
using testing_support::UnixClient;
using namespace std::chrono_literals;

struct Request {
  std::string address;
  std::string on;   // the answer with the switch on
  std::string off;  // and off
};

// With the keys of SetUpTestSuite.
const Request kRequests[] = {
    {"203.0.113.7", "BLOCK", "OK"},      // inside bl:203.0.113.0/24
    {"203.0.113.0", "BLOCK", "OK"},      // its first address
    {"203.0.113.255", "BLOCK", "OK"},    // its last
    {"203.0.114.0", "OK", "OK"},         // the next one outside
    {"198.51.100.7", "OK", "BLOCK"},     // its own key blocks, al:198.51.100.0/24 allows
    {"198.51.100.9", "OK", "OK"},        // allowed, never blocked
    {"2001:db8:1:2::9", "BLOCK", "OK"},  // inside bl:2001:db8:1:2::/64
    {"2001:db8:1:3::9", "OK", "OK"},
    {"2001:db8:9::5", "OK", "BLOCK"},  // its own key blocks, al:2001:db8:9::5 allows
    {"192.0.2.1", "OK", "OK"},         // bl:192.0.2.1/24 has host bits: not a key
    {"192.0.2.77", "BLOCK", "BLOCK"},  // a plain address key
};

class RangesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    redis_ = new RedisServer();
    for (const char* key :
         {"bl:203.0.113.0/24", "bl:198.51.100.7", "al:198.51.100.0/24", "bl:2001:db8:1:2::/64",
          "bl:2001:db8:9::5", "al:2001:db8:9::5", "bl:192.0.2.1/24", "bl:192.0.2.77"}) {
      redis_->set(key, "1");
    }
  }
  static void TearDownTestSuite() {
    delete redis_;
    redis_ = nullptr;
  }

  static std::vector<std::string> env(bool ranges) {
    return {std::string("BLACKLIST_RANGES=") + (ranges ? "true" : "false")};
  }
  static std::vector<std::string> args(bool cached) {
    return {"-redis-address", redis_->address(), cached ? "-cached=true" : "-cached=false",
            "-timeout=5s", "-trace"};
  }

  // Every request through the filter, after its first refresh; the answers in order.
  static std::vector<std::string> filter(bool cached, bool ranges, std::string& trace) {
    Process p(programPath(), args(cached), env(ranges));
    EXPECT_TRUE(p.waitForStderr(kRefreshed));
    std::vector<std::string> answers;
    for (const Request& r : kRequests) {
      p.write(r.address + "///\n");
      // The filter's answers end in "2" (a line of four fields).
      std::string answer = p.readLine().value_or("<none>2");
      EXPECT_EQ(answer.back(), '2') << answer;
      answer.pop_back();
      answers.push_back(answer);
    }
    p.closeStdin();
    EXPECT_EQ(p.wait(), 0);
    trace = p.stderrAfterExit();
    return answers;
  }

  // The same through the socket service.
  std::vector<std::string> socket(bool cached, bool ranges, std::string& trace) {
    std::vector<std::string> a = args(cached);
    a.insert(a.end(), {"-socket", socket_, "-pidfile", dir_ / "pid"});
    Process p(programPath(), a, env(ranges));
    EXPECT_TRUE(p.waitForStderr(kRefreshed));
    EXPECT_TRUE(acceptsConnections(p, socket_));
    UnixClient c(socket_);
    std::vector<std::string> answers;
    for (const Request& r : kRequests) {
      c.send(R"({"ip":")" + r.address + R"(","xff":"","cookies":""})" + "\n");
      answers.push_back(c.readLine().value_or("<none>"));
    }
    p.kill(SIGTERM);
    p.wait();
    trace = p.stderrAfterExit();
    return answers;
  }

  static void expectAnswers(const std::vector<std::string>& answers, bool ranges,
                            const std::string& what) {
    ASSERT_EQ(answers.size(), std::size(kRequests));
    for (size_t i = 0; i < answers.size(); i++) {
      const Request& r = kRequests[i];
      EXPECT_EQ(answers[i], ranges ? r.on : r.off) << what << " " << r.address;
    }
  }

  static RedisServer* redis_;
  TempDir dir_;
  std::string socket_ = dir_ / "s.sock";
};

RedisServer* RangesTest::redis_ = nullptr;

TEST_F(RangesTest, FilterAndSocketInBothModes) {
  for (bool cached : {true, false}) {
    const std::string mode = cached ? "cached" : "direct";
    std::string trace;
    expectAnswers(filter(cached, true, trace), true, "filter " + mode);
    // The trace names the allowing key: the network, or the address's own key.
    EXPECT_NE(trace.find("] [0] ip: 198.51.100.7 allowed by al:198.51.100.0/24\n"),
              std::string::npos)
        << mode << "\n"
        << trace;
    EXPECT_NE(trace.find("] [0] ip: 2001:db8:9::5 allowed by al:2001:db8:9::5\n"),
              std::string::npos)
        << mode;
    // An allowed address that no key blocks is traced as allowed too.
    EXPECT_NE(trace.find("] [0] ip: 198.51.100.9 allowed by al:198.51.100.0/24\n"),
              std::string::npos)
        << mode;
    expectAnswers(socket(cached, true, trace), true, "socket " + mode);
    EXPECT_NE(trace.find("] [0] ip: 198.51.100.7 allowed by al:198.51.100.0/24\n"),
              std::string::npos)
        << mode;
  }
}

TEST_F(RangesTest, SwitchedOffNetworkKeysBlockNothingAndNoAllowKeyIsRead) {
  for (bool cached : {true, false}) {
    const std::string mode = cached ? "cached" : "direct";
    redis_->command({"CONFIG", "RESETSTAT"});
    std::string trace;
    expectAnswers(filter(cached, false, trace), false, "filter " + mode);
    EXPECT_EQ(trace.find("allowed by"), std::string::npos) << mode;
    expectAnswers(socket(cached, false, trace), false, "socket " + mode);
    // Only KEYS and GET reached Redis: no MGET, so no "al:" key.
    const std::string stats = redis_->command({"INFO", "commandstats"});
    EXPECT_EQ(stats.find("cmdstat_mget"), std::string::npos) << stats;
    EXPECT_NE(stats.find("cmdstat_keys"), std::string::npos) << stats;
    if (!cached) {
      EXPECT_NE(stats.find("cmdstat_get:"), std::string::npos) << stats;
    }
  }
}

}  // namespace
