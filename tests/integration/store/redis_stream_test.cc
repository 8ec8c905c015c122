// Replies streamed into a receiver (the refresher's KEYS and SCAN pages) against a private
// redis-server: what the receiver sees of each kind of reply, the connection afterwards, and a
// reply cut off half-way, both at the client and in a refresh cycle.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "redis_client.h"
#include "redis_server.h"
#include "store.h"

namespace {

using blacklist::RedisClient;
using blacklist::RedisStreamResult;
using testing_support::RedisServer;
using namespace std::chrono_literals;

constexpr int64_t kHourNs = 3'600'000'000'000;

class Collect : public blacklist::ArrayReceiver {
 public:
  void start(size_t n) override { starts.push_back(n); }
  void element(std::string_view value) override {
    elements.emplace_back(value);
    if (onElement) onElement();
  }
  void inner(std::string_view value) override { inners.emplace_back(value); }
  std::vector<size_t> starts;
  std::vector<std::string> elements;
  std::vector<std::string> inners;
  std::function<void()> onElement;
};

// The address of key i of a large blacklist: 10.x.y.z.
std::string address(size_t i) {
  return "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
         std::to_string(i & 255);
}

// Sets "bl:<address(i)>" for i below n, in one script run: far faster than n commands. The
// KEYS reply of 300,000 such keys is some 6 MB, many times what the socket buffers hold.
constexpr size_t kManyKeys = 300'000;
void loadAddresses(RedisServer& server, size_t n) {
  server.command({"EVAL",
                  "for i = 0, tonumber(ARGV[1]) - 1 do "
                  "redis.call('SET', 'bl:10.' .. math.floor(i / 65536) % 256 .. '.' .. "
                  "math.floor(i / 256) % 256 .. '.' .. i % 256, '1') end",
                  "0", std::to_string(n)});
  ASSERT_EQ(server.command({"DBSIZE"}), std::to_string(n));
}

class StreamEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new StreamEnvironment);

TEST(RedisStreamTest, EachKindOfReply) {
  RedisServer server;
  server.set("s", "v");
  server.command({"RPUSH", "list", "x"});
  struct Case {
    std::vector<std::string> argv;
    int type;  // 0: the command fails
    std::vector<size_t> starts;
    std::vector<std::string> elements;
    const char* error;
    std::vector<std::string> inners = {};
  };
  const Case cases[] = {
      // Only the string elements of the top-level array reach the receiver, bytes as sent, and
      // those of the arrays one level down (a SCAN page's keys) as inner ones.
      {{"eval",
        R"(return {'a', 7, {'b', {'deep'}, 8, 'c'}, false, {ok='fine'}, {err='bad'}, 'x\0y', 'd'})",
        "0"},
       REDIS_REPLY_ARRAY,
       {8},
       {"a", std::string("x\0y", 3), "d"},
       "",
       {"b", "c"}},
      {{"scan", "0"}, REDIS_REPLY_ARRAY, {2}, {"0"}, "", {"list", "s"}},
      {{"keys", "none:*"}, REDIS_REPLY_ARRAY, {0}, {}, ""},
      {{"get", "s"}, REDIS_REPLY_STRING, {}, {}, ""},  // a string reply is no element
      {{"ping"}, REDIS_REPLY_STATUS, {}, {}, ""},
      {{"incr", "n"}, REDIS_REPLY_INTEGER, {}, {}, ""},
      {{"get", "missing"}, REDIS_REPLY_NIL, {}, {}, ""},
      {{"get", "list"}, 0, {}, {}, "WRONGTYPE"},
  };
  RedisClient client(server.address(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv[0] + " " + c.argv[1 % c.argv.size()]);
    Collect got;
    RedisStreamResult res = c.argv.size() == 1 ? client.command({c.argv[0]}, got)
                            : c.argv.size() == 2
                                ? client.command({c.argv[0], c.argv[1]}, got)
                                : client.command({c.argv[0], c.argv[1], c.argv[2]}, got);
    EXPECT_EQ(res.type, c.type);
    EXPECT_EQ(res.ok(), c.type != 0);
    EXPECT_EQ(res.error.rfind(c.error, 0), 0u) << res.error;
    EXPECT_EQ(got.starts, c.starts);
    EXPECT_EQ(got.elements, c.elements);
    std::sort(got.inners.begin(), got.inners.end());  // SCAN's order is the server's
    EXPECT_EQ(got.inners, c.inners);
    // The connection serves on, plain commands included: its reader is its own again.
    blacklist::RedisResult plain = client.command({"get", "s"});
    ASSERT_TRUE(plain.ok()) << plain.error;
    EXPECT_EQ(std::string(plain.reply->str, plain.reply->len), "v");
  }
  EXPECT_EQ(client.stats().opened, 1u);
}

TEST(RedisStreamTest, ReplyCutOffHalfWay) {
  RedisServer server;
  loadAddresses(server, kManyKeys);
  RedisClient client(server.address(), 0);
  Collect got;
  // The server drops the connection as soon as the first element is in: the receiver gets what
  // had already been sent, and then the failure.
  got.onElement = [&] {
    if (got.elements.size() == 1) server.command({"CLIENT", "KILL", "TYPE", "normal"});
  };
  RedisStreamResult res = client.command({"keys", "bl:*"}, got);
  EXPECT_FALSE(res.ok());
  EXPECT_FALSE(res.error.empty());
  EXPECT_GE(got.elements.size(), 1u);
  EXPECT_LT(got.elements.size(), kManyKeys);
  EXPECT_EQ(client.stats().idle, 0u);

  Collect all;
  res = client.command({"keys", "bl:*"}, all);
  ASSERT_TRUE(res.ok()) << res.error;
  EXPECT_EQ(all.starts, std::vector<size_t>{kManyKeys});
  EXPECT_EQ(all.elements.size(), kManyKeys);
  EXPECT_EQ(client.stats().opened, 2u);
}

// A refresh cycle whose KEYS reply breaks off publishes nothing of what it had read.
TEST(RedisStreamTest, CycleCutOffHalfWayPublishesAnEmptySnapshot) {
  RedisServer server;
  loadAddresses(server, kManyKeys);
  blacklist::BlockedIPs store(server.address(), 0, kHourNs);
  testing_support::LogCapture log;
  // KEYS runs to its end before the server answers anyone else, so the first CLIENT LIST that
  // shows it comes while its megabytes of reply are still on their way: the kill cuts them.
  std::thread killer([&] {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (server.command({"CLIENT", "LIST"}).find("cmd=keys") != std::string::npos) {
        server.command({"CLIENT", "KILL", "TYPE", "normal"});
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  store.refreshOnce();
  killer.join();
  EXPECT_EQ(store.cyclesPublished(), 1u);
  std::string lines = log.withoutDates();
  EXPECT_EQ(lines.rfind("failed to pull blacklist from redis: ", 0), 0u) << lines;
  size_t blocked = 0;
  for (size_t i = 0; i < kManyKeys; ++i) blocked += store.IsBlocked(address(i), true);
  EXPECT_EQ(blocked, 0u);

  // The next cycle loads them all.
  store.refreshOnce();
  for (size_t i : {size_t{0}, kManyKeys / 2, kManyKeys - 1}) {
    EXPECT_TRUE(store.IsBlocked(address(i), true)) << address(i);
  }
}

}  // namespace
