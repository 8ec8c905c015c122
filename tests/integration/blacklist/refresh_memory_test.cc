// The refresher under an address-space limit: the real program in filter mode against a private
// redis-server with a blacklist of 100,000 keys.
//
// A refresh that runs out of memory, whether while it takes in the reply of KEYS or while it
// builds the snapshot from it, is a failed refresh like any other: its log line, an empty
// snapshot, and the service goes on serving. The limits tried lie just below the most address
// space that a good refresh took, where the snapshot's build is the step that fails.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "eventually.h"
#include "process.h"
#include "redis_server.h"

namespace {

using testing_support::eventually;
using testing_support::Process;
using testing_support::programPath;
using testing_support::RedisServer;
using namespace std::chrono_literals;

constexpr const char* kPrlimit = "/usr/bin/prlimit";
constexpr int kKeys = 100000;
constexpr const char* kListedLine = "198.18.0.1/-/x/-\n";

// The most address space the process has taken so far, in KiB; 0 when unknown.
long peakKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmPeak:", 0) == 0) return std::stol(line.substr(7));
  }
  return 0;
}

TEST(RefreshMemoryTest, RefreshOutOfMemoryFailsTheRefreshNotTheService) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than any limit here would allow";
#endif
  if (access(kPrlimit, X_OK) != 0) GTEST_SKIP() << kPrlimit << " is missing";
  RedisServer redis;
  // Public addresses from 198.18.0.0 on, one key each.
  ASSERT_EQ(redis.command({"EVAL",
                           "for i = 0, tonumber(ARGV[1]) - 1 do redis.call('set', 'bl:198.' .. "
                           "(18 + math.floor(i / 65536)) .. '.' .. (math.floor(i / 256) % 256) .. "
                           "'.' .. (i % 256), 1) end return 1",
                           "0", std::to_string(kKeys)}),
            "1");
  const std::vector<std::string> args = {programPath(), "-trace", "-redis-address",
                                         redis.address()};

  // Without a limit: the refresh publishes, and the peak it took is the reference.
  long peak = 0;
  {
    Process p(programPath(), args);
    ASSERT_TRUE(eventually(
        [&] { return p.write(kListedLine) && p.readLine().value_or("") == "BLOCK2"; }, 20s, 20ms))
        << p.stderrText();
    peak = peakKb(p.pid());
    p.closeStdin();
    EXPECT_EQ(p.wait(), 0);
  }
  ASSERT_GT(peak, 0);

  int outOfMemory = 0;
  for (long kb = peak - 16; kb >= peak - 128; kb -= 16) {
    std::vector<std::string> limited = {"--as=" + std::to_string(kb * 1024)};
    limited.insert(limited.end(), args.begin(), args.end());
    Process p(kPrlimit, limited);
    ASSERT_TRUE(eventually([&] {
      const std::string err = p.stderrText();
      return err.find("pulled blacklist fron redis in ") != std::string::npos ||
             err.find("failed to pull blacklist from redis: ") != std::string::npos ||
             err.find("Failed to connect to Redis at ") != std::string::npos;
    })) << kb
        << " KiB: " << p.stderrText();
    ASSERT_TRUE(p.write(kListedLine));
    const std::string answer = p.readLine().value_or("<none>");
    p.closeStdin();
    EXPECT_EQ(p.wait(), 0) << kb << " KiB: " << p.stderrAfterExit();
    const std::string err = p.stderrAfterExit();
    if (err.find("failed to pull blacklist from redis: Out of memory\n") != std::string::npos) {
      outOfMemory++;
      EXPECT_EQ(answer, "OK2") << kb << " KiB: the snapshot of a failed refresh is empty";
    } else {
      EXPECT_TRUE(answer == "OK2" || answer == "BLOCK2") << kb << " KiB: " << answer;
    }
  }
  EXPECT_GT(outOfMemory, 0) << "no limit made the refresh run out of memory";
}

}  // namespace
