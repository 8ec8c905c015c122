#include "lookup_pool.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>

#include "address.h"
#include "redis.h"
#include "redis_client.h"

namespace blacklist {

// One lookup's slot. Two owners, the waiting lookup and the worker; the last to let go frees
// it. The worker only ever takes the slot's own short lock to leave its answer, so it can never
// be held up by a lookup that has given up.
struct LookupPool::Job {
  BlockedIPs* store;
  bool cached;
  bool randomSleep;
  int64_t timeoutNs;
  uint8_t len;
  char address[kMaxAddrText + 1];

  std::atomic<int> owners{2};
  std::atomic<bool> abandoned{false};  // the lookup stopped waiting: the answer is not wanted
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool blocked = false;
};

namespace {

// A small stack is plenty for a lookup (hiredis and the resolver included) and keeps a burst
// of workers cheap.
constexpr size_t kWorkerStack = 256 * 1024;

// One generator for the whole process, shared by all workers.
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

void sleepNs(int64_t ns) {
  timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace

LookupPool::LookupPool(std::chrono::milliseconds idleTimeout) : idleTimeout_(idleTimeout) {}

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

LookupPool::Outcome LookupPool::lookup(BlockedIPs& store, std::string_view address, bool cached,
                                       bool randomSleep, int64_t timeoutNs,
                                       std::chrono::nanoseconds wait, bool& blocked) {
  Job* job = new Job;
  job->store = &store;
  job->cached = cached;
  job->randomSleep = randomSleep;
  job->timeoutNs = timeoutNs;
  job->len = static_cast<uint8_t>(std::min(address.size(), kMaxAddrText));
  memcpy(job->address, address.data(), job->len);
  jobsAlive_.fetch_add(1, std::memory_order_relaxed);

  // A plain GET can only run while the Redis client has a connection for it. A worker beyond
  // the client's pool size would just wait for one, up to the client's pool time-out, long
  // after its lookup gave up; a job left in the queue instead costs no thread and is skipped
  // once its lookup has given up. Lookups that sleep first are not held back.
  const size_t workerLimit = !cached && !randomSleep ? store.r->poolSize() : SIZE_MAX;
  bool spawn = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    queue_.push_back(job);
    // Every queued job needs a worker of its own: wake an idle one, or start one more.
    if (idle_ + starting_ + returning_ < queue_.size() && threads_ < workerLimit) {
      spawn = true;
      starting_++;
      threads_++;
    }
  }
  // The wake-up goes out after the lock is released: a worker woken under it would at once
  // block on the lock again, one more pair of context switches per lookup.
  if (!spawn) wake_.notify_one();
  if (spawn) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kWorkerStack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, &LookupPool::workerMain, this);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      // No worker could be started (thread limit): the job waits for a busy worker to come
      // free, and the lookup passes at its deadline if none does.
      std::lock_guard<std::mutex> l(mu_);
      starting_--;
      threads_--;
    }
  }

  // The deadline starts once the worker has the job. A wait too long for the clock saturates
  // instead of wrapping into the past.
  const auto now = std::chrono::steady_clock::now();
  const auto room = std::chrono::steady_clock::time_point::max() - now;
  const auto deadline = wait < room ? now + wait : std::chrono::steady_clock::time_point::max();
  Outcome outcome;
  {
    std::unique_lock<std::mutex> l(job->mu);
    job->cv.wait_until(l, deadline, [job] { return job->done; });
    outcome = job->done ? Outcome::kAnswered : Outcome::kTimedOut;
    blocked = job->blocked;
  }
  if (outcome == Outcome::kTimedOut) job->abandoned.store(true, std::memory_order_release);
  if (job->owners.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete job;
    jobsAlive_.fetch_sub(1, std::memory_order_relaxed);
  }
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
  // A lookup that gave up before its job was even picked up wants no answer: skip the work.
  if (job->abandoned.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> l(mu_);
    returning_++;
  } else {
    if (job->randomSleep) {
      int64_t ns = randomSleepNs(job->timeoutNs);
      if (ns > 0) sleepNs(ns);
    }
    bool blocked = job->store->IsBlocked(std::string_view(job->address, job->len), job->cached);
    // Count this worker as available before the answer wakes the lookup, so that the lookup's
    // next job finds it instead of starting another thread.
    {
      std::lock_guard<std::mutex> l(mu_);
      returning_++;
    }
    {
      std::lock_guard<std::mutex> l(job->mu);
      job->blocked = blocked;
      job->done = true;
    }
    job->cv.notify_one();
  }
  if (job->owners.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete job;
    jobsAlive_.fetch_sub(1, std::memory_order_relaxed);
  }
}

}  // namespace blacklist
