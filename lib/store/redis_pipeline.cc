/*
 * Sends commands over one non-blocking hiredis connection and pairs replies with their targets by
 * order alone. A send opens the connection if there is none, appends the bytes to hiredis's output
 * buffer and adds an entry to queue_; flush() or an EPOLLOUT event writes them, and each reply
 * read answers the front entry. Errors and missed deadlines on the connection end in failAs(),
 * which closes it and fails the whole queue. A flush or a callback can therefore leave ctx_ null,
 * so it is checked again afterwards.
 */
#include "redis_pipeline.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace blacklist {
namespace {

// Writes argv as a RESP array of bulk strings into out; returns the length, or 0 when it does
// not fit. A GET takes a few dozen bytes: formatting it here spares hiredis's formatter, which
// allocates and frees a buffer per command.
size_t formatCommand(std::initializer_list<std::string_view> argv, char* out, size_t room) {
  // For {"get", "ab"} this writes *2, $3, get, $2, ab, each followed by CR LF: 4 + 4 + 5 + 4 + 4 =
  // 21 bytes.
  char* p = out;
  char* const end = out + room;
  auto put = [&](char marker, size_t n) {
    char head[24];
    head[0] = marker;
    char* q = std::to_chars(head + 1, head + sizeof head - 2, n).ptr;
    *q++ = '\r';
    *q++ = '\n';
    const size_t len = static_cast<size_t>(q - head);
    if (static_cast<size_t>(end - p) < len) return false;
    memcpy(p, head, len);
    p += len;
    return true;
  };
  if (!put('*', argv.size())) return 0;
  for (std::string_view a : argv) {
    if (!put('$', a.size()) || static_cast<size_t>(end - p) < a.size() + 2) return 0;
    memcpy(p, a.data(), a.size());
    p += a.size();
    *p++ = '\r';
    *p++ = '\n';
  }
  return static_cast<size_t>(p - out);
}

}  // namespace

RedisPipeline::RedisPipeline(EventLoop& loop, std::string_view address, int64_t database,
                             RedisOptions options)
    : loop_(loop), endpoint_(parseRedisAddress(address)), database_(database), options_(options) {}

RedisPipeline::~RedisPipeline() {
  if (watchdog_ != 0) loop_.cancel(watchdog_);
  closeConnection();
}

bool RedisPipeline::open() {
  if (!endpoint_.error.empty()) return false;
  ctx_ = endpoint_.isUnix ? redisConnectUnixNonBlock(endpoint_.host.c_str())
                          : redisConnectNonBlock(endpoint_.host.c_str(), endpoint_.port);
  if (ctx_ == nullptr || ctx_->err != 0) {
    closeConnection();
    return false;
  }
  stats_.opened++;
  openedAt_ = lastUsed_ = Clock::now();
  connecting_ = ctx_->connection_type == REDIS_CONN_TCP;
  if (connecting_) {
    int on = 1;
    int secs = static_cast<int>(options_.keepAlive.count());
    setsockopt(ctx_->fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(ctx_->fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    setsockopt(ctx_->fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    int one = 1;
    setsockopt(ctx_->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  // The end of a TCP connect shows as writability, so EPOLLOUT is asked for from the start; a Unix
  // socket needs it only when a write stays unfinished.
  wantWrite_ = connecting_;
  if (!loop_.add(ctx_->fd, EPOLLIN | (wantWrite_ ? EPOLLOUT : 0u), this)) {
    closeConnection();
    return false;
  }
  if (!options_.auth.password.empty()) {
    // Queued first, so that every command after it runs logged in; a refusal ("WRONGPASS",
    // or a server without a password) fails the connection and what waits on it.
    const RedisAuth& auth = options_.auth;
    if (auth.username.empty()) {
      const char* argv[] = {"auth", auth.password.c_str()};
      const size_t lens[] = {4, auth.password.size()};
      redisAppendCommandArgv(ctx_, 2, argv, lens);
    } else {
      const char* argv[] = {"auth", auth.username.c_str(), auth.password.c_str()};
      const size_t lens[] = {4, auth.username.size(), auth.password.size()};
      redisAppendCommandArgv(ctx_, 3, argv, lens);
    }
    // Takes a place in the queue because its reply comes back in order like any other; live_ stays
    // as it is, since no target waits for it.
    queue_.push_back(Entry{nullptr, true, Clock::now()});
  }
  if (database_ > 0) {
    // A server that rejects the number would leave the connection on database 0: the
    // connection fails with everything queued behind the "select".
    const std::string db = std::to_string(database_);
    const char* argv[] = {"select", db.c_str()};
    const size_t lens[] = {6, db.size()};
    redisAppendCommandArgv(ctx_, 2, argv, lens);
    queue_.push_back(Entry{nullptr, true, Clock::now()});
  }
  armWatchdog();
  return true;
}

void RedisPipeline::closeConnection() {
  if (ctx_ == nullptr) return;
  // Unregistered while the descriptor is still open: redisFree() closes it, and its number may
  // then go to another socket.
  if (ctx_->fd >= 0) loop_.remove(ctx_->fd);
  redisFree(ctx_);
  ctx_ = nullptr;
  connecting_ = wantWrite_ = writing_ = false;
}

void RedisPipeline::fail(const std::string& why) {
  // connecting_ is read before failAs() closes the connection and clears it. The text alone would
  // not do: "Connection refused" has no lowercase "connect" and would count as an I/O failure.
  failAs(connecting_ ? RedisFailure::kConnect : exchangeFailure(why), why);
}

void RedisPipeline::failAs(RedisFailure cause, const std::string& /*why*/) {
  stats_.failed++;
  countRedisFailure(cause);
  closeConnection();
  // Taken out first: a target may queue a new command at once, on a new connection.
  std::deque<Entry> failed;
  failed.swap(queue_);
  // Moves past the failed tickets, so that a later forget() of one falls below head_ and touches
  // no newer command.
  head_ += failed.size();
  live_ = 0;
  for (Entry& e : failed) {
    if (e.target != nullptr) e.target->onReply(nullptr);
  }
}

uint64_t RedisPipeline::send(std::initializer_list<std::string_view> argv, ReplyTarget* target,
                             Clock::time_point now) {
  char command[256];
  if (size_t n = formatCommand(argv, command, sizeof command); n > 0) {
    return sendFormatted(std::string_view(command, n), target, now);
  }
  if (ctx_ == nullptr && !open()) {
    target->onReply(nullptr);
    return 0;
  }
  RedisArgs args(argv);
  const int appended =
      redisAppendCommandArgv(ctx_, args.count, const_cast<const char**>(args.values), args.lengths);
  return queued(appended, target, now);
}

uint64_t RedisPipeline::sendFormatted(std::string_view resp, ReplyTarget* target,
                                      Clock::time_point now) {
  if (ctx_ == nullptr && !open()) {
    target->onReply(nullptr);
    return 0;
  }
  return queued(redisAppendFormattedCommand(ctx_, resp.data(), resp.size()), target, now);
}

uint64_t RedisPipeline::queued(int appended, ReplyTarget* target, Clock::time_point now) {
  // Tickets number the entries in queue order: with head_ at 7 and three entries waiting, the new
  // one gets 10, and forget() finds it at index 3.
  const uint64_t ticket = head_ + queue_.size();
  queue_.push_back(Entry{target, false, now});
  live_++;
  if (appended != REDIS_OK) {
    fail(contextError(ctx_));
    return ticket;
  }
  // Only the first unwritten command starts the write clock; later ones must not push its deadline
  // back.
  if (!writing_) {
    writing_ = true;
    writeSince_ = now;
  }
  return ticket;
}

void RedisPipeline::forget(uint64_t ticket) {
  if (ticket < head_ || ticket >= head_ + queue_.size()) return;
  Entry& e = queue_[ticket - head_];
  // A null target is a setup entry or one already forgotten; neither counts in live_, which must
  // not be lowered for it.
  if (e.target != nullptr) {
    e.target = nullptr;
    live_--;
  }
}

void RedisPipeline::flush() {
  // Until the connect is done the bytes stay in hiredis's buffer; onEvents() calls here again once
  // the socket is writable.
  if (ctx_ == nullptr || connecting_ || !writing_) return;
  int done = 0;
  if (redisBufferWrite(ctx_, &done) != REDIS_OK) {
    fail(contextError(ctx_));
    return;
  }
  if (done) writing_ = false;
  // Changes the interest only when it is out of step: all written with EPOLLOUT still set, or
  // bytes left without it.
  if ((done != 0) == wantWrite_) watch();
}

void RedisPipeline::watch() {
  wantWrite_ = connecting_ || writing_;
  loop_.modify(ctx_->fd, EPOLLIN | (wantWrite_ ? EPOLLOUT : 0u), this);
}

void RedisPipeline::onEvents(uint32_t events) {
  if (ctx_ == nullptr) return;
  if (connecting_ && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(ctx_->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) {
      fail(strerror(err));
      return;
    }
    connecting_ = false;
    watch();
  }
  if ((events & EPOLLOUT) && !connecting_) {
    flush();
    if (ctx_ == nullptr) return;
  }
  if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
    if (redisBufferRead(ctx_) != REDIS_OK) {
      fail(contextError(ctx_));
      return;
    }
    for (;;) {
      void* raw = nullptr;
      if (redisGetReplyFromReader(ctx_, &raw) != REDIS_OK) {
        fail(contextError(ctx_));
        return;
      }
      // One read may bring several replies or part of one; null means the rest is yet to come, and
      // the reader keeps what it has.
      if (raw == nullptr) break;
      deliver(static_cast<redisReply*>(raw));
      if (ctx_ == nullptr) return;
    }
  }
}

void RedisPipeline::deliver(redisReply* reply) {
  RedisReplyPtr owned(reply);
  if (queue_.empty()) {
    fail("reply without a command");
    return;
  }
  Entry e = queue_.front();
  // Removed before the callback, which may queue commands or fail the connection: this entry must
  // not be answered twice.
  queue_.pop_front();
  head_++;
  lastUsed_ = Clock::now();
  noteRedisAnswer(lastUsed_);
  if (e.setup) {
    // The cause is given outright, since exchangeFailure() would take a text such as "WRONGPASS"
    // for an I/O failure.
    if (reply->type == REDIS_REPLY_ERROR)
      failAs(RedisFailure::kAuth, std::string(reply->str, reply->len));
    return;
  }
  if (e.target == nullptr) {
    stats_.dropped++;
    return;
  }
  live_--;
  e.target->onReply(reply);
}

void RedisPipeline::armWatchdog() {
  // One timer watches the connection: connect, write and read time-outs while commands are
  // under way, the idle time-out otherwise. It is moved only when it fires, so a steady stream
  // of commands costs no timer work.
  if (watchdog_ != 0 || ctx_ == nullptr) return;
  const Clock::time_point now = Clock::now();
  // With a 5 minute idle limit and 3 s for writes and replies, a quiet connection last used at
  // second 100 has its idle deadline at 400, yet the timer is set for 103. A command queued at 101
  // is due at 104, so that wake-up comes in time to set the timer for it.
  Clock::time_point when = lastUsed_ + options_.idleTimeout;
  if (connecting_) when = std::min(when, openedAt_ + options_.connectTimeout);
  if (writing_) when = std::min(when, writeSince_ + options_.writeTimeout);
  if (!queue_.empty()) when = std::min(when, queue_.front().queuedAt + options_.readTimeout);
  // Also wake for commands queued after this point: their deadlines are at least this far.
  when = std::min(when, now + std::min(options_.readTimeout, options_.writeTimeout));
  watchdog_ = loop_.at(when, this);
}

void RedisPipeline::onTimer(uint64_t /*token*/) {
  // Cleared first, so that a target which opens a new connection from within fail() can have the
  // timer armed for it.
  watchdog_ = 0;
  if (ctx_ == nullptr) return;
  const Clock::time_point now = Clock::now();
  if (connecting_ && now - openedAt_ >= options_.connectTimeout) {
    fail("Redis connect timed out");
  } else if (writing_ && now - writeSince_ >= options_.writeTimeout) {
    fail("Redis write timed out");
  } else if (!queue_.empty() && now - queue_.front().queuedAt >= options_.readTimeout) {
    fail("Redis reply timed out");
  } else if (queue_.empty() && now - lastUsed_ >= options_.idleTimeout) {
    closeConnection();
  }
  armWatchdog();
}

}  // namespace blacklist
