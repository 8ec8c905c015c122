// What one refresh cycle costs at scale: its time against the KEYS command alone, the
// snapshot's resident memory per address, the process's peak during a refresh, and what the
// KEYS command does to another client's GETs meanwhile; then the same for the SCAN walk
// (BLACKLIST_REFRESH=scan), once per page size asked for.
//
//   refresh_bench [keys=1000000] [SCAN COUNT...; default the store's own]
//
// The store is built with its constructor, so no background refresher runs; each refresh is
// one refreshOnce(). The KEYS time is that of redis-cli reading the same reply into /dev/null.
// Three refreshes are measured one by one: the time, the resident size after it (the steady
// size, which must not creep from one refresh to the next) and the peak during it (VmHWM,
// reset before each).
//
// The same refreshes are then timed on a store that also writes each snapshot to a shared
// snapshot file (BLACKLIST_SHARED_SNAPSHOT, in a temporary folder): the difference is what
// publishing the file adds to a refresh.
//
// The stall: a second client, in a process of its own, sends one GET of a listed key every
// millisecond on a connection of its own, whatever became of the earlier ones (as a service with
// direct lookups under steady traffic does), and times every reply, first with Redis otherwise
// idle, then during a refresh and during a redis-cli KEYS. A reply later than 10 ms is a lookup
// that would have missed the service's default deadline.
//
// The SCAN walk, per COUNT: three refreshes one by one (time, resident size after, peak during),
// then one with the second client's GETs timed as above.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "address.h"
#include "bench_support.h"
#include "redis_server.h"
#include "store.h"
#include "temp_dir.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 3;
constexpr int64_t kHourNs = 3'600'000'000'000;

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"), or -1.
long long statusBytes(const std::string& field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.compare(0, field.size() + 1, field + ":") == 0) {
      return std::stoll(line.substr(field.size() + 1)) * 1024;
    }
  }
  return -1;
}

// Makes VmHWM start again from the current resident size.
void resetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string one, five, fifteen;
  f >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds that `redis-cli -s <socket> KEYS bl:*` takes with its output sent to /dev/null, or
// -1 when it cannot run.
double timeRedisCliKeys(const std::string& socket) {
  const char* argv[] = {"redis-cli", "-s", socket.c_str(), "KEYS", "bl:*", nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  Clock::time_point start = Clock::now();
  pid_t pid;
  int rc = posix_spawnp(&pid, "redis-cli", &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  double s = secondsSince(start);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

double mib(long long bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

struct StallFigures {
  size_t sent = 0;
  size_t answered = 0;
  size_t late = 0;  // answered after more than 10 ms, or never
  double worstMs = 0;
  double p99Ms = 0;  // of the answered ones
};

// One GET a millisecond on a connection of its own, each reply timed (see the top).
class GetTimer {
 public:
  GetTimer(const std::string& socketPath, const std::string& key) {
    tookMs_.reserve(1 << 20);
    request_ = "*2\r\n$3\r\nGET\r\n$" + std::to_string(key.size()) + "\r\n" + key + "\r\n";
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    socketPath.copy(sa.sun_path, sizeof sa.sun_path - 1);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      std::perror("stall probe: connect");
      std::exit(1);
    }
  }
  ~GetTimer() { close(fd_); }

  void start() {
    stop_ = false;
    figures_ = StallFigures{};
    thread_ = std::thread([this] { run(); });
  }
  StallFigures stop() {
    stop_ = true;
    thread_.join();
    if (!tookMs_.empty()) {
      const size_t at = tookMs_.size() * 99 / 100;
      std::nth_element(tookMs_.begin(), tookMs_.begin() + static_cast<ptrdiff_t>(at),
                       tookMs_.end());
      figures_.p99Ms = tookMs_[at];
    }
    tookMs_.clear();
    return figures_;
  }

 private:
  static constexpr auto kPeriod = std::chrono::milliseconds(1);
  static constexpr auto kLate = std::chrono::milliseconds(10);
  static constexpr auto kLongest = std::chrono::seconds(120);  // bounds the run whatever happens
  static constexpr auto kDrain = std::chrono::seconds(5);      // for replies still on their way
  static constexpr size_t kReplyBytes = 7;                     // "$1\r\n1\r\n"

  void run() {
    const Clock::time_point begin = Clock::now();
    Clock::time_point next = begin;
    Clock::time_point drainUntil = Clock::time_point::max();
    std::deque<Clock::time_point> waiting;  // send times of the GETs not yet answered
    std::string out;
    size_t partial = 0;  // bytes of a reply read so far
    char buf[65536];
    for (;;) {
      Clock::time_point now = Clock::now();
      if (drainUntil == Clock::time_point::max() && (stop_ || now - begin > kLongest)) {
        drainUntil = now + kDrain;
      }
      if (drainUntil != Clock::time_point::max() && (waiting.empty() || now > drainUntil)) break;
      if (drainUntil == Clock::time_point::max()) {
        for (; next <= now; next += kPeriod) {
          out += request_;
          waiting.push_back(next);
          ++figures_.sent;
        }
      }
      while (!out.empty()) {
        ssize_t n = write(fd_, out.data(), out.size());
        if (n <= 0) break;  // the server is not reading: the rest waits in out
        out.erase(0, static_cast<size_t>(n));
      }
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now);
      pollfd p{fd_, static_cast<short>(POLLIN | (out.empty() ? 0 : POLLOUT)), 0};
      poll(&p, 1, static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 1)));
      ssize_t n;
      while ((n = read(fd_, buf, sizeof buf)) > 0) {
        partial += static_cast<size_t>(n);
        now = Clock::now();
        for (; partial >= kReplyBytes && !waiting.empty(); partial -= kReplyBytes) {
          const auto took = now - waiting.front();
          waiting.pop_front();
          ++figures_.answered;
          figures_.late += took > kLate;
          const double ms = std::chrono::duration<double, std::milli>(took).count();
          figures_.worstMs = std::max(figures_.worstMs, ms);
          tookMs_.push_back(ms);
        }
      }
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        std::fprintf(stderr, "stall probe: connection lost\n");
        break;
      }
    }
    figures_.late += waiting.size();
  }

  int fd_ = -1;
  std::string request_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  StallFigures figures_;
  std::vector<double> tookMs_;  // every answered GET's time
};

// The GET timer in a process of its own, as another client of Redis is. In this process its
// page faults would wait behind the refresher's mapping and unmapping of hundreds of MiB (one
// address space, one lock over its map), a stall that no other client of Redis shares.
class StallProbe {
 public:
  // Forks the probe's process: before any thread starts, while this process is still small.
  StallProbe() {
    int command[2], answer[2];
    if (pipe2(command, O_CLOEXEC) != 0 || pipe2(answer, O_CLOEXEC) != 0) {
      std::perror("stall probe: pipe");
      std::exit(1);
    }
    pid_ = fork();
    if (pid_ < 0) {
      std::perror("stall probe: fork");
      std::exit(1);
    }
    if (pid_ == 0) {
      close(command[1]);
      close(answer[0]);
      serve(command[0], answer[1]);
      _exit(0);
    }
    close(command[0]);
    close(answer[1]);
    command_ = command[1];
    answer_ = answer[0];
  }
  ~StallProbe() {
    close(command_);  // the probe's process ends at the end of its commands
    close(answer_);
    waitpid(pid_, nullptr, 0);
  }

  void start(const std::string& socketPath, const std::string& key) {
    send("start " + socketPath + " " + key + "\n");
  }
  StallFigures stop() {
    send("stop\n");
    StallFigures f;
    if (read(answer_, &f, sizeof f) != static_cast<ssize_t>(sizeof f)) {
      std::fprintf(stderr, "stall probe: no figures\n");
      std::exit(1);
    }
    return f;
  }

 private:
  void send(const std::string& line) {
    if (write(command_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      std::perror("stall probe: command");
      std::exit(1);
    }
  }

  // The probe's process: "start PATH KEY" times GETs until "stop", which sends the figures.
  static void serve(int command, int answer) {
    FILE* in = fdopen(command, "r");
    char line[4096];
    std::unique_ptr<GetTimer> timer;
    while (in != nullptr && std::fgets(line, sizeof line, in) != nullptr) {
      char path[2048], key[1024];
      if (std::sscanf(line, "start %2047s %1023s", path, key) == 2) {
        timer = std::make_unique<GetTimer>(path, key);
        timer->start();
      } else if (std::strncmp(line, "stop", 4) == 0 && timer) {
        const StallFigures f = timer->stop();
        timer.reset();
        if (write(answer, &f, sizeof f) != static_cast<ssize_t>(sizeof f)) _exit(1);
      }
    }
  }

  pid_t pid_ = -1;
  int command_ = -1;
  int answer_ = -1;
};

void printStall(const char* what, const StallFigures& f) {
  std::printf(
      "GETs during %-18s %zu sent, %zu answered, %zu later than 10 ms, p99 %.1f ms, worst %.1f "
      "ms\n",
      what, f.sent, f.answered, f.late, f.p99Ms, f.worstMs);
}

// The server's own time per call of command since the last CONFIG RESETSTAT, from INFO
// latencystats ("p50=...,p99=...,p100=..." in microseconds), or "-". p100 is the longest call:
// how long Redis kept every other client waiting at most, however lightly the machine is loaded.
std::string serverLatency(testing_support::RedisServer& redis, const std::string& command) {
  const std::string stats = redis.command({"INFO", "latencystats"});
  const std::string field = "latency_percentiles_usec_" + command + ":";
  const size_t at = stats.find(field);
  if (at == std::string::npos) return "-";
  const size_t from = at + field.size();
  return stats.substr(from, stats.find_first_of("\r\n", from) - from);
}

// A store whose refreshes walk the keys with SCAN, count keys a page.
std::unique_ptr<blacklist::BlockedIPs> scanningStore(const std::string& address, size_t count) {
  setenv("BLACKLIST_REFRESH", "scan", 1);
  auto store = std::make_unique<blacklist::BlockedIPs>(address, 0, kHourNs);
  unsetenv("BLACKLIST_REFRESH");
  store->setScanCount(count);
  return store;
}

// Three SCAN refreshes one by one, then one under the stall probe; prints a line for each and
// returns false when the snapshot does not hold the blacklist.
bool benchScan(testing_support::RedisServer& redis, StallProbe& probe, size_t keys, size_t count,
               double keysTime) {
  const std::string& address = redis.address();
  redis.command({"CONFIG", "RESETSTAT"});
  // A fresh store: the KEYS store's snapshot is still resident, so the figures are differences.
  auto store = scanningStore(address, count);
  const long long before = statusBytes("VmRSS");
  double best = 1e9;
  double worst = 0;
  long long steady = 0;
  long long peak = 0;
  for (int i = 0; i < kRuns; ++i) {
    resetPeak();
    Clock::time_point start = Clock::now();
    store->refreshOnce();
    const double t = secondsSince(start);
    const long long after = statusBytes("VmRSS");
    const long long hwm = statusBytes("VmHWM");
    std::printf("SCAN COUNT %-7zu run %d       %.3f s, VmRSS after %.1f MiB, VmHWM %.1f MiB\n",
                count, i + 1, t, mib(after), mib(hwm));
    best = std::min(best, t);
    worst = std::max(worst, t);
    steady = std::max(steady, after);
    peak = std::max(peak, hwm);
  }
  const bool loaded = keys == 0 || (store->IsBlocked(bench::blacklistedAddress(0), true) &&
                                    store->IsBlocked(bench::blacklistedAddress(keys - 1), true));
  std::printf("SCAN COUNT %-7zu refresh       %.3f s best, %.3f s worst; / KEYS %.2f\n", count,
              best, worst, best / keysTime);
  std::printf("SCAN COUNT %-7zu memory        +%.1f MiB after a refresh, +%.1f MiB at the peak\n",
              count, mib(steady - before), mib(peak - before));
  std::printf("SCAN COUNT %-7zu in the server %s us per call\n", count,
              serverLatency(redis, "scan").c_str());
  if (keys > 0) {
    probe.start(address, "bl:" + bench::blacklistedAddress(0));
    Clock::time_point start = Clock::now();
    store->refreshOnce();
    const double t = secondsSince(start);
    char what[64];
    std::snprintf(what, sizeof what, "SCAN %zu (%.1f s)", count, t);
    printStall(what, probe.stop());
  }
  if (!loaded) std::printf("FAILED: the SCAN snapshot does not hold the blacklist\n");
  return loaded;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t keys = argc > 1 ? std::stoul(argv[1]) : 1'000'000;
  std::vector<size_t> scanCounts;
  for (int i = 2; i < argc; ++i) scanCounts.push_back(std::stoul(argv[i]));
  if (scanCounts.empty()) scanCounts.push_back(blacklist::BlockedIPs::kScanCount);
  unsetenv("BLACKLIST_REFRESH");  // the first store is the KEYS one, whatever the caller set
  StallProbe probe;
  std::printf("load average at start          %s\n", loadAverage().c_str());

  testing_support::RedisServer redis;
  // The longest call of each command, beside the usual percentiles (INFO latencystats).
  redis.command({"CONFIG", "SET", "latency-tracking-info-percentiles", "50 99 100"});
  Clock::time_point loadStart = Clock::now();
  bench::loadBlacklist(redis.address(), keys);
  std::printf("keys                          %zu (loaded in %.1f s)\n", keys,
              secondsSince(loadStart));

  double keysTime = 1e9;
  for (int i = 0; i < kRuns; ++i) {
    double t = timeRedisCliKeys(redis.address());
    if (t < 0) {
      std::fprintf(stderr, "redis-cli KEYS failed\n");
      return 1;
    }
    std::printf("redis-cli KEYS run %d          %.3f s\n", i + 1, t);
    keysTime = std::min(keysTime, t);
  }

  blacklist::BlockedIPs store(redis.address(), 0, kHourNs);
  const long long before = statusBytes("VmRSS");
  long long steady = 0;
  long long peak = 0;
  double refreshTime = 1e9;
  double worstRefresh = 0;
  for (int i = 0; i < kRuns; ++i) {
    resetPeak();
    Clock::time_point start = Clock::now();
    store.refreshOnce();
    const double t = secondsSince(start);
    const long long after = statusBytes("VmRSS");
    const long long hwm = statusBytes("VmHWM");
    std::printf("refreshOnce run %d             %.3f s, VmRSS after %.1f MiB, VmHWM %.1f MiB\n",
                i + 1, t, mib(after), mib(hwm));
    refreshTime = std::min(refreshTime, t);
    worstRefresh = std::max(worstRefresh, t);
    peak = std::max(peak, hwm);
    steady = std::max(steady, after);
  }
  double sharedRefreshTime = 1e9;
  {
    testing_support::TempDir dir;
    blacklist::BlockedIPs sharing(redis.address(), 0, kHourNs, {}, dir / "snapshot");
    for (int i = 0; i < kRuns; ++i) {
      Clock::time_point start = Clock::now();
      sharing.refreshOnce();
      sharedRefreshTime = std::min(sharedRefreshTime, secondsSince(start));
    }
  }
  // The server's own share of each KEYS, the same for redis-cli and the refreshes.
  const std::string stats = redis.command({"INFO", "commandstats"});
  const size_t at = stats.find("usec_per_call=", stats.find("cmdstat_keys:"));
  const double serverKeys = at == std::string::npos ? -1 : std::stod(stats.substr(at + 14)) / 1e6;
  const std::string keysLatency = serverLatency(redis, "keys");

  // The refreshes must have loaded the blacklist, or the memory figures mean nothing; the
  // stall is still worth measuring, and the run fails at the end.
  const bool loaded = keys == 0 || (store.IsBlocked(bench::blacklistedAddress(0), true) &&
                                    store.IsBlocked(bench::blacklistedAddress(keys - 1), true));
  if (!loaded) {
    std::printf("FAILED: the snapshot does not hold the blacklist (see the log lines)\n");
  }

  // Cached lookups against the whole snapshot, which is far larger than the caches: half of the
  // addresses listed, half not, in an order that no prefetcher follows.
  constexpr size_t kLookups = 2'000'000;
  std::vector<blacklist::Addr> queries;
  queries.reserve(kLookups);
  for (size_t i = 0; i < kLookups && keys > 0; ++i) {
    const size_t k = (i * 2654435761u) % keys;
    const std::string text =
        i % 2 ? bench::blacklistedAddress(k)
              : "198.18." + std::to_string(k % 256) + "." + std::to_string(i % 256);
    queries.push_back(*blacklist::parseIP(text));
  }
  size_t hits = 0;
  Clock::time_point lookupStart = Clock::now();
  for (const blacklist::Addr& a : queries) hits += store.isBlockedCached(a);
  const double lookupNs =
      secondsSince(lookupStart) * 1e9 / static_cast<double>(std::max<size_t>(1, queries.size()));

  std::printf("redis-cli KEYS (best of %d)    %.3f s\n", kRuns, keysTime);
  std::printf("KEYS in the server (mean)     %.3f s (%s us)\n", serverKeys, keysLatency.c_str());
  std::printf("refreshOnce (best of %d)       %.3f s (worst %.3f s)\n", kRuns, refreshTime,
              worstRefresh);
  std::printf("refresh / KEYS                %.2f\n", refreshTime / keysTime);
  std::printf("refreshOnce with the file     %.3f s (best of %d; +%.3f s)\n", sharedRefreshTime,
              kRuns, sharedRefreshTime - refreshTime);
  std::printf("VmRSS before first refresh    %.1f MiB\n", mib(before));
  std::printf("VmRSS after a refresh (max)   %.1f MiB\n", mib(steady));
  std::printf("VmHWM during refreshes (max)  %.1f MiB\n", mib(peak));
  std::printf("bytes per address             %.1f\n",
              keys > 0 ? static_cast<double>(steady - before) / static_cast<double>(keys) : 0.0);
  std::printf("cached lookup (random)        %.1f ns (%zu of %zu listed)\n", lookupNs, hits,
              queries.size());
  std::printf("peak / steady                 %.2f\n",
              static_cast<double>(peak) / static_cast<double>(steady));

  if (keys > 0) {
    const std::string listedKey = "bl:" + bench::blacklistedAddress(0);
    probe.start(redis.address(), listedKey);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    printStall("2 s of quiet", probe.stop());
    probe.start(redis.address(), listedKey);
    Clock::time_point start = Clock::now();
    store.refreshOnce();
    const double refreshed = secondsSince(start);
    printStall("a refresh", probe.stop());
    probe.start(redis.address(), listedKey);
    const double listed = timeRedisCliKeys(redis.address());
    printStall("redis-cli KEYS", probe.stop());
    std::printf("meanwhile: the refresh took %.3f s, redis-cli KEYS %.3f s\n", refreshed, listed);
  }
  bool scanned = true;
  for (size_t count : scanCounts)
    scanned = benchScan(redis, probe, keys, count, keysTime) && scanned;
  std::printf("load average at end           %s\n", loadAverage().c_str());
  return loaded && scanned ? 0 : 1;
}
