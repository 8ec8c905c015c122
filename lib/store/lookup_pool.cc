#include "lookup_pool.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>

#include "address.h"
#include "keys.h"
#include "redis_client.h"
#include "store.h"

namespace blacklist {

// One lookup's slot: the rest of a direct GET, whose connection slot the job holds. Two
// owners, the waiting lookup and the worker; the last to let go frees it. The worker only ever
// takes the slot's own short lock to leave its answer, so it can never be held up by a lookup
// that has given up.
struct LookupPool::Job {
  BlockedIPs* store;
  uint8_t len;
  char address[kMaxAddrText + 1];

  // Without finishOnly: a GET not sent yet, for lookup waiting until deadline. With it: a GET
  // under way whose lookup has passed; only its reply is left to read and drop.
  bool finishOnly = false;
  std::chrono::steady_clock::time_point deadline;
  RedisCall call;

  std::atomic<int> owners{2};
  std::atomic<bool> abandoned{false};  // the lookup stopped waiting: the answer is not wanted
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool blocked = false;
};

namespace {

// The MGET of a store with networks and the allowlist, for an address that parses (every
// candidate's text does); false for a store without them, which GETs.
bool rangesQuery(const BlockedIPs& store, std::string_view address, DirectQuery& q) {
  if (!store.ranges) return false;
  std::optional<Addr> a = parseIP(address);
  if (!a) return false;
  q.build(*a, address, store.rangePlan());
  return true;
}

// Whether a reply lists the address: by the query's rule when there was one.
bool listedByReply(const RedisResult& got, const DirectQuery* q) {
  if (q == nullptr) return listedBy(got);
  size_t allowKey = 0;
  return got.ok() && listedByRanges(*got.reply, q->blockKeys(), allowKey) == DirectListing::kListed;
}

// A small stack is plenty for a lookup (hiredis and the resolver included) and keeps a burst
// of workers cheap.
constexpr size_t kWorkerStack = 256 * 1024;

}  // namespace

// One generator for the whole process, shared by all lookups and event loops.
int64_t randomSleepNs(int64_t timeoutNs) {
  static auto* mu = new std::mutex;
  static auto* gen = new std::mt19937_64(std::random_device{}());
  if (timeoutNs <= 0) return 0;
  uint64_t bound = timeoutNs > INT64_MAX / 2 ? static_cast<uint64_t>(INT64_MAX)
                                             : static_cast<uint64_t>(timeoutNs) * 2;
  std::uniform_int_distribution<uint64_t> dist(0, bound - 1);
  std::lock_guard<std::mutex> l(*mu);
  return static_cast<int64_t>(dist(*gen));
}

namespace {

// Sleeps until t on the monotonic clock; an interrupted sleep goes on to the same moment.
void sleepUntil(std::chrono::steady_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  timespec ts{static_cast<time_t>(ns.count() / 1'000'000'000),
              static_cast<long>(ns.count() % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

size_t defaultMaxWorkers() { return 10 * availableProcessors(); }

}  // namespace

LookupPool::LookupPool(std::chrono::milliseconds idleTimeout, size_t maxWorkers)
    : idleTimeout_(idleTimeout), maxWorkers_(maxWorkers > 0 ? maxWorkers : defaultMaxWorkers()) {}

LookupPool& lookupPool() {
  static auto* pool = new LookupPool;
  return *pool;
}

size_t LookupPool::threads() const {
  std::lock_guard<std::mutex> l(mu_);
  return threads_;
}

size_t LookupPool::idleThreads() const {
  std::lock_guard<std::mutex> l(mu_);
  return idle_;
}

size_t LookupPool::jobsAlive() const { return jobsAlive_.load(); }

std::chrono::steady_clock::time_point deadlineAfter(std::chrono::steady_clock::time_point now,
                                                    std::chrono::nanoseconds wait) {
  const auto room = std::chrono::steady_clock::time_point::max() - now;
  return wait < room ? now + wait : std::chrono::steady_clock::time_point::max();
}

LookupPool::Job* LookupPool::newJob(BlockedIPs& store, std::string_view address) {
  Job* job = new Job;
  job->store = &store;
  job->len = static_cast<uint8_t>(std::min(address.size(), kMaxAddrText));
  memcpy(job->address, address.data(), job->len);
  jobsAlive_.fetch_add(1, std::memory_order_relaxed);
  return job;
}

void LookupPool::release(Job* job) {
  if (job->owners.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete job;
    jobsAlive_.fetch_sub(1, std::memory_order_relaxed);
  }
}

LookupPool::Outcome LookupPool::lookup(BlockedIPs& store, std::string_view address, bool cached,
                                       bool randomSleep, int64_t timeoutNs,
                                       std::chrono::nanoseconds wait, bool& blocked) {
  const auto deadline = deadlineAfter(std::chrono::steady_clock::now(), wait);
  if (address.size() > kMaxAddrText) {
    blocked = false;  // no address text is that long
    return Outcome::kAnswered;
  }
  if (randomSleep) {
    // The sleep is the worker's first step; the deadline started with it. A sleep that ends
    // at or after the deadline loses to it whatever the store would say.
    const auto wake = deadlineAfter(std::chrono::steady_clock::now(),
                                    std::chrono::nanoseconds(randomSleepNs(timeoutNs)));
    if (wake >= deadline) {
      sleepUntil(deadline);
      return Outcome::kTimedOut;
    }
    sleepUntil(wake);
  }
  if (cached) {
    blocked = store.IsBlocked(address, true);  // one probe of the snapshot: it cannot block
    return Outcome::kAnswered;
  }
  return lookupDirect(store, address, deadline, blocked);
}

// A plain GET runs on the calling thread while the lookup waits, so that the common case costs
// no hand-off between threads: the waiting thread sends the GET and reads its reply itself,
// and stops at the deadline. That is the worker-and-deadline rule with the worker's first
// steps run by the waiter: the wait for the answer still ends at the deadline whatever Redis
// does, and when the deadline comes first, what is left of the GET (its reply, within the
// client's own time-outs) goes to a worker, which finishes it by itself and drops the answer.
LookupPool::Outcome LookupPool::lookupDirect(BlockedIPs& store, std::string_view address,
                                             std::chrono::steady_clock::time_point deadline,
                                             bool& blocked) {
  RedisClient& client = *store.r;
  char keyText[kMaxDirectKey];
  const std::string_view key = directKey(address, keyText);
  DirectQuery query;
  const DirectQuery* q = rangesQuery(store, address, query) ? &query : nullptr;
  const RedisArgs mget(RedisArgs::Formatted{query.command()});
  RedisCall call;
  const RedisClient::Reserve reserved = q != nullptr
                                            ? client.reserve(call, deadline, &mget)
                                            : client.reserve(call, deadline, {kLookupCommand, key});
  switch (reserved) {
    case RedisClient::Reserve::kStopped:
      // Every connection stayed busy until the deadline. An answer now could only be dropped,
      // so no GET is sent for it, as for a queued job whose lookup has given up. Connections
      // may be held by queued jobs whose worker could not be started: try again to start one.
      ensureWorkers();
      return Outcome::kTimedOut;
    case RedisClient::Reserve::kNoSlot:
      blocked = false;  // the client's own failure: not blacklisted
      return Outcome::kAnswered;
    case RedisClient::Reserve::kTaken:
      break;
  }
  if (!call.sent() && std::chrono::steady_clock::now() >= deadline) {
    client.finish(call);  // the slot came too late: nothing is sent, as above
    return Outcome::kTimedOut;
  }
  if (call.connected()) {
    // unless it went ahead with the connection
    if (q != nullptr) {
      client.send(call, mget);
    } else {
      client.send(call, {kLookupCommand, key});
    }
    if (client.drive(call, deadline)) {
      blocked = listedByReply(call.result(), q);
      client.finish(call);
      return Outcome::kAnswered;
    }
    Job* job = newJob(store, address);
    job->call = std::move(call);
    job->finishOnly = true;
    job->owners.store(1, std::memory_order_relaxed);  // nobody waits for it
    enqueue(job);
    return Outcome::kTimedOut;
  }
  // No open connection to reuse: a worker opens one, which may take up to the connect
  // time-out, and sends the GET, while this lookup waits for it until the deadline as usual.
  Job* job = newJob(store, address);
  job->call = std::move(call);
  job->deadline = deadline;
  enqueue(job);
  return await(job, deadline, blocked);
}

void LookupPool::enqueue(Job* job) {
  bool spawn;
  {
    std::lock_guard<std::mutex> l(mu_);
    queue_.push_back(job);
    spawn = claimSpawnLocked();
  }
  // The wake-up goes out after the lock is released: a worker woken under it would at once
  // block on the lock again, one more pair of context switches per lookup.
  if (spawn) {
    spawnWorker();
  } else {
    wake_.notify_one();
  }
}

void LookupPool::ensureWorkers() {
  bool spawn;
  {
    std::lock_guard<std::mutex> l(mu_);
    spawn = claimSpawnLocked();
  }
  if (spawn) spawnWorker();
}

bool LookupPool::claimSpawnLocked() {
  // Every queued job needs a worker of its own: an idle one, or one more while there is room.
  if (idle_ + starting_ + returning_ >= queue_.size() || threads_ >= maxWorkers_) return false;
  starting_++;
  threads_++;
  return true;
}

void LookupPool::spawnWorker() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kWorkerStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, &LookupPool::workerMain, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No worker could be started (thread limit): the job waits for a busy worker to come
    // free or for a later lookup to start one, and its lookup passes at its deadline.
    std::lock_guard<std::mutex> l(mu_);
    starting_--;
    threads_--;
  }
}

LookupPool::Outcome LookupPool::await(Job* job, std::chrono::steady_clock::time_point deadline,
                                      bool& blocked) {
  Outcome outcome;
  {
    std::unique_lock<std::mutex> l(job->mu);
    job->cv.wait_until(l, deadline, [job] { return job->done; });
    outcome = job->done ? Outcome::kAnswered : Outcome::kTimedOut;
    blocked = job->blocked;
  }
  if (outcome == Outcome::kTimedOut) job->abandoned.store(true, std::memory_order_release);
  release(job);
  return outcome;
}

void* LookupPool::workerMain(void* self) {
  static_cast<LookupPool*>(self)->workerLoop();
  return nullptr;
}

void LookupPool::workerLoop() {
  std::unique_lock<std::mutex> l(mu_);
  starting_--;
  for (;;) {
    while (queue_.empty()) {
      idle_++;
      bool woke = wake_.wait_for(l, idleTimeout_, [this] { return !queue_.empty(); });
      idle_--;
      if (!woke) {
        threads_--;
        return;
      }
    }
    Job* job = queue_.front();
    queue_.pop_front();
    l.unlock();
    run(job);
    l.lock();
    returning_--;
  }
}

void LookupPool::run(Job* job) {
  // A lookup that has given up, by its deadline or by leaving, wants no answer: its GET is not
  // sent. A GET already under way is always finished, so that its connection comes back.
  auto wanted = [job] {
    return !job->finishOnly && !job->abandoned.load(std::memory_order_acquire) &&
           std::chrono::steady_clock::now() < job->deadline;
  };
  RedisClient& client = *job->store->r;
  const std::string_view address(job->address, job->len);
  DirectQuery query;
  const DirectQuery* q = rangesQuery(*job->store, address, query) ? &query : nullptr;
  bool answer = false;
  if (wanted()) {
    // Opening a connection may take up to the connect time-out, and the lookup may give up
    // meanwhile. A failure to open is an answer, "not blacklisted".
    if (!client.connect(job->call)) {
      answer = true;
    } else if (wanted()) {
      char key[kMaxDirectKey];
      if (q != nullptr) {
        client.send(job->call, RedisArgs(RedisArgs::Formatted{q->command()}));
      } else {
        client.send(job->call, {kLookupCommand, directKey(address, key)});
      }
      answer = true;
    }
  }
  client.drive(job->call, std::chrono::steady_clock::time_point::max());
  const bool blocked = listedByReply(job->call.result(), q);
  // Count this worker as available before the answer wakes the lookup and before the GET's
  // connection slot is given back, so that the next job finds it instead of starting another
  // thread.
  {
    std::lock_guard<std::mutex> l(mu_);
    returning_++;
  }
  client.finish(job->call);
  if (answer) {
    {
      std::lock_guard<std::mutex> l(job->mu);
      job->blocked = blocked;
      job->done = true;
    }
    job->cv.notify_one();
  }
  release(job);
}

}  // namespace blacklist
