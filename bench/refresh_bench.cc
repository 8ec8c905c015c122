// What one refresh cycle costs at scale: its time against the KEYS command alone, the
// snapshot's resident memory per address and the process's peak during a refresh.
//
//   refresh_bench [keys=1000000]
//
// The store is built with its constructor, so no background refresher runs; each refresh is
// one refreshOnce(). The KEYS time is that of redis-cli reading the same reply into /dev/null.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "bench_support.h"
#include "redis.h"
#include "redis_server.h"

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

}  // namespace

int main(int argc, char** argv) {
  const size_t keys = argc > 1 ? std::stoul(argv[1]) : 1'000'000;

  testing_support::RedisServer redis;
  bench::loadBlacklist(redis.address(), keys);

  double keysTime = 1e9;
  for (int i = 0; i < kRuns; ++i) {
    double t = timeRedisCliKeys(redis.address());
    if (t < 0) {
      std::fprintf(stderr, "redis-cli KEYS failed\n");
      return 1;
    }
    keysTime = std::min(keysTime, t);
  }

  blacklist::BlockedIPs store(redis.address(), 0, kHourNs);
  const long long before = statusBytes("VmRSS");
  long long steady = 0;
  long long peak = 0;
  double refreshTime = 1e9;
  for (int i = 0; i < kRuns; ++i) {
    resetPeak();
    Clock::time_point start = Clock::now();
    store.refreshOnce();
    refreshTime = std::min(refreshTime, secondsSince(start));
    peak = std::max(peak, statusBytes("VmHWM"));
    if (i == 0) steady = statusBytes("VmRSS");
  }
  const long long last = statusBytes("VmRSS");
  // The server's own share of each KEYS, the same for redis-cli and the refreshes.
  const std::string stats = redis.command({"INFO", "commandstats"});
  const size_t at = stats.find("usec_per_call=", stats.find("cmdstat_keys:"));
  const double serverKeys = at == std::string::npos ? -1 : std::stod(stats.substr(at + 14)) / 1e6;

  // The refreshes must have loaded the blacklist, or the figures mean nothing.
  if (keys > 0 && (!store.IsBlocked(bench::blacklistedAddress(0), true) ||
                   !store.IsBlocked(bench::blacklistedAddress(keys - 1), true))) {
    std::fprintf(stderr, "the snapshot does not hold the blacklist\n");
    return 1;
  }

  std::printf("keys                          %zu\n", keys);
  std::printf("redis-cli KEYS (best of %d)    %.3f s\n", kRuns, keysTime);
  std::printf("KEYS in the server (mean)     %.3f s\n", serverKeys);
  std::printf("refreshOnce (best of %d)       %.3f s\n", kRuns, refreshTime);
  std::printf("refresh / KEYS                %.2f\n", refreshTime / keysTime);
  std::printf("VmRSS before first refresh    %.1f MiB\n", mib(before));
  std::printf("VmRSS after it (steady)       %.1f MiB\n", mib(steady));
  std::printf("VmRSS after the last          %.1f MiB\n", mib(last));
  std::printf("VmHWM during refreshes        %.1f MiB\n", mib(peak));
  std::printf("bytes per address             %.1f\n",
              keys > 0 ? static_cast<double>(steady - before) / static_cast<double>(keys) : 0.0);
  std::printf("peak / steady                 %.2f\n",
              static_cast<double>(peak) / static_cast<double>(steady));
  return 0;
}
