#include "redis_client.h"

#include "redis_watch.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace blacklist {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kCommandsPerProcessor = 10;

}  // namespace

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
  RedisContextPtr ctx = connectRedis(endpoint_, options_, error);
  if (!ctx) {
    countRedisFailure(RedisFailure::kConnect);
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++opened_;
  }
  if (!greetRedis(ctx.get(), options_, database_, error)) {
    countRedisFailure(exchangeFailure(error) == RedisFailure::kIo ? RedisFailure::kAuth
                                                                  : exchangeFailure(error));
    return nullptr;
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

RedisResult RedisClient::command(const RedisArgs& args) {
  RedisCall call;
  if (reserve(call, Clock::time_point::max()) == Reserve::kTaken) {
    send(call, args);
    finish(call);
  }
  return std::move(call.result_);
}

RedisClient::Reserve RedisClient::reserve(RedisCall& call, Clock::time_point stop,
                                          std::initializer_list<std::string_view> ahead) {
  const RedisArgs args(ahead);
  return reserve(call, stop, RedisArgs::fits(ahead) ? &args : nullptr);
}

RedisClient::Reserve RedisClient::reserve(RedisCall& call, Clock::time_point stop,
                                          const RedisArgs* ahead) {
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
  Waiter w(&call, ahead, stop);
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
  if (args.bytes() > kWriteAtOnce) return;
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
  if (!RedisArgs::fits(argv)) {
    call.sent_ = true;
    call.result_.error = "malformed Redis command";
    call.reusable_ = true;
    call.done_ = true;
    return;
  }
  send(call, RedisArgs(argv));
}

void RedisClient::send(RedisCall& call, const RedisArgs& args) {
  if (call.done_ || call.sent_) return;
  if (!call.ctx_) call.ctx_ = open(call.result_.error);
  if (!call.ctx_) {
    call.sent_ = true;
    call.done_ = true;
    return;
  }
  start(call, args);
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
    case ExchangeStep::kPaused:
      return false;
    case ExchangeStep::kFailed:
      call.result_.error = std::move(call.exchange_.error);
      countRedisFailure(exchangeFailure(call.result_.error));
      break;
    case ExchangeStep::kDone:
      // The time the command went out, which the reply follows within the read time-out: close
      // enough for a mark kept to a tenth of a second, and no clock reading of its own.
      noteRedisAnswer(call.exchange_.deadline - options_.readTimeout);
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
