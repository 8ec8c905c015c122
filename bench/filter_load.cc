// Requests per second through the standard-input filter: N pipelined request lines against a
// snapshot of K keys in a private Redis, with the service's CPU time per request.
//
//   filter_load [requests=100000] [keys=100000]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "bench_support.h"
#include "process.h"
#include "redis_server.h"

namespace {

// User plus system CPU seconds of a process, from /proc.
double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  size_t requests = argc > 1 ? std::stoul(argv[1]) : 100000;
  size_t keys = argc > 2 ? std::stoul(argv[2]) : 100000;

  testing_support::RedisServer redis;
  bench::loadBlacklist(redis.address(), keys);
  testing_support::Process service(testing_support::programPath(),
                                   {"-redis-address", redis.address()});

  // Wait until the first refresh has published: a blacklisted address is then blocked.
  std::string probe = bench::blacklistedAddress(1) + "/-/-/-\n";
  for (int i = 0; i < 600; i++) {
    service.write(probe);
    if (service.readLine() == "BLOCK2") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // One in ten requests carries a blacklisted address in its X-Forwarded-For list.
  std::string input;
  for (size_t i = 0; i < requests; i++) {
    std::string remote = "198.51." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
    std::string xff = i % 10 == 0 ? bench::blacklistedAddress(i % keys) : "203.0.113.9";
    input += remote + "/" + xff + ", 10.0.0.1/-/kiv=abc\n";
  }

  double cpuBefore = cpuSeconds(service.pid());
  auto start = std::chrono::steady_clock::now();
  std::thread writer([&] { service.write(input); });
  size_t blocked = 0, answered = 0;
  while (answered < requests) {
    auto line = service.readLine(std::chrono::seconds(30));
    if (!line) break;
    answered++;
    if (*line == "BLOCK2") blocked++;
  }
  auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double cpu = cpuSeconds(service.pid()) - cpuBefore;
  writer.join();
  service.closeStdin();
  service.wait();

  printf(
      "filter: %zu requests (%zu blocked) against %zu keys in %.3f s: %.0f requests/s, "
      "%.2f us CPU per request in the service\n",
      answered, blocked, keys, elapsed, static_cast<double>(answered) / elapsed,
      cpu * 1e6 / static_cast<double>(answered));
  return answered == requests && blocked == requests / 10 ? 0 : 1;
}
