// Lookups that can block (direct GETs, `random-sleep`), each under its deadline.
//
// A lookup's worker steps run on the waiting thread as far as they can within the deadline,
// and only what cannot goes to a long-lived worker of this pool:
//
// - The random sleep is slept by the waiter, cut short at the deadline: a lookup whose sleep
//   would outlast its deadline passes at the deadline and asks nothing of the store, since an
//   answer after that could only be dropped. A cached lookup after its sleep is one probe of
//   the snapshot; a direct one goes on as a plain GET with what is left of the deadline.
// - A plain GET takes a connection slot of the Redis client, waiting for one no longer than
//   the deadline, and is sent on an open connection by the waiter, who reads the reply until
//   the deadline. A worker gets only the rest: opening a connection (up to the connect
//   time-out) and sending the GET, or reading a reply that comes too late and dropping it.
//
// So a GET is sent only while its lookup still waits for the answer: never after the
// deadline, whether the lookup waited for a slot, for a worker or for its sleep. A worker
// never waits to deliver: it leaves the answer in the lookup's slot and moves on, and
// whichever side lets go of the slot last frees it.
//
// Every job a worker takes holds a connection slot of a Redis client, so a store never has
// more jobs under way than its client has connections (10 per processor). The pool starts a
// worker only when every existing one is busy, never more than `maxWorkers` (by default that
// same figure: more workers than connections could only wait for them), and workers retire
// after a spell of idleness. Under any load the process therefore has at most that many
// workers; a job that finds none free waits in the queue, and its lookup passes at its
// deadline as usual.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string_view>

namespace blacklist {

class BlockedIPs;

class LookupPool {
 public:
  // maxWorkers 0: 10 per processor available at start, the connections of a Redis client.
  explicit LookupPool(std::chrono::milliseconds idleTimeout = std::chrono::seconds(10),
                      size_t maxWorkers = 0);
  // Workers may still be finishing a late lookup at any time, so a pool is never destroyed.
  ~LookupPool() = delete;
  LookupPool(const LookupPool&) = delete;
  LookupPool& operator=(const LookupPool&) = delete;

  enum class Outcome { kAnswered, kTimedOut };

  // Asks store.IsBlocked(address, cached), after a random sleep in [0, 2*timeout) when
  // randomSleep is set, and waits for the answer until `wait` from the call. On kAnswered,
  // blocked holds the store's answer. No address text is longer than kMaxAddrText: a longer
  // text is answered "not blacklisted" at once.
  Outcome lookup(BlockedIPs& store, std::string_view address, bool cached, bool randomSleep,
                 int64_t timeoutNs, std::chrono::nanoseconds wait, bool& blocked);

  // Figures for tests and benchmarks.
  size_t threads() const;
  size_t maxWorkers() const { return maxWorkers_; }
  size_t idleThreads() const;
  size_t jobsAlive() const;  // lookups whose slot has not been freed yet

  struct Job;

 private:
  Outcome lookupDirect(BlockedIPs& store, std::string_view address,
                       std::chrono::steady_clock::time_point deadline, bool& blocked);
  Job* newJob(BlockedIPs& store, std::string_view address);
  // Queues the job and makes sure a worker will take it.
  void enqueue(Job* job);
  // Starts a worker when queued jobs outnumber the workers that will take them, which is the
  // case after a worker could not be started.
  void ensureWorkers();
  bool claimSpawnLocked();  // needs mu_; true when the caller is to start a worker
  void spawnWorker();
  // Waits for the job's answer until the deadline, then lets go of the job.
  Outcome await(Job* job, std::chrono::steady_clock::time_point deadline, bool& blocked);
  // Lets go of one owner's share of the job; the last owner frees it.
  void release(Job* job);
  static void* workerMain(void* self);
  void workerLoop();
  void run(Job* job);

  const std::chrono::milliseconds idleTimeout_;
  const size_t maxWorkers_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Job*> queue_;
  size_t threads_ = 0;
  size_t idle_ = 0;       // workers waiting for a job
  size_t starting_ = 0;   // workers created but not yet waiting
  size_t returning_ = 0;  // workers that have answered and are coming back for more
  std::atomic<size_t> jobsAlive_{0};
};

// The `random-sleep` draw: uniform in [0, 2*timeout), 0 when that range is empty. One
// generator for the whole process, safe to call from any thread.
int64_t randomSleepNs(int64_t timeoutNs);

// now + wait, saturating at the clock's end instead of wrapping into the past, so that a
// deadline set as far as the settings allow is still in the future.
std::chrono::steady_clock::time_point deadlineAfter(std::chrono::steady_clock::time_point now,
                                                    std::chrono::nanoseconds wait);

// The process-wide pool; never destroyed, since workers may outlive main.
LookupPool& lookupPool();

}  // namespace blacklist
