#include "listener.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>

#include "format.h"
#include "io.h"
#include "log.h"
#include "values.h"

namespace blacklist {
namespace {

// Waiting clients are closed after this long without any connection ending.
constexpr std::chrono::seconds kShedAfter{5};
// Below this many descriptors the limit is worth a line in the log.
constexpr int64_t kLowDescriptorLimit = 4096;

int64_t softDescriptorLimit() {
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur > static_cast<rlim_t>(INT64_MAX)) {
    return INT64_MAX;
  }
  return static_cast<int64_t>(rl.rlim_cur);
}

int64_t openDescriptors() {
  int64_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    n--;  // the directory's own
  }
  return n;
}

// A connection that went away before we took it, an interrupted call, or (on TCP) an error
// already pending on the new connection: the next one may be fine.
bool passing(int e) {
  switch (e) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

}  // namespace

int listenBacklog() {
  int fd = open("/proc/sys/net/core/somaxconn", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SOMAXCONN;
  char buf[32];
  ssize_t n;
  do {
    n = read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  close(fd);
  std::string_view text(buf, n > 0 ? static_cast<size_t>(n) : 0);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  int64_t v = 0;
  if (parseDecimal(text, v) && v > 0 && v <= INT32_MAX) return static_cast<int>(v);
  return SOMAXCONN;
}

void raiseDescriptorLimit() {
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

DescriptorBudget descriptorBudget(int64_t loops) {
  DescriptorBudget budget;
  budget.baseline = openDescriptors();
  budget.reserve = 2 * loops + 1 + 16;
  const int64_t limit = softDescriptorLimit();
  if (limit < kLowDescriptorLimit) {
    logf("open file limit is %d: at most %d connections at once",
         {limit, std::max<int64_t>(limit - budget.baseline - budget.reserve, 0)});
  }
  return budget;
}

Listener::Listener(EventLoop& loop, int fd, DescriptorBudget budget, ConnectionCounts& counts,
                   Accepted accepted)
    : loop_(loop), fd_(fd), budget_(budget), counts_(counts), accepted_(std::move(accepted)) {}

void Listener::start() {
  if (!loop_.add(fd_, EPOLLIN | EPOLLEXCLUSIVE, this)) fatal("listen error:" + errText(errno));
}

void Listener::onEvents(uint32_t) {
  for (int i = 0; i < 64; i++) {
    if (!roomForOne()) return;
    int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int e = errno;
      if (e == EAGAIN) return;
      if (passing(e)) continue;
      // Out of descriptors or memory: the loop keeps serving the connections it has and
      // takes the next one when they give something back.
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        pause(format("accept failed: %s", {errText(e)}));
        return;
      }
      fatal("accept error:" + errText(e));
    }
    delayMs_ = 0;
    counts_.open.fetch_add(1, std::memory_order_relaxed);
    counts_.accepted.fetch_add(1, std::memory_order_relaxed);
    accepted_(fd);
  }
}

// Whether a connection may be taken without eating into the store's reserve; if not, the
// listener is paused (and waiting clients closed when nothing has come free for a while).
bool Listener::roomForOne() {
  const int64_t free =
      softDescriptorLimit() - budget_.baseline - counts_.open.load(std::memory_order_relaxed);
  if (free >= budget_.reserve) {
    if (waiting_) {
      waiting_ = false;
      delayMs_ = 0;
    }
    return true;
  }
  const uint64_t closed = counts_.closedSoFar.load(std::memory_order_relaxed);
  if (!waiting_ || closed != closedSeen_) {
    waiting_ = true;
    closedSeen_ = closed;
    lastClosed_ = Clock::now();
  } else if (Clock::now() - lastClosed_ >= kShedAfter) {
    if (int shed = shedWaiting(); shed > 0) {
      counts_.shed.fetch_add(static_cast<uint64_t>(shed), std::memory_order_relaxed);
      logf("closed %d waiting connections: no descriptor came free for %v",
           {shed, Duration{std::chrono::nanoseconds(kShedAfter).count()}});
    }
    lastClosed_ = Clock::now();
  }
  pause(format("accept paused: %d descriptors free, %d kept for Redis",
               {std::max<int64_t>(free, 0), budget_.reserve}));
  return false;
}

// Accepts every connection waiting at the listener and closes it at once; returns how many.
int Listener::shedWaiting() {
  int shed = 0;
  for (;;) {
    int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (passing(errno)) continue;
      return shed;
    }
    close(fd);
    shed++;
  }
}

// Stops watching the listener for a while: 5 ms, doubling up to 1 s.
void Listener::pause(const std::string& why) {
  delayMs_ = delayMs_ == 0 ? 5 : std::min<int64_t>(delayMs_ * 2, 1000);
  counts_.pauses.fetch_add(1, std::memory_order_relaxed);
  logf("%s; retrying in %v", {why, Duration{delayMs_ * 1'000'000}});
  loop_.remove(fd_);
  loop_.at(Clock::now() + std::chrono::milliseconds(delayMs_), this);
}

}  // namespace blacklist
