/*
 * Opens a hiredis connection, prepares it for use and runs commands on it one at a time, each
 * bounded by a write and then a read deadline. connectRedis comes first, then greetRedis, which
 * sends its login and database commands through roundTrip. A command is queued by beginExchange
 * and carried on by driveExchange, which may be called repeatedly. Between those calls the phase
 * and its deadline live in RedisExchange, while unsent bytes and partial replies stay in the
 * redisContext, so both must be kept together.
 */
#include "redis_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "io.h"

namespace blacklist {
namespace {

using Clock = std::chrono::steady_clock;

// Splits the duration because tv_usec must stay below one million: 1500 ms becomes 1 s and 500000
// us.
timeval toTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// TCP keep-alive with the given period, both before the first probe and between probes.
// Best effort: a socket that refuses it still serves.
void enableKeepAlive(int fd, std::chrono::seconds period) {
  int on = 1;
  int secs = static_cast<int>(period.count());
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

}  // namespace

// Returns a copy, so the text outlives the context, which callers often free right after a
// failure.
std::string contextError(const redisContext* c) {
  if (c->errstr[0] != '\0') return c->errstr;
  return "unknown Redis client error";
}

RedisArgs::RedisArgs(std::initializer_list<std::string_view> argv) {
  for (std::string_view a : argv) {
    // Words past the eighth are dropped silently, so callers with variable input check fits()
    // first, as RedisClient::send does.
    if (count == static_cast<int>(kMax)) break;
    values[count] = a.data();
    lengths[count] = a.size();
    ++count;
  }
}

// Counts the words without their protocol framing: "select" and "3" give 7, though 23 bytes go
// out.
size_t RedisArgs::bytes() const {
  size_t n = formatted.size();
  for (int i = 0; i < count; i++) n += lengths[i];
  return n;
}

bool beginExchange(redisContext* c, const RedisArgs& args, const RedisOptions& options,
                   RedisExchange& x) {
  // hiredis only reads the words; its prototype predates const.
  const int appended =
      !args.formatted.empty()
          ? redisAppendFormattedCommand(c, args.formatted.data(), args.formatted.size())
          : redisAppendCommandArgv(c, args.count, const_cast<const char**>(args.values),
                                   args.lengths);
  if (appended != REDIS_OK) {
    x.error = contextError(c);
    return false;
  }
  x.reading = false;
  // One deadline covers all the writes; a partial write does not extend it.
  x.deadline = Clock::now() + options.writeTimeout;
  return true;
}

ExchangeStep driveExchange(redisContext* c, RedisExchange& x, const RedisOptions& options,
                           Clock::time_point pause) {
  while (!x.reading) {
    if (!waitReady(c->fd, POLLOUT, std::min(x.deadline, pause))) {
      // The wait ends at the earlier of deadline and pause, so the clock tells which it was. With
      // 3000 ms left and a pause 200 ms away, the call returns kPaused after 200 ms and the
      // deadline stands.
      if (Clock::now() < x.deadline) return ExchangeStep::kPaused;
      x.error = "Redis write timed out";
      return ExchangeStep::kFailed;
    }
    int done = 0;
    if (redisBufferWrite(c, &done) != REDIS_OK) {
      x.error = contextError(c);
      return ExchangeStep::kFailed;
    }
    if (done) {
      x.reading = true;
      // The read time starts once the last byte is handed over. RedisClient::drive subtracts
      // readTimeout from this deadline to recover the sending time, so the two must change
      // together.
      x.deadline = Clock::now() + options.readTimeout;
    }
  }
  // The reader parses what each read brings and then drops the consumed bytes, so its buffer
  // stays near one read's worth however long the reply is.
  for (;;) {
    // Parsing comes before polling because bytes already in the reader would not make the socket
    // readable again.
    if (redisGetReplyFromReader(c, &x.reply) != REDIS_OK) {
      x.error = contextError(c);
      return ExchangeStep::kFailed;
    }
    if (x.reply != nullptr) return ExchangeStep::kDone;
    if (!waitReady(c->fd, POLLIN, std::min(x.deadline, pause))) {
      if (Clock::now() < x.deadline) return ExchangeStep::kPaused;
      x.error = "Redis reply timed out";
      return ExchangeStep::kFailed;
    }
    if (redisBufferRead(c) != REDIS_OK) {
      x.error = contextError(c);
      return ExchangeStep::kFailed;
    }
  }
}

// The caller owns the returned object and passes it to toResult, which frees it or hands it on.
void* roundTrip(redisContext* c, std::initializer_list<std::string_view> argv,
                const RedisOptions& options, std::string& error) {
  RedisExchange x;
  if (!beginExchange(c, RedisArgs(argv), options, x) ||
      driveExchange(c, x, options, Clock::time_point::max()) != ExchangeStep::kDone) {
    error = std::move(x.error);
    return nullptr;
  }
  return x.reply;
}

RedisResult toResult(void* raw) {
  RedisResult out;
  // Ownership is taken first, so the error path frees the reply too, after its text is copied. raw
  // must be a non-null redisReply.
  RedisReplyPtr reply(static_cast<redisReply*>(raw));
  if (reply->type == REDIS_REPLY_ERROR) {
    out.error.assign(reply->str, reply->len);
    if (out.error.empty()) out.error = "empty Redis error reply";
    return out;
  }
  out.reply = std::move(reply);
  return out;
}

RedisContextPtr connectRedis(const RedisEndpoint& endpoint, const RedisOptions& options,
                             std::string& error) {
  const timeval connectTv = toTimeval(options.connectTimeout);
  RedisContextPtr ctx(
      endpoint.isUnix ? redisConnectUnixWithTimeout(endpoint.host.c_str(), connectTv)
                      : redisConnectWithTimeout(endpoint.host.c_str(), endpoint.port, connectTv));
  if (!ctx) {
    error = "cannot allocate a Redis connection";
    return nullptr;
  }
  // hiredis reports a failed connect through a non-null context with err set; null means that none
  // could be allocated.
  if (ctx->err) {
    error =
        (endpoint.isUnix ? "connect to unix socket " + endpoint.host
                         : "connect to " + endpoint.host + ":" + std::to_string(endpoint.port)) +
        ": " + contextError(ctx.get());
    return nullptr;
  }
  // The socket time-outs back up the deadlines of a command for a read or write that blocks.
  if (redisSetTimeout(ctx.get(), toTimeval(std::max(options.readTimeout, options.writeTimeout))) !=
      REDIS_OK) {
    error = contextError(ctx.get());
    return nullptr;
  }
  if (ctx->connection_type == REDIS_CONN_TCP) enableKeepAlive(ctx->fd, options.keepAlive);
  return ctx;
}

bool greetRedis(redisContext* c, const RedisOptions& options, int64_t database,
                std::string& error) {
  // Without a password no AUTH is sent, even if a user name is set.
  if (!options.auth.password.empty()) {
    const RedisAuth& auth = options.auth;
    void* raw = auth.username.empty()
                    ? roundTrip(c, {"auth", auth.password}, options, error)
                    : roundTrip(c, {"auth", auth.username, auth.password}, options, error);
    // Null means the exchange itself failed and error is already filled; a refusal by the server
    // arrives as a reply and is handled below.
    if (raw == nullptr) return false;
    RedisResult authed = toResult(raw);
    if (!authed.ok()) {
      // The server's text ("WRONGPASS ...") names no password.
      error = "AUTH refused: " + authed.error;
      return false;
    }
  }
  if (database > 0) {
    // A server that rejects the number keeps the connection on database 0, so the
    // connection is dropped whatever the reason of the failure.
    const std::string db = std::to_string(database);
    void* raw = roundTrip(c, {"select", db}, options, error);
    if (raw == nullptr) return false;
    RedisResult selected = toResult(raw);
    if (!selected.ok()) {
      error = std::move(selected.error);
      return false;
    }
  }
  return true;
}

}  // namespace blacklist
