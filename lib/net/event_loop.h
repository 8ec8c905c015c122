// One event loop: an epoll instance, its timers and the work that is ready to run, all owned by
// the one thread that calls run(). Nothing here is shared between threads; each loop thread of
// the socket service has a loop of its own, with its own connections and Redis pipeline.
//
// An iteration waits for descriptors and the earliest timer, dispatches the descriptors that
// are ready, fires the timers that are due, runs the deferred work (ready()), and then runs the
// before-sleep hooks (a pipeline flushes what the iteration queued, so that the commands of many
// requests leave in one write). Deferring lets a handler finish whatever it was doing before a
// consequence of it runs: a reply that completes a request never runs that request's next line
// from inside the reply's own read loop.
//
// A loop with work in flight (busy()) polls without sleeping for a short while before it
// sleeps: a reply that arrives while the thread is awake costs no wake-up, which on a busy
// machine is the larger part of a round trip to Redis.
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace blacklist {

using Clock = std::chrono::steady_clock;

// Something with a descriptor in the loop.
class IoHandler {
 public:
  virtual void onEvents(uint32_t events) = 0;

 protected:
  ~IoHandler() = default;
};

// Something with a timer in the loop; token is what at() returned.
class TimerHandler {
 public:
  virtual void onTimer(uint64_t token) = 0;

 protected:
  ~TimerHandler() = default;
};

// Deferred work: run once, at the end of the current iteration.
class ReadyHandler {
 public:
  virtual void onReady() = 0;

 protected:
  ~ReadyHandler() = default;
};

class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // The descriptor's events go to h until remove(); false with errno set on failure.
  bool add(int fd, uint32_t events, IoHandler* h);
  bool modify(int fd, uint32_t events, IoHandler* h);
  void remove(int fd);

  // A timer at `when`; returns its token (never 0). A cancelled timer does not fire.
  uint64_t at(Clock::time_point when, TimerHandler* h);
  void cancel(uint64_t token);

  // Runs h->onReady() in this iteration's deferred stage, once however often it is asked.
  // The handler must stay alive until then, or call unready().
  void ready(ReadyHandler* h);
  void unready(ReadyHandler* h);

  // Called before the loop goes to wait, every iteration.
  void beforeSleep(std::function<void()> hook) { hooks_.push_back(std::move(hook)); }
  // Whether something is in flight that an imminent event will complete; the loop polls for
  // up to pollNs before it sleeps while this says yes.
  void busyWhen(std::function<bool()> busy, int64_t pollNs) {
    busy_ = std::move(busy);
    pollNs_ = pollNs;
  }

  // Runs iterations for ever.
  [[noreturn]] void run();
  // One iteration, waiting at most `limit` (tests).
  void runOnce(std::chrono::nanoseconds limit);

 private:
  void dispatch(int n);
  void fireTimers();
  void runReady();

  // The timers: a binary heap ordered by time, then by when they were set, and a slot per timer
  // that knows where in the heap it stands, so that a cancel is a removal from the middle. A
  // token is the slot's generation and number: a cancel of a timer that already fired finds a
  // newer generation and does nothing. Slots and heap are reused: setting and cancelling a
  // timer allocates nothing once the loop has warmed up.
  struct TimerEntry {
    Clock::time_point when;
    uint64_t seq;
    TimerHandler* h;
    uint32_t slot;
  };
  struct TimerSlot {
    uint32_t gen = 1;
    uint32_t pos;  // in heap_, or kFreeSlot
  };
  static constexpr uint32_t kFreeSlot = UINT32_MAX;
  void placeTimer(size_t i, const TimerEntry& e);
  void siftUp(size_t i);
  void siftDown(size_t i);
  void removeTimer(size_t i);

  int epfd_;
  std::vector<epoll_event> events_;
  std::vector<TimerEntry> heap_;
  std::vector<TimerSlot> slots_;
  std::vector<uint32_t> freeSlots_;
  uint64_t nextSeq_ = 0;
  std::vector<ReadyHandler*> ready_, running_;
  std::vector<std::function<void()>> hooks_;
  std::function<bool()> busy_;
  int64_t pollNs_ = 0;
};

}  // namespace blacklist
