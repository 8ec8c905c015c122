// Lookups that can block run on pooled workers under a deadline: a slow Redis costs each lookup
// at most its deadline, and once the slow lookups finish nothing is left behind.
#include "lookup_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "redis.h"
#include "redis_client.h"
#include "redis_server.h"

namespace blacklist {
namespace {

using namespace std::chrono_literals;
using testing_support::RedisServer;

// Pools are never destroyed; a global list keeps them reachable for the leak checker.
LookupPool& newPool(std::chrono::milliseconds idle) {
  static auto* pools = new std::vector<LookupPool*>;
  pools->push_back(new LookupPool(idle));
  return *pools->back();
}

template <class F>
bool waitFor(F done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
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
  EXPECT_TRUE(waitFor([&] { return pool.threads() == 0; }, 5s));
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
  EXPECT_TRUE(waitFor([&] { return pool.jobsAlive() == 0; }, 20s)) << pool.jobsAlive();
  EXPECT_TRUE(waitFor([&] { return pool.threads() == 0; }, 10s)) << pool.threads();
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
  EXPECT_TRUE(waitFor([&] { return pool.jobsAlive() == 0; }, 10s));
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
  while (store.r->stats().active == 0) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pool.lookup(store, "203.0.113.9", false, false, 0, 20ms, blocked),
            LookupPool::Outcome::kTimedOut);
  holder.join();
  redis.resume();
  EXPECT_TRUE(waitFor([&] { return pool.jobsAlive() == 0; }, 10s));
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
  EXPECT_TRUE(waitFor([&] { return pool.jobsAlive() == 0; }, std::chrono::seconds(20)));
}

}  // namespace
}  // namespace blacklist
