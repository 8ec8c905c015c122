// The per-loop pipelined Redis connection against a private redis-server, driven as the socket
// service and the filter drive it: commands queued by send(), written by the flush that runs
// before the loop sleeps, replies read in the loop. Each reply reaches its own waiter, in
// order; a reply for a forgotten command reaches no one; a connection that dies fails every
// waiter at once, and the next command opens a new one.
#include "redis_pipeline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "event_loop.h"
#include "eventually.h"
#include "redis_client.h"
#include "redis_server.h"

namespace blacklist {
namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::RedisServer;
using Transport = RedisServer::Transport;

class PipelineEnvironment : public ::testing::Environment {
 public:
  // As start-up does: a write to a closed connection is an error, not a death.
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PipelineEnvironment);

// One command's waiter: what it was told, how often, and where in the order of all replies.
struct Waiter final : ReplyTarget {
  void onReply(const redisReply* r) override {
    calls++;
    if (r == nullptr) {
      got = "(failed)";
    } else if (r->type == REDIS_REPLY_INTEGER) {
      got = std::to_string(r->integer);
    } else if (r->type == REDIS_REPLY_NIL) {
      got = "(nil)";
    } else if (r->type == REDIS_REPLY_ERROR) {
      got = "ERR: " + std::string(r->str, r->len);
    } else {
      got.assign(r->str, r->len);
    }
    if (order != nullptr) order->push_back(id);
  }
  int id = 0;
  int calls = 0;
  std::string got;
  std::vector<int>* order = nullptr;
  uint64_t ticket = 0;
};

// A loop with its pipeline, flushed before every sleep as the services do.
struct Loop {
  explicit Loop(const RedisServer& redis, int64_t database = 0, RedisOptions options = {})
      : pipeline(loop, redis.address(), database, options) {
    loop.beforeSleep([this] { pipeline.flush(); });
  }
  // Runs the loop until done() holds; false when it still does not after limit.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    return eventually(
        [&] {
          if (done()) return true;
          loop.runOnce(20ms);
          return done();
        },
        limit, 0ms);
  }
  EventLoop loop;
  RedisPipeline pipeline;
};

bool allCalled(const std::deque<Waiter>& ws, const std::set<int>& except = {}) {
  for (const Waiter& w : ws) {
    if (w.calls == 0 && except.count(w.id) == 0) return false;
  }
  return true;
}

// Gives the server a password (none when empty) and has the test's own commands use it.
void requirePassword(RedisServer& redis, const std::string& password) {
  if (password.empty()) return;
  redis.command({"CONFIG", "SET", "requirepass", password});
  redis.setPassword(password);
}

// Keys past 256 bytes take the pipeline's other way of writing a command.
std::string key(int i) {
  return i % 5 == 3 ? "k" + std::string(300, 'x') + std::to_string(i) : "k" + std::to_string(i);
}
// Every seventh value is long enough that replies span many reads.
std::string value(int i) {
  return "v" + std::to_string(i) + std::string(i % 7 == 0 ? 2000 : 0, '.');
}

// Sets key(i) to value(i) for the i below n with i % 5 in {0, 3}, in one script run.
void loadValues(RedisServer& redis, int n, int db = 0) {
  redis.command({"EVAL",
                 "for i = 0, tonumber(ARGV[1]) - 1 do "
                 "if i % 5 == 0 or i % 5 == 3 then "
                 "local k = (i % 5 == 3) and ('k' .. string.rep('x', 300) .. i) or ('k' .. i) "
                 "redis.call('SET', k, 'v' .. i .. string.rep('.', (i % 7 == 0) and 2000 or 0)) "
                 "end end",
                 "0", std::to_string(n)},
                db);
}

TEST(RedisPipelineTest, RepliesReachTheirWaitersInOrder) {
  struct Case {
    const char* name;
    Transport transport;
    int64_t database;  // above 0: "select" goes first on the connection
    std::string password;
  };
  const Case cases[] = {
      {"unix socket", Transport::kUnix, 0, ""},
      {"loopback", Transport::kTcp, 0, ""},
      {"database 3", Transport::kUnix, 3, ""},
      {"password and database 2", Transport::kTcp, 2, "pipeline-secret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RedisServer redis(c.transport);
    requirePassword(redis, c.password);
    constexpr int kCommands = 5000;
    loadValues(redis, kCommands, static_cast<int>(c.database));
    Loop l(redis, c.database, RedisOptions{.auth = {.username = "", .password = c.password}});
    // Each waiter's reply is its own: a value, a missing key, a counter whose every step
    // shows the order, and an error reply, which fails only its own command.
    std::deque<Waiter> ws;
    std::vector<int> order;
    for (int i = 0; i < kCommands; i++) {
      Waiter& w = ws.emplace_back();
      w.id = i;
      w.order = &order;
      switch (i % 5) {
        case 2:
          w.ticket = l.pipeline.send({"incr", "counter"}, &w);
          break;
        case 4:
          w.ticket = l.pipeline.send({"incr", "k0"}, &w);
          break;
        default:
          w.ticket = l.pipeline.send({"get", key(i)}, &w);
      }
      // Commands keep coming while earlier ones are on the way.
      if (i % 500 == 499) l.loop.runOnce(0ms);
    }
    ASSERT_TRUE(l.runUntil([&] { return allCalled(ws); }));
    std::vector<int> expectedOrder;
    for (int i = 0; i < kCommands; i++) {
      const Waiter& w = ws[static_cast<size_t>(i)];
      expectedOrder.push_back(i);
      std::string want;
      switch (i % 5) {
        case 1:
          want = "(nil)";
          break;
        case 2:
          want = std::to_string(i / 5 + 1);
          break;
        case 4:
          want = "ERR: ERR value is not an integer or out of range";
          break;
        default:
          want = value(i);
      }
      ASSERT_EQ(w.got, want) << "command " << i;
      ASSERT_EQ(w.calls, 1) << "command " << i;
    }
    EXPECT_EQ(order, expectedOrder);
    EXPECT_FALSE(l.pipeline.busy());
    EXPECT_EQ(l.pipeline.stats().opened, 1u);
    EXPECT_EQ(l.pipeline.stats().failed, 0u);
    EXPECT_EQ(l.pipeline.stats().dropped, 0u);
  }
}

// A waiter that gave up (a lookup past its deadline, a request whose connection closed) is
// never called, whether its command had left or not; the replies after it still go to their
// own waiters, a command sent after the forgetting included.
TEST(RedisPipelineTest, AReplyForAForgottenCommandReachesNoOne) {
  struct Case {
    const char* name;
    std::set<int> forgotten;
    bool inFlight;  // forgotten after the command left, while the server is paused
  };
  const Case cases[] = {
      {"the first, before it left", {0}, false},
      {"the first, on its way", {0}, true},
      {"one in the middle, on its way", {3}, true},
      {"the last, before it left", {5}, false},
      {"the last, on its way", {5}, true},
      {"several, on their way", {1, 2, 4}, true},
      {"all of them, on their way", {0, 1, 2, 3, 4, 5}, true},
  };
  RedisServer redis;
  loadValues(redis, 10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loop l(redis);
    std::deque<Waiter> ws;
    std::vector<int> order;
    // Commands 0, 3 and 5 find values, the others none.
    if (c.inFlight) redis.pause();
    for (int i = 0; i < 6; i++) {
      Waiter& w = ws.emplace_back();
      w.id = i;
      w.order = &order;
      w.ticket = l.pipeline.send({"get", key(i)}, &w);
    }
    if (c.inFlight) l.loop.runOnce(0ms);  // written; no reply can come yet
    for (int i : c.forgotten) l.pipeline.forget(ws[static_cast<size_t>(i)].ticket);
    EXPECT_EQ(l.pipeline.awaited(), 6 - c.forgotten.size());
    Waiter& after = ws.emplace_back();
    after.id = 6;
    after.order = &order;
    l.pipeline.send({"get", key(0)}, &after);
    redis.resume();
    ASSERT_TRUE(l.runUntil([&] {
      return allCalled(ws, c.forgotten) && l.pipeline.stats().dropped == c.forgotten.size();
    }));
    // Replies still on the way would show up now.
    l.loop.runOnce(50ms);
    std::vector<int> expectedOrder;
    for (const Waiter& w : ws) {
      if (c.forgotten.count(w.id) != 0) {
        EXPECT_EQ(w.calls, 0) << "forgotten command " << w.id << " told " << w.got;
        continue;
      }
      expectedOrder.push_back(w.id);
      EXPECT_EQ(w.calls, 1) << "command " << w.id;
      const int i = w.id == 6 ? 0 : w.id;
      EXPECT_EQ(w.got, i % 5 == 0 || i % 5 == 3 ? value(i) : "(nil)") << "command " << w.id;
    }
    EXPECT_EQ(order, expectedOrder);
    EXPECT_FALSE(l.pipeline.busy());
    EXPECT_EQ(l.pipeline.stats().dropped, c.forgotten.size());
    EXPECT_EQ(l.pipeline.stats().failed, 0u);
  }
}

// Forgetting a ticket that is already settled (answered, forgotten before, or from a connection
// that has since failed) touches no other command.
TEST(RedisPipelineTest, AStaleTicketForgetsNothingElse) {
  RedisServer redis;
  loadValues(redis, 10);
  Loop l(redis);
  Waiter answered, twice, next;
  answered.ticket = l.pipeline.send({"get", key(0)}, &answered);
  ASSERT_TRUE(l.runUntil([&] { return answered.calls > 0; }));

  twice.ticket = l.pipeline.send({"get", key(3)}, &twice);
  next.ticket = l.pipeline.send({"get", key(5)}, &next);
  l.pipeline.forget(answered.ticket);
  l.pipeline.forget(twice.ticket);
  l.pipeline.forget(twice.ticket);
  EXPECT_EQ(l.pipeline.awaited(), 1u);
  ASSERT_TRUE(l.runUntil([&] { return next.calls > 0; }));
  EXPECT_EQ(next.got, value(5));
  EXPECT_EQ(twice.calls, 0);

  // A connection that fails settles its tickets; those of the next connection are new ones.
  Waiter failed, later;
  redis.pause();
  failed.ticket = l.pipeline.send({"get", key(0)}, &failed);
  l.loop.runOnce(0ms);
  redis.stop(SIGKILL);
  ASSERT_TRUE(l.runUntil([&] { return failed.calls > 0; }));
  EXPECT_EQ(failed.got, "(failed)");
  redis.start();
  redis.set(key(0), "back");
  later.ticket = l.pipeline.send({"get", key(0)}, &later);
  EXPECT_NE(later.ticket, failed.ticket);
  l.pipeline.forget(failed.ticket);
  ASSERT_TRUE(l.runUntil([&] { return later.calls > 0; }));
  EXPECT_EQ(later.got, "back");
  EXPECT_EQ(answered.calls + next.calls + failed.calls + later.calls, 4);
}

// However the connection dies, every waiter is told at once that its command failed; none is
// left waiting and none is told twice. The next command, once the server is back, is answered
// on a new connection.
TEST(RedisPipelineTest, ADeadConnectionFailsEveryWaiter) {
  enum class Death {
    kKilledAwaitingReplies,  // SIGKILL while the commands are in the server's socket
    kStoppedWhileIdle,       // SIGTERM on an open connection, then the commands come
    kKilledWhileIdle,
    kClosedByServer,  // CLIENT KILL on an open connection, then the commands come
    kNoReplyInTime,   // the server is stopped past the read time-out
    kNotTakenInTime,  // more than the socket takes while the server is stopped
    kRefused,         // no server at all
  };
  struct Case {
    const char* name;
    Transport transport;
    Death death;
  };
  const Case cases[] = {
      {"killed awaiting replies, unix", Transport::kUnix, Death::kKilledAwaitingReplies},
      {"killed awaiting replies, loopback", Transport::kTcp, Death::kKilledAwaitingReplies},
      {"stopped while idle, unix", Transport::kUnix, Death::kStoppedWhileIdle},
      {"stopped while idle, loopback", Transport::kTcp, Death::kStoppedWhileIdle},
      {"killed while idle, unix", Transport::kUnix, Death::kKilledWhileIdle},
      {"closed by the server, unix", Transport::kUnix, Death::kClosedByServer},
      {"closed by the server, loopback", Transport::kTcp, Death::kClosedByServer},
      {"no reply within the read time-out", Transport::kUnix, Death::kNoReplyInTime},
      {"not taken within the write time-out", Transport::kUnix, Death::kNotTakenInTime},
      {"refused, unix", Transport::kUnix, Death::kRefused},
      {"refused, loopback", Transport::kTcp, Death::kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RedisServer redis(c.transport);
    RedisOptions options;
    if (c.death == Death::kNoReplyInTime) options.readTimeout = 300ms;
    if (c.death == Death::kNotTakenInTime) {
      // Only the write time-out can end this within the test's bound.
      options.writeTimeout = 300ms;
      options.readTimeout = 60s;
    }
    Loop l(redis, 0, options);
    if (c.death == Death::kStoppedWhileIdle || c.death == Death::kKilledWhileIdle ||
        c.death == Death::kClosedByServer) {
      Waiter first;
      l.pipeline.send({"ping"}, &first);
      ASSERT_TRUE(l.runUntil([&] { return first.calls > 0; }));
      ASSERT_EQ(first.got, "PONG");
    }
    switch (c.death) {
      case Death::kKilledAwaitingReplies:
      case Death::kNoReplyInTime:
      case Death::kNotTakenInTime:
        redis.pause();
        break;
      case Death::kStoppedWhileIdle:
      case Death::kRefused:
        redis.stop(SIGTERM);
        break;
      case Death::kKilledWhileIdle:
        redis.stop(SIGKILL);
        break;
      case Death::kClosedByServer:
        ASSERT_EQ(redis.command({"CLIENT", "KILL", "TYPE", "normal"}), "1");
        break;
    }
    // Keys long enough that the write time-out's commands outgrow every socket buffer.
    const int n = c.death == Death::kNotTakenInTime ? 1000 : 50;
    const std::string padding(c.death == Death::kNotTakenInTime ? 2000 : 0, 'p');
    std::deque<Waiter> ws;
    for (int i = 0; i < n; i++) {
      Waiter& w = ws.emplace_back();
      w.id = i;
      w.ticket = l.pipeline.send({"get", key(i) + padding}, &w);
    }
    // One waiter gives up first: it is not told either. (A refused command has failed already,
    // before its send returned.)
    const std::set<int> forgotten = c.death == Death::kRefused ? std::set<int>{} : std::set<int>{1};
    for (int i : forgotten) l.pipeline.forget(ws[static_cast<size_t>(i)].ticket);
    if (c.death == Death::kKilledAwaitingReplies) {
      l.loop.runOnce(0ms);
      redis.stop(SIGKILL);
    }
    ASSERT_TRUE(l.runUntil([&] { return allCalled(ws, forgotten); }));
    l.loop.runOnce(50ms);  // a second word for anyone would come now
    for (const Waiter& w : ws) {
      if (forgotten.count(w.id) != 0) {
        EXPECT_EQ(w.calls, 0);
        continue;
      }
      ASSERT_EQ(w.calls, 1) << "command " << w.id;
      ASSERT_EQ(w.got, "(failed)") << "command " << w.id;
    }
    EXPECT_FALSE(l.pipeline.busy());

    if (!redis.running()) redis.start();
    redis.resume();
    redis.set("back", "yes");
    const uint64_t opened = l.pipeline.stats().opened;
    Waiter again;
    l.pipeline.send({"get", "back"}, &again);
    ASSERT_TRUE(l.runUntil([&] { return again.calls > 0; }));
    EXPECT_EQ(again.got, "yes");
    EXPECT_EQ(l.pipeline.stats().opened, opened + 1);
  }
}

// A connection whose "auth" or "select" the server rejects serves nothing: every command queued
// behind it fails, rather than running unauthenticated or on the wrong database, and so does
// the next attempt, on a new connection.
TEST(RedisPipelineTest, ARejectedSetupFailsEveryWaiter) {
  struct Case {
    const char* name;
    std::string serverPassword, password;
    int64_t database;
  };
  const Case cases[] = {
      {"wrong password", "right", "wrong", 0},
      {"password for a server without one", "", "unasked", 0},
      {"database the server does not have", "", "", 99},
      {"right password, database the server does not have", "right", "right", 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RedisServer redis;
    requirePassword(redis, c.serverPassword);
    redis.set("k", "v");
    Loop l(redis, c.database, RedisOptions{.auth = {.username = "", .password = c.password}});
    for (uint64_t attempt = 1; attempt <= 2; attempt++) {
      std::deque<Waiter> ws(20);
      for (Waiter& w : ws) w.ticket = l.pipeline.send({"get", "k"}, &w);
      ASSERT_TRUE(l.runUntil([&] { return allCalled(ws); }));
      for (const Waiter& w : ws) {
        EXPECT_EQ(w.calls, 1);
        EXPECT_EQ(w.got, "(failed)");
      }
      EXPECT_FALSE(l.pipeline.busy());
      EXPECT_EQ(l.pipeline.stats().opened, attempt);
    }
  }
}

}  // namespace
}  // namespace blacklist
