#include "redis_client.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

namespace blacklist {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDefaultPort = 6379;
constexpr size_t kCommandsPerProcessor = 10;

timeval toTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// Waits until fd is ready for events or the deadline passes; false on the deadline. An error
// of poll itself counts as ready: the read or write that follows reports it. The wait is
// measured in nanoseconds, so a caller's deadline of a few milliseconds is kept closely.
bool waitReady(int fd, short events, Clock::time_point deadline) {
  constexpr int64_t kMaxWaitNs = 1'000'000'000'000;  // a wait is re-armed at least this often
  for (;;) {
    int64_t left =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    left = std::min(left, kMaxWaitNs);
    timespec ts{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
    pollfd p{fd, events, 0};
    int n = ppoll(&p, 1, &ts, nullptr);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;
  }
}

std::string contextError(const redisContext* c) {
  if (c->errstr[0] != '\0') return c->errstr;
  return "unknown Redis client error";
}

enum class Step { kDone, kFailed, kPaused };

// Queues the command in c's output buffer and starts the write phase.
bool beginExchange(redisContext* c, const RedisArgs& args, const RedisOptions& options,
                   RedisExchange& x) {
  // hiredis only reads the words; its prototype predates const.
  if (redisAppendCommandArgv(c, args.count, const_cast<const char**>(args.values), args.lengths) !=
      REDIS_OK) {
    x.error = contextError(c);
    return false;
  }
  x.reading = false;
  x.deadline = Clock::now() + options.writeTimeout;
  return true;
}

// Drives the exchange until the reply is complete, it fails, or pause passes (kPaused: nothing
// is lost, drive again to go on). The reply is read with the reader's object functions of the
// moment.
Step driveExchange(redisContext* c, RedisExchange& x, const RedisOptions& options,
                   Clock::time_point pause) {
  while (!x.reading) {
    if (!waitReady(c->fd, POLLOUT, std::min(x.deadline, pause))) {
      if (Clock::now() < x.deadline) return Step::kPaused;
      x.error = "Redis write timed out";
      return Step::kFailed;
    }
    int done = 0;
    if (redisBufferWrite(c, &done) != REDIS_OK) {
      x.error = contextError(c);
      return Step::kFailed;
    }
    if (done) {
      x.reading = true;
      x.deadline = Clock::now() + options.readTimeout;
    }
  }
  // The reader parses what each read brings and then drops the consumed bytes, so its buffer
  // stays near one read's worth however long the reply is.
  for (;;) {
    if (redisGetReplyFromReader(c, &x.reply) != REDIS_OK) {
      x.error = contextError(c);
      return Step::kFailed;
    }
    if (x.reply != nullptr) return Step::kDone;
    if (!waitReady(c->fd, POLLIN, std::min(x.deadline, pause))) {
      if (Clock::now() < x.deadline) return Step::kPaused;
      x.error = "Redis reply timed out";
      return Step::kFailed;
    }
    if (redisBufferRead(c) != REDIS_OK) {
      x.error = contextError(c);
      return Step::kFailed;
    }
  }
}

// Writes one command to c and reads its reply. Returns the reply's object, or null with error
// set; c is dead after a failure.
void* roundTrip(redisContext* c, std::initializer_list<std::string_view> argv,
                const RedisOptions& options, std::string& error) {
  RedisExchange x;
  if (!beginExchange(c, RedisArgs(argv), options, x) ||
      driveExchange(c, x, options, Clock::time_point::max()) != Step::kDone) {
    error = std::move(x.error);
    return nullptr;
  }
  return x.reply;
}

bool wellFormed(std::initializer_list<std::string_view> argv) {
  return argv.size() > 0 && argv.size() <= RedisArgs::kMax;
}

// The result for a complete reply object: an error reply becomes the error text.
RedisResult toResult(void* raw) {
  RedisResult out;
  RedisReplyPtr reply(static_cast<redisReply*>(raw));
  if (reply->type == REDIS_REPLY_ERROR) {
    out.error.assign(reply->str, reply->len);
    if (out.error.empty()) out.error = "empty Redis error reply";
    return out;
  }
  out.reply = std::move(reply);
  return out;
}

// A streamed reply. The reader calls the functions below for every object it completes, with
// the reader's privdata in each task: they hand the array's string elements to the receiver
// and note the reply's own type (and the text of an error reply). Each returns the same
// token instead of an object, so nothing is allocated per element and nothing is freed.
struct StreamState {
  ArrayReceiver* into;
  int type = 0;
  std::string error;
};

char streamToken;

// The reply itself, or an element of a top-level array.
bool isReply(const redisReadTask* t) { return t->parent == nullptr; }
bool isElement(const redisReadTask* t) {
  return t->parent != nullptr && t->parent->parent == nullptr;
}

void* streamString(const redisReadTask* task, char* str, size_t len) {
  auto* state = static_cast<StreamState*>(task->privdata);
  // A receiver that runs out of memory must not unwind through the reader's C frames: a null
  // object makes the reader fail the reply as out of memory instead.
  try {
    if (isReply(task)) {
      state->type = task->type;
      if (task->type == REDIS_REPLY_ERROR) state->error.assign(str, len);
    } else if (isElement(task) && task->type == REDIS_REPLY_STRING) {
      state->into->element(std::string_view(str, len));
    }
  } catch (...) {
    return nullptr;
  }
  return &streamToken;
}

void* streamArray(const redisReadTask* task, int elements) {
  auto* state = static_cast<StreamState*>(task->privdata);
  if (isReply(task)) {
    state->type = REDIS_REPLY_ARRAY;
    try {
      state->into->start(static_cast<size_t>(elements));
    } catch (...) {
      return nullptr;
    }
  }
  return &streamToken;
}

void* streamInteger(const redisReadTask* task, long long /*value*/) {
  if (isReply(task)) static_cast<StreamState*>(task->privdata)->type = REDIS_REPLY_INTEGER;
  return &streamToken;
}

void* streamNil(const redisReadTask* task) {
  if (isReply(task)) static_cast<StreamState*>(task->privdata)->type = REDIS_REPLY_NIL;
  return &streamToken;
}

void streamFree(void* /*token*/) {}

redisReplyObjectFunctions streamFunctions = {streamString, streamArray, streamInteger, streamNil,
                                             streamFree};

// Runs one command on c with the reply streamed into a receiver. Sets reusable to false when c
// must not be used again: after any hiredis error (the context is dead) or a missed deadline
// (a reply may still be on its way).
RedisStreamResult executeInto(redisContext* c, std::initializer_list<std::string_view> argv,
                              const RedisOptions& options, ArrayReceiver& into, bool& reusable) {
  RedisStreamResult out;
  reusable = false;
  if (!wellFormed(argv)) {
    reusable = true;
    out.error = "malformed Redis command";
    return out;
  }
  StreamState state{&into, 0, {}};
  redisReader* reader = c->reader;
  redisReplyObjectFunctions* savedFunctions = reader->fn;
  void* savedPrivdata = reader->privdata;
  reader->fn = &streamFunctions;
  reader->privdata = &state;
  void* raw = roundTrip(c, argv, options, out.error);
  if (raw == nullptr) {
    // The reader may still hold the token as an unfinished reply, which only streamFree may
    // free when the context is: the stream's functions stay, as the connection is dropped.
    reader->privdata = nullptr;
    return out;
  }
  reader->fn = savedFunctions;
  reader->privdata = savedPrivdata;
  reusable = c->err == 0;
  if (state.type == REDIS_REPLY_ERROR) {
    out.error = state.error.empty() ? "empty Redis error reply" : std::move(state.error);
    return out;
  }
  out.type = state.type;
  return out;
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

// Reads the file at path into out; false with errno set when it cannot.
bool readWholeFile(const char* path, std::string& out) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int saved = errno;
      ::close(fd);
      errno = saved;
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

}  // namespace

RedisEndpoint parseRedisAddress(std::string_view address) {
  RedisEndpoint ep;
  if (!address.empty() && address.front() == '/') {
    ep.isUnix = true;
    ep.host = address;
    return ep;
  }
  std::string_view host = address;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    std::string_view rest = close == std::string_view::npos ? "" : address.substr(close + 1);
    if (close == std::string_view::npos || (!rest.empty() && rest.front() != ':')) {
      ep.error = "address " + std::string(address) + ": bad brackets";
      return ep;
    }
    host = address.substr(1, close - 1);
    if (!rest.empty()) port = rest.substr(1);
  } else {
    size_t colon = address.rfind(':');
    if (colon != std::string_view::npos && address.find(':') == colon) {
      host = address.substr(0, colon);
      port = address.substr(colon + 1);
    }
  }
  ep.host = host.empty() ? "127.0.0.1" : std::string(host);
  if (!port.empty()) {
    int value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value <= 0 || value > 65535) {
      ep.error = "address " + std::string(address) + ": invalid port";
      return ep;
    }
    ep.port = value;
  } else {
    ep.port = kDefaultPort;
  }
  return ep;
}

RedisAuth& processRedisAuth() {
  static auto* auth = new RedisAuth;  // never destroyed: stores read it until the process ends
  return *auth;
}

std::string loadRedisAuth(const char* const* envp, RedisAuth& out) {
  const char* password = nullptr;
  const char* file = nullptr;
  const char* username = nullptr;
  for (const char* const* p = envp; p != nullptr && *p != nullptr; p++) {
    std::string_view entry = *p;
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = entry.substr(0, eq);
    const char* value = *p + eq + 1;
    if (name == "REDIS_PASSWORD") password = value;
    if (name == "REDIS_PASSWORD_FILE") file = value;
    if (name == "REDIS_USERNAME") username = value;
  }
  if (password != nullptr && *password == '\0') password = nullptr;
  if (file != nullptr && *file == '\0') file = nullptr;
  if (password != nullptr && file != nullptr) {
    return "both REDIS_PASSWORD and REDIS_PASSWORD_FILE are set: set only one of them";
  }
  RedisAuth auth;
  if (username != nullptr) auth.username = username;
  if (password != nullptr) auth.password = password;
  if (file != nullptr) {
    if (!readWholeFile(file, auth.password)) {
      return std::string("cannot read the Redis password file named by REDIS_PASSWORD_FILE (") +
             file + "): " + strerror(errno);
    }
    while (!auth.password.empty() &&
           (auth.password.back() == '\n' || auth.password.back() == '\r')) {
      auth.password.pop_back();
    }
    if (auth.password.empty()) {
      return std::string("the Redis password file named by REDIS_PASSWORD_FILE (") + file +
             ") is empty";
    }
  }
  if (auth.password.empty() && !auth.username.empty()) {
    return "REDIS_USERNAME is set but no password: set REDIS_PASSWORD or REDIS_PASSWORD_FILE";
  }
  out = std::move(auth);
  return {};
}

size_t availableProcessors() {
  static const size_t count = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
      int n = CPU_COUNT(&set);
      if (n > 0) return static_cast<size_t>(n);
    }
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<size_t>(n) : size_t{1};
  }();
  return count;
}

RedisClient::RedisClient(std::string_view address, int64_t database, RedisOptions options)
    : endpoint_(parseRedisAddress(address)),
      database_(database),
      options_(options),
      poolSize_(options.poolSize > 0 ? options.poolSize
                                     : kCommandsPerProcessor * availableProcessors()),
      lastSweep_(Clock::now()) {}

RedisClient::~RedisClient() { close(); }

RedisContextPtr RedisClient::open(std::string& error) {
  const timeval connectTv = toTimeval(options_.connectTimeout);
  RedisContextPtr ctx(
      endpoint_.isUnix
          ? redisConnectUnixWithTimeout(endpoint_.host.c_str(), connectTv)
          : redisConnectWithTimeout(endpoint_.host.c_str(), endpoint_.port, connectTv));
  if (!ctx) {
    error = "cannot allocate a Redis connection";
    return nullptr;
  }
  if (ctx->err) {
    error =
        (endpoint_.isUnix ? "connect to unix socket " + endpoint_.host
                          : "connect to " + endpoint_.host + ":" + std::to_string(endpoint_.port)) +
        ": " + contextError(ctx.get());
    return nullptr;
  }
  // The socket time-outs back up the deadlines of a command for a read or write that blocks.
  if (redisSetTimeout(ctx.get(), toTimeval(std::max(options_.readTimeout,
                                                    options_.writeTimeout))) != REDIS_OK) {
    error = contextError(ctx.get());
    return nullptr;
  }
  if (ctx->connection_type == REDIS_CONN_TCP) enableKeepAlive(ctx->fd, options_.keepAlive);
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++opened_;
  }
  if (!options_.auth.password.empty()) {
    const RedisAuth& auth = options_.auth;
    void* raw = auth.username.empty()
                    ? roundTrip(ctx.get(), {"auth", auth.password}, options_, error)
                    : roundTrip(ctx.get(), {"auth", auth.username, auth.password}, options_, error);
    if (raw == nullptr) return nullptr;
    RedisResult authed = toResult(raw);
    if (!authed.ok()) {
      // The server's text ("WRONGPASS ...") names no password.
      error = "AUTH refused: " + authed.error;
      return nullptr;
    }
  }
  if (database_ > 0) {
    // A server that rejects the number keeps the connection on database 0, so the
    // connection is dropped whatever the reason of the failure.
    const std::string db = std::to_string(database_);
    void* raw = roundTrip(ctx.get(), {"select", db}, options_, error);
    if (raw == nullptr) return nullptr;
    RedisResult selected = toResult(raw);
    if (!selected.ok()) {
      error = std::move(selected.error);
      return nullptr;
    }
  }
  return ctx;
}

RedisResult RedisClient::command(std::initializer_list<std::string_view> argv) {
  RedisCall call;
  if (reserve(call, Clock::time_point::max()) == Reserve::kTaken) {
    send(call, argv);
    finish(call);
  }
  return std::move(call.result_);
}

RedisStreamResult RedisClient::command(std::initializer_list<std::string_view> argv,
                                       ArrayReceiver& into) {
  RedisStreamResult out;
  RedisCall call;
  if (reserve(call, Clock::time_point::max()) != Reserve::kTaken) {
    out.error = std::move(call.result_.error);
    return out;
  }
  bool reusable = false;
  if (!call.ctx_) call.ctx_ = open(out.error);
  if (call.ctx_) out = executeInto(call.ctx_.get(), argv, options_, into, reusable);
  call.holdsSlot_ = false;
  release(std::move(call.ctx_), reusable);
  return out;
}

RedisArgs::RedisArgs(std::initializer_list<std::string_view> argv) {
  for (std::string_view a : argv) {
    if (count == static_cast<int>(kMax)) break;
    values[count] = a.data();
    lengths[count] = a.size();
    ++count;
  }
}

// A command waiting for a slot. The client hands slots over in arrival order: whoever gives one
// back passes it, with its connection, straight to the first waiter, and sends the waiter's
// command on it first, so that the reply is often there by the time the waiter runs.
struct RedisClient::Waiter {
  Waiter(RedisCall* c, const RedisArgs* a, Clock::time_point s) : call(c), ahead(a), stop(s) {}
  RedisCall* call;
  const RedisArgs* ahead;  // the command to send on the waiter's behalf, or null
  Clock::time_point stop;  // after this the waiter's caller no longer wants a reply
  bool queued = true;      // still in waiters_ (guarded by the client's lock); once false,
                           // the slot is on its way
  // The waiter sleeps on its own lock, so that handing it a slot does not contend for the
  // client's.
  std::mutex mu;
  std::condition_variable cv;
  bool granted = false;  // the slot (and call's connection) are the waiter's
  bool closing = false;  // the client was closed
};

RedisCall& RedisCall::operator=(RedisCall&& other) noexcept {
  if (this != &other) {
    giveBack();
    client_ = other.client_;
    ctx_ = std::move(other.ctx_);
    holdsSlot_ = std::exchange(other.holdsSlot_, false);
    sent_ = std::exchange(other.sent_, false);
    done_ = other.done_;
    reusable_ = other.reusable_;
    exchange_ = std::move(other.exchange_);
    other.exchange_.reply = nullptr;
    result_ = std::move(other.result_);
  }
  return *this;
}

void RedisCall::giveBack() {
  if (holdsSlot_) client_->finish(*this);
}

RedisClient::Reserve RedisClient::reserve(RedisCall& call, Clock::time_point stop,
                                          std::initializer_list<std::string_view> ahead) {
  auto fail = [&call](const char* why) {
    call.result_.error = why;
    call.done_ = true;
    return Reserve::kNoSlot;
  };
  if (!endpoint_.error.empty()) return fail(endpoint_.error.c_str());
  const Clock::time_point poolDeadline = Clock::now() + options_.poolTimeout;
  const Clock::time_point until = std::min(stop, poolDeadline);
  std::unique_lock<std::mutex> lock(mu_);
  if (closed_) return fail("Redis client is closed");
  if (active_ < poolSize_ && waiters_.empty()) {
    ++active_;
    peakActive_ = std::max(peakActive_, active_);
    call.client_ = this;
    call.holdsSlot_ = true;
    if (!idle_.empty()) {
      call.ctx_ = std::move(idle_.back().ctx);
      idle_.pop_back();
    }
    return Reserve::kTaken;
  }
  const RedisArgs args(ahead);
  Waiter w(&call, wellFormed(ahead) ? &args : nullptr, stop);
  waiters_.push_back(&w);
  lock.unlock();
  {
    std::unique_lock<std::mutex> own(w.mu);
    w.cv.wait_until(own, until, [&w] { return w.granted || w.closing; });
    if (w.granted) return Reserve::kTaken;
  }
  lock.lock();
  if (!w.queued) {
    // A slot is being handed over: it is this call's, whatever the time.
    lock.unlock();
    std::unique_lock<std::mutex> own(w.mu);
    w.cv.wait(own, [&w] { return w.granted; });
    return Reserve::kTaken;
  }
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &w));
  if (closed_) return fail("Redis client is closed");
  if (stop <= poolDeadline) return Reserve::kStopped;
  return fail("no free Redis connection in time");
}

void RedisClient::start(RedisCall& call, const RedisArgs& args) {
  call.sent_ = true;
  if (!beginExchange(call.ctx_.get(), args, options_, call.exchange_)) {
    call.result_.error = std::move(call.exchange_.error);
    call.done_ = true;
    return;
  }
  // A small command is written at once, without asking poll first: between commands a
  // connection's send buffer is empty (one whose command failed is never used again), so it
  // goes out whole without blocking. Anything else is written by drive(), within the deadlines.
  constexpr size_t kWriteAtOnce = 1024;
  size_t bytes = 0;
  for (int i = 0; i < args.count; i++) bytes += args.lengths[i];
  if (bytes > kWriteAtOnce) return;
  int written = 0;
  if (redisBufferWrite(call.ctx_.get(), &written) != REDIS_OK) {
    call.result_.error = contextError(call.ctx_.get());
    call.done_ = true;
    return;
  }
  if (written) {
    call.exchange_.reading = true;
    call.exchange_.deadline = Clock::now() + options_.readTimeout;
  }
}

void RedisClient::send(RedisCall& call, std::initializer_list<std::string_view> argv) {
  if (call.done_ || call.sent_) return;
  if (!wellFormed(argv)) {
    call.sent_ = true;
    call.result_.error = "malformed Redis command";
    call.reusable_ = true;
    call.done_ = true;
    return;
  }
  if (!call.ctx_) call.ctx_ = open(call.result_.error);
  if (!call.ctx_) {
    call.sent_ = true;
    call.done_ = true;
    return;
  }
  start(call, RedisArgs(argv));
}

bool RedisClient::connect(RedisCall& call) {
  if (call.done_) return false;
  if (call.ctx_) return true;
  call.ctx_ = open(call.result_.error);
  if (call.ctx_) return true;
  call.sent_ = true;  // the failure is the call's outcome, as for a failed send
  call.done_ = true;
  return false;
}

bool RedisClient::drive(RedisCall& call, Clock::time_point stop) {
  if (call.done_ || !call.sent_) return true;  // nothing (more) to do
  switch (driveExchange(call.ctx_.get(), call.exchange_, options_, stop)) {
    case Step::kPaused:
      return false;
    case Step::kFailed:
      call.result_.error = std::move(call.exchange_.error);
      break;
    case Step::kDone:
      call.reusable_ = call.ctx_->err == 0;
      call.result_ = toResult(call.exchange_.reply);
      call.exchange_.reply = nullptr;
      break;
  }
  call.done_ = true;
  return true;
}

void RedisClient::finish(RedisCall& call) {
  if (call.sent_) {
    drive(call, Clock::time_point::max());
  } else {
    call.reusable_ = true;  // a connection that was never used is as good as it was
  }
  if (call.holdsSlot_) {
    call.holdsSlot_ = false;
    release(std::move(call.ctx_), call.reusable_);
  }
}

void RedisClient::release(RedisContextPtr ctx, bool reusable) {
  std::vector<RedisContextPtr> expired;
  RedisContextPtr spent;  // a connection not to be reused; closed after the lock is released
  Waiter* next = nullptr;
  RedisContextPtr passed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const Clock::time_point now = Clock::now();
    if (!(ctx && reusable && !closed_)) spent = std::move(ctx);
    if (!waiters_.empty() && !closed_) {
      // The slot goes to the first waiter, with this connection or else an idle one.
      next = waiters_.front();
      waiters_.pop_front();
      next->queued = false;
      if (ctx) {
        passed = std::move(ctx);
      } else if (!idle_.empty()) {
        passed = std::move(idle_.back().ctx);
        idle_.pop_back();
      }
    } else {
      --active_;
      if (ctx) idle_.push_back(Idle{std::move(ctx), now});
    }
    takeExpiredLocked(now, expired);
  }
  if (next == nullptr) return;
  RedisCall& call = *next->call;
  call.client_ = this;
  call.holdsSlot_ = true;
  call.ctx_ = std::move(passed);
  // A waiter whose own deadline has passed wants no reply: its GET is not sent for it.
  if (call.ctx_ && next->ahead != nullptr && Clock::now() < next->stop) {
    start(call, *next->ahead);
  }
  // Signalled under the waiter's lock: once the waiter sees granted it may return and take
  // its condition variable with it.
  std::lock_guard<std::mutex> own(next->mu);
  next->granted = true;
  next->cv.notify_one();
}

void RedisClient::takeExpiredLocked(Clock::time_point now, std::vector<RedisContextPtr>& out) {
  if (now - lastSweep_ < options_.idleCheckFrequency) return;
  lastSweep_ = now;
  // idle_ is ordered by lastUsed, so the expired connections are a prefix.
  auto firstFresh = std::find_if(idle_.begin(), idle_.end(), [&](const Idle& i) {
    return now - i.lastUsed < options_.idleTimeout;
  });
  for (auto it = idle_.begin(); it != firstFresh; ++it) out.push_back(std::move(it->ctx));
  idle_.erase(idle_.begin(), firstFresh);
}

void RedisClient::sweepIdle() {
  std::vector<RedisContextPtr> expired;  // closed after the lock is released
  {
    std::lock_guard<std::mutex> lock(mu_);
    takeExpiredLocked(Clock::now(), expired);
  }
}

void RedisClient::close() {
  std::vector<Idle> toClose;
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  toClose.swap(idle_);
  for (Waiter* w : waiters_) {
    std::lock_guard<std::mutex> own(w->mu);
    w->closing = true;
    w->cv.notify_one();
  }
}

RedisClient::Stats RedisClient::stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  return Stats{active_, idle_.size(), peakActive_, opened_};
}

}  // namespace blacklist
