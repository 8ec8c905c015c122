// The service with BLACKLIST_SHARED_SNAPSHOT: it writes the snapshot file after its first
// refresh, from the blacklist in Redis or empty when Redis is gone, and otherwise answers and
// logs exactly as without it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "eventually.h"
#include "process.h"
#include "redis_server.h"
#include "shared_snapshot.h"
#include "temp_dir.h"

namespace {

using blacklist::MappedSnapshot;
using testing_support::Process;
using testing_support::programPath;
using testing_support::RedisServer;
using testing_support::TempDir;
using namespace std::chrono_literals;

constexpr int64_t kIntervalNs = 15'000'000'000;

// The file at path once the service has written it, or null after the limit.
std::unique_ptr<MappedSnapshot> waitForFile(const std::string& path) {
  std::unique_ptr<MappedSnapshot> m;
  testing_support::eventually(
      [&] {
        auto r = MappedSnapshot::open(path);
        if (r) m = std::move(*r);
        return m != nullptr;
      },
      20s);
  return m;
}

blacklist::Addr addr(const char* text) { return *blacklist::parseIP(text); }

TEST(SnapshotFile, WrittenAfterTheFirstRefresh) {
  RedisServer server;
  server.set("bl:203.0.113.7", "1");
  server.set("bl:2001:db8::7", "1");
  TempDir dir;
  const std::string path = dir / "snapshot";
  Process p(programPath(), {"-redis-address", server.address()},
            {"BLACKLIST_SHARED_SNAPSHOT=" + path});
  std::unique_ptr<MappedSnapshot> m = waitForFile(path);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->meta().generation, 1u);
  EXPECT_EQ(m->meta().refreshIntervalNs, kIntervalNs);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  EXPECT_LE(m->meta().refreshedAtNs, std::chrono::nanoseconds(now).count());
  EXPECT_GT(m->meta().refreshedAtNs, std::chrono::nanoseconds(now - 60s).count());
  EXPECT_EQ(m->size(), 2u);
  EXPECT_TRUE(m->contains(addr("203.0.113.7")));
  EXPECT_TRUE(m->contains(addr("::ffff:203.0.113.7")));
  EXPECT_TRUE(m->contains(addr("2001:db8::7")));
  EXPECT_FALSE(m->contains(addr("203.0.113.8")));
  EXPECT_FALSE(m->replaced());
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // The answers are the service's as ever.
  ASSERT_TRUE(p.write("203.0.113.7/-/x/\n198.51.100.1/-/x/\n"));
  EXPECT_EQ(p.readLine().value_or("(none)"), "BLOCK2");
  EXPECT_EQ(p.readLine().value_or("(none)"), "OK2");
  p.closeStdin();
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.stderrAfterExit(), "");
}

TEST(SnapshotFile, EmptyWhenRedisIsGone) {
  TempDir dir;
  const std::string path = dir / "snapshot";
  const std::string redis = dir / "no-redis.sock";
  Process p(programPath(), {"-redis-address", redis}, {"BLACKLIST_SHARED_SNAPSHOT=" + path});
  std::unique_ptr<MappedSnapshot> m = waitForFile(path);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->meta().generation, 1u);
  EXPECT_EQ(m->size(), 0u);
  p.closeStdin();
  EXPECT_EQ(p.wait(), 0);
  // The refresh's own line, and nothing about the file.
  const std::string err = p.stderrAfterExit();
  EXPECT_NE(err.find("Failed to connect to Redis at " + redis), std::string::npos) << err;
  EXPECT_EQ(err.find("shared snapshot"), std::string::npos) << err;
}

TEST(SnapshotFile, UnwritableFileIsOneLogLineAndChangesNoAnswer) {
  RedisServer server;
  server.set("bl:203.0.113.7", "1");
  TempDir dir;
  const std::string path = dir / "absent/snapshot";
  Process p(programPath(), {"-redis-address", server.address()},
            {"BLACKLIST_SHARED_SNAPSHOT=" + path});
  ASSERT_TRUE(p.waitForStderr("failed to write the shared snapshot", 20s)) << p.stderrText();
  ASSERT_TRUE(p.write("203.0.113.7/-/x/\n"));
  EXPECT_EQ(p.readLine().value_or("(none)"), "BLOCK2");
  p.closeStdin();
  EXPECT_EQ(p.wait(), 0);
  const std::string err = p.stderrAfterExit();
  const std::string tail = "failed to write the shared snapshot: shared snapshot " + path +
                           ": create a file beside it: No such file or directory\n";
  ASSERT_GE(err.size(), tail.size());
  EXPECT_EQ(err.substr(err.size() - tail.size()), tail) << err;
  // Before it, at the start, the one line of the counters file beside it; nothing else.
  const size_t first = err.find('\n');
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(err.substr(0, first).find("in-process decisions go uncounted: shared counters " + path +
                                      ".counters: create a file beside it: No such file or "
                                      "directory"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find('\n', first + 1), err.size() - 1) << err;
}

// The file has one writer, the service, so that it goes stale when the service stops: the agent,
// which reads the same settings file on a host that runs both, never writes it.
TEST(SnapshotFile, TheAgentDoesNotWriteIt) {
  RedisServer server;
  server.set("bl:203.0.113.7", "1");
  TempDir dir;
  const std::string agentPath = dir / "agent-snapshot";
  const std::string servicePath = dir / "service-snapshot";
  Process agent(SPOA_BINARY, {"-listen", dir / "spoa.sock", "-redis-address", server.address()},
                {"BLACKLIST_SHARED_SNAPSHOT=" + agentPath});
  ASSERT_TRUE(agent.waitForStderr("listening on", 10s)) << agent.stderrText();
  // The service, started after the agent, has refreshed and written its file: the agent's
  // first refresh, begun earlier, is over too.
  Process service(programPath(), {"-redis-address", server.address()},
                  {"BLACKLIST_SHARED_SNAPSHOT=" + servicePath});
  ASSERT_NE(waitForFile(servicePath), nullptr);
  std::this_thread::sleep_for(500ms);
  struct stat st;
  EXPECT_NE(stat(agentPath.c_str(), &st), 0) << "the agent wrote " << agentPath;
  service.closeStdin();
  EXPECT_EQ(service.wait(), 0);
}

}  // namespace
