// The program end to end in filter mode: request lines on standard input, answers on standard
// output, logs on standard error, against a real redis-server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "flags.h"
#include "process.h"
#include "redis_server.h"
#include "service_waits.h"
#include "temp_dir.h"
#include "text.h"

namespace {

using testing_support::countOf;
using testing_support::Process;
using testing_support::programPath;
using testing_support::RedisServer;
using testing_support::runProgram;
using testing_support::TempDir;

// An address where no Redis answers: the service must still answer every line.
const std::string kNoRedis = "/nonexistent/redis.sock";

TEST(FilterLines, AnswersFollowTheLineRules) {
  struct Case {
    std::string input, want;
  };
  const Case cases[] = {
      {"\n", "OK1\n"},                   // an empty line is one empty field
      {"1.2.3.4\n", "OK1\n"},            // one field
      {"1.2.3.4/5.6.7.8/x\n", "OK1\n"},  // three fields
      {"///\n", "OK2\n"},                // four empty fields reach the verdict
      {"1.2.3.4/-/x/a=b/c\n", "OK2\n"},  // the cookie keeps its slash
      {"1.2.3.4/-/x/c\r\n", "OK2\n"},    // CR before LF
      {"a\nb/c/d/e", "OK1\nOK2\n"},      // the last line has no line feed
      {"a\r", "OK1\n"},                  // a CR at the very end of the input
      {"", ""},                          // no input, no answer
      {"\n\n\n", "OK1\nOK1\nOK1\n"},
  };
  for (const auto& c : cases) {
    auto r = runProgram({"-redis-address", kNoRedis}, {}, c.input);
    EXPECT_EQ(r.status, 0) << c.input;
    EXPECT_EQ(r.out, c.want) << c.input;
  }
}

TEST(FilterLines, TracesShowTheLineAndTheCookieWhole) {
  auto r = runProgram({"-trace", "-redis-address", kNoRedis}, {},
                      "\n198.51.100.1/203.0.113.9/ignored/a=1/b=2\r\n");
  ASSERT_EQ(r.out, "OK1\nOK2\n");
  // Empty text in place of the empty line.
  EXPECT_NE(r.err.find("[tarvel] processing IP: \n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[tarvel] invalid input: . Letting it pass.\n"), std::string::npos);
  EXPECT_NE(r.err.find("[tarvel] decision for 198.51.100.1 - 203.0.113.9 - a=1/b=2: OK\n"),
            std::string::npos)
      << r.err;
  // Every line carries the date prefix "YYYY/MM/DD hh:mm:ss ".
  size_t p = r.err.find("[tarvel] remote ip: 198.51.100.1\n");
  ASSERT_NE(p, std::string::npos);
  std::string prefix = r.err.substr(p - 20, 20);
  EXPECT_EQ(prefix[4], '/') << prefix;
  EXPECT_EQ(prefix[10], ' ') << prefix;
  EXPECT_EQ(prefix[13], ':') << prefix;
}

TEST(FilterLines, LengthLimit) {
  std::string longest(65535, 'x');
  auto r = runProgram({"-redis-address", kNoRedis}, {}, longest + "\n" + "a\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "OK1\nOK1\n");

  // 65,534 bytes and a CR: the CR counts, and the line still fits.
  r = runProgram({"-redis-address", kNoRedis}, {}, std::string(65534, 'x') + "\r\n");
  EXPECT_EQ(r.out, "OK1\n");

  // One byte more stops the filter without an answer; what follows is never read.
  r = runProgram({"-redis-address", kNoRedis}, {}, "a\n" + longest + "y\n" + "b\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "OK1\n");
  r = runProgram({"-redis-address", kNoRedis}, {}, std::string(65535, 'x') + "\r\n");
  EXPECT_EQ(r.out, "");
}

TEST(FilterLines, VanishedReaderEndsTheProcessAtTheNextAnswer) {
  Process p(programPath(), {"-redis-address", kNoRedis});
  p.write("a\n");
  ASSERT_EQ(p.readLine(), "OK1");
  p.closeStdout();
  p.write("b\n");
  EXPECT_EQ(p.wait(), 128 + SIGPIPE);
}

TEST(FilterStart, ExitStatuses) {
  auto r = runProgram({"-h"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind("Usage of " + programPath() + ":\n", 0), 0u) << r.err;

  r = runProgram({"-version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "blacklist version " + std::string(blacklist::kVersion) + "\n");

  // VERSION in the environment never stops the service.
  r = runProgram({"-redis-address", kNoRedis}, {"VERSION=true"}, "a\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "OK1\n");

  r = runProgram({"-timeout", "5"});
  EXPECT_EQ(r.status, 2);

  // A bad cookie key is fatal, and its value never reaches the log.
  r = runProgram({"-cookie-key", "sec!ret"}, {}, "a\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("invalid cookie key: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("sec!ret"), std::string::npos) << r.err;
}

class FilterProfiles : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

TEST_F(FilterProfiles, MemoryProfileInMissingFolderFailsAfterTheWholeInput) {
  auto r = runProgram({"-redis-address", kNoRedis, "-memprofile", dir_ + "/missing/heap.prof"}, {},
                      "a\nb\n");
  EXPECT_EQ(r.out, "OK1\nOK1\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("could not create memory profile: "), std::string::npos) << r.err;
}

TEST_F(FilterProfiles, CpuProfileInMissingFolderIsFatalAtStart) {
  auto r = runProgram({"-redis-address", kNoRedis, "-cpuprofile", dir_ + "/missing/cpu.prof"}, {},
                      "a\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("could not create CPU profile: "), std::string::npos) << r.err;
}

TEST_F(FilterProfiles, CpuProfileFromTheEnvironment) {
  // CPUPROFILE is the setting's variable, also for a missing folder: our fatal line, status 1.
  auto r =
      runProgram({"-redis-address", kNoRedis}, {"CPUPROFILE=" + dir_ + "/missing/cpu.prof"}, "a\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("could not create CPU profile: "), std::string::npos) << r.err;
  // A settings error ends the process before any profile file is created.
  r = runProgram({"-timeout", "5"}, {"CPUPROFILE=" + dir_ + "/cpu.prof"});
  EXPECT_EQ(r.status, 2);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/cpu.prof"));
}

#ifdef BLACKLIST_WITH_GPERFTOOLS
TEST_F(FilterProfiles, CpuProfileFromTheEnvironmentIsWritten) {
  std::string cpu = dir_ + "/cpu.prof";
  auto r = runProgram({"-redis-address", kNoRedis}, {"CPUPROFILE=" + cpu}, "a\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "OK1\n");
  EXPECT_GT(std::filesystem::file_size(cpu), 0u);
}

TEST_F(FilterProfiles, ProfilesAreWrittenAndReadable) {
  std::string cpu = dir_ + "/cpu.prof", heap = dir_ + "/heap.prof";
  std::string input;
  for (int i = 0; i < 2000; i++) input += "203.0.113." + std::to_string(i % 250) + "/-/x/c\n";
  auto r =
      runProgram({"-redis-address", kNoRedis, "-cpuprofile", cpu, "-memprofile", heap}, {}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(countOf(r.out, "OK2\n"), 2000u);
  ASSERT_TRUE(std::filesystem::exists(cpu));
  ASSERT_TRUE(std::filesystem::exists(heap));
  std::ifstream h(heap);
  std::string first;
  std::getline(h, first);
  EXPECT_EQ(first.rfind("heap profile:", 0), 0u) << first;
  if (system("command -v google-pprof >/dev/null 2>&1") == 0) {
    std::string cmd = "google-pprof --text " + programPath() + " " + heap + " >/dev/null 2>&1";
    EXPECT_EQ(system(cmd.c_str()), 0);
    cmd = "google-pprof --text " + programPath() + " " + cpu + " >/dev/null 2>&1";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
}
#endif

// With Redis.

class FilterWithRedis : public ::testing::Test {
 protected:
  RedisServer redis_;
};

TEST_F(FilterWithRedis, CachedLookupsSeeTheSnapshot) {
  redis_.set("bl:203.0.113.7", "1");
  redis_.set("bl:2001:db8::7", "0");  // any value blacklists in the snapshot
  Process p(programPath(), {"-trace", "-redis-address", redis_.address()});
  ASSERT_TRUE(testing_support::firstRefresh(p)) << p.stderrText();
  const std::pair<std::string, std::string> cases[] = {
      {"203.0.113.7/-/x/-", "BLOCK2"},        {"198.51.100.1/-/x/-", "OK2"},
      {"10.0.0.1/203.0.113.7/x/-", "BLOCK2"}, {"198.51.100.1/ 203.0.113.7 /x/-", "BLOCK2"},
      {"[2001:db8::7]/-/x/-", "OK2"},  // brackets: no address
      {"2001:DB8:0::7/-/x/-", "BLOCK2"},      {"::ffff:203.0.113.7/-/x/-", "BLOCK2"},
  };
  for (const auto& [line, want] : cases) {
    p.write(line + "\n");
    EXPECT_EQ(p.readLine(), want) << line;
  }
  p.closeStdin();
  EXPECT_EQ(p.wait(), 0);
  std::string err = p.stderrAfterExit();
  EXPECT_NE(err.find("[tarvel] lookup decision for 203.0.113.7: BLOCK\n"), std::string::npos);
}

TEST_F(FilterWithRedis, DirectLookupsCountOnlyTheValueOne) {
  redis_.set("bl:203.0.113.7", "1");
  redis_.set("bl:203.0.113.8", "0");
  redis_.command({"RPUSH", "bl:203.0.113.9", "1"});
  std::string input =
      "203.0.113.7/-/x/-\n203.0.113.8/-/x/-\n203.0.113.9/-/x/-\n203.0.113.10/-/x/-\n";
  auto r = runProgram({"-cached=false", "-timeout", "10s", "-redis-address", redis_.address()}, {},
                      input);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "BLOCK2\nOK2\nOK2\nOK2\n");
}

TEST_F(FilterWithRedis, LongestTimeoutStillWaitsForTheAnswer) {
  redis_.set("bl:203.0.113.7", "1");
  // Close to the largest duration: the deadline must not wrap into the past.
  auto r = runProgram({"-cached=false", "-timeout", "2562047h", "-redis-address", redis_.address()},
                      {}, "203.0.113.7/-/x/-\n");
  EXPECT_EQ(r.out, "BLOCK2\n");
  EXPECT_EQ(r.err.find("timeout received"), std::string::npos) << r.err;
}

TEST_F(FilterWithRedis, DatabaseNumberSelectsTheKeys) {
  redis_.set("bl:203.0.113.7", "1", 3);
  redis_.set("bl:203.0.113.8", "1", 0);
  std::string input = "203.0.113.7/-/x/-\n203.0.113.8/-/x/-\n";
  auto r = runProgram({"-cached=false", "-timeout", "10s", "-redis-database", "3", "-redis-address",
                       redis_.address()},
                      {}, input);
  EXPECT_EQ(r.out, "BLOCK2\nOK2\n");
  // A number the server rejects: nothing is blacklisted, nothing fails.
  r = runProgram({"-cached=false", "-timeout", "10s", "-redis-database", "99", "-redis-address",
                  redis_.address()},
                 {}, input);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "OK2\nOK2\n");
}

TEST_F(FilterWithRedis, EnvironmentConfiguresTheService) {
  redis_.set("bl:203.0.113.7", "1");
  auto r = runProgram({}, {"REDIS_ADDRESS=" + redis_.address(), "CACHED=false", "TIMEOUT=10s"},
                      "203.0.113.7/-/x/-\n");
  EXPECT_EQ(r.out, "BLOCK2\n");
}

TEST_F(FilterWithRedis, SlowRedisLetsTheAddressPassAtTheDeadline) {
  redis_.set("bl:203.0.113.7", "1");
  Process p(programPath(), {"-cached=false", "-redis-address", redis_.address()});
  redis_.pause();
  p.write("203.0.113.7/203.0.113.7/x/-\n");
  EXPECT_EQ(p.readLine(), "OK2");
  redis_.resume();
  p.closeStdin();
  EXPECT_EQ(p.wait(), 0);
  std::string err = p.stderrAfterExit();
  // Logged without -trace, once for each of the two lookups of the address.
  EXPECT_EQ(countOf(err, "timeout received: letting 203.0.113.7 pass\n"), 2u) << err;
}

// A line's direct lookups go out together but are decided and traced one by one, in candidate
// order, stopping at the first listed address.
TEST_F(FilterWithRedis, DirectLookupsTracedInCandidateOrder) {
  redis_.set("bl:203.0.113.7", "1");
  redis_.set("bl:203.0.113.8", "1");
  auto r =
      runProgram({"-cached=false", "-timeout", "10s", "-trace", "-redis-address", redis_.address()},
                 {}, "198.51.100.9/203.0.113.7, 203.0.113.8/x/-\n198.51.100.9/-/x/-\n");
  EXPECT_EQ(r.out, "BLOCK2\nOK2\n");
  const std::string order[] = {
      "[tarvel] [0] ip: 198.51.100.9\n",
      "[tarvel] lookup decision for 198.51.100.9: OK\n",
      "[tarvel] [1] ip: 203.0.113.7\n",
      "[tarvel] lookup decision for 203.0.113.7: BLOCK\n",
      "[tarvel] decision for 198.51.100.9 - 203.0.113.7, 203.0.113.8 - -: BLOCK\n",
      "[tarvel] [0] ip: 198.51.100.9\n",
      "[tarvel] lookup decision for 198.51.100.9: OK\n",
      "[tarvel] decision for 198.51.100.9 - - - -: OK\n",
  };
  size_t at = 0;
  for (const std::string& line : order) {
    size_t found = r.err.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << r.err;
    at = found + line.size();
  }
  EXPECT_EQ(r.err.find("[2] ip:"), std::string::npos) << r.err;
}

// With Redis stalled, a line of a thousand addresses costs about one deadline, not one per
// address, and still logs every missed deadline, in candidate order.
TEST_F(FilterWithRedis, StalledRedisCostsALongLineAboutOneDeadline) {
  constexpr int kItems = 1000;
  const auto [addresses, xff] = testing_support::forwardedList(kItems);
  Process p(programPath(),
            {"-cached=false", "-timeout", "200ms", "-trace", "-redis-address", redis_.address()});
  // A first line with Redis answering: the program is up and its connection open.
  p.write("198.51.100.1/-/x/-\n");
  ASSERT_EQ(p.readLine().value_or("<none>"), "OK2");
  redis_.pause();
  const auto start = std::chrono::steady_clock::now();
  p.write("10.0.0.1/" + xff + "/x/-\n");
  // One lookup after another would take 200 s.
  ASSERT_EQ(p.readLine(std::chrono::seconds(3)).value_or("<none>"), "OK2");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  redis_.resume();
  p.closeStdin();
  EXPECT_EQ(p.wait(), 0);
  const std::string err = p.stderrAfterExit();
  EXPECT_EQ(countOf(err, "[tarvel] timeout received: letting "), size_t{kItems});
  size_t at = 0;
  for (int i = 0; i < kItems; i++) {
    const std::string& addr = addresses[i];
    for (const std::string& line : {"[tarvel] [" + std::to_string(i) + "] ip: " + addr + "\n",
                                    " timeout received: letting " + addr + " pass\n",
                                    "[tarvel] timeout received: letting " + addr + " pass\n"}) {
      size_t found = err.find(line, at);
      ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line;
      at = found + line.size();
    }
  }
}

TEST(FilterRedisDown, FailsOpenAndSaysSo) {
  Process p(programPath(), {"-redis-address", "127.0.0.1:1"});
  ASSERT_TRUE(p.waitForStderr("Failed to connect to Redis at 127.0.0.1:1: ")) << p.stderrText();
  p.write("203.0.113.7/-/x/-\n");
  EXPECT_EQ(p.readLine(), "OK2");
  p.closeStdin();
  EXPECT_EQ(p.wait(), 0);
}

}  // namespace
