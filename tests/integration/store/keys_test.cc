// The blacklist's keys as the operator's operations read and write them, against a private
// redis-server: each must agree with the store's own lookups, the snapshot and the direct GET.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "keys.h"
#include "redis_client.h"
#include "redis_server.h"
#include "store.h"

namespace {

using blacklist::BlockedIPs;
using blacklist::RedisClient;
using testing_support::RedisServer;
using namespace std::chrono_literals;

constexpr int64_t kHourNs = 3'600'000'000'000;

// The probe's two checks are the two lookups' rules: isListed answers as a direct lookup
// (only the string "1"), hasKey as the snapshot (any value, any type). A key of another type is
// an error for isListed, where the direct lookup fails open.
TEST(KeysTest, ChecksAgreeWithEachKindOfLookup) {
  RedisServer server;
  server.set("bl:192.0.2.1", "1");
  server.set("bl:192.0.2.2", "0");
  server.set("bl:192.0.2.3", "01");
  server.set("bl:192.0.2.4", "");
  server.command({"RPUSH", "bl:192.0.2.5", "1"});
  server.set("bl:2001:db8::1", "1");
  server.set("other:192.0.2.6", "1");
  struct Case {
    const char* address;
    bool direct;
    bool snapshot;
    bool wrongType = false;
  };
  const Case cases[] = {
      {"192.0.2.1", true, true},         // "1"
      {"192.0.2.2", false, true},        // "0"
      {"192.0.2.3", false, true},        // "01"
      {"192.0.2.4", false, true},        // empty
      {"192.0.2.5", false, true, true},  // a list
      {"2001:db8::1", true, true},       // "1"
      {"192.0.2.6", false, false},       // another prefix
      {"192.0.2.7", false, false},       // no key
  };
  BlockedIPs store(server.address(), 0, kHourNs);
  store.refreshOnce();
  RedisClient redis(server.address(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    ASSERT_EQ(store.IsBlocked(c.address, false), c.direct);
    ASSERT_EQ(store.IsBlocked(c.address, true), c.snapshot);
    blacklist::Result<bool> listed = blacklist::isListed(redis, c.address);
    blacklist::Result<bool> present = blacklist::hasKey(redis, c.address);
    ASSERT_TRUE(present.ok()) << present.error();
    EXPECT_EQ(*present, c.snapshot);
    if (c.wrongType) {
      ASSERT_FALSE(listed.ok());
      EXPECT_EQ(listed.error().rfind("WRONGTYPE", 0), 0u) << listed.error();
      continue;
    }
    ASSERT_TRUE(listed.ok()) << listed.error();
    EXPECT_EQ(*listed, c.direct);
  }
}

// What block writes, both lookups count; what unblock takes away, neither does, and nothing
// is left behind for the snapshot (a key set to anything but deleted would still block there).
TEST(KeysTest, BlockAndUnblockAsTheLookupsSeeThem) {
  RedisServer server;
  server.set("bl:203.0.113.8", "0");  // listed for the snapshot only, until block rewrites it
  RedisClient redis(server.address(), 0);
  BlockedIPs store(server.address(), 0, kHourNs);

  ASSERT_TRUE(blacklist::blockAddress(redis, "203.0.113.7", 0ms).ok());
  ASSERT_TRUE(blacklist::blockAddress(redis, "203.0.113.8", 90s).ok());
  ASSERT_TRUE(blacklist::blockAddress(redis, "2001:db8::7", 0ms).ok());
  EXPECT_EQ(server.command({"PTTL", "bl:203.0.113.7"}), "-1");
  const long ttl = std::stol(server.command({"PTTL", "bl:203.0.113.8"}));
  EXPECT_GT(ttl, 80'000);
  EXPECT_LE(ttl, 90'000);
  store.refreshOnce();
  for (const char* a : {"203.0.113.7", "203.0.113.8", "2001:db8::7"}) {
    EXPECT_TRUE(store.IsBlocked(a, false)) << a;
    EXPECT_TRUE(store.IsBlocked(a, true)) << a;
  }

  for (const char* a : {"203.0.113.7", "203.0.113.8"}) {
    blacklist::Result<bool> removed = blacklist::unblockAddress(redis, a);
    ASSERT_TRUE(removed.ok()) << removed.error();
    EXPECT_TRUE(*removed) << a;
    removed = blacklist::unblockAddress(redis, a);
    ASSERT_TRUE(removed.ok()) << removed.error();
    EXPECT_FALSE(*removed) << a << " was removed twice";
  }
  store.refreshOnce();
  for (const char* a : {"203.0.113.7", "203.0.113.8"}) {
    EXPECT_FALSE(store.IsBlocked(a, false)) << a;
    EXPECT_FALSE(store.IsBlocked(a, true)) << a;
  }
  EXPECT_TRUE(store.IsBlocked("2001:db8::7", true));
}

// Every operation hands a Redis failure back as an error with the client's text.
TEST(KeysTest, RedisFailuresAreErrors) {
  RedisServer server;
  RedisClient redis(server.address(), 0);
  server.stop();
  const std::vector<std::pair<const char*, std::function<std::string()>>> operations = {
      {"block", [&] { return blacklist::blockAddress(redis, "192.0.2.1", 0ms).error(); }},
      {"unblock", [&] { return blacklist::unblockAddress(redis, "192.0.2.1").error(); }},
      {"isListed", [&] { return blacklist::isListed(redis, "192.0.2.1").error(); }},
      {"hasKey", [&] { return blacklist::hasKey(redis, "192.0.2.1").error(); }},
      {"scan",
       [&] {
         int keys = 0;
         std::string error = blacklist::scanBlacklist(
                                 redis, [&](const blacklist::ListedKey&) { keys++; }, [] {})
                                 .error();
         EXPECT_EQ(keys, 0);
         return error;
       }},
  };
  for (const auto& [name, run] : operations) {
    const std::string error = run();
    EXPECT_NE(error.find("connect to unix socket " + server.address()), std::string::npos)
        << name << ": " << error;
  }
}

}  // namespace
