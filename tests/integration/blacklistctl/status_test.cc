// `blacklistctl status` against the real service's metrics endpoint (a Unix socket, or a
// loopback port) and a private redis-server: the figures after known requests, the exit status
// that follows /healthz, an endpoint out of reach, where the address comes from, and the shape
// of -watch's rounds.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
// GCC 12 warns inside <regex> itself under the sanitizers' optimised builds (a false
// "may be used uninitialized" in std::function); the warning is about the library, not this file.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "process.h"
#include "redis_server.h"
#include "temp_dir.h"
#include "test_cookies.h"
#include "unix_client.h"

namespace {

using namespace std::chrono_literals;
using testing_support::checksumCookieValue;
using testing_support::ctlProgramPath;
using testing_support::eventually;
using testing_support::Process;
using testing_support::programPath;
using testing_support::RedisServer;
using testing_support::TempDir;

const std::string kSecret = "s3cr3t-Pa55";
constexpr const char* kListed = "203.0.113.7";

struct Ran {
  int status;
  std::string out, err;
};

Ran status(std::vector<std::string> args, std::vector<std::string> env = {}) {
  args.insert(args.begin(), "status");
  Process p(ctlProgramPath(), std::move(args), std::move(env));
  p.closeStdin();
  std::string out = p.readAll(30s);
  const int s = p.wait(30s);
  return {s, out, p.stderrAfterExit()};
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A loopback port that nothing listens on now, chosen by the kernel.
int unusedLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  ::close(fd);
  return ntohs(sa.sin_port);
}

class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override { redis_.set(std::string("bl:") + kListed, "1"); }

  // The standard-input filter (snapshot mode) with its endpoint at listen.
  std::unique_ptr<Process> service(const std::string& listen, const std::string& redisAddress) {
    auto p = std::make_unique<Process>(
        programPath(),
        std::vector<std::string>{"-checksum-secret", kSecret, "-redis-address", redisAddress},
        std::vector<std::string>{"BLACKLIST_METRICS_LISTEN=" + listen});
    return p;
  }
  std::unique_ptr<Process> enforcingService(const std::string& listen) {
    auto p = service(listen, redis_.address());
    EXPECT_TRUE(eventually(
        [&] {
          return status({"-endpoint", listen}).status == 0;
        },
        20s))
        << p->stderrText();
    return p;
  }

  static std::string ask(Process& p, const std::string& line) {
    EXPECT_TRUE(p.write(line + "\n"));
    return p.readLine(20s).value_or("<no answer>");
  }

  RedisServer redis_;
  TempDir dir_;
  std::string endpoint_ = dir_ / "metrics.sock";
};

// After known answers, each figure says what happened: over TCP, as an operator may run the
// endpoint on a loopback port.
TEST_F(StatusTest, EnforcingServiceShowsTheLastMinute) {
  const std::string listen = "127.0.0.1:" + std::to_string(unusedLoopbackPort());
  auto p = enforcingService(listen);
  const std::string cookie = checksumCookieValue(kSecret, kListed, "1700000000");
  for (int i = 0; i < 3; i++) EXPECT_EQ(ask(*p, std::string(kListed) + "///"), "BLOCK2");
  EXPECT_EQ(ask(*p, "198.51.100.1///"), "OK2");
  EXPECT_EQ(ask(*p, "198.51.100.2///"), "OK2");
  EXPECT_EQ(ask(*p, std::string(kListed) + "///kiv=" + cookie), "OK2");
  EXPECT_EQ(ask(*p, "not a request"), "OK1");
  std::this_thread::sleep_for(1s);  // a window of a second at least, for the rates

  Ran r = status({"-endpoint", listen});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> out = lines(r.out);
  ASSERT_EQ(out.size(), 7u) << r.out;
  EXPECT_EQ(out[0], "enforcing");
  EXPECT_TRUE(std::regex_match(
      out[1], std::regex(R"(snapshot: 1 address, refreshed [0-9.]+s ago \(every 15s\))")))
      << out[1];
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      out[2], m,
      std::regex(R"(requests/s over the last ([0-9]+)s: ([0-9.]+) ok, ([0-9.]+) block)")))
      << out[2];
  const double window = std::stod(m[1]);
  EXPECT_GE(window, 1);
  // Rounded to a tenth of the exact window's rate.
  EXPECT_NEAR(std::stod(m[2]), 4 / window, 4 / window * 0.5 + 0.05) << out[2];
  EXPECT_NEAR(std::stod(m[3]), 3 / window, 3 / window * 0.5 + 0.05) << out[2];
  const std::string over = "over the last " + std::string(m[1]) + "s: ";
  EXPECT_EQ(out[3], "fail-open " + over + "14.29% (1 of 7 requests)");
  EXPECT_EQ(out[4], "cookie passes " + over + "1 (checksum 1, encrypted 0)");
  EXPECT_EQ(out[5], "redis connection failures " + over + "connect 0, auth 0, io 0, timeout 0");
  EXPECT_TRUE(std::regex_match(
      out[6],
      std::regex("refreshes " + over + R"([01] ok, 0 failed \(since start: 1 ok, 0 failed\))")))
      << out[6];
  p->closeStdin();
  EXPECT_EQ(p->wait(), 0);
}

// Nothing to enforce with: the reason is the first line and the status 1; the figures follow.
TEST_F(StatusTest, ServiceWithoutRedisIsNotEnforcing) {
  auto p = service(endpoint_, dir_ / "no-redis.sock");
  // Once the endpoint has a second of history, so that the request falls in its window.
  ASSERT_TRUE(eventually(
      [&] {
        return status({"-endpoint", endpoint_}).out.find("requests/s over the last") !=
               std::string::npos;
      },
      20s))
      << p->stderrText();
  EXPECT_EQ(ask(*p, std::string(kListed) + "///"), "OK2");  // fails open
  Ran r = status({"-endpoint", endpoint_});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::vector<std::string> out = lines(r.out);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0], "not enforcing: no successful refresh yet");
  EXPECT_NE(r.out.find("snapshot: 0 addresses, no successful refresh yet"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(": 100.00% (1 of 1 requests)"), std::string::npos) << r.out;
  p->closeStdin();
  EXPECT_EQ(p->wait(), 0);
}

// One line that names the address and the failed step; status 1, for -watch's last round too.
TEST_F(StatusTest, EndpointOutOfReach) {
  const std::string port = "127.0.0.1:" + std::to_string(unusedLoopbackPort());
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-endpoint", endpoint_},
       "blacklistctl: cannot reach the metrics endpoint at " + endpoint_ +
           ": connect: No such file or directory\n"},
      {{"-endpoint", port},
       "blacklistctl: cannot reach the metrics endpoint at " + port +
           ": connect: Connection refused\n"},
      {{"-endpoint", "nonsense"},
       "blacklistctl: cannot reach the metrics endpoint at nonsense: not a Unix socket path "
       "(no \"/\") nor host:port\n"},
  };
  for (const Case& c : cases) {
    Ran r = status(c.args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.line);
  }

  // A socket that answers but is no HTTP server: the socket service itself.
  TempDir other;
  const std::string socket = other / "service.sock";
  Process svc(programPath(), {"-socket", socket, "-redis-address", redis_.address()});
  ASSERT_TRUE(eventually([&] { return testing_support::UnixClient(socket).connected(); }, 20s));
  Ran r = status({"-endpoint", socket});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("blacklistctl: cannot reach the metrics endpoint at " + socket + ": ", 0),
            0u)
      << r.err;

  r = status({"-endpoint", endpoint_, "-watch", "-rounds", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\ncannot reach the metrics endpoint at " + endpoint_), std::string::npos)
      << r.out;
}

// The flag, else the environment, else the settings file; nothing: a usage error saying how.
TEST_F(StatusTest, EndpointFromFlagEnvironmentOrSettingsFile) {
  auto p = enforcingService(endpoint_);
  const std::string gone = dir_ / "gone.sock";
  auto settingsFile = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
    return dir_ / name;
  };
  const std::string good =
      settingsFile("good.env",
                   "# the service's settings\nREDIS_ADDRESS=/somewhere\n\n  ; another comment\n"
                   "BLACKLIST_METRICS_LISTEN=" +
                       gone + "\nBLACKLIST_METRICS_LISTEN=\"" + endpoint_ + "\"\n");
  const std::string without = settingsFile(
      "without.env", "#BLACKLIST_METRICS_LISTEN=" + endpoint_ + "\nCHECKSUM_SECRET=x\n");
  const std::string envGood = "BLACKLIST_METRICS_LISTEN=" + endpoint_;
  const std::string envGone = "BLACKLIST_METRICS_LISTEN=" + gone;
  struct Case {
    std::vector<std::string> args, env;
    int status;
    std::string err;  // the start of standard error
  } cases[] = {
      {{"-settings", good}, {}, 0, ""},
      {{"-endpoint", endpoint_, "-settings", without}, {envGone}, 0, ""},
      {{"-settings", without}, {envGood}, 0, ""},
      {{"-settings", good},
       {envGone},
       1,
       "blacklistctl: cannot reach the metrics endpoint at " + gone},
      {{"-settings", without},
       {},
       2,
       "blacklistctl: no metrics endpoint: give -endpoint ADDRESS, or set BLACKLIST_METRICS_LISTEN "
       "(in the environment or in " +
           without + ")"},
      {{"-settings", dir_ / "missing.env"},
       {},
       2,
       "blacklistctl: settings file " + (dir_ / "missing.env") + ": No such file or directory"},
      {{"-settings", good, "extra"}, {}, 2, "blacklistctl: unexpected argument \"extra\""},
      {{"-settings", good, "-rounds", "2"}, {}, 2, "blacklistctl: -rounds goes with -watch"},
  };
  for (const Case& c : cases) {
    Ran r = status(c.args, c.env);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args) << r.err;
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << ::testing::PrintToString(c.args);
    if (c.status == 0) {
      EXPECT_EQ(r.out.rfind("enforcing\n", 0), 0u) << r.out;
    }
  }
  p->closeStdin();
  EXPECT_EQ(p->wait(), 0);
}

// Not on a terminal: each round after a blank line, the status and then one chart line a series,
// 60 columns with its maximum; the second round has the first second's difference.
TEST_F(StatusTest, WatchPrintsRoundsWithTheChart) {
  auto p = enforcingService(endpoint_);
  Ran r = status({"-endpoint", endpoint_, "-watch", "-rounds", "2"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(r.out.rfind("\n", 0), 0u) << r.out;
  std::vector<std::string> rounds;
  for (size_t at = 1; at < r.out.size();) {
    size_t end = r.out.find("\n\n", at);
    if (end == std::string::npos) end = r.out.size();
    rounds.push_back(r.out.substr(at, end - at + 1));
    at = end + 2;
  }
  ASSERT_EQ(rounds.size(), 2u) << r.out;
  EXPECT_EQ(r.out.find("\x1b["), std::string::npos);  // no escapes into a file
  for (size_t i = 0; i < rounds.size(); i++) {
    const std::vector<std::string> out = lines(rounds[i]);
    ASSERT_EQ(out.size(), 11u) << rounds[i];
    EXPECT_NE(out[0].find(endpoint_), std::string::npos) << out[0];
    EXPECT_EQ(out[1], "enforcing");
    const char* names[] = {"ok/s        ", "block/s     ", "fail-open/s "};
    for (size_t s = 0; s < 3; s++) {
      const std::string& line = out[8 + s];
      ASSERT_EQ(line.rfind(names[s], 0), 0u) << line;
      // 60 columns: blanks for the seconds not yet seen, one block character (3 bytes) a second.
      const std::string chart = line.substr(12, 60 - i + 3 * i);
      EXPECT_EQ(chart.substr(0, 60 - i), std::string(60 - i, ' ')) << line;
      if (i == 1) {
        EXPECT_EQ(chart.substr(59), "▁") << line;  // nothing answered: all at 0
      }
      EXPECT_EQ(line.substr(12 + chart.size()), " max 0.0") << line;
    }
  }
  p->closeStdin();
  EXPECT_EQ(p->wait(), 0);
}

}  // namespace
