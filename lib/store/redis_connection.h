// One blocking connection to Redis: opening it within the connect time-out, logging in and
// choosing the database, and running a command on it under deadlines.
//
// Time-outs are deadlines on the monotonic clock: the write deadline covers all of a command's
// bytes and the read deadline all of its reply. hiredis keeps the unsent bytes and the partial
// reply in the context, so an exchange can stop at any point and go on later, possibly on
// another thread. A context is dead after any error, so a connection that saw one must be
// dropped, never reused. With a password, AUTH (with the ACL user name when there is one) is
// the first command on a new connection, before "select"; a refused AUTH fails the connection
// like a refused connect. The password is never part of an error text.
#pragma once

#include <hiredis/hiredis.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "redis_address.h"

namespace blacklist {

struct RedisContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
using RedisContextPtr = std::unique_ptr<redisContext, RedisContextFree>;

struct RedisReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using RedisReplyPtr = std::unique_ptr<redisReply, RedisReplyFree>;

// The outcome of one command: the reply, or the error text of hiredis, of the network or of
// the server's error reply.
struct RedisResult {
  RedisReplyPtr reply;  // null on failure; never an error reply
  std::string error;
  bool ok() const { return reply != nullptr; }
};

// The limits of a connection, and of the pool of a RedisClient (poolTimeout, poolSize and the
// idle settings); the event loops' pipelines read the connection's ones.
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

// A command's words, pointing into the caller's texts.
struct RedisArgs {
  static constexpr size_t kMax = 8;
  explicit RedisArgs(std::initializer_list<std::string_view> argv);  // the first kMax words
  // A command already in the protocol's form (an array of bulk strings), of any length.
  struct Formatted {
    std::string_view resp;
  };
  explicit RedisArgs(Formatted f) : formatted(f.resp) {}
  // The command's size in bytes, about.
  size_t bytes() const;
  // Whether argv is a command that RedisArgs holds whole: one word at least, kMax at most.
  static bool fits(std::initializer_list<std::string_view> argv) {
    return argv.size() > 0 && argv.size() <= kMax;
  }
  const char* values[kMax];
  size_t lengths[kMax];
  int count = 0;
  std::string_view formatted;  // when not empty, the command itself; the words are unused
};

// Where one command stands on its connection: its bytes go out within the write time-out, then
// its whole reply comes in within the read time-out.
struct RedisExchange {
  bool reading = false;
  std::chrono::steady_clock::time_point deadline;  // of the current phase
  void* reply = nullptr;                           // the reply's object, once complete
  std::string error;                               // set on failure; the context is dead
};

// hiredis's text for the error of c.
std::string contextError(const redisContext* c);

// Queues the command in c's output buffer and starts the write phase; false with x.error set
// when hiredis refuses it.
bool beginExchange(redisContext* c, const RedisArgs& args, const RedisOptions& options,
                   RedisExchange& x);

enum class ExchangeStep { kDone, kFailed, kPaused };
// Drives the exchange until the reply is complete, it fails (x.error set), or pause passes
// (kPaused: nothing is lost, drive again to go on). The reply is read with the reader's object
// functions of the moment.
ExchangeStep driveExchange(redisContext* c, RedisExchange& x, const RedisOptions& options,
                           std::chrono::steady_clock::time_point pause);

// Writes one command to c and reads its reply. Returns the reply's object, or null with error
// set; c is dead after a failure.
void* roundTrip(redisContext* c, std::initializer_list<std::string_view> argv,
                const RedisOptions& options, std::string& error);

// The result for a complete reply object, which it takes: an error reply becomes the error
// text.
RedisResult toResult(void* raw);

// Opens a connection to endpoint within the connect time-out, with the socket time-outs and
// the TCP keep-alive of options; null with error set when it cannot. Sends nothing.
RedisContextPtr connectRedis(const RedisEndpoint& endpoint, const RedisOptions& options,
                             std::string& error);
// Makes a connection just opened ready for commands: AUTH when options carry a password, then
// "select" when database is above 0. False with error set when either fails; the connection
// must then be dropped.
bool greetRedis(redisContext* c, const RedisOptions& options, int64_t database, std::string& error);

}  // namespace blacklist
