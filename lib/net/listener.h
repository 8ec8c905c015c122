// Accepting connections on a shared listener, one Listener per event loop, within a budget of
// descriptors.
//
// Descriptors: every connection holds one, and so do the store's Redis connections. Each loop
// keeps a reserve of descriptors for the store (the loops' pipelined connections, the
// refresher's and a margin) and stops accepting, with a back-off, while fewer than that are
// free: a crowd of clients can make new ones wait, but never starve the refresher into
// publishing an empty blacklist nor fail the lookups. Waiting clients are taken as connections
// end; when none has ended for a while, the waiting ones are accepted and closed at once, so
// that no client hangs for ever on a server that cannot take it. Running out of descriptors
// or memory in accept() itself pauses the listener the same way instead of spinning on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "event_loop.h"

namespace blacklist {

// Connections open and connections closed so far, over all loops of a server; each loop reads
// them before it accepts. The listener counts a connection open; its owner calls closed().
struct ConnectionCounts {
  std::atomic<int64_t> open{0};
  std::atomic<uint64_t> closedSoFar{0};
  // For the counters: accepted, closed unserved while no descriptor came free, accept pauses.
  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> shed{0};
  std::atomic<uint64_t> pauses{0};

  void closed() {
    open.fetch_sub(1, std::memory_order_relaxed);
    closedSoFar.fetch_add(1, std::memory_order_relaxed);
  }
};

// What the accepting loops share: descriptors open before any connection, and the reserve.
struct DescriptorBudget {
  int64_t baseline = 0;
  int64_t reserve = 0;
};

// Raises the soft descriptor limit to the hard one: the usual soft limit of 1024 would cap the
// connections long before the system does.
void raiseDescriptorLimit();

// The largest backlog the system grants (net.core.somaxconn); listen() cuts anything bigger
// down to it.
int listenBacklog();

// The budget of a server with `loops` loops, taken once everything but the connections is open:
// each loop holds its epoll descriptor and its pipelined Redis connection, the refresher one
// more while it runs. Logs the limit when it is low enough to matter.
DescriptorBudget descriptorBudget(int64_t loops);

// Accepts on the shared listener for one loop. Every loop watches the listener with
// EPOLLEXCLUSIVE, so a new connection wakes one loop, and it stays with the loop that took it:
// accepted(fd) gets the new non-blocking descriptor, already counted open in counts.
class Listener final : IoHandler, TimerHandler {
 public:
  using Accepted = std::function<void(int fd)>;
  Listener(EventLoop& loop, int fd, DescriptorBudget budget, ConnectionCounts& counts,
           Accepted accepted);

  // Watches the listener; a failure is fatal ("listen error:").
  void start();

 private:
  void onEvents(uint32_t) override;
  void onTimer(uint64_t) override { start(); }
  bool roomForOne();
  int shedWaiting();
  void pause(const std::string& why);

  EventLoop& loop_;
  const int fd_;
  const DescriptorBudget budget_;
  ConnectionCounts& counts_;
  const Accepted accepted_;
  int64_t delayMs_ = 0;
  bool waiting_ = false;  // for free descriptors
  uint64_t closedSeen_ = 0;
  Clock::time_point lastClosed_;
};

}  // namespace blacklist
