// The store's Redis client: a small, thread-safe pool of hiredis connections to one server.
//
// Each command runs alone on a connection of its own, taken from the idle connections (the
// most recently used first) or opened for it; at most `poolSize` commands are under way at
// once, and a command that finds them all busy waits a bounded time for one to finish. A
// hiredis context is dead after any error, so a connection that saw one is dropped, never
// reused. Time-outs are deadlines on the monotonic clock: the write deadline covers all of a
// command's bytes and the read deadline all of its reply. The pool's lock only guards the
// bookkeeping; no I/O happens while it is held.
//
// With a password, AUTH (with the ACL user name when there is one) is the first command on
// every new connection, before "select"; a refused AUTH fails the connection like a refused
// connect. The password is never part of an error text.
#pragma once

#include <hiredis/hiredis.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace blacklist {

struct RedisContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
using RedisContextPtr = std::unique_ptr<redisContext, RedisContextFree>;

struct RedisReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using RedisReplyPtr = std::unique_ptr<redisReply, RedisReplyFree>;

// Where the server listens. An address that begins with "/" is a Unix socket path; an empty
// one is 127.0.0.1:6379; any other is "host:port", "[v6-host]:port" or a host alone (port
// 6379). A bare IPv6 text without brackets is taken as a host, as its last group is no port.
struct RedisEndpoint {
  bool isUnix = false;
  std::string host;  // the socket path for a Unix socket
  int port = 6379;
  std::string error;  // set when the address cannot be used: every command fails with it
};
RedisEndpoint parseRedisAddress(std::string_view address);

// The outcome of one command: the reply, or the error text of hiredis, of the network or of
// the server's error reply.
struct RedisResult {
  RedisReplyPtr reply;  // null on failure; never an error reply
  std::string error;
  bool ok() const { return reply != nullptr; }
};

// Receives an array reply one element at a time, as its bytes are read, so that a reply of
// millions of elements is never held whole: the reply of KEYS over a large keyspace.
class ArrayReceiver {
 public:
  virtual ~ArrayReceiver() = default;
  // The array's length, before its first element.
  virtual void start(size_t elements) = 0;
  // One string element, in reply order; the bytes are valid during the call only. Elements of
  // any other kind, and everything nested deeper, are skipped.
  virtual void element(std::string_view value) = 0;
};

// The outcome of a command whose reply went to an ArrayReceiver: the reply's type
// (REDIS_REPLY_ARRAY when the receiver saw its elements), or the error text as for a
// RedisResult. Any other type leaves the receiver untouched.
struct RedisStreamResult {
  int type = 0;  // 0 on failure; never REDIS_REPLY_ERROR
  std::string error;
  bool ok() const { return type != 0; }
};

// The credentials sent on every new connection. An empty password sends nothing.
struct RedisAuth {
  std::string username;  // an ACL user; empty for the default user
  std::string password;
};

// The process's credentials, read once at start-up by loadRedisAuth and fixed afterwards.
RedisAuth& processRedisAuth();

// Reads the credentials from envp (a null-terminated list of "NAME=value"): REDIS_PASSWORD, or
// the content of the file named by REDIS_PASSWORD_FILE without its trailing line ends (for
// systemd credentials), and REDIS_USERNAME. Returns an error text for the operator, which never
// shows the password or the file's content: a file that cannot be read or is empty, both
// sources at once, or a user name without a password.
std::string loadRedisAuth(const char* const* envp, RedisAuth& out);

struct RedisOptions {
  RedisAuth auth;
  std::chrono::milliseconds connectTimeout{5000};
  std::chrono::milliseconds readTimeout{3000};   // for a command's whole reply
  std::chrono::milliseconds writeTimeout{3000};  // for all of a command's bytes
  std::chrono::milliseconds poolTimeout{4000};   // longest wait for a free connection
  size_t poolSize = 0;                           // 0: 10 per processor available at start
  std::chrono::milliseconds idleTimeout{std::chrono::minutes(5)};
  std::chrono::milliseconds idleCheckFrequency{std::chrono::minutes(1)};
  std::chrono::seconds keepAlive{std::chrono::minutes(5)};  // TCP keep-alive period
};

class RedisClient;

// A command's words, pointing into the caller's texts.
struct RedisArgs {
  static constexpr size_t kMax = 8;
  explicit RedisArgs(std::initializer_list<std::string_view> argv);  // the first kMax words
  const char* values[kMax];
  size_t lengths[kMax];
  int count = 0;
};

// Where one command stands on its connection: its bytes go out within the write time-out, then
// its whole reply comes in within the read time-out. hiredis keeps the unsent bytes and the
// partial reply in the context, so an exchange can stop at any point and go on later.
struct RedisExchange {
  bool reading = false;
  std::chrono::steady_clock::time_point deadline;  // of the current phase
  void* reply = nullptr;                           // the reply's object, once complete
  std::string error;                               // set on failure; the context is dead
};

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
  // Sends the command: opens a connection first when the call has none, which blocks up to the
  // connect time-out. A failure leaves the call done, with the error.
  void send(RedisCall& call, std::initializer_list<std::string_view> argv);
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
