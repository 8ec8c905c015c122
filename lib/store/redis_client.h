// The store's Redis client: a small, thread-safe pool of blocking connections to one server
// (redis_connection.h), for the direct lookups, the refresher's cycles and blacklistctl.
//
// Each command runs alone on a connection of its own, taken from the idle connections (the
// most recently used first) or opened for it; at most `poolSize` commands are under way at
// once, and a command that finds them all busy waits a bounded time for one to finish. A
// connection that saw an error is dropped, never reused. No I/O happens under a lock.
//
// Locks. The client's `mu_` guards its bookkeeping: `waiters_`, `idle_`, `active_`,
// `peakActive_`, `opened_`, `closed_`, `lastSweep_`, and the `queued` mark of each waiter. A
// waiter's own `mu` guards its `granted` and `closing`, so that handing it a slot does not
// contend for `mu_`. A RedisCall has no lock: one thread at a time drives it.
//
// A slot changes hands in one of two ways. reserve() takes a free one under `mu_` (fewer than
// `poolSize` under way and nobody waiting), with the newest idle connection. Otherwise the
// caller queues a Waiter and sleeps on its own lock. release() never frees a slot that someone
// waits for: under `mu_` it unqueues the first waiter (`queued` = false: the slot is on its
// way, `active_` stays) and picks the connection, the one given back or an idle one; after
// `mu_` it fills the waiter's call, sends the waiter's command on it when the waiter still
// wants a reply, and sets `granted` under the waiter's lock. A waiter whose time ran out but
// finds itself unqueued waits for `granted`: the slot is already its own.
#pragma once

#include <hiredis/hiredis.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "redis_address.h"
#include "redis_connection.h"
#include "redis_stream.h"

namespace blacklist {

class RedisClient;

// One command of a RedisClient run in steps, possibly on more than one thread: a waiter with a
// deadline of its own can drive it until that deadline and leave the rest to another thread.
// The call holds a slot of the client from RedisClient::reserve until RedisClient::finish,
// which must follow. One thread at a time.
class RedisCall {
 public:
  RedisCall() = default;
  // Moving hands the slot over: only the new owner gives it back.
  RedisCall(RedisCall&& other) noexcept { *this = std::move(other); }
  RedisCall& operator=(RedisCall&& other) noexcept;
  // A call dropped while it still holds its slot is finished here, so that no slot is lost
  // (on an error path; callers finish their calls themselves).
  ~RedisCall() { giveBack(); }

  bool connected() const { return ctx_ != nullptr; }  // an open connection came with the slot
  bool sent() const { return sent_; }                 // the command is on its way
  bool done() const { return done_; }                 // the reply is complete, or it failed
  const RedisResult& result() const { return result_; }

 private:
  friend class RedisClient;
  void giveBack();

  RedisClient* client_ = nullptr;  // whose slot the call holds
  RedisContextPtr ctx_;
  bool holdsSlot_ = false;
  bool sent_ = false;
  bool done_ = false;
  bool reusable_ = false;
  RedisExchange exchange_;
  RedisResult result_;
};

// Processors this process may run on (its CPU affinity), counted once.
size_t availableProcessors();

class RedisClient {
 public:
  // Opens nothing: the first command opens the first connection.
  RedisClient(std::string_view address, int64_t database, RedisOptions options = {});
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // Sends one command (argv form, binary-safe) and waits for its reply. One attempt: a failed
  // command is not repeated. On a new connection "select" goes first when the database
  // number is above 0. Safe to call from any number of threads.
  RedisResult command(std::initializer_list<std::string_view> argv);
  // As command, with the reply handed to into as it is read instead of being built whole.
  // After a failure the receiver may have seen part of the reply.
  RedisStreamResult command(std::initializer_list<std::string_view> argv, ArrayReceiver& into);

  // Running a command in steps (see RedisCall).
  enum class Reserve { kTaken, kNoSlot, kStopped };
  // Takes a slot for call, and the most recently used idle connection when one is open; never
  // opens one. Waits for a free slot, in arrival order, until stop or the pool time-out,
  // whichever comes first: kStopped when stop came first, kNoSlot (call done, with the error)
  // when the pool time-out did. A slot that comes free while the call waits comes with its
  // connection, and with `ahead` already sent on it when given. Only kTaken needs a finish().
  Reserve reserve(RedisCall& call, std::chrono::steady_clock::time_point stop,
                  std::initializer_list<std::string_view> ahead = {});
  // The same with a command of any form (null: none ahead).
  Reserve reserve(RedisCall& call, std::chrono::steady_clock::time_point stop,
                  const RedisArgs* ahead);
  // Sends the command: opens a connection first when the call has none, which blocks up to the
  // connect time-out. A failure leaves the call done, with the error.
  void send(RedisCall& call, std::initializer_list<std::string_view> argv);
  void send(RedisCall& call, const RedisArgs& args);
  // command() for a command of any form.
  RedisResult command(const RedisArgs& args);
  // Opens the call's connection when it has none, which blocks up to the connect time-out, and
  // sends nothing, so that the caller can still decide not to send. False when the opening
  // failed: the call is then done, with the error.
  bool connect(RedisCall& call);
  // Writes the command and reads its reply, each within its time-out, until the call is done
  // (true) or stop passes (false; drive again to go on). A call never sent is done at once.
  bool drive(RedisCall& call, std::chrono::steady_clock::time_point stop);
  // Drives the call to its end when it was sent, then gives back its slot, and its connection
  // when that can serve again.
  void finish(RedisCall& call);

  // Closes every idle connection and makes later commands fail; busy connections are closed
  // as their commands finish.
  void close();

  // Closes the connections idle for `idleTimeout` or more; does nothing when the last sweep
  // was less than `idleCheckFrequency` ago. Runs by itself as commands finish; callers with a
  // timer of their own (the store's refresher) call it too, so that a client without traffic
  // does not keep idle connections for ever.
  void sweepIdle();

  size_t poolSize() const { return poolSize_; }

  // Bookkeeping, for tests.
  struct Stats {
    size_t active = 0;      // commands under way
    size_t idle = 0;        // open connections waiting for a command
    size_t peakActive = 0;  // the most commands ever under way at once
    uint64_t opened = 0;    // connections opened (select included) so far
  };
  Stats stats() const;

 private:
  struct Idle {
    RedisContextPtr ctx;
    std::chrono::steady_clock::time_point lastUsed;
  };

  struct Waiter;

  RedisContextPtr open(std::string& error);
  // Sends args on call's connection: queues them and writes what can go at once.
  void start(RedisCall& call, const RedisArgs& args);
  void release(RedisContextPtr ctx, bool reusable);
  // Moves the expired idle connections into out, when a sweep is due. Needs mu_.
  void takeExpiredLocked(std::chrono::steady_clock::time_point now,
                         std::vector<RedisContextPtr>& out);

  const RedisEndpoint endpoint_;
  const int64_t database_;
  const RedisOptions options_;
  const size_t poolSize_;

  mutable std::mutex mu_;
  std::deque<Waiter*> waiters_;  // commands waiting for a slot, first come first
  std::vector<Idle> idle_;       // oldest first; taken from the back
  size_t active_ = 0;
  size_t peakActive_ = 0;
  uint64_t opened_ = 0;
  bool closed_ = false;
  std::chrono::steady_clock::time_point lastSweep_;
};

}  // namespace blacklist
