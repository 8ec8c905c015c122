/*
 * Wraps epoll, keeps timers in an indexed binary heap and holds deferred handlers in two lists.
 * Each live timer has an entry in heap_ and a slot recording its position there, so entries are
 * moved through placeTimer, which writes both. runOnce drives everything: hooks, a wait bounded by
 * the earliest timer, then dispatch, fireTimers and runReady. Handlers are bare pointers called
 * from inside these stages, and may set timers or queue work meanwhile.
 */
#include "event_loop.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace blacklist {

EventLoop::EventLoop() : epfd_(epoll_create1(EPOLL_CLOEXEC)), events_(256) {}

EventLoop::~EventLoop() {
  if (epfd_ >= 0) close(epfd_);
}

bool EventLoop::add(int fd, uint32_t events, IoHandler* h) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = h;
  return epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

bool EventLoop::modify(int fd, uint32_t events, IoHandler* h) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = h;
  return epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) == 0;
}

void EventLoop::remove(int fd) { epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr); }

namespace {

bool earlier(Clock::time_point aWhen, uint64_t aSeq, Clock::time_point bWhen, uint64_t bSeq) {
  return aWhen < bWhen || (aWhen == bWhen && aSeq < bSeq);
}

}  // namespace

void EventLoop::placeTimer(size_t i, const TimerEntry& e) {
  heap_[i] = e;
  slots_[e.slot].pos = static_cast<uint32_t>(i);
}

// The entry is copied first because parents moving down overwrite its place. The closing
// placeTimer runs even when nothing moved: at() relies on it to record a new timer's position.
void EventLoop::siftUp(size_t i) {
  const TimerEntry e = heap_[i];
  while (i > 0) {
    size_t parent = (i - 1) / 2;
    if (!earlier(e.when, e.seq, heap_[parent].when, heap_[parent].seq)) break;
    placeTimer(i, heap_[parent]);
    i = parent;
  }
  placeTimer(i, e);
}

void EventLoop::siftDown(size_t i) {
  const TimerEntry e = heap_[i];
  const size_t n = heap_.size();
  for (;;) {
    size_t child = 2 * i + 1;
    if (child >= n) break;
    if (child + 1 < n &&
        earlier(heap_[child + 1].when, heap_[child + 1].seq, heap_[child].when, heap_[child].seq)) {
      child++;
    }
    if (!earlier(heap_[child].when, heap_[child].seq, e.when, e.seq)) break;
    placeTimer(i, heap_[child]);
    i = child;
  }
  placeTimer(i, e);
}

// Takes the timer at heap position i out and frees its slot.
void EventLoop::removeTimer(size_t i) {
  TimerSlot& slot = slots_[heap_[i].slot];
  slot.pos = kFreeSlot;
  if (++slot.gen == 0) slot.gen = 1;  // a token is never 0
  freeSlots_.push_back(heap_[i].slot);
  // The last entry fills the hole. If the removed timer was itself last, pop_back has finished the
  // job and position i no longer exists.
  const TimerEntry last = heap_.back();
  heap_.pop_back();
  if (i == heap_.size()) return;
  placeTimer(i, last);
  // The filler may come from another branch, so it can be earlier than its new parent or later
  // than its children. siftUp may move it, hence the position is read back from its slot.
  siftUp(i);
  siftDown(slots_[last.slot].pos);
}

uint64_t EventLoop::at(Clock::time_point when, TimerHandler* h) {
  uint32_t slot;
  if (freeSlots_.empty()) {
    slot = static_cast<uint32_t>(slots_.size());
    slots_.push_back(TimerSlot{1, kFreeSlot});
  } else {
    slot = freeSlots_.back();
    freeSlots_.pop_back();
  }
  heap_.push_back(TimerEntry{when, nextSeq_++, h, slot});
  siftUp(heap_.size() - 1);
  // Generation 1 in slot 3 gives 0x100000003.
  return (static_cast<uint64_t>(slots_[slot].gen) << 32) | slot;
}

void EventLoop::cancel(uint64_t token) {
  const uint64_t slot = token & 0xffffffffu;
  if (slot >= slots_.size()) return;
  const TimerSlot& s = slots_[slot];
  if (s.gen != (token >> 32) || s.pos == kFreeSlot) return;
  removeTimer(s.pos);
}

void EventLoop::ready(ReadyHandler* h) {
  // Only ready_ is searched, so a handler can queue itself again from its own onReady() and run in
  // the next batch.
  if (std::find(ready_.begin(), ready_.end(), h) == ready_.end()) ready_.push_back(h);
}

void EventLoop::unready(ReadyHandler* h) {
  // Entries are nulled, not erased, because runReady may be walking running_ by index; it skips
  // nulls.
  std::replace(ready_.begin(), ready_.end(), h, static_cast<ReadyHandler*>(nullptr));
  std::replace(running_.begin(), running_.end(), h, static_cast<ReadyHandler*>(nullptr));
}

void EventLoop::dispatch(int n) {
  for (int i = 0; i < n; i++) {
    static_cast<IoHandler*>(events_[i].data.ptr)->onEvents(events_[i].events);
  }
}

void EventLoop::fireTimers() {
  if (heap_.empty()) return;
  const Clock::time_point now = Clock::now();
  while (!heap_.empty() && heap_.front().when <= now) {
    const TimerEntry e = heap_.front();
    // The token must be built before removeTimer changes the generation. Removing the timer before
    // the call makes a handler's cancel of its own token a no-op.
    const uint64_t token = (static_cast<uint64_t>(slots_[e.slot].gen) << 32) | e.slot;
    removeTimer(0);
    e.h->onTimer(token);
  }
}

void EventLoop::runReady() {
  // Work made ready by ready work runs in the same stage, so that nothing waits for an event.
  while (!ready_.empty()) {
    running_.swap(ready_);
    for (size_t i = 0; i < running_.size(); i++) {
      if (ReadyHandler* h = running_[i]) {
        running_[i] = nullptr;
        h->onReady();
      }
    }
    running_.clear();
  }
}

void EventLoop::runOnce(std::chrono::nanoseconds limit) {
  for (auto& hook : hooks_) hook();
  int64_t waitNs = limit.count();
  if (!heap_.empty()) {
    auto untilTimer =
        std::chrono::duration_cast<std::chrono::nanoseconds>(heap_.front().when - Clock::now())
            .count();
    // An overdue timer gives a negative difference, clamped to 0 so the wait returns at once. With
    // a one-hour limit and a timer 3 ms away, waitNs is about 3,000,000.
    waitNs = std::clamp<int64_t>(untilTimer, 0, waitNs);
  }
  int n = 0;
  if (waitNs > 0 && pollNs_ > 0 && busy_ && busy_()) {
    // Poll a little before sleeping: see the header.
    const Clock::time_point stop =
        Clock::now() + std::chrono::nanoseconds(std::min(pollNs_, waitNs));
    do {
      n = epoll_wait(epfd_, events_.data(), static_cast<int>(events_.size()), 0);
    } while (n == 0 && Clock::now() < stop);
  }
  if (n == 0) {
    timespec ts{static_cast<time_t>(waitNs / 1'000'000'000),
                static_cast<long>(waitNs % 1'000'000'000)};
    n = epoll_pwait2(epfd_, events_.data(), static_cast<int>(events_.size()), &ts, nullptr);
  }
  // A failed wait, such as one interrupted by a signal, gives -1: nothing is dispatched, but due
  // timers and deferred work still run.
  if (n > 0) dispatch(n);
  fireTimers();
  runReady();
}

void EventLoop::run() {
  for (;;) runOnce(std::chrono::hours(1));
}

}  // namespace blacklist
