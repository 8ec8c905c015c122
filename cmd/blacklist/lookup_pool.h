// Long-lived workers for the lookups that can block (direct GETs, `random-sleep`).
//
// A lookup hands its address to a worker and waits for the answer or its deadline, whichever
// comes first. A worker never waits to deliver: it leaves the answer in the lookup's slot and
// moves on, and whichever side lets go of the slot last frees it, so a late answer is simply
// dropped. Workers are started only when every existing one is busy (a slow Redis must not
// starve other lookups) and retire after a spell of idleness, so the request path creates no
// thread while traffic is steady and nothing is left behind once it stops.
//
// A plain GET (no random sleep) starts on the waiting thread instead, on an open connection of
// the Redis client, and goes to a worker only for what cannot be done within the deadline:
// opening a connection, or reading a reply that comes too late. A GET holds a connection slot
// of the client from the start, so such work never needs more workers than the client has
// connections.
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
  explicit LookupPool(std::chrono::milliseconds idleTimeout = std::chrono::seconds(10));
  // Workers may still be finishing a late lookup at any time, so a pool is never destroyed.
  ~LookupPool() = delete;
  LookupPool(const LookupPool&) = delete;
  LookupPool& operator=(const LookupPool&) = delete;

  enum class Outcome { kAnswered, kTimedOut };

  // Asks store.IsBlocked(address, cached), after a random sleep in [0, 2*timeout) when
  // randomSleep is set, and waits for the answer until `wait` after the worker has been
  // handed the job (from the start, for a plain GET). On kAnswered, blocked holds the store's
  // answer.
  Outcome lookup(BlockedIPs& store, std::string_view address, bool cached, bool randomSleep,
                 int64_t timeoutNs, std::chrono::nanoseconds wait, bool& blocked);

  // Figures for tests and benchmarks.
  size_t threads() const;
  size_t idleThreads() const;
  size_t jobsAlive() const;  // lookups whose slot has not been freed yet

  struct Job;

 private:
  Outcome lookupDirect(BlockedIPs& store, std::string_view address, std::chrono::nanoseconds wait,
                       bool& blocked);
  Job* newJob(BlockedIPs& store, std::string_view address, bool cached, bool randomSleep,
              int64_t timeoutNs);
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

// The process-wide pool; never destroyed, since workers may outlive main.
LookupPool& lookupPool();

}  // namespace blacklist
