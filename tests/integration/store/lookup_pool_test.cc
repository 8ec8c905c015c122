// Lookups that can block run on pooled workers under a deadline: a slow Redis costs each lookup
// at most its deadline, and once the slow lookups finish nothing is left behind.
#include "lookup_pool.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "eventually.h"
#include "redis_client.h"
#include "redis_server.h"
#include "store.h"

namespace blacklist {
namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::RedisServer;

// Pools are never destroyed; a global list keeps them reachable for the leak checker.
LookupPool& newPool(std::chrono::milliseconds idle, size_t maxWorkers = 0) {
  static auto* pools = new std::vector<LookupPool*>;
  pools->push_back(new LookupPool(idle, maxWorkers));
  return *pools->back();
}

TEST(LookupPool, AnswersInTimeAndReusesItsWorkers) {
  RedisServer redis;
  redis.set("bl:203.0.113.7", "1");
  BlockedIPs* store = NewBlockedIPs(redis.address(), 0, 3'600'000'000'000);
  LookupPool& pool = newPool(200ms);
  for (int i = 0; i < 50; i++) {
    bool blocked = false;
    auto outcome = pool.lookup(*store, i % 2 ? "203.0.113.7" : "203.0.113.8", false, false,
                               2'000'000'000, 2s, blocked);
    ASSERT_EQ(outcome, LookupPool::Outcome::kAnswered);
    EXPECT_EQ(blocked, i % 2 == 1);
  }
  // Sequential lookups never needed a second worker.
  EXPECT_EQ(pool.threads(), 1u);
  EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }, 5s));
}

TEST(LookupPool, ManyTimeOutsLeaveNothingBehind) {
  RedisServer redis;
  redis.set("bl:203.0.113.7", "1");
  BlockedIPs* store = NewBlockedIPs(redis.address(), 0, 3'600'000'000'000);
  LookupPool& pool = newPool(200ms);
  redis.pause();
  for (int i = 0; i < 40; i++) {
    bool blocked = false;
    auto start = std::chrono::steady_clock::now();
    auto outcome = pool.lookup(*store, "203.0.113.7", false, false, 5'000'000, 5ms, blocked);
    EXPECT_EQ(outcome, LookupPool::Outcome::kTimedOut);
    // The wait ends at the deadline, not when Redis gives up.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
  EXPECT_GT(pool.jobsAlive(), 0u);
  redis.resume();
  // The late answers are dropped, every slot is freed and the workers retire.
  EXPECT_TRUE(eventually([&] { return pool.jobsAlive() == 0; }, 20s)) << pool.jobsAlive();
  EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }, 10s)) << pool.threads();
}

// A GET that misses its deadline is finished by a worker: its late reply is read and dropped,
// and the connection serves the next lookup, which must get its own reply and not that one.
TEST(LookupPool, LateReplyIsDroppedAndTheConnectionServesAgain) {
  RedisServer redis;
  redis.set("bl:203.0.113.7", "1");
  BlockedIPs* store = NewBlockedIPs(redis.address(), 0, 3'600'000'000'000);
  LookupPool& pool = newPool(200ms);
  bool blocked = false;
  ASSERT_EQ(pool.lookup(*store, "203.0.113.8", false, false, 0, 2s, blocked),
            LookupPool::Outcome::kAnswered);
  ASSERT_EQ(store->r->stats().idle, 1u);

  redis.pause();
  EXPECT_EQ(pool.lookup(*store, "203.0.113.7", false, false, 0, 20ms, blocked),
            LookupPool::Outcome::kTimedOut);
  redis.resume();
  EXPECT_TRUE(eventually([&] { return pool.jobsAlive() == 0; }, 10s));
  EXPECT_EQ(store->r->stats().idle, 1u);

  const char* addresses[] = {"203.0.113.8", "203.0.113.7", "203.0.113.8"};
  for (const char* address : addresses) {
    ASSERT_EQ(pool.lookup(*store, address, false, false, 0, 2s, blocked),
              LookupPool::Outcome::kAnswered);
    EXPECT_EQ(blocked, std::string_view(address) == "203.0.113.7") << address;
  }
  EXPECT_EQ(store->r->stats().opened, 1u);
}

// A store without a refresher whose direct-lookup client has only `connections` connections.
// Stores are never destroyed (late workers may still use them); the list keeps them reachable.
BlockedIPs& storeWithPool(const RedisServer& redis, size_t connections) {
  static auto* stores = new std::vector<BlockedIPs*>;
  stores->push_back(new BlockedIPs(redis.address(), 0, 3'600'000'000'000));
  RedisOptions options;
  options.poolSize = connections;
  stores->back()->r = std::make_shared<RedisClient>(redis.address(), 0, options);
  return *stores->back();
}

// GET calls the server has answered so far.
long getCalls(RedisServer& redis) {
  const std::string stats = redis.command({"INFO", "commandstats"});
  const size_t at = stats.find("cmdstat_get:calls=");
  return at == std::string::npos ? 0 : std::stol(stats.substr(at + 18));
}

// More callers than connections: slots pass from one GET to the next with the next GET sent
// ahead on the connection, and every caller must still get the answer for its own address.
TEST(LookupPool, DirectLookupsSharingTheConnectionsGetTheirOwnAnswers) {
  RedisServer redis;
  redis.set("bl:203.0.113.7", "1");
  BlockedIPs& store = storeWithPool(redis, 3);
  LookupPool& pool = newPool(200ms);
  std::atomic<int> wrong{0};
  std::atomic<int> timedOut{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 12; t++) {
    threads.emplace_back([&, t] {
      for (size_t i = 0; i < 300; i++) {
        const bool listed = (i + t) % 3 == 0;
        bool blocked = !listed;
        auto outcome = pool.lookup(store, listed ? "203.0.113.7" : "203.0.113.8", false, false, 0,
                                   5s, blocked);
        if (outcome == LookupPool::Outcome::kTimedOut) {
          timedOut++;
        } else if (blocked != listed) {
          wrong++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(timedOut.load(), 0);
  RedisClient::Stats stats = store.r->stats();
  EXPECT_EQ(stats.active, 0u);
  EXPECT_EQ(stats.peakActive, 3u);      // the callers did wait for connections
  EXPECT_EQ(stats.idle, stats.opened);  // nothing failed, so nothing was dropped
}

// A lookup whose deadline has passed by the time it has a connection wants no answer: no GET
// goes to Redis for it, whether its deadline was due at once or ran out while it waited.
TEST(LookupPool, NoGetIsSentForALookupPastItsDeadline) {
  RedisServer redis;
  BlockedIPs& store = storeWithPool(redis, 1);
  LookupPool& pool = newPool(200ms);
  bool blocked = false;
  ASSERT_EQ(pool.lookup(store, "203.0.113.8", false, false, 0, 2s, blocked),
            LookupPool::Outcome::kAnswered);
  const long before = getCalls(redis);
  for (int i = 0; i < 20; i++) {
    EXPECT_EQ(pool.lookup(store, "203.0.113.8", false, false, 0, 0ms, blocked),
              LookupPool::Outcome::kTimedOut);
  }
  EXPECT_EQ(getCalls(redis), before);

  // One lookup holds the only connection while Redis is paused; the other waits past its
  // deadline for it.
  redis.pause();
  std::thread holder([&] {
    bool b = false;
    EXPECT_EQ(pool.lookup(store, "203.0.113.8", false, false, 0, 150ms, b),
              LookupPool::Outcome::kTimedOut);
  });
  const bool held = eventually([&] { return store.r->stats().active > 0; }, 10s, 1ms);
  if (!held) holder.join();  // before the assertion returns: a joinable thread would abort
  ASSERT_TRUE(held) << "the holder never took the connection";
  EXPECT_EQ(pool.lookup(store, "203.0.113.9", false, false, 0, 20ms, blocked),
            LookupPool::Outcome::kTimedOut);
  holder.join();
  redis.resume();
  EXPECT_TRUE(eventually([&] { return pool.jobsAlive() == 0; }, 10s));
  EXPECT_EQ(getCalls(redis), before + 1);  // the holder's GET only
  EXPECT_EQ(store.r->stats().active, 0u);
}

TEST(LookupPool, RandomSleepStaysBelowTwiceTheTimeout) {
  BlockedIPs* store = NewBlockedIPs("/nonexistent/redis.sock", 0, 3'600'000'000'000);
  LookupPool& pool = newPool(200ms);
  int answered = 0;
  for (int i = 0; i < 40; i++) {
    bool blocked = true;
    // A cached lookup answers at once; only the sleep decides whether it beats the deadline,
    // and the sleep is always shorter than 2 * 20ms.
    auto outcome = pool.lookup(*store, "203.0.113.7", true, true, 20'000'000, 200ms, blocked);
    if (outcome == LookupPool::Outcome::kAnswered) {
      answered++;
      EXPECT_FALSE(blocked);
    }
  }
  EXPECT_EQ(answered, 40);
}

}  // namespace
}  // namespace blacklist

namespace blacklist {
namespace {

TEST(LookupPool, DirectLookupsGetNoMoreWorkersThanConnections) {
  testing_support::RedisServer redis;
  BlockedIPs* store = NewBlockedIPs(redis.address(), 0, 3'600'000'000'000);
  LookupPool& pool = newPool(std::chrono::milliseconds(200));
  redis.pause();
  // Many callers at once against a Redis that does not answer: every wait ends at its
  // deadline, and the workers stay within the client's connections.
  const size_t callers = store->r->poolSize() * 3;
  std::vector<std::thread> threads;
  std::atomic<size_t> timedOut{0};
  for (size_t i = 0; i < callers; i++) {
    threads.emplace_back([&] {
      bool blocked = false;
      if (pool.lookup(*store, "203.0.113.7", false, false, 20'000'000,
                      std::chrono::milliseconds(20), blocked) == LookupPool::Outcome::kTimedOut) {
        timedOut++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(timedOut.load(), callers);
  EXPECT_LE(pool.threads(), store->r->poolSize());
  redis.resume();
  EXPECT_TRUE(eventually([&] { return pool.jobsAlive() == 0; }, std::chrono::seconds(20)));
}

}  // namespace
}  // namespace blacklist

namespace blacklist {
namespace {

// Threads of this process, from /proc/self/task.
size_t processThreads() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

struct Tally {
  std::atomic<int> answered{0}, timedOut{0}, wrong{0}, slow{0};
};

// callers threads, each making `each` direct lookups with random sleep (deadline 20 ms, so
// about half the sleeps outlast it), alternately of a listed and an unlisted address. Returns
// the most threads the process had meanwhile.
size_t randomSleepLoad(LookupPool& pool, BlockedIPs& store, size_t callers, int each, Tally& t) {
  std::atomic<bool> running{true};
  std::atomic<size_t> peak{processThreads()};
  std::thread watch([&] {
    while (running) {
      peak = std::max(peak.load(), processThreads());
      std::this_thread::sleep_for(2ms);
    }
  });
  std::vector<std::thread> threads;
  for (size_t c = 0; c < callers; c++) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < each; i++) {
        const bool listed = (i + c) % 2 == 0;
        bool blocked = !listed;
        const auto start = std::chrono::steady_clock::now();
        auto outcome = pool.lookup(store, listed ? "203.0.113.7" : "203.0.113.8", false, true,
                                   20'000'000, 20ms, blocked);
        if (std::chrono::steady_clock::now() - start > 1s) t.slow++;
        if (outcome == LookupPool::Outcome::kTimedOut) {
          t.timedOut++;
        } else if (blocked != listed) {
          t.wrong++;
        } else {
          t.answered++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  running = false;
  watch.join();
  return peak.load();
}

// With random sleep, a lookup whose sleep outlasts its deadline, or that waits past it for a
// connection, sends no GET: Redis sees GETs only for lookups that could still take the answer.
// Nothing waits for a worker, so the threads stay at the callers' own.
TEST(LookupPool, RandomSleepSendsNoGetOnceTheLookupHasGivenUp) {
  RedisServer redis;
  redis.set("bl:203.0.113.7", "1");
  BlockedIPs& store = storeWithPool(redis, 3);
  LookupPool& pool = newPool(200ms);
  constexpr size_t kCallers = 16;
  const size_t threadsBefore = processThreads();

  long before = getCalls(redis);
  Tally live;
  size_t peak = randomSleepLoad(pool, store, kCallers, 40, live);
  const int total = static_cast<int>(kCallers) * 40;
  EXPECT_EQ(live.wrong.load(), 0);
  EXPECT_EQ(live.slow.load(), 0);
  EXPECT_GT(live.answered.load(), 0);
  EXPECT_GT(live.timedOut.load(), 0);
  EXPECT_TRUE(eventually([&] { return pool.jobsAlive() == 0; }, 10s));
  const long sent = getCalls(redis) - before;
  EXPECT_GE(sent, live.answered.load());
  EXPECT_LT(sent, total * 3 / 4) << "GETs sent for sleeps that outlasted their deadline";
  EXPECT_LE(peak, threadsBefore + kCallers + 1 + pool.maxWorkers());

  // Redis stopped: the three connections take one GET each and keep it; every other lookup
  // waits for a connection until its deadline and gives up without sending.
  before = getCalls(redis);
  redis.pause();
  Tally stopped;
  peak = randomSleepLoad(pool, store, kCallers, 10, stopped);
  redis.resume();
  EXPECT_EQ(stopped.timedOut.load(), static_cast<int>(kCallers) * 10);
  EXPECT_EQ(stopped.slow.load(), 0);
  EXPECT_TRUE(eventually([&] { return pool.jobsAlive() == 0; }, 10s));
  EXPECT_LE(getCalls(redis) - before, 3);
  EXPECT_LE(peak, threadsBefore + kCallers + 1 + pool.maxWorkers());
  EXPECT_EQ(store.r->stats().active, 0u);
}

// Lookups that each need a new connection go to workers; there are never more of them than
// the pool's bound, whatever the number of lookups at once. Jobs left queued past their
// deadline send nothing, and everything drains once Redis answers again.
TEST(LookupPool, WorkersStayWithinTheirBound) {
  RedisServer redis;
  BlockedIPs& store = storeWithPool(redis, 32);
  LookupPool& pool = newPool(200ms, 2);
  const long before = getCalls(redis);
  redis.pause();
  std::atomic<size_t> timedOut{0};
  std::atomic<size_t> peakWorkers{0};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < 24; i++) {
    threads.emplace_back([&] {
      bool blocked = false;
      if (pool.lookup(store, "203.0.113.7", false, false, 0, 50ms, blocked) ==
          LookupPool::Outcome::kTimedOut) {
        timedOut++;
      }
      size_t now = pool.threads();
      size_t seen = peakWorkers.load();
      while (now > seen && !peakWorkers.compare_exchange_weak(seen, now)) {
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(timedOut.load(), 24u);
  EXPECT_LE(peakWorkers.load(), 2u);
  redis.resume();
  EXPECT_TRUE(eventually([&] { return pool.jobsAlive() == 0; }, 20s)) << pool.jobsAlive();
  // Only the two jobs a worker took in time sent their GET.
  EXPECT_LE(getCalls(redis) - before, 2);
  EXPECT_EQ(store.r->stats().active, 0u);
}

}  // namespace
}  // namespace blacklist
