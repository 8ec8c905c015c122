// The agent as HAProxy meets it: the real program on a Unix socket, a real Redis, and HAProxy's
// side of the protocol written frame by frame. Pipelined NOTIFY frames are answered on their
// connection with the verdicts of the service; every way a peer can break the protocol ends that
// connection with its status and leaves the agent serving.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "redis_server.h"
#include "spop_frames.h"
#include "temp_dir.h"
#include "test_cookies.h"
#include "unix_client.h"

namespace {

using namespace testing_support;
using namespace testing_support::spop;
using Clock = std::chrono::steady_clock;

constexpr char kSecret[] = "spoa-secret";
constexpr char kListed[] = "203.0.113.7";
constexpr char kListedV6[] = "2001:db8::7";

// Reads frames until `want` have arrived or the agent closes; closed tells which.
std::vector<AgentFrame> readFrames(int fd, size_t want, bool& closed,
                                   std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  std::string bytes;
  std::vector<AgentFrame> frames;
  closed = false;
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    frames.clear();
    if (readAgentFrames(bytes, frames) && frames.size() >= want && want > 0) return frames;
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) break;
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;
      break;
    }
    bytes.append(buf, static_cast<size_t>(n));
  }
  frames.clear();
  readAgentFrames(bytes, frames);
  return frames;
}

class SpoaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    sock_ = dir_ + "/spoa.sock";
    redis_.set(std::string("bl:") + kListed, "1");
    redis_.set(std::string("bl:") + kListedV6, "1");
    agent_ = std::make_unique<Process>(
        SPOA_BINARY, std::vector<std::string>{"-listen", sock_},
        std::vector<std::string>{"REDIS_ADDRESS=" + redis_.address(),
                                 std::string("CHECKSUM_SECRET=") + kSecret});
    // Ready once a listed address is blocked: the first snapshot has been read.
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < end && ask(ipv4(kListed)) != "BLOCK") {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(ask(ipv4(kListed)), "BLOCK") << agent_->stderrText();
  }
  void TearDown() override {
    // A sanitizer in the agent reports on its standard error and may keep running.
    agent_->kill(SIGTERM);
    agent_->wait();
    EXPECT_EQ(agent_->stderrAfterExit().find("Sanitizer"), std::string::npos)
        << agent_->stderrAfterExit();
    agent_.reset();
  }

  // One handshake and one check on a new connection; the verdict or "" on any failure.
  std::string ask(const std::string& ip) {
    UnixClient c(sock_);
    if (!c.connected() || !c.send(hello() + notify(1, 1, check({{"ip", ip}})))) return "";
    bool closed;
    auto frames = readFrames(c.fd(), 2, closed, std::chrono::seconds(2));
    return frames.size() == 2 ? frames[1].verdict : "";
  }

  RedisServer redis_;
  testing_support::TempDir tmp_;
  const std::string dir_ = tmp_.path();
  std::string sock_;
  std::unique_ptr<Process> agent_;
};

TEST_F(SpoaTest, PipelinedChecksAreAnsweredWithTheServiceVerdicts) {
  const std::string cookie =
      "kiv=" + checksumCookieValue(kSecret, kListed, "1700000000") + "; other=1";
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> args;
    const char* verdict;
  } cases[] = {
      {"listed source address", {{"ip", ipv4(kListed)}}, "BLOCK"},
      {"unlisted", {{"ip", ipv4("198.51.100.1")}, {"xff", str("")}, {"cookies", str("")}}, "OK"},
      {"listed IPv6 source", {{"ip", ipv6(kListedV6)}}, "BLOCK"},
      {"listed in X-Forwarded-For, address as text",
       {{"ip", str("127.0.0.1")}, {"xff", str(std::string("198.51.100.1, ") + kListed)}},
       "BLOCK"},
      {"with a valid cookie",
       {{"ip", str("10.0.0.1")}, {"xff", str(kListed)}, {"cookies", str(cookie)}},
       "OK"},
      // The cookie of the frame before does not carry over.
      {"right after it, without", {{"ip", str("10.0.0.1")}, {"xff", str(kListed)}}, "BLOCK"},
  };
  UnixClient c(sock_);
  ASSERT_TRUE(c.connected());
  std::string burst = hello();
  uint64_t id = 0;
  for (const auto& k : cases) {
    burst += notify(1000 + id, id + 1, check(k.args));
    id++;
  }
  // A NOTIFY without our message gets an ACK without actions.
  burst += notify(5, 5, name("other") + std::string(1, '\0'));
  ASSERT_TRUE(c.send(burst));
  bool closed;
  auto frames = readFrames(c.fd(), 2 + std::size(cases), closed);
  ASSERT_EQ(frames.size(), 2 + std::size(cases)) << agent_->stderrText();
  EXPECT_EQ(frames[0].type, 101);
  EXPECT_EQ(frames[0].capabilities, "pipelining");
  EXPECT_EQ(frames[0].maxFrameSize, 16380u);
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].what);
    const AgentFrame& f = frames[1 + i];
    EXPECT_EQ(f.type, 103);
    EXPECT_EQ(f.stream, 1000 + i);
    EXPECT_EQ(f.id, i + 1);
    EXPECT_EQ(f.scope, 2);
    EXPECT_EQ(f.var, "verdict");
    EXPECT_EQ(f.verdict, cases[i].verdict);
  }
  EXPECT_EQ(frames.back().type, 103);
  EXPECT_EQ(frames.back().verdict, "");
  EXPECT_FALSE(closed);
}

TEST_F(SpoaTest, EveryBrokenExchangeEndsItsConnectionWithItsStatus) {
  std::string big = notify(1, 1, check({{"cookies", str(std::string(1200, 'c'))}}));
  const struct {
    const char* what;
    std::string bytes;
    size_t frames;    // agent frames expected before the close
    int lastType;     // of the last one
    uint32_t status;  // of a DISCONNECT
  } cases[] = {
      {"health check", hello(16380, "", true), 1, 101, 0},
      {"HAProxy disconnects", hello() + haproxyDisconnect(), 2, 102, 0},
      {"NOTIFY before HELLO", notify(1, 1, check({})), 1, 102, 4},
      {"no version 2", hello(16380, "pipelining", false, "1.0"), 1, 102, 8},
      {"frame size below 256", hello(100), 1, 102, 9},
      {"a fragment", hello() + notify(1, 1, check({}), 0), 2, 102, 10},
      {"an UNSET frame", hello() + frame(0, kFlagFin, 1, 1, ""), 2, 102, 10},
      {"above the negotiated size", hello(1000) + big, 2, 102, 3},
      {"a second HELLO", hello() + hello(), 2, 102, 4},
      {"a broken NOTIFY", hello() + notify(1, 1, "\x09kiv-check\x01\x02ip"), 2, 102, 4},
      {"a frame too short for its header", hello() + std::string("\0\0\0\x02\x03\0", 6), 2, 102, 4},
      {"garbage", std::string(64, '\xff'), 1, 102, 3},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    UnixClient c(sock_);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send(k.bytes));
    bool closed;
    auto frames = readFrames(c.fd(), 0, closed);
    EXPECT_TRUE(closed);
    ASSERT_EQ(frames.size(), k.frames);
    EXPECT_EQ(frames.back().type, k.lastType);
    if (k.lastType == 102) {
      EXPECT_EQ(frames.back().status, k.status);
    }
  }
  // A connection closed in the middle of a frame costs nothing either.
  {
    UnixClient c(sock_);
    ASSERT_TRUE(c.send(hello() + big.substr(0, 20)));
  }
  EXPECT_EQ(ask(ipv4(kListed)), "BLOCK");
  EXPECT_EQ(ask(ipv4("198.51.100.1")), "OK");
}

TEST(SpoaSettings, UsageAndListenErrors) {
  Process help(SPOA_BINARY, {"-h"});
  EXPECT_EQ(help.wait(), 2);
  const std::string usage = help.stderrAfterExit();
  for (const char* line : {"  -listen=\"127.0.0.1:12345\": ", "  -redis-address=\"127.0.0.1:6379\"",
                           "  -timeout=10ms", "  -cached=true"}) {
    EXPECT_NE(usage.find(line), std::string::npos) << line << "\n" << usage;
  }
  Process bad(SPOA_BINARY, {"-listen", "no-port-here"});
  EXPECT_EQ(bad.wait(), 1);
  EXPECT_NE(bad.stderrAfterExit().find("listen error:want host:port"), std::string::npos);
  Process stray(SPOA_BINARY, {"stray"});
  EXPECT_EQ(stray.wait(), 2);
}

}  // namespace
