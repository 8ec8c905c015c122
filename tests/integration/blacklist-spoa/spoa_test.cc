// The agent as HAProxy meets it: the real program on a Unix socket, a real Redis, and HAProxy's
// side of the protocol written frame by frame. Pipelined NOTIFY frames are answered on their
// connection with the verdicts of the service; every way a peer can break the protocol ends that
// connection with its status and leaves the agent serving.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "eventually.h"
#include "flags.h"
#include "process.h"
#include "redis_server.h"
#include "spop_frames.h"
#include "temp_dir.h"
#include "test_cookies.h"
#include "text.h"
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

// User plus system processor time of a process so far.
std::chrono::milliseconds cpuTime(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i >= 14) ticks += std::stol(field);
  }
  return std::chrono::milliseconds(ticks * 1000 / sysconf(_SC_CLK_TCK));
}

class SpoaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    sock_ = dir_ + "/spoa.sock";
    redis_.set(std::string("bl:") + kListed, "1");
    redis_.set(std::string("bl:") + kListedV6, "1");
    start({});
  }
  void TearDown() override { stop(); }

  // (Re)starts the agent with extra arguments and, above 0, a descriptor limit; ready once a
  // listed address is blocked (in cached mode: once the first snapshot has been read).
  void start(std::vector<std::string> args, int descriptorLimit = 0) {
    stop();
    args.insert(args.begin(), {"-listen", sock_});
    agent_ = std::make_unique<Process>(
        SPOA_BINARY, args,
        std::vector<std::string>{"REDIS_ADDRESS=" + redis_.address(),
                                 std::string("CHECKSUM_SECRET=") + kSecret},
        descriptorLimit);
    ASSERT_TRUE(eventually([&] { return ask(ipv4(kListed)) == "BLOCK"; }, std::chrono::seconds(10),
                           std::chrono::milliseconds(50)))
        << agent_->stderrText();
  }
  void stop() {
    if (!agent_) return;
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

// Cached checks are answered in frame order; direct ones as their lookups end when HAProxy
// offered pipelining (it matches ACKs by stream and frame), in frame order when it did not.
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
      {"no public address", {{"ip", str("10.0.0.2")}}, "OK"},
  };
  const struct {
    const char* mode;
    std::vector<std::string> args;
    const char* capabilities;
    bool inOrder;
  } modes[] = {
      {"cached", {}, "pipelining,async", true},
      {"direct", {"-cached=false", "-timeout=1s"}, "pipelining,async", false},
      {"direct, no pipelining", {"-cached=false", "-timeout=1s"}, "", true},
  };
  for (const auto& m : modes) {
    SCOPED_TRACE(m.mode);
    if (!m.args.empty()) start(m.args);
    UnixClient c(sock_);
    ASSERT_TRUE(c.connected());
    std::string burst = hello(16380, m.capabilities);
    uint64_t id = 0;
    for (const auto& k : cases) {
      burst += notify(1000 + id, id + 1, check(k.args));
      id++;
    }
    // A NOTIFY without our message gets an ACK without actions.
    burst += notify(5, 100, name("other") + std::string(1, '\0'));
    ASSERT_TRUE(c.send(burst));
    bool closed;
    auto frames = readFrames(c.fd(), 2 + std::size(cases), closed);
    ASSERT_EQ(frames.size(), 2 + std::size(cases)) << agent_->stderrText();
    EXPECT_EQ(frames[0].type, 101);
    EXPECT_EQ(frames[0].capabilities, *m.capabilities != '\0' ? "pipelining" : "");
    EXPECT_EQ(frames[0].maxFrameSize, 16380u);
    std::vector<const AgentFrame*> byId(std::size(cases) + 1, nullptr);
    for (size_t i = 1; i < frames.size(); i++) {
      const AgentFrame& f = frames[i];
      EXPECT_EQ(f.type, 103);
      if (f.id == 100) {
        EXPECT_EQ(f.verdict, "");
        EXPECT_EQ(f.stream, 5u);
      } else if (f.id >= 1 && f.id <= std::size(cases)) {
        EXPECT_EQ(byId[f.id - 1], nullptr) << "two ACKs for frame " << f.id;
        byId[f.id - 1] = &f;
      }
      if (m.inOrder) {
        EXPECT_EQ(f.id, i <= std::size(cases) ? i : 100);
      }
    }
    for (size_t i = 0; i < std::size(cases); i++) {
      SCOPED_TRACE(cases[i].what);
      ASSERT_NE(byId[i], nullptr);
      const AgentFrame& f = *byId[i];
      EXPECT_EQ(f.stream, 1000 + i);
      EXPECT_EQ(f.scope, 2);
      EXPECT_EQ(f.var, "verdict");
      EXPECT_EQ(f.verdict, cases[i].verdict);
    }
    EXPECT_FALSE(closed);
  }
}

// With -metrics-listen the agent counts its answers under its own path, cached and parked
// (direct) alike, and a message it cannot read as a fail-open.
TEST_F(SpoaTest, CountsItsAnswers) {
  const std::string endpoint = dir_ + "/metrics.sock";
  for (const char* mode : {"-cached=true", "-cached=false"}) {
    SCOPED_TRACE(mode);
    // Waits for a BLOCK; before the first refresh a cached agent passes, and counts, its asks.
    start({mode, "-timeout=1s", "-metrics-listen", endpoint});
    std::optional<HttpAnswer> before = httpGetUnix(endpoint, "/metrics");
    ASSERT_TRUE(before && before->status == 200);
    EXPECT_EQ(ask(ipv4("198.51.100.1")), "OK");
    std::optional<HttpAnswer> m = httpGetUnix(endpoint, "/metrics");
    ASSERT_TRUE(m && m->status == 200);
    std::map<std::string, double> was = scrapeSamples(before->body);
    std::map<std::string, double> got = scrapeSamples(m->body);
    EXPECT_GE(got[R"(blacklist_requests_total{path="agent",verdict="block"})"], 1);
    for (const char* sample : {R"(blacklist_requests_total{path="agent",verdict="ok"})",
                               R"(blacklist_passes_total{reason="not_listed"})"}) {
      EXPECT_EQ(got[sample] - was[sample], 1) << sample;
    }
    EXPECT_EQ(got["blacklist_enforcing"], 1);
    std::optional<HttpAnswer> h = httpGetUnix(endpoint, "/healthz");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 200);
  }
  UnixClient c(sock_);
  ASSERT_TRUE(c.send(
      hello() +
      notify(1, 1, name("check") + std::string(1, '\x01') + name("ip") + std::string(1, '\x7f'))));
  bool closed;
  readFrames(c.fd(), 3, closed, std::chrono::seconds(2));
  std::map<std::string, double> got = scrapeSamples(httpGetUnix(endpoint, "/metrics")->body);
  EXPECT_EQ(got[R"(blacklist_passes_total{reason="invalid_request"})"], 1);
}

// With a Redis that does not answer, direct checks wait on the loop together rather than one
// after another: many checks at once, and one check with many addresses, each take about one
// deadline. Late replies are dropped once Redis answers again. Random sleeps of many checks
// run side by side as well.
TEST_F(SpoaTest, BlockingChecksWaitForTheirDeadlinesTogether) {
  start({"-cached=false", "-timeout=300ms"});
  redis_.pause();
  constexpr size_t kChecks = 64;
  UnixClient many(sock_);
  std::string burst = hello();
  for (size_t i = 0; i < kChecks; i++) {
    const std::string ip = "198.51.100." + std::to_string(i + 1);
    burst += notify(i, i + 1, check({{"ip", str(ip)}}));
  }
  std::string xff;
  for (int i = 0; i < 1000; i++) xff += (i > 0 ? "," : "") + std::to_string(i % 200 + 1) + ".0.2.9";
  UnixClient longList(sock_);
  auto begin = Clock::now();
  ASSERT_TRUE(many.send(burst));
  ASSERT_TRUE(longList.send(hello() + notify(1, 1, check({{"xff", str(xff)}}))));
  bool closed;
  auto frames = readFrames(many.fd(), 1 + kChecks, closed, std::chrono::seconds(20));
  auto manyTook = Clock::now() - begin;
  EXPECT_EQ(frames.size(), 1 + kChecks);
  for (size_t i = 1; i < frames.size(); i++) EXPECT_EQ(frames[i].verdict, "OK");
  auto one = readFrames(longList.fd(), 2, closed, std::chrono::seconds(20));
  auto longTook = Clock::now() - begin;
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[1].verdict, "OK");
  // About one deadline each (0.3 s); one after another they would take 19 s and 300 s.
  EXPECT_LT(manyTook, std::chrono::seconds(4));
  EXPECT_LT(longTook, std::chrono::seconds(4));
  // The loop writes its held log lines once it has nothing left to do, which may be just after
  // the last ACK went out.
  EXPECT_TRUE(agent_->waitForStderr("timeout received: letting 198.51.100.64 pass",
                                    std::chrono::seconds(5)));

  redis_.resume();
  EXPECT_TRUE(eventually([&] { return ask(ipv4(kListed)) == "BLOCK"; }, std::chrono::seconds(10),
                         std::chrono::milliseconds(100)));
  EXPECT_EQ(ask(ipv4("198.51.100.1")), "OK");

  // Each check's one lookup sleeps up to twice the deadline and passes at the deadline: about
  // 0.2 s each, 14 s one after another.
  start({"-random-sleep", "-timeout=300ms"});
  UnixClient sleepers(sock_);
  begin = Clock::now();
  ASSERT_TRUE(sleepers.send(burst));
  frames = readFrames(sleepers.fd(), 1 + kChecks, closed, std::chrono::seconds(30));
  EXPECT_EQ(frames.size(), 1 + kChecks);
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(4));
  for (size_t i = 1; i < frames.size(); i++) EXPECT_EQ(frames[i].verdict, "OK");
}

// A peer that sends checks but never reads their ACKs: the agent stops reading from it once
// its answers wait, so the agent stays small; when the peer reads again, every check is
// answered.
TEST_F(SpoaTest, APeerThatReadsNoAcksIsNotReadEither) {
  UnixClient c(sock_);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send(hello()));
  std::string chunk;
  size_t perChunk = 0;
  while (chunk.size() < 64 * 1024) {
    chunk += notify(7, 9, check({{"ip", ipv4("198.51.100.1")}}));
    perChunk++;
  }
  const long rssBefore = processFigures(agent_->pid()).residentKb;
  ASSERT_GT(rssBefore, 0);
  // Sends until the agent stops taking bytes for a second, or 64 MiB have gone.
  size_t chunks = 0, off = 0;
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (chunks < 1024 && Clock::now() < until) {
    const ssize_t n =
        ::send(c.fd(), chunk.data() + off, chunk.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      if (off == chunk.size()) {
        off = 0;
        chunks++;
      }
      continue;
    }
    ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << strerror(errno);
    pollfd p{c.fd(), POLLOUT, 0};
    if (poll(&p, 1, 1000) == 0) break;
  }
  ASSERT_LT(chunks, 64u) << "the agent kept reading";
  const long rssAfter = processFigures(agent_->pid()).residentKb;
  EXPECT_LT(rssAfter - rssBefore, 32 * 1024) << rssBefore << " kB, then " << rssAfter << " kB";

  // The agent still serves others, and this peer once it reads.
  EXPECT_EQ(ask(ipv4(kListed)), "BLOCK");
  if (off > 0) {
    ASSERT_TRUE(c.send(chunk.substr(off)));
  }
  const size_t want = 1 + (chunks + (off > 0)) * perChunk;
  bool closed;
  auto frames = readFrames(c.fd(), want, closed, std::chrono::seconds(20));
  EXPECT_EQ(frames.size(), want);
  EXPECT_EQ(frames.back().verdict, "OK");
}

// At its descriptor limit the agent pauses accepting, with a back-off, rather than spin; the
// store keeps the descriptors it needs, waiting peers are closed after a while, and new ones
// are taken once others leave.
TEST_F(SpoaTest, AtTheDescriptorLimitTheAgentBacksOff) {
  constexpr int kLimit = 100;
  start({"-cached=false", "-timeout=1m"}, kLimit);
  std::vector<std::unique_ptr<UnixClient>> clients;
  for (int i = 0; i < kLimit; i++) {
    clients.push_back(std::make_unique<UnixClient>(sock_));
    ASSERT_TRUE(clients.back()->connected()) << i;
    ASSERT_TRUE(clients.back()->send(hello() + notify(1, 1, check({{"ip", ipv4(kListed)}}))));
  }
  size_t served = 0;
  for (bool closed = false; served < clients.size(); served++) {
    auto frames = readFrames(clients[served]->fd(), 2, closed, std::chrono::seconds(3));
    if (frames.size() != 2 || frames[1].verdict != "BLOCK") break;
  }
  EXPECT_GE(served, 40u);
  EXPECT_LT(served, clients.size());
  ASSERT_TRUE(agent_->waitForStderr("accept paused: ", std::chrono::seconds(5)));
  // Paused: hardly any processor time, hardly any log lines.
  const auto cpu0 = cpuTime(agent_->pid());
  const size_t lines0 = countOf(agent_->stderrText(), "\n");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_LT(cpuTime(agent_->pid()) - cpu0, std::chrono::milliseconds(500));
  EXPECT_LT(countOf(agent_->stderrText(), "\n") - lines0, 100u);
  for (size_t i = served; i < clients.size(); i++) {
    EXPECT_TRUE(clients[i]->closedByPeer(std::chrono::seconds(30))) << "client " << i;
  }
  EXPECT_TRUE(agent_->waitForStderr("waiting connections: no descriptor came free",
                                    std::chrono::seconds(5)));
  // The held connections still get Redis's answers.
  for (size_t i = 0; i < served; i++) {
    ASSERT_TRUE(clients[i]->send(notify(2, 2, check({{"ip", ipv4(kListed)}}))));
    bool closed;
    auto frames = readFrames(clients[i]->fd(), 1, closed, std::chrono::seconds(10));
    ASSERT_EQ(frames.size(), 1u) << "client " << i;
    EXPECT_EQ(frames[0].verdict, "BLOCK") << "client " << i;
  }
  clients.clear();
  EXPECT_TRUE(eventually([&] { return ask(ipv4(kListed)) == "BLOCK"; }, std::chrono::seconds(30),
                         std::chrono::milliseconds(200)));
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

// The agent binds only the settings it reads: the service's front-end settings and profiles
// are unknown flags here, refused as any other, not accepted and ignored.
TEST(SpoaSettings, VersionAndTheServiceOnlyFlags) {
  Process version(SPOA_BINARY, {"-version", "-listen", "no-port-here"});
  EXPECT_EQ(version.readAll(), "blacklist-spoa version " + std::string(blacklist::kVersion) + "\n");
  EXPECT_EQ(version.wait(), 0);
  EXPECT_EQ(version.stderrAfterExit(), "");

  for (const char* flag : {"-socket", "-pidfile", "-memprofile", "-cpuprofile"}) {
    SCOPED_TRACE(flag);
    Process p(SPOA_BINARY, {flag, "x"});
    EXPECT_EQ(p.wait(), 2);
    const std::string err = p.stderrAfterExit();
    const std::string first = std::string("flag provided but not defined: ") + flag + "\n";
    EXPECT_EQ(err.substr(0, first.size()), first) << err;
    EXPECT_NE(err.find("\n  -listen=\"127.0.0.1:12345\": "), std::string::npos) << err;
    EXPECT_EQ(err.find(std::string("\n  ") + flag + "="), std::string::npos) << err;
  }
}

}  // namespace
