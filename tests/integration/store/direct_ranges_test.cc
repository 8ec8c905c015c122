// Direct lookups with networks and the allowlist against a real redis-server: for random lists
// of every prefix length, both families and the IPv6 networks that hold IPv4-mapped addresses,
// the MGET of a direct lookup answers as the snapshot of the same keys, by the client and
// through the lookup pool; and its values count only when they are "1".
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "keys.h"
#include "lookup_pool.h"
#include "network.h"
#include "redis_server.h"
#include "store.h"

namespace {

using namespace blacklist;
using testing_support::RedisServer;

std::string textOf(const Addr& a) {
  char buf[kMaxAddrText];
  return std::string(buf, canonicalText(a, buf));
}

TEST(DirectRangesTest, DirectAnswersAsTheSnapshot) {
  RedisServer redis;
  std::mt19937_64 rng(11);
  // Few distinct bytes, so that random addresses fall inside random networks often.
  auto randomAddr = [&](bool v4) {
    Addr a;
    for (auto& b : a.bytes) b = static_cast<uint8_t>(rng() & 0x03);
    if (v4) {
      a = *parseIP("::ffff:" + std::to_string(rng() % 3) + "." + std::to_string(rng() % 3) + "." +
                   std::to_string(rng() % 3) + "." + std::to_string(rng() % 3));
    }
    return a;
  };
  // A handful of lengths per list, as a real list has; ::/0-like networks among the IPv6 ones.
  const int v4Lengths[] = {8, 16, 24, 30, 32};
  const int v6Lengths[] = {0, 32, 64, 100, 127};
  for (int i = 0; i < 60; ++i) {
    const bool v4 = i % 2 == 0;
    const int length = v4 ? 96 + v4Lengths[rng() % 5] : v6Lengths[rng() % 5];
    if (length == 0 && i % 20 != 1) continue;  // one ::/0 at most, or everything is blocked
    const IPNetwork n{maskAddr(randomAddr(v4), length), static_cast<uint8_t>(length)};
    redis.set((i % 5 == 0 ? "al:" : "bl:") + networkText(n), "1");
  }
  for (int i = 0; i < 40; ++i) {
    redis.set((i % 4 == 0 ? "al:" : "bl:") + textOf(randomAddr(i % 2 == 0)), "1");
  }

  BlockedIPs store(redis.address(), 0, 3'600'000'000'000, {}, {}, true);
  store.refreshOnce();
  ASSERT_FALSE(store.rangePlan().empty());
  size_t blocked = 0, allowed = 0;
  for (int i = 0; i < 600; ++i) {
    const Addr a = randomAddr(i % 2 == 0);
    const std::string text = textOf(a);
    const Listing cached = store.lookupCached(a);
    blocked += cached == Listing::kBlocked;
    allowed += cached == Listing::kAllowed;
    ASSERT_EQ(store.IsBlocked(text, false), cached == Listing::kBlocked) << text;
    if (i % 10 == 0) {
      bool pooled = false;
      ASSERT_EQ(lookupPool().lookup(store, text, false, false, 0, std::chrono::seconds(5), pooled),
                LookupPool::Outcome::kAnswered);
      EXPECT_EQ(pooled, cached == Listing::kBlocked) << text;
    }
  }
  // Both answers came up often enough to mean something.
  EXPECT_GT(blocked, 50u);
  EXPECT_GT(allowed, 20u);
}

// The value rule of the GET holds for every key of the MGET: only "1" lists or allows, and a
// key that the last refresh did not see a length for is not asked.
TEST(DirectRangesTest, OnlyOneCountsAndOnlyLengthsInUseAreAsked) {
  RedisServer redis;
  redis.set("bl:203.0.113.0/24", "1");
  redis.set("bl:198.51.100.0/24", "yes");
  redis.set("bl:192.0.2.0/24", "1");
  redis.set("al:192.0.2.0/24", "0");
  BlockedIPs store(redis.address(), 0, 3'600'000'000'000, {}, {}, true);
  store.refreshOnce();
  EXPECT_TRUE(store.IsBlocked("203.0.113.9", false));
  EXPECT_FALSE(store.IsBlocked("198.51.100.9", false));
  EXPECT_TRUE(store.IsBlocked("192.0.2.9", false));
  // A /16 written after the refresh is not asked for until the next one.
  redis.set("bl:10.9.0.0/16", "1");
  EXPECT_FALSE(store.IsBlocked("10.9.1.1", false));
  store.refreshOnce();
  EXPECT_TRUE(store.IsBlocked("10.9.1.1", false));

  DirectQuery q;
  q.build(*parseIP("10.9.1.1"), "10.9.1.1", store.rangePlan());
  EXPECT_EQ(q.keys(), 4u);  // bl: the address, its /16 and /24; al: its /24
  EXPECT_EQ(q.blockKeys(), 3u);
  char key[kMaxRangeKey];
  EXPECT_EQ(rangeKeyAt(*parseIP("10.9.1.1"), store.rangePlan(), 3, key), "al:10.9.1.0/24");
}

}  // namespace
