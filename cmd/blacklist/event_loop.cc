/*
 * Runs handlers on one epoll descriptor. Each turn calls the hooks, waits for events no longer
 * than the next timer allows, then dispatches the events, fires the due timers and runs the ready
 * work, in that order. Handlers are kept as plain pointers, so they must outlive their
 * registration.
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

uint64_t EventLoop::at(Clock::time_point when, TimerHandler* h) {
  uint64_t token = nextToken_++;
  // The token in the key keeps timers with equal times apart and fires them in the order they were
  // set; timerIndex_ lets cancel find the key from the token alone.
  timers_.emplace(std::make_pair(when, token), h);
  timerIndex_.emplace(token, when);
  return token;
}

void EventLoop::cancel(uint64_t token) {
  auto it = timerIndex_.find(token);
  if (it == timerIndex_.end()) return;
  timers_.erase(std::make_pair(it->second, token));
  timerIndex_.erase(it);
}

void EventLoop::ready(ReadyHandler* h) {
  if (std::find(ready_.begin(), ready_.end(), h) == ready_.end()) ready_.push_back(h);
}

void EventLoop::unready(ReadyHandler* h) {
  // Entries are set to null and not erased, because runReady may be walking running_ by index; it
  // skips the nulls.
  std::replace(ready_.begin(), ready_.end(), h, static_cast<ReadyHandler*>(nullptr));
  std::replace(running_.begin(), running_.end(), h, static_cast<ReadyHandler*>(nullptr));
}

void EventLoop::dispatch(int n) {
  for (int i = 0; i < n; i++) {
    static_cast<IoHandler*>(events_[i].data.ptr)->onEvents(events_[i].events);
  }
}

void EventLoop::fireTimers() {
  const Clock::time_point now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first.first <= now) {
    auto it = timers_.begin();
    uint64_t token = it->first.second;
    TimerHandler* h = it->second;
    // Both entries go before the call, so onTimer may set new timers, and cancelling its own token
    // does nothing.
    timers_.erase(it);
    timerIndex_.erase(token);
    h->onTimer(token);
  }
}

void EventLoop::runReady() {
  // Work made ready by ready work runs in the same stage, so that nothing waits for an event.
  while (!ready_.empty()) {
    // Handlers that queue work during the walk add to ready_, never to the vector being walked.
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
  if (!timers_.empty()) {
    auto untilTimer = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          timers_.begin()->first.first - Clock::now())
                          .count();
    // An overdue timer gives 0, and one 5 ms away cuts a limit of an hour to 5 ms.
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
  // Also reached with a wait of 0, which collects pending events without sleeping. If the wait
  // fails, nothing is dispatched but timers and ready work still run.
  if (n == 0) {
    timespec ts{static_cast<time_t>(waitNs / 1'000'000'000),
                static_cast<long>(waitNs % 1'000'000'000)};
    n = epoll_pwait2(epfd_, events_.data(), static_cast<int>(events_.size()), &ts, nullptr);
  }
  if (n > 0) dispatch(n);
  fireTimers();
  runReady();
}

void EventLoop::run() {
  for (;;) runOnce(std::chrono::hours(1));
}

}  // namespace blacklist
