// Requests built to be expensive, through the real program in both front-ends with cached
// lookups against a private redis-server: X-Forwarded-For lists of some 10,000 items, and
// Cookie headers of thousands of same-named cookies that are each examined against that whole
// list. Each is answered correctly, and the service's own CPU time for all of them stays within
// a bound that grows with the request sizes, not with their product.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "redis_server.h"
#include "temp_dir.h"
#include "test_cookies.h"

namespace {

using testing_support::Process;
using testing_support::programPath;
using testing_support::RedisServer;
using testing_support::TempDir;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kBlocked = "203.0.113.7";
const std::string kSecret = "hostile-secret";

std::string repeated(const std::string& unit, size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (size_t i = 0; i < times; i++) out += unit;
  return out;
}

// User plus system CPU time of a process so far, from /proc.
std::chrono::milliseconds cpuTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string stat = ss.str();
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return {};
  // After the command: state (field 3) ... utime (field 14) and stime (field 15).
  std::istringstream fields(stat.substr(paren + 2));
  std::string skip;
  for (int i = 3; i < 14; i++) fields >> skip;
  long long utime = 0, stime = 0;
  fields >> utime >> stime;
  return std::chrono::milliseconds((utime + stime) * 1000 / sysconf(_SC_CLK_TCK));
}

enum class Mode { kFilter, kSocket };

// The service in one front-end, asked one request at a time; answers without the filter's "2".
class Service {
 public:
  Service(Mode mode, const std::string& redisAddress, std::vector<std::string> args) : mode_(mode) {
    args.insert(args.end(), {"-redis-address", redisAddress, "-checksum-secret", kSecret});
    if (mode == Mode::kSocket) {
      dir_ = tmp_.emplace().path();
      args.insert(args.end(), {"-socket", dir_ + "/s.sock", "-pidfile", dir_ + "/pid"});
    }
    process_ = std::make_unique<Process>(programPath(), args);
  }
  ~Service() {
    if (fd_ >= 0) close(fd_);
    process_->kill(SIGTERM);
    process_->wait();
  }

  pid_t pid() const { return process_->pid(); }

  std::string ask(const std::string& remote, const std::string& xff, const std::string& cookie) {
    // Longer lines are not requests: the filter would stop, the socket service close.
    if (remote.size() + xff.size() + cookie.size() > 65'535 - 40) return "<line too long>";
    if (mode_ == Mode::kFilter) {
      if (!process_->write(remote + "/" + xff + "//" + cookie + "\n")) return "<closed>";
      std::optional<std::string> line = process_->readLine(60s);
      if (!line) return "<no answer>";
      if (line->ends_with("2")) line->pop_back();
      return *line;
    }
    if (fd_ < 0 && !connectSocket()) return "<not listening>";
    const std::string line =
        R"({"ip":")" + remote + R"(","xff":")" + xff + R"(","cookies":")" + cookie + "\"}\n";
    for (size_t off = 0; off < line.size();) {
      ssize_t n = send(fd_, line.data() + off, line.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return "<closed>";
      off += static_cast<size_t>(n);
    }
    return readSocketLine(Clock::now() + 60s).value_or("<no answer>");
  }

  // Waits until the first refresh has published the blacklist: the blocked address is blocked.
  bool ready() {
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
      if (ask(kBlocked, "", "") == "BLOCK") return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  bool connectSocket() {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    const std::string path = dir_ + "/s.sock";
    if (path.size() >= sizeof sa.sun_path) return false;
    memcpy(sa.sun_path, path.data(), path.size());
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        fd_ = fd;
        return true;
      }
      if (fd >= 0) close(fd);
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::optional<std::string> readSocketLine(Clock::time_point deadline) {
    for (;;) {
      const size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return std::nullopt;
      }
      char chunk[4096];
      const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  Mode mode_;
  std::optional<TempDir> tmp_;  // the socket's folder, in socket mode
  std::unique_ptr<Process> process_;
  std::string dir_;
  int fd_ = -1;
  std::string buf_;
};

struct Request {
  std::string name, remote, xff, cookie, want;
};

class HostileRequestTest : public ::testing::TestWithParam<Mode> {
 protected:
  static void SetUpTestSuite() {
    redis_ = new RedisServer();
    redis_->set("bl:" + kBlocked, "1");
  }
  static void TearDownTestSuite() {
    delete redis_;
    redis_ = nullptr;
  }

  // Sends each request `rounds` times and checks every answer; returns the service's CPU time
  // for all of them.
  std::chrono::milliseconds answerAll(Service& service, const std::vector<Request>& requests,
                                      int rounds) {
    EXPECT_TRUE(service.ready());
    const auto before = cpuTime(service.pid());
    for (int i = 0; i < rounds; i++) {
      for (const auto& r : requests) {
        EXPECT_EQ(service.ask(r.remote, r.xff, r.cookie), r.want) << r.name;
      }
    }
    return cpuTime(service.pid()) - before;
  }

  static RedisServer* redis_;
};

RedisServer* HostileRequestTest::redis_ = nullptr;

// A whole request line stays within 65,535 bytes in both front-ends: 10,800 "::" items
// (32,400 bytes) and 4,000 cookies of 8 bytes (32,000 bytes) leave room for one valid cookie.
constexpr size_t kItems = 10'800;
constexpr size_t kCookies = 4'000;
constexpr int kRounds = 3;

// The service's CPU time for all rounds of a test. The service comes from the same build as
// this test, so it runs under the same sanitizers, which make its own code up to 25 times
// slower but not libcrypto's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kCpuBound = 2500ms;
#else
constexpr auto kCpuBound = 500ms;
#endif

// Cookies of a blacklisted client in the checksum form: none of the 4,000 is valid, each is
// hashed over a list of 10,801 candidates. Then a valid one behind them all passes.
TEST_P(HostileRequestTest, ManyChecksumCookiesAndALongList) {
  Service service(GetParam(), redis_->address(), {});
  const std::string xff = repeated("::,", kItems);
  const std::string junk = repeated("kiv=1.a;", kCookies);
  const std::string list = kBlocked + repeated(" ::", kItems);
  const std::string valid = testing_support::checksumCookieValue(kSecret, list, "1700000000");

  // 10,000 items before the blacklisted one, each looked up; or none blacklisted at all.
  const std::string tenThousand = repeated("::,", 10'000);
  const std::string tenThousandList = "198.51.100.1" + repeated(" ::", 10'000) + " " + kBlocked;
  const std::vector<Request> requests = {
      {"amplifier", kBlocked, xff, junk, "BLOCK"},
      {"amplifier, valid last", kBlocked, xff, junk + "kiv=" + valid, "OK"},
      {"10,000 items", "198.51.100.1", tenThousand + kBlocked, "", "BLOCK"},
      {"10,000 items, none listed", "198.51.100.1", tenThousand, junk, "OK"},
      {"10,000 items, valid cookie", "198.51.100.1", tenThousand + kBlocked,
       "kiv=" + testing_support::checksumCookieValue(kSecret, tenThousandList, "1"), "OK"},
  };
  const auto cpu = answerAll(service, requests, kRounds);
  // Hashing the whole list again for every cookie cost 4.6 s of CPU for these 15 requests in
  // a release build, most of it in libcrypto; hashing it once, some 40 ms there, 200 ms under
  // AddressSanitizer and up to 1 s under ThreadSanitizer.
  EXPECT_LT(cpu, kCpuBound) << "CPU for " << kRounds * requests.size() << " requests";
  std::printf("service CPU for %zu requests: %lld ms\n", kRounds * requests.size(),
              static_cast<long long>(cpu.count()));
}

// The same in the encrypted form: a client replays a valid cookie of another client thousands
// of times, and each one decrypts and is matched against the whole list.
TEST_P(HostileRequestTest, ReplayedEncryptedCookiesAndALongList) {
  const std::string key = testing_support::randomBytes(32);
  Service service(GetParam(), redis_->address(), {"-cookie-key", testing_support::base64(key)});
  const auto cookie = [&](const std::string& addresses) {
    return "kiv=" +
           testing_support::encryptedCookieValue(
               key, kSecret + "|" + addresses + "|" + std::to_string(time(nullptr) + 3600)) +
           ";";
  };
  const std::string xff = repeated("::,", kItems);
  const std::string other = cookie("192.0.2.1");
  const std::string replayed = repeated(other, 31'000 / other.size());
  // One cookie that names as many addresses as fit, none of them the client's.
  std::string many;
  for (int i = 1; many.size() < 14'000; i++) many += (i > 1 ? "," : "") + std::to_string(i) + "::";
  const std::vector<Request> requests = {
      {"replayed", kBlocked, xff, replayed, "BLOCK"},
      {"replayed, valid last", kBlocked, xff, replayed + cookie("198.51.100.9, " + kBlocked), "OK"},
      {"many addresses", kBlocked, xff, cookie(many), "BLOCK"},
  };
  // Matching every item of every cookie against the whole list cost some 0.4 s for these 9
  // requests in a release build; with the list indexed once, some 30 ms.
  const auto cpu = answerAll(service, requests, kRounds);
  EXPECT_LT(cpu, kCpuBound) << "CPU for " << kRounds * requests.size() << " requests";
  std::printf("service CPU for %zu requests: %lld ms\n", kRounds * requests.size(),
              static_cast<long long>(cpu.count()));
}

INSTANTIATE_TEST_SUITE_P(Transports, HostileRequestTest,
                         ::testing::Values(Mode::kFilter, Mode::kSocket),
                         [](const ::testing::TestParamInfo<Mode>& p) {
                           return p.param == Mode::kFilter ? "Filter" : "Socket";
                         });

}  // namespace
