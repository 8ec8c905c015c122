// A Redis connection of one event loop, shared by every request of that loop: commands are
// queued as they come and leave together when the loop is about to sleep, and their replies
// come back in the same order, each to the command's target.
//
// Contract: one loop thread owns the pipeline, its connection and its queue; nothing here is
// locked. A target receives exactly one reply or failure unless it was forgotten first (a
// lookup whose deadline passed, a request whose connection closed): a reply for a forgotten
// command is read and dropped. A target is called from within the pipeline's own event
// handling and must only record the outcome (and defer any work to the loop's ready stage).
//
// A connection that fails (refused, closed, an error of the reader, a write not done within the
// write time-out, a reply not complete within the read time-out, a rejected "select") fails
// every command queued on it at once and is dropped; the next command opens a new one. The
// limits are those of the store's direct-lookup client: connect time-out 5 s, write and read
// time-outs 3 s, TCP keep-alive, "auth" first on every new connection when the options carry
// a password, then "select" on every new connection when the database
// number is above 0, and a connection idle for 5 minutes is closed.
#pragma once

#include <hiredis/hiredis.h>

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string>
#include <string_view>

#include "event_loop.h"
#include "redis_connection.h"
#include "redis_watch.h"

namespace blacklist {

class ReplyTarget {
 public:
  // reply is null when the command failed; it is valid during the call only.
  virtual void onReply(const redisReply* reply) = 0;

 protected:
  ~ReplyTarget() = default;
};

class RedisPipeline final : IoHandler, TimerHandler {
 public:
  RedisPipeline(EventLoop& loop, std::string_view address, int64_t database,
                RedisOptions options = {});
  ~RedisPipeline();
  RedisPipeline(const RedisPipeline&) = delete;
  RedisPipeline& operator=(const RedisPipeline&) = delete;

  // Queues a command for target; returns its ticket for forget(). The command leaves at the
  // next flush(). When no connection can be opened the target fails before this returns.
  uint64_t send(std::initializer_list<std::string_view> argv, ReplyTarget* target) {
    return send(argv, target, Clock::now());
  }
  // The same, for a caller that has read the clock already (now: the time it sends).
  uint64_t send(std::initializer_list<std::string_view> argv, ReplyTarget* target,
                Clock::time_point now);
  // The same for a command already in the protocol's form (RedisArgs::Formatted).
  uint64_t sendFormatted(std::string_view resp, ReplyTarget* target, Clock::time_point now);
  // The command's reply, when it comes, goes nowhere.
  void forget(uint64_t ticket);
  // Writes what is queued; the loop calls it before it sleeps.
  void flush();
  // Replies are awaited, and how many.
  bool busy() const { return live_ > 0; }
  size_t awaited() const { return live_; }

  struct Stats {
    uint64_t opened = 0;   // connections opened
    uint64_t failed = 0;   // connections dropped after a failure
    uint64_t dropped = 0;  // replies that came for forgotten commands
  };
  Stats stats() const { return stats_; }

 private:
  struct Entry {
    ReplyTarget* target;  // null: forgotten, or the connection's own "auth" or "select"
    bool setup;           // "auth" or "select": an error reply fails the connection
    Clock::time_point queuedAt;
  };

  bool open();
  // Queues target's entry for a command that appending ended with appended.
  uint64_t queued(int appended, ReplyTarget* target, Clock::time_point now);
  void fail(const std::string& why);
  void failAs(RedisFailure cause, const std::string& why);
  void closeConnection();
  void onEvents(uint32_t events) override;
  void onTimer(uint64_t token) override;
  void deliver(redisReply* reply);
  void watch();  // sets the epoll interest for the current state
  void armWatchdog();

  EventLoop& loop_;
  const RedisEndpoint endpoint_;
  const int64_t database_;
  const RedisOptions options_;
  redisContext* ctx_ = nullptr;
  bool connecting_ = false;  // TCP connect under way
  bool wantWrite_ = false;   // EPOLLOUT in the interest set
  Clock::time_point openedAt_, lastUsed_, writeSince_;
  bool writing_ = false;  // bytes wait in the output buffer since writeSince_
  std::deque<Entry> queue_;
  uint64_t head_ = 0;  // ticket of queue_.front()
  size_t live_ = 0;    // entries with a target
  uint64_t watchdog_ = 0;
  Clock::time_point watchdogAt_;
  Stats stats_;
};

}  // namespace blacklist
