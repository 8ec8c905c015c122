// The blacklist store and its Redis client against a private redis-server.
//
// Most tests build a store with its constructor and run refresh cycles by hand; the refresher
// thread itself (NewBlockedIPs) appears only where its timing is the point. Log lines go to a
// temporary file that the tests read back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "log.h"
#include "redis_client.h"
#include "redis_server.h"
#include "shared_snapshot.h"
#include "store.h"
#include "temp_dir.h"

namespace {

using blacklist::BlockedIPs;
using blacklist::RedisClient;
using blacklist::RedisOptions;
using testing_support::RedisServer;
using Transport = RedisServer::Transport;
using namespace std::chrono_literals;

constexpr int64_t kHourNs = 3'600'000'000'000;

// Log lines of the whole test program, in one unnamed temporary file.
class LogFile {
 public:
  static LogFile& get() {
    static auto* log = new LogFile;  // never destroyed: leaked refreshers may still log
    return *log;
  }
  size_t mark() const { return static_cast<size_t>(lseek(fd_, 0, SEEK_END)); }
  std::string since(size_t mark) const {
    std::string out;
    char buf[4096];
    off_t at = static_cast<off_t>(mark);
    for (ssize_t n; (n = pread(fd_, buf, sizeof buf, at)) > 0; at += n) out.append(buf, n);
    return out;
  }
  bool waitFor(size_t mark, const std::string& needle, std::chrono::seconds limit = 20s) const {
    return testing_support::eventually(
        [&] { return since(mark).find(needle) != std::string::npos; }, limit);
  }

 private:
  LogFile() : fd_(fileno(std::tmpfile())) { blacklist::setLogFd(fd_); }
  int fd_;
};

class StoreEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);  // as start-up does: a closed connection is an error, not a death
    LogFile::get();
  }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new StoreEnvironment);

// ---------------------------------------------------------------------------------------
// Addresses

TEST(RedisAddressTest, Forms) {
  struct Case {
    const char* address;
    bool isUnix;
    const char* host;
    int port;
    bool bad;
  };
  const Case cases[] = {
      {"/sockets/redis.sock", true, "/sockets/redis.sock", 0, false},
      {"", false, "127.0.0.1", 6379, false},
      {"redis.internal:7000", false, "redis.internal", 7000, false},
      {"redis.internal", false, "redis.internal", 6379, false},
      {":7001", false, "127.0.0.1", 7001, false},
      {"10.0.0.5:", false, "10.0.0.5", 6379, false},
      {"[::1]:6380", false, "::1", 6380, false},
      {"[::1]", false, "::1", 6379, false},
      {"::1", false, "::1", 6379, false},  // no brackets: all of it is the host
      {"host:abc", false, "", 0, true},
      {"host:0", false, "", 0, true},
      {"host:65536", false, "", 0, true},
      {"[::1", false, "", 0, true},
      {"[::1]x", false, "", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    blacklist::RedisEndpoint ep = blacklist::parseRedisAddress(c.address);
    EXPECT_EQ(!ep.error.empty(), c.bad);
    if (c.bad) continue;
    EXPECT_EQ(ep.isUnix, c.isUnix);
    EXPECT_EQ(ep.host, c.host);
    if (!c.isUnix) {
      EXPECT_EQ(ep.port, c.port);
    }
  }
}

TEST(RedisAddressTest, UnusableAddressFailsEveryCommandWithoutTraffic) {
  RedisClient client("localhost:notaport", 0);
  blacklist::RedisResult res = client.command({"ping"});
  EXPECT_FALSE(res.ok());
  EXPECT_NE(res.error.find("invalid port"), std::string::npos) << res.error;
  EXPECT_EQ(client.stats().opened, 0u);
}

// ---------------------------------------------------------------------------------------
// Lookups

class StoreLookupTest : public ::testing::TestWithParam<Transport> {};

TEST_P(StoreLookupTest, CachedAndDirectAnswers) {
  RedisServer server(GetParam());
  server.set("bl:192.0.2.1", "1");
  server.set("bl:192.0.2.2", "0");
  server.command({"RPUSH", "bl:192.0.2.3", "1"});
  server.set("bl:192.0.2.4", "01");
  server.set("bl:192.0.2.5", "1 ");
  server.set("bl:192.0.2.6", "");
  server.set("bl:2001:db8::1", "1");
  server.set("bl:2001:DB8::2", "1");  // not the canonical spelling of 2001:db8::2
  server.set("bl:", "1");
  server.set("other:192.0.2.7", "1");

  struct Case {
    const char* address;
    bool cached;
    bool direct;
  };
  const Case cases[] = {
      {"192.0.2.1", true, true},
      {"192.0.2.2", true, false},
      {"192.0.2.3", true, false},
      {"192.0.2.4", true, false},
      {"192.0.2.5", true, false},
      {"192.0.2.6", true, false},
      {"192.0.2.9", false, false},
      {"192.0.2.7", false, false},
      {"2001:db8::1", true, true},
      {"2001:db8::2", false, false},
      // Not canonical texts: the cached way never matches them, the direct way asks as given.
      {"192.0.2.01", false, false},
      {"::ffff:192.0.2.1", false, false},
      {"2001:DB8::2", false, true},
      {"", false, true},
  };

  BlockedIPs store(server.address(), 0, kHourNs);
  for (const Case& c : cases) EXPECT_FALSE(store.IsBlocked(c.address, true)) << c.address;

  store.refreshOnce();
  EXPECT_EQ(store.cyclesPublished(), 1u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(store.IsBlocked(c.address, true), c.cached);
    EXPECT_EQ(store.IsBlocked(c.address, false), c.direct);
  }
  // One lookup at a time needs one connection, also after an error reply (the list).
  EXPECT_EQ(store.r->stats().opened, 1u);
  EXPECT_EQ(store.r->stats().idle, 1u);
}

INSTANTIATE_TEST_SUITE_P(Transports, StoreLookupTest,
                         ::testing::Values(Transport::kUnix, Transport::kTcp),
                         [](const ::testing::TestParamInfo<Transport>& p) {
                           return p.param == Transport::kUnix ? "Unix" : "Tcp";
                         });

TEST(StoreTest, EmptyBlacklistIsAGoodCycleWithItsTrace) {
  RedisServer server;
  BlockedIPs store(server.address(), 0, kHourNs);
  size_t mark = LogFile::get().mark();
  blacklist::setTrace(true);
  store.refreshOnce();
  blacklist::setTrace(false);
  std::string log = LogFile::get().since(mark);
  EXPECT_NE(log.find("[tarvel] pulled blacklist fron redis in "), std::string::npos) << log;
  EXPECT_EQ(log.find("Failed to connect to Redis at " + server.address()), std::string::npos);
  EXPECT_EQ(log.find("failed to pull"), std::string::npos) << log;
  EXPECT_EQ(store.cyclesPublished(), 1u);
}

// ---------------------------------------------------------------------------------------
// Failed cycles

TEST(StoreTest, GoodCycleThenFailedOneEmptiesTheSnapshot) {
  RedisServer server(Transport::kTcp);
  server.set("bl:198.51.100.1", "1");
  BlockedIPs store(server.address(), 0, kHourNs);
  store.refreshOnce();
  ASSERT_TRUE(store.IsBlocked("198.51.100.1", true));

  server.stop();
  size_t mark = LogFile::get().mark();
  store.refreshOnce();
  EXPECT_FALSE(store.IsBlocked("198.51.100.1", true));
  EXPECT_FALSE(store.IsBlocked("198.51.100.1", false));
  EXPECT_EQ(store.cyclesPublished(), 2u);
  EXPECT_NE(
      LogFile::get().since(mark).find("Failed to connect to Redis at " + server.address() + ": "),
      std::string::npos);
}

// The enforcing rule: cached, a snapshot from a successful refresh no older than two refresh
// intervals; direct, Redis answered within the last interval.
TEST(StoreTest, EnforcingFollowsTheRefreshesAndTheirAge) {
  RedisServer server(Transport::kUnix);
  constexpr int64_t kIntervalNs = 200'000'000;
  BlockedIPs store(server.address(), 0, kIntervalNs);
  EXPECT_EQ(store.enforcing(true).text, "not enforcing: no successful refresh yet");
  store.refreshOnce();
  EXPECT_TRUE(store.enforcing(true).ok);
  EXPECT_TRUE(store.enforcing(false).ok);
  EXPECT_EQ(store.enforcing(true).text, "enforcing");

  std::this_thread::sleep_for(std::chrono::nanoseconds(2 * kIntervalNs + 50'000'000));
  const blacklist::metrics::Health stale = store.enforcing(true);
  EXPECT_FALSE(stale.ok);
  EXPECT_NE(stale.text.find("not enforcing: the last successful refresh was "), std::string::npos)
      << stale.text;
  EXPECT_NE(stale.text.find("ago, more than two refresh intervals (400ms)"), std::string::npos)
      << stale.text;
  const blacklist::metrics::Health silent = store.enforcing(false);
  EXPECT_FALSE(silent.ok);
  EXPECT_NE(silent.text.find("not enforcing: Redis has not answered for "), std::string::npos)
      << silent.text;

  store.refreshOnce();
  EXPECT_TRUE(store.enforcing(true).ok);
  server.stop();
  store.refreshOnce();
  EXPECT_EQ(store.enforcing(true).text, "not enforcing: the last refresh failed");
  EXPECT_FALSE(store.snapshotFromRefresh());
}

TEST(StoreTest, KeysFailureIsOneLogLineAndAnEmptySnapshot) {
  RedisServer server(Transport::kUnix, {"--rename-command", "KEYS", ""});
  server.set("bl:198.51.100.2", "1");
  BlockedIPs store(server.address(), 0, kHourNs);
  size_t mark = LogFile::get().mark();
  store.refreshOnce();
  EXPECT_FALSE(store.IsBlocked("198.51.100.2", true));
  EXPECT_TRUE(store.IsBlocked("198.51.100.2", false));
  std::string log = LogFile::get().since(mark);
  size_t at = log.find("failed to pull blacklist from redis: ");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(log.find("unknown command", at), std::string::npos) << log;
  EXPECT_EQ(log.find("\n\n", at), std::string::npos) << "the message's own line feed is the end";
  EXPECT_EQ(log.find("Failed to connect to Redis at " + server.address()), std::string::npos);
}

// ---------------------------------------------------------------------------------------
// The SCAN walk (BLACKLIST_REFRESH=scan)

// Sets BLACKLIST_REFRESH for the stores made meanwhile (they read it when made); unsets it after.
class RefreshSwitch {
 public:
  explicit RefreshSwitch(const char* value) {
    if (value != nullptr) setenv("BLACKLIST_REFRESH", value, 1);
  }
  ~RefreshSwitch() { unsetenv("BLACKLIST_REFRESH"); }
  RefreshSwitch(const RefreshSwitch&) = delete;
  RefreshSwitch& operator=(const RefreshSwitch&) = delete;
};

// Calls of command so far, from the server's INFO commandstats.
long commandCalls(RedisServer& server, const std::string& command) {
  const std::string stats = server.command({"INFO", "commandstats"});
  const size_t at = stats.find("cmdstat_" + command + ":calls=");
  return at == std::string::npos ? 0 : std::stol(stats.substr(at + command.size() + 15));
}

// The walk reads the keys of both lists when networks and the allowlist are on.
TEST(StoreTest, ScanWalkReadsNetworksAndAllows) {
  RedisServer server(Transport::kUnix);
  server.set("bl:203.0.113.0/24", "1");
  server.set("al:203.0.113.9", "1");
  server.set("bl:198.51.100.7", "1");
  RefreshSwitch scan("scan");
  BlockedIPs store(server.address(), 0, kHourNs, {}, {}, /*ranges=*/true);
  store.refreshOnce();
  EXPECT_TRUE(store.IsBlocked("203.0.113.1", true));
  EXPECT_FALSE(store.IsBlocked("203.0.113.9", true));
  EXPECT_TRUE(store.IsBlocked("198.51.100.7", true));
  EXPECT_FALSE(store.IsBlocked("198.51.100.8", true));
  EXPECT_GE(commandCalls(server, "scan"), 1);
  EXPECT_EQ(commandCalls(server, "keys"), 0);
}

// Lists count IPv4 addresses, 10.<i>, with MSET a thousand at a time.
void listMany(RedisServer& server, size_t count) {
  for (size_t from = 0; from < count; from += 1000) {
    std::vector<std::string> argv{"MSET"};
    for (size_t i = from; i < std::min(count, from + 1000); ++i) {
      argv.push_back("bl:10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) +
                     "." + std::to_string(i & 255));
      argv.push_back("1");
    }
    server.command(argv);
  }
}

TEST(StoreTest, RefreshSwitchValues) {
  EXPECT_TRUE(BlockedIPs::refreshByScan("scan"));
  for (const char* other : {static_cast<const char*>(nullptr), "", "SCAN", "keys", "scan ", "1"}) {
    EXPECT_FALSE(BlockedIPs::refreshByScan(other)) << (other ? other : "(unset)");
  }
}

// A static blacklist walked in pages of a few keys gives the snapshot that KEYS gives: the same
// addresses, IPv6 and IPv4-mapped included, and the same keys left out.
TEST(StoreTest, ScanRefreshGivesTheSnapshotOfKeys) {
  RedisServer server;
  listMany(server, 3000);
  const std::vector<std::string> listed = {"198.51.100.1", "2001:db8::7", "::1"};
  for (const std::string& a : listed) server.set("bl:" + a, "1");
  // Not canonical, not an address, not a blacklist key: in neither snapshot.
  const std::vector<std::string> ignored = {"2001:DB8::8", "::ffff:198.51.100.9", "010.0.0.1",
                                            "nonsense"};
  for (const std::string& a : ignored) server.set("bl:" + a, "1");
  server.set("blx:198.51.100.2", "1");
  server.set("bl", "1");

  BlockedIPs keys(server.address(), 0, kHourNs);
  std::unique_ptr<BlockedIPs> scan;
  {
    RefreshSwitch on("scan");
    scan = std::make_unique<BlockedIPs>(server.address(), 0, kHourNs);
  }
  ASSERT_TRUE(scan->scans());
  ASSERT_FALSE(keys.scans());
  scan->setScanCount(7);  // hundreds of pages
  keys.refreshOnce();
  const long scansBefore = commandCalls(server, "scan");
  const long keysBefore = commandCalls(server, "keys");
  scan->refreshOnce();
  EXPECT_GT(commandCalls(server, "scan") - scansBefore, 100);
  EXPECT_EQ(commandCalls(server, "keys"), keysBefore);
  ASSERT_TRUE(scan->snapshotFromRefresh());

  std::vector<std::string> asked = listed;
  for (int i = 0; i < 3000; i += 7) {
    asked.push_back("10.0." + std::to_string(i >> 8) + "." + std::to_string(i & 255));
  }
  asked.insert(asked.end(), {"10.0.11.184", "10.0.11.183", "198.51.100.2", "2001:db8::8",
                             "198.51.100.9", "10.0.0.1"});
  for (const std::string& a : asked) {
    EXPECT_EQ(scan->IsBlocked(a, true), keys.IsBlocked(a, true)) << a;
  }
  EXPECT_TRUE(scan->IsBlocked("10.0.11.183", true));  // the last of the 3000
  EXPECT_FALSE(scan->IsBlocked("10.0.11.184", true));
  for (const std::string& a : listed) EXPECT_TRUE(scan->IsBlocked(a, true)) << a;
}

// Which command a refresh sends follows the switch: with KEYS renamed away only the KEYS
// refreshes fail, with SCAN renamed away only the SCAN ones; each failure is the cycle's one
// log line and the empty snapshot.
TEST(StoreTest, SwitchPicksTheCommand) {
  const struct {
    const char* renamed;
    const char* value;
    bool fails;
  } cases[] = {
      {"KEYS", nullptr, true}, {"KEYS", "keys", true},   {"KEYS", "SCAN", true},
      {"KEYS", "scan", false}, {"SCAN", nullptr, false}, {"SCAN", "scan", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.renamed) +
                 " renamed, BLACKLIST_REFRESH=" + (c.value ? c.value : "(unset)"));
    RedisServer server(Transport::kUnix, {"--rename-command", c.renamed, ""});
    server.set("bl:198.51.100.3", "1");
    RefreshSwitch sw(c.value);
    BlockedIPs store(server.address(), 0, kHourNs);
    const size_t mark = LogFile::get().mark();
    store.refreshOnce();
    EXPECT_EQ(store.IsBlocked("198.51.100.3", true), !c.fails);
    EXPECT_EQ(store.snapshotFromRefresh(), !c.fails);
    const std::string log = LogFile::get().since(mark);
    if (c.fails) {
      const size_t at = log.find("failed to pull blacklist from redis: ");
      ASSERT_NE(at, std::string::npos) << log;
      EXPECT_NE(log.find("unknown command", at), std::string::npos) << log;
      EXPECT_EQ(log.find("\n\n", at), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("failed to pull"), std::string::npos) << log;
    }
  }
}

// Redis dies in the middle of a walk: what the pages before brought counts for nothing, the
// cycle logs its line and publishes the empty snapshot in place of the good one before.
TEST(StoreTest, ScanWalkCutShortPublishesTheEmptySnapshot) {
  RedisServer server;
  listMany(server, 50000);
  RefreshSwitch on("scan");
  BlockedIPs store(server.address(), 0, kHourNs);
  store.setScanCount(2);  // tens of thousands of pages: the walk outlasts the watcher's reaction
  store.refreshOnce();
  ASSERT_TRUE(store.IsBlocked("10.0.0.1", true));
  const long firstWalk = commandCalls(server, "scan");
  ASSERT_GT(firstWalk, 10000);

  std::atomic<bool> killed{false};
  std::thread watcher([&] {
    // Some pages in, far from the last one.
    const bool midway = testing_support::eventually(
        [&] { return commandCalls(server, "scan") > firstWalk + 20; }, 20s, 1ms);
    if (midway) server.stop(SIGKILL);
    killed = midway;
  });
  const size_t mark = LogFile::get().mark();
  store.refreshOnce();
  watcher.join();
  ASSERT_TRUE(killed);
  EXPECT_FALSE(store.IsBlocked("10.0.0.1", true));
  EXPECT_FALSE(store.snapshotFromRefresh());
  EXPECT_EQ(store.cyclesPublished(), 2u);
  const std::string log = LogFile::get().since(mark);
  EXPECT_NE(log.find("failed to pull blacklist from redis: "), std::string::npos) << log;
}

// A store that shares its snapshots through a file, as the service's is when its unit names one.
BlockedIPs* sharingStore(const std::string& address, const std::string& path) {
  return new BlockedIPs(address, 0, kHourNs, {}, path);
}

int64_t realtimeNs() {
  struct timespec t {};
  clock_gettime(CLOCK_REALTIME, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// Every publication reaches the file, the empty snapshot of a failed cycle too, numbered and
// dated; the file's readers see each one replace the one before.
TEST(StoreTest, SharedSnapshotFollowsEveryPublication) {
  RedisServer server;
  server.set("bl:198.51.100.3", "1");
  server.set("bl:2001:db8::3", "1");
  server.set("bl:198.51.100.03", "1");  // not canonical: held nowhere
  testing_support::TempDir dir;
  const std::string path = dir / "snapshot";
  std::unique_ptr<BlockedIPs> store(sharingStore(server.address(), path));
  EXPECT_EQ(store->sharedSnapshotPath(), path);

  size_t mark = LogFile::get().mark();
  const int64_t before = realtimeNs();
  store->refreshOnce();
  const int64_t after = realtimeNs();
  auto first = blacklist::MappedSnapshot::open(path);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)->meta().generation, 1u);
  EXPECT_EQ((*first)->meta().refreshIntervalNs, kHourNs);
  EXPECT_GE((*first)->meta().refreshedAtNs, before);
  EXPECT_LE((*first)->meta().refreshedAtNs, after);
  EXPECT_EQ((*first)->size(), 2u);
  for (const char* a : {"198.51.100.3", "2001:db8::3", "198.51.100.4", "2001:db8::4"}) {
    EXPECT_EQ((*first)->contains(*blacklist::parseIP(a)), store->IsBlocked(a, true)) << a;
  }
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  server.stop();
  store->refreshOnce();
  EXPECT_TRUE((*first)->replaced());
  auto second = blacklist::MappedSnapshot::open(path);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)->meta().generation, 2u);
  EXPECT_EQ((*second)->size(), 0u);
  // Nothing about the file in the log when it is written.
  EXPECT_EQ(LogFile::get().since(mark).find("shared snapshot"), std::string::npos);
}

// A file that cannot be written is one log line per cycle; the store answers and publishes as
// it would without it.
TEST(StoreTest, SharedSnapshotWriteFailureIsOneLogLine) {
  RedisServer server;
  server.set("bl:198.51.100.5", "1");
  testing_support::TempDir dir;
  const std::string path = dir / "absent/snapshot";
  std::unique_ptr<BlockedIPs> store(sharingStore(server.address(), path));
  size_t mark = LogFile::get().mark();
  store->refreshOnce();
  store->refreshOnce();
  EXPECT_EQ(store->cyclesPublished(), 2u);
  EXPECT_TRUE(store->IsBlocked("198.51.100.5", true));
  const std::string log = LogFile::get().since(mark);
  const std::string line = "failed to write the shared snapshot: shared snapshot " + path +
                           ": create a file beside it: No such file or directory\n";
  size_t lines = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
  EXPECT_EQ(lines, 2u) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

// BLACKLIST_KEYS_TIMEOUT only ever lengthens the cycle's 10 seconds, and within bounds.
TEST(StoreTest, CycleReadTimeoutFromTheEnvironment) {
  const struct {
    const char* value;
    std::chrono::nanoseconds want;
  } cases[] = {
      {nullptr, 10s}, {"60s", 60s},    {"2m30s", 150s},    {"10s", 10s}, {"1s", 10s},
      {"0", 10s},     {"-90s", 10s},   {"90", 10s},        {"", 10s},    {"1m junk", 10s},
      {"2h", 1h},     {"999999h", 1h}, {"99999999h", 10s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BlockedIPs::cycleReadTimeout(c.value), c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST(StoreTest, ServerDemandingAPasswordFailsEveryWay) {
  RedisServer server(Transport::kUnix);
  server.set("bl:198.51.100.3", "1");
  server.command({"CONFIG", "SET", "requirepass", "sesame"});
  BlockedIPs store(server.address(), 0, kHourNs);
  size_t mark = LogFile::get().mark();
  store.refreshOnce();
  std::string log = LogFile::get().since(mark);
  EXPECT_NE(log.find("Failed to connect to Redis at " + server.address() + ": NOAUTH"),
            std::string::npos)
      << log;
  EXPECT_FALSE(store.IsBlocked("198.51.100.3", true));
  EXPECT_FALSE(store.IsBlocked("198.51.100.3", false));
}

TEST(StoreTest, RedisDownAtStart) {
  RedisServer server;  // only lends its private folder: nothing listens at this path
  const std::string address = server.dir() + "/absent.sock";
  size_t mark = LogFile::get().mark();
  BlockedIPs* store = blacklist::NewBlockedIPs(address, 0, kHourNs);
  EXPECT_FALSE(store->IsBlocked("203.0.113.1", true));
  ASSERT_TRUE(testing_support::eventually([&] { return store->cyclesPublished() >= 1; }, 20s));
  EXPECT_TRUE(LogFile::get().waitFor(mark, "Failed to connect to Redis at " + address + ": "));
  EXPECT_FALSE(store->IsBlocked("203.0.113.1", true));
  EXPECT_FALSE(store->IsBlocked("203.0.113.1", false));
  // The store lives on, as in the service; its refresher sleeps for an hour.
}

// ---------------------------------------------------------------------------------------
// Database numbers

TEST(StoreTest, DatabaseNumbers) {
  RedisServer server(Transport::kTcp);
  server.set("bl:192.0.2.30", "1", 3);
  server.set("bl:192.0.2.0", "1", 0);
  struct Case {
    int64_t db;
    bool seesDb3;
    bool seesDb0;
  };
  for (Case c : {Case{3, true, false}, Case{0, false, true}, Case{-1, false, true}}) {
    SCOPED_TRACE(c.db);
    BlockedIPs store(server.address(), c.db, kHourNs);
    store.refreshOnce();
    EXPECT_EQ(store.IsBlocked("192.0.2.30", true), c.seesDb3);
    EXPECT_EQ(store.IsBlocked("192.0.2.0", true), c.seesDb0);
    EXPECT_EQ(store.IsBlocked("192.0.2.30", false), c.seesDb3);
    EXPECT_EQ(store.IsBlocked("192.0.2.0", false), c.seesDb0);
  }
}

TEST(StoreTest, RejectedDatabaseNumberFailsCyclesAndLookups) {
  RedisServer server;  // 16 databases
  server.set("bl:192.0.2.99", "1");
  BlockedIPs store(server.address(), 99, kHourNs);
  size_t mark = LogFile::get().mark();
  store.refreshOnce();
  std::string log = LogFile::get().since(mark);
  EXPECT_NE(log.find("Failed to connect to Redis at " + server.address() + ": ERR"),
            std::string::npos)
      << log;
  EXPECT_FALSE(store.IsBlocked("192.0.2.99", true));
  // The connection stays on database 0 after the rejected select, where the key is: it must
  // be dropped, not used.
  EXPECT_FALSE(store.IsBlocked("192.0.2.99", false));
  EXPECT_FALSE(store.IsBlocked("192.0.2.99", false));
  EXPECT_EQ(store.r->stats().opened, 2u);
  EXPECT_EQ(store.r->stats().idle, 0u);
}

// ---------------------------------------------------------------------------------------
// The direct-lookup client

TEST(RedisClientTest, ReusesOneConnectionAndDropsABrokenOne) {
  RedisServer server(Transport::kUnix);
  server.set("k", "v");
  RedisClient client(server.address(), 0);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.command({"get", "k"}).ok());
  EXPECT_EQ(client.stats().opened, 1u);

  server.command({"CLIENT", "KILL", "TYPE", "normal"});  // spares its own connection
  blacklist::RedisResult lost = client.command({"get", "k"});
  EXPECT_FALSE(lost.ok());  // one attempt: not repeated on a new connection
  EXPECT_FALSE(lost.error.empty());
  EXPECT_EQ(client.stats().idle, 0u);

  blacklist::RedisResult again = client.command({"get", "k"});
  ASSERT_TRUE(again.ok()) << again.error;
  EXPECT_EQ(std::string(again.reply->str, again.reply->len), "v");
  EXPECT_EQ(client.stats().opened, 2u);
}

TEST(RedisClientTest, CommandsAreBinarySafe) {
  RedisServer server;
  const std::string key("bl:a b\r\n\0c", 10);
  server.command({"SET", key, "1"});
  RedisClient client(server.address(), 0);
  blacklist::RedisResult res = client.command({"get", key});
  ASSERT_TRUE(res.ok()) << res.error;
  EXPECT_EQ(std::string(res.reply->str, res.reply->len), "1");
}

TEST(RedisClientTest, SweepClosesOnlyIdleConnections) {
  RedisServer server;
  RedisOptions options;
  options.idleTimeout = 50ms;
  options.idleCheckFrequency = 0ms;
  RedisClient client(server.address(), 0, options);
  ASSERT_TRUE(client.command({"ping"}).ok());
  client.sweepIdle();
  EXPECT_EQ(client.stats().idle, 1u);  // just used
  EXPECT_TRUE(testing_support::eventually(
      [&] {
        client.sweepIdle();
        return client.stats().idle == 0;
      },
      20s));
  EXPECT_TRUE(testing_support::eventually(
      [&] {
        return server.command({"CLIENT", "LIST"}).find("cmd=ping") == std::string::npos;
      },
      20s));
}

TEST(RedisClientTest, ClosedClientFailsCommands) {
  RedisServer server;
  RedisClient client(server.address(), 0);
  ASSERT_TRUE(client.command({"ping"}).ok());
  client.close();
  EXPECT_EQ(client.stats().idle, 0u);
  EXPECT_FALSE(client.command({"ping"}).ok());
}

TEST(RedisClientTest, ClosingWakesCommandsWaitingForAConnection) {
  RedisServer server(Transport::kUnix);
  RedisOptions options;
  options.readTimeout = 2s;
  options.poolTimeout = 10s;
  options.poolSize = 1;
  RedisClient client(server.address(), 0, options);
  ASSERT_TRUE(client.command({"ping"}).ok());
  server.pause();
  std::thread holder([&] { client.command({"get", "k"}); });
  ASSERT_TRUE(testing_support::eventually([&] { return client.stats().active == 1; }, 20s));
  blacklist::RedisResult waited;
  std::thread waiter([&] { waited = client.command({"get", "k"}); });
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  client.close();
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // not the 10 s pool wait
  EXPECT_NE(waited.error.find("closed"), std::string::npos) << waited.error;
  server.resume();
  holder.join();
  EXPECT_EQ(client.stats().active, 0u);
  EXPECT_EQ(client.stats().idle, 0u);
}

TEST(RedisClientTest, PausedServerTimesOutAndPoolWaitIsBounded) {
  RedisServer server(Transport::kTcp);
  RedisOptions options;
  options.readTimeout = 1s;
  options.writeTimeout = 1s;
  options.poolTimeout = 100ms;
  options.poolSize = 1;
  RedisClient client(server.address(), 0, options);
  ASSERT_TRUE(client.command({"ping"}).ok());

  server.pause();
  std::atomic<bool> started{false};
  blacklist::RedisResult slow;
  std::thread holder([&] {
    started = true;
    slow = client.command({"get", "k"});
  });
  ASSERT_TRUE(
      testing_support::eventually([&] { return started && client.stats().active == 1; }, 20s));
  blacklist::RedisResult waited = client.command({"get", "k"});
  EXPECT_FALSE(waited.ok());
  EXPECT_NE(waited.error.find("no free Redis connection"), std::string::npos) << waited.error;
  holder.join();
  EXPECT_FALSE(slow.ok());
  EXPECT_NE(slow.error.find("timed out"), std::string::npos) << slow.error;
  EXPECT_EQ(client.stats().idle, 0u);  // a late reply may still come: never reuse it

  server.resume();
  EXPECT_TRUE(client.command({"ping"}).ok());
  EXPECT_EQ(client.stats().peakActive, 1u);
}

TEST(StoreTest, PausedServerMakesDirectLookupsFail) {
  RedisServer server(Transport::kUnix);
  server.set("bl:192.0.2.77", "1");
  BlockedIPs store(server.address(), 0, kHourNs);
  ASSERT_TRUE(store.IsBlocked("192.0.2.77", false));
  server.pause();
  EXPECT_FALSE(store.IsBlocked("192.0.2.77", false));  // after the 3-second read time-out
  server.resume();
  EXPECT_TRUE(store.IsBlocked("192.0.2.77", false));
}

// ---------------------------------------------------------------------------------------
// Concurrency

TEST(StoreTest, ManyThreadsLookUpDirectlyAtOnce) {
  RedisServer server(Transport::kTcp);
  server.set("bl:192.0.2.10", "1");
  BlockedIPs store(server.address(), 0, kHourNs);
  store.refreshOnce();
  constexpr int kThreads = 32;
  constexpr int kLookups = 40;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLookups; ++i) {
        bool listed = (i + t) % 2 == 0;
        const char* address = listed ? "192.0.2.10" : "192.0.2.11";
        if (store.IsBlocked(address, false) != listed) ++wrong;
        if (store.IsBlocked(address, true) != listed) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  RedisClient::Stats stats = store.r->stats();
  EXPECT_LE(stats.peakActive, store.r->poolSize());
  EXPECT_EQ(stats.active, 0u);
  EXPECT_EQ(stats.idle, stats.opened);  // nothing failed, so nothing was dropped
}

TEST(RedisClientTest, PoolNeverExceedsItsSize) {
  RedisServer server(Transport::kUnix);
  RedisOptions options;
  options.poolSize = 3;
  RedisClient client(server.address(), 0, options);
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        if (!client.command({"ping"}).ok()) ++failed;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  RedisClient::Stats stats = client.stats();
  EXPECT_LE(stats.peakActive, 3u);
  EXPECT_LE(stats.opened, 3u);
}

// ---------------------------------------------------------------------------------------
// The refresher. Last in this file: its store outlives the test and keeps cycling.

TEST(StoreTest, RefresherPicksUpChanges) {
  RedisServer server;
  BlockedIPs* store = blacklist::NewBlockedIPs(server.address(), 0, 200'000'000);
  // Waits for two more publications, so that one whole cycle began after the change.
  auto twoMoreCycles = [&] {
    uint64_t target = store->cyclesPublished() + 2;
    return testing_support::eventually([&] { return store->cyclesPublished() >= target; }, 20s);
  };
  ASSERT_TRUE(twoMoreCycles());
  EXPECT_FALSE(store->IsBlocked("192.0.2.50", true));

  server.set("bl:192.0.2.50", "1");
  EXPECT_TRUE(store->IsBlocked("192.0.2.50", false));  // at once
  ASSERT_TRUE(twoMoreCycles());
  EXPECT_TRUE(store->IsBlocked("192.0.2.50", true));

  server.del("bl:192.0.2.50");
  EXPECT_FALSE(store->IsBlocked("192.0.2.50", false));
  ASSERT_TRUE(twoMoreCycles());
  EXPECT_FALSE(store->IsBlocked("192.0.2.50", true));
}

}  // namespace
