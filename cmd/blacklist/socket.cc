// The socket service: the front-end for web servers that talk to us over a Unix-domain stream
// socket, one JSON object per line in, one verdict line out.
//
// Start-up runs the PID-file guard, clears a socket file left by an earlier run, creates the
// one store that all connections share and listens with the largest backlog the system allows.
// Then a few event-loop threads (one per processor by default) serve every connection: each
// loop accepts from the shared listener, and a connection stays on the loop that accepted it.
// A connection is a record and a buffer, not a thread: its bytes are read into the loop's
// buffer and only a partial line is kept with the connection, so an idle connection costs its
// request record and little else.
//
// Contract of a loop thread: it alone owns its connections, their request records, its JSON
// decoder, its Redis pipeline and its timers; it shares only the store (whose snapshot has its
// own lock), the read-only settings and the logger. A loop holds its log lines while it works
// and writes them together before it answers a request and before it sleeps. A request whose
// lookups cannot block (a cached lookup without `random-sleep`) is read, decoded, decided and
// answered without leaving the loop. A request whose lookups can block (a direct GET, a
// `random-sleep` lookup) is parked on its connection with a timer at its deadline, and the
// connection's later lines wait behind it, so answers keep the order of the lines.
//
// Parking is how we keep the rule that every lookup runs on a task of its own under a
// deadline and that a late answer is dropped: the parked lookup is that task, the timer is its
// deadline, and whichever comes first (the reply, or the timer) decides the lookup. A reply
// that comes after the deadline finds its lookup forgotten and is dropped by the pipeline; the
// loop never waits for it, and nothing else is held while it is on its way. A request's direct
// GETs go out together and are decided in candidate order (stopping at the first listed one),
// each under its own deadline from the moment it was sent, so a slow Redis costs a request
// about one deadline however many candidates it has. `random-sleep` lookups run one after
// another, as the sleep of each one is drawn when it starts.
#include "socket.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "address.h"
#include "event_loop.h"
#include "io.h"
#include "log.h"
#include "lookup_pool.h"
#include "redis.h"
#include "redis_client.h"
#include "redis_pipeline.h"
#include "settings.h"
#include "verdict.h"

namespace blacklist {
namespace {

constexpr int64_t kRefreshIntervalNs = 15'000'000'000;

std::string errText(int e) {
  char buf[256];
  return strerror_r(e, buf, sizeof buf);  // the GNU form: returns the text
}

}  // namespace

// --- PID file ---------------------------------------------------------------------------

namespace {

// Reads a whole file of at most 1 MiB; anything bigger is no PID file.
bool readWholeFile(const std::string& path, std::string& out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  bool ok = true;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || out.size() + static_cast<size_t>(n) > (1u << 20)) {
      ok = false;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return ok;
}

// An optional sign and decimal digits, within the signed 32-bit range.
bool parsePid(std::string_view s, int32_t& out) {
  int64_t v;
  if (!parseDecimal(s, v) || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int32_t>(v);
  return true;
}

}  // namespace

ProcessCheck processExists(int32_t pid) {
  if (pid <= 0) return {false, format("invalid process ID %d", {pid})};
  struct statfs fs;
  if (statfs("/proc", &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC) {
    std::string entry = "/proc/" + std::to_string(pid);
    struct stat st;
    if (stat(entry.c_str(), &st) == 0) return {true, {}};
    if (errno == ENOENT) return {false, {}};
    return {false, "stat " + entry + ": " + errText(errno)};
  }
  if (kill(pid, 0) == 0 || errno == EPERM) return {true, {}};
  if (errno == ESRCH) return {false, {}};
  return {false, format("signal 0 to %d: %s", {pid, errText(errno)})};
}

std::string writePidFile(const std::string& path) {
  std::string content;
  int32_t pid = 0;
  if (readWholeFile(path, content) && parsePid(trimUnicodeSpace(content), pid)) {
    ProcessCheck check = processExists(pid);
    if (check.error.empty() && check.exists) return format("pid already running: %d", {pid});
  }
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
  if (fd < 0) return "open " + path + ": " + errText(errno);
  std::string text = std::to_string(getpid());
  std::string error;
  if (int e = writeAll(fd, text); e != 0) error = "write " + path + ": " + errText(e);
  if (close(fd) != 0 && error.empty()) error = "close " + path + ": " + errText(errno);
  return error;
}

// --- Connections ------------------------------------------------------------------------

namespace {

// A line may hold 65,535 bytes before its line feed: a partial line of 65,536 bytes is too long.
constexpr size_t kMaxBuffer = 65536;
// Answers waiting for a client that does not read: beyond this, its lines wait too.
constexpr size_t kMaxUnsent = 65536;
// Reads per readiness event, so that one busy connection does not hold up the others.
constexpr int kReadsPerTurn = 4;

// Connections open and connections closed so far, over all loops; each loop reads them
// before it accepts.
std::atomic<int64_t> gOpenConnections{0};
std::atomic<uint64_t> gClosedConnections{0};

void connectionClosed() {
  gOpenConnections.fetch_sub(1, std::memory_order_relaxed);
  gClosedConnections.fetch_add(1, std::memory_order_relaxed);
}

class Connection;

// A parked request: its lookups, and which of them is to be decided next.
struct Parked;

struct Lookup final : ReplyTarget {
  enum State { kIdle, kSleeping, kSent, kDone };
  void onReply(const redisReply* reply) override;

  Parked* parked = nullptr;
  State state = kIdle;
  LookupOutcome outcome = LookupOutcome::kFailed;
  Clock::time_point deadline, wakeAt;
  uint64_t ticket = 0;
};

struct Parked {
  Connection* conn;
  CandidateList candidates;
  std::vector<Lookup> lookups;
  size_t next = 0;
};

// What one loop thread owns.
struct LoopContext {
  LoopContext(BlockedIPs& s, const Settings& cfg)
      : store(s),
        settings(cfg),
        pipeline(loop, s.redisAddress, s.redisDatabase, RedisOptions{.auth = s.auth()}),
        scratch(new char[kMaxBuffer]) {
    // Queued GETs leave first; then the lines this loop held while it worked.
    loop.beforeSleep([this] { pipeline.flush(); });
    loop.beforeSleep(flushLog);
  }
  EventLoop loop;
  BlockedIPs& store;
  const Settings& settings;
  RedisPipeline pipeline;
  RequestDecoder decoder;  // one for all connections: decoding is done within one call
  std::unique_ptr<char[]> scratch;

  // Records of parked requests, kept for the next ones so that a direct request allocates
  // nothing once a few have passed: up to 256 small ones, and one large one (up to
  // kKeptLookups lookups, about 1 MiB) so that a client whose requests carry thousands of
  // addresses does not make each of them allocate and fault in its record anew.
  std::unique_ptr<Parked> takeParked() {
    if (spareParked.empty()) return std::make_unique<Parked>();
    std::unique_ptr<Parked> p = std::move(spareParked.back());
    spareParked.pop_back();
    if (p->lookups.capacity() > kSmallLookups) largeKept = false;
    return p;
  }
  void keepParked(std::unique_ptr<Parked> p) {
    p->candidates.clear();
    p->lookups.clear();
    p->next = 0;
    if (spareParked.size() >= 256) return;
    if (p->lookups.capacity() > kSmallLookups) {
      if (largeKept || p->lookups.capacity() > kKeptLookups) return;
      largeKept = true;
    }
    spareParked.push_back(std::move(p));
  }
  static constexpr size_t kSmallLookups = 64, kKeptLookups = 16384;
  std::vector<std::unique_ptr<Parked>> spareParked;
  bool largeKept = false;  // one of spareParked is large
};

class Connection final : IoHandler, ReadyHandler, TimerHandler {
 public:
  Connection(LoopContext& ctx, int fd) : ctx_(ctx), fd_(fd) {}

  bool start() {
    logf("Client connected [%s]", {"unix"});
    logHeld_ = true;
    if (!ctx_.loop.add(fd_, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, this)) {
      end();
      return false;
    }
    return true;
  }

  void lookupDone() { ctx_.loop.ready(this); }

 private:
  void onEvents(uint32_t events) override {
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable_ = true;
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) hangUp_ = true;
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) {
      writable_ = true;
      flushUnsent();
    }
    process();
  }
  void onReady() override { process(); }
  void onTimer(uint64_t) override {
    timer_ = 0;
    process();
  }

  // Serves the connection as far as it can go now. May end (and delete) the connection: the
  // callers return at once.
  void process();
  // Takes lines from in[0, n) until one parks or the input ends; returns the bytes consumed.
  size_t takeLines(const char* in, size_t n, bool atEnd);
  void handleLine(std::string_view line);
  bool advance();  // decides the parked request as far as its lookups allow; true when done
  void startLookup(size_t i, Clock::time_point now);
  void armTimer(Clock::time_point when);
  void answer(std::string_view verdict);
  void flushUnsent();
  void end();

  LoopContext& ctx_;
  int fd_;
  RequestRecord rec_;
  std::string partial_;  // unread lines: a partial line, or the lines behind a parked request
  std::string unsent_;   // answers the client has not taken yet
  std::unique_ptr<Parked> parked_;
  uint64_t timer_ = 0;
  Clock::time_point timerAt_;
  bool readable_ = false, writable_ = true, eof_ = false, failedRead_ = false;
  bool writeFailed_ = false, tooLong_ = false;
  bool hangUp_ = false;   // the peer closed its side or the socket failed: read until the end
  bool logHeld_ = false;  // lines of this connection wait in the loop's log buffer
};

void Lookup::onReply(const redisReply* reply) {
  if (state == kDone) return;
  state = kDone;
  outcome = reply == nullptr               ? LookupOutcome::kFailed
            : BlockedIPs::listedBy(*reply) ? LookupOutcome::kListed
                                           : LookupOutcome::kNotListed;
  parked->conn->lookupDone();
}

void Connection::answer(std::string_view verdict) {
  char buf[8];
  size_t n = std::min(verdict.size(), sizeof buf - 1);
  memcpy(buf, verdict.data(), n);
  buf[n++] = '\n';
  flushLog();  // a request's lines are out before its answer, as when each went out at once
  logHeld_ = false;
  if (writeFailed_) return;  // a failed write is not noticed: the lines are still served
  if (unsent_.empty()) {
    ssize_t w;
    do {
      w = send(fd_, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (w < 0 && errno == EINTR);
    if (w == static_cast<ssize_t>(n)) return;
    if (w < 0 && errno != EAGAIN) {
      writeFailed_ = true;
      return;
    }
    size_t sent = w < 0 ? 0 : static_cast<size_t>(w);
    unsent_.append(buf + sent, n - sent);
    writable_ = false;
    return;
  }
  unsent_.append(buf, n);
}

void Connection::flushUnsent() {
  size_t sent = 0;
  while (sent < unsent_.size() && !writeFailed_) {
    ssize_t w =
        send(fd_, unsent_.data() + sent, unsent_.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w >= 0) {
      sent += static_cast<size_t>(w);
    } else if (errno == EAGAIN) {
      writable_ = false;
      break;
    } else if (errno != EINTR) {
      writeFailed_ = true;  // not noticed: the lines are still served, their answers dropped
      unsent_.clear();
      return;
    }
  }
  unsent_.erase(0, sent);
}

void Connection::handleLine(std::string_view line) {
  traceLog("processing: %s", line);
  std::string err;
  if (!ctx_.decoder.decode(line, rec_, err)) {
    answer(kOK);
    traceLog("%s isn't valid: %s!", line, err);
    logHeld_ = true;
    return;
  }
  const Settings& s = ctx_.settings;
  if (s.cached && !s.randomSleep) {
    // A probe of the snapshot cannot block: decided here, on the loop.
    answer(decide(rec_.IP, rec_.Xff, rec_.Cookies, ctx_.store, s));
    return;
  }
  std::unique_ptr<Parked> p = ctx_.takeParked();
  p->conn = this;
  collectCandidates(rec_.IP, rec_.Xff, s.ignorePrivateIPs, p->candidates);
  if (p->candidates.empty()) {
    answer(finishDecision(rec_.IP, rec_.Xff, rec_.Cookies, p->candidates, kOK, s));
    ctx_.keepParked(std::move(p));
    return;
  }
  p->lookups.resize(p->candidates.size());
  for (Lookup& l : p->lookups) l.parked = p.get();
  parked_ = std::move(p);
  const Clock::time_point now = Clock::now();
  if (s.randomSleep) {
    startLookup(0, now);
  } else {
    for (size_t i = 0; i < parked_->lookups.size(); i++) startLookup(i, now);
  }
}

void Connection::startLookup(size_t i, Clock::time_point now) {
  const Settings& s = ctx_.settings;
  Lookup& l = parked_->lookups[i];
  l.deadline = now + std::chrono::nanoseconds(s.timeoutNs);
  if (s.randomSleep) {
    l.state = Lookup::kSleeping;
    l.wakeAt = now + std::chrono::nanoseconds(randomSleepNs(s.timeoutNs));
    return;
  }
  l.state = Lookup::kSent;
  const Candidate& c = parked_->candidates[i];
  char key[BlockedIPs::kMaxDirectKey];
  l.ticket = ctx_.pipeline.send({"get", BlockedIPs::directKey(c.view(), key)}, &l, now);
}

bool Connection::advance() {
  Parked& p = *parked_;
  std::string_view verdict = kOK;
  const size_t n = p.lookups.size();
  // One reading of the clock for the whole pass: a request with thousands of lookups would
  // otherwise read it thousands of times. A deadline that passes during the pass is met by
  // the timer, which then fires at once.
  Clock::time_point now = Clock::now();
  while (p.next < n) {
    Lookup& l = p.lookups[p.next];
    if (l.state == Lookup::kSleeping) {
      // The sleep ends before the deadline: the store is asked then. Else the deadline wins,
      // and no GET is sent for a lookup that has already lost.
      if (l.wakeAt < l.deadline && now >= l.wakeAt) {
        if (ctx_.settings.cached) {
          l.state = Lookup::kDone;
          l.outcome = ctx_.store.isBlockedCached(p.candidates[p.next].addr)
                          ? LookupOutcome::kListed
                          : LookupOutcome::kNotListed;
        } else {
          l.state = Lookup::kSent;
          const Candidate& c = p.candidates[p.next];
          char key[BlockedIPs::kMaxDirectKey];
          l.ticket = ctx_.pipeline.send({"get", BlockedIPs::directKey(c.view(), key)}, &l, now);
        }
        continue;
      }
    }
    if (l.state != Lookup::kDone) {
      if (now < l.deadline) {
        armTimer(l.state == Lookup::kSleeping ? std::min(l.wakeAt, l.deadline) : l.deadline);
        return false;
      }
      if (l.state == Lookup::kSent) ctx_.pipeline.forget(l.ticket);
      l.state = Lookup::kDone;
      l.outcome = LookupOutcome::kTimedOut;
    }
    verdict = lookupAnswer(p.next, p.candidates[p.next].view(), l.outcome);
    p.next++;
    if (verdict == kBLOCK) break;
    if (p.next < n && p.lookups[p.next].state == Lookup::kIdle) {
      now = Clock::now();  // a random sleep starts now, not at the start of the pass
      startLookup(p.next, now);
    }
  }
  // Lookups after a "BLOCK" are not decided: their replies go nowhere.
  for (size_t i = p.next; i < n; i++) {
    if (p.lookups[i].state == Lookup::kSent) ctx_.pipeline.forget(p.lookups[i].ticket);
  }
  if (timer_ != 0) {
    ctx_.loop.cancel(timer_);
    timer_ = 0;
  }
  answer(finishDecision(rec_.IP, rec_.Xff, rec_.Cookies, p.candidates, verdict, ctx_.settings));
  ctx_.keepParked(std::move(parked_));  // every GET of it is answered or forgotten
  return true;
}

void Connection::armTimer(Clock::time_point when) {
  if (timer_ != 0) {
    if (timerAt_ == when) return;
    ctx_.loop.cancel(timer_);
  }
  timerAt_ = when;
  timer_ = ctx_.loop.at(when, this);
}

size_t Connection::takeLines(const char* in, size_t n, bool atEnd) {
  size_t used = 0;
  while (used < n && !parked_ && unsent_.size() < kMaxUnsent) {
    const char* nl = static_cast<const char*>(memchr(in + used, '\n', n - used));
    size_t lineEnd;
    if (nl != nullptr) {
      lineEnd = static_cast<size_t>(nl - in);
    } else if (atEnd) {
      lineEnd = n;  // the last line may lack its line feed
    } else {
      break;
    }
    size_t len = lineEnd - used;
    if (len > 0 && in[lineEnd - 1] == '\r') len--;
    std::string_view line(in + used, len);
    used = nl != nullptr ? lineEnd + 1 : lineEnd;
    handleLine(line);
  }
  return used;
}

void Connection::process() {
  for (int reads = 0;;) {
    if (parked_ && !advance()) return;
    if (unsent_.size() >= kMaxUnsent) {
      if (!writable_) return;  // EPOLLOUT brings us back
      flushUnsent();
      if (unsent_.size() >= kMaxUnsent) return;
    }
    // Lines already read come first.
    if (!partial_.empty()) {
      size_t used = takeLines(partial_.data(), partial_.size(), eof_);
      partial_.erase(0, used);
      if (parked_ || unsent_.size() >= kMaxUnsent) continue;
    }
    if (partial_.size() >= kMaxBuffer) tooLong_ = true;
    if (eof_ || failedRead_ || tooLong_) break;
    if (!readable_) return;
    if (reads++ == kReadsPerTurn) {
      ctx_.loop.ready(this);  // more later, after the other connections
      return;
    }
    // Reads go to the loop's buffer; only what is left of them stays with the connection.
    char* buf = ctx_.scratch.get();
    const size_t room = kMaxBuffer - partial_.size();
    ssize_t got;
    do {
      got = recv(fd_, buf, room, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      if (errno == EAGAIN) {
        readable_ = false;
        return;
      }
      failedRead_ = true;  // a read error ends the connection; a partial line gets no answer
      break;
    }
    if (got == 0) {
      eof_ = true;
      continue;
    }
    const size_t n = static_cast<size_t>(got);
    // A short read emptied the socket: what comes next raises a new edge, so asking again
    // would only cost a recv that says EAGAIN. Not so once the peer has hung up: its end of
    // input raises no further edge, and only a read finds it.
    if (n < room && !hangUp_) readable_ = false;
    if (!partial_.empty()) {
      partial_.append(buf, n);
      continue;
    }
    size_t used = takeLines(buf, n, false);
    partial_.assign(buf + used, n - used);
  }
  end();
}

void Connection::end() {
  if (parked_) {
    for (Lookup& l : parked_->lookups) {
      if (l.state == Lookup::kSent) ctx_.pipeline.forget(l.ticket);
    }
  }
  if (timer_ != 0) ctx_.loop.cancel(timer_);
  ctx_.loop.unready(this);
  ctx_.loop.remove(fd_);
  // The connection's own held lines go out before the close: a client that reads the log
  // once it sees the close finds the trace of a last line that did not decode, which follows
  // its answer. A connection whose lines all went out with its answers costs no write here.
  if (logHeld_) flushLog();
  close(fd_);
  connectionClosed();
  logLine("connection closed");
  delete this;
}

}  // namespace
// --- Start-up and the accept loop -------------------------------------------------------

namespace {

// Descriptors: every connection holds one, and so do the store's Redis connections. Each
// loop keeps a reserve of descriptors for the store (the loops' pipelined connections, the
// refresher's and a margin) and stops accepting, with a back-off, while fewer than that are
// free: a crowd of clients can make new ones wait, but never starve the refresher into
// publishing an empty blacklist nor fail the lookups. Waiting clients are taken as connections
// end; when none has ended for a while, the waiting ones are accepted and closed at once, so
// that no client hangs for ever on a service that cannot take it.
//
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

// What the accepting loops share: descriptors open before any connection, and the reserve.
struct DescriptorBudget {
  int64_t baseline = 0;
  int64_t reserve = 0;
};

// Accepts on the shared listener for one loop. Every loop watches the listener with
// EPOLLEXCLUSIVE, so a new connection wakes one loop, and it stays with the loop that took it.
class Listener final : IoHandler, TimerHandler {
 public:
  Listener(LoopContext& ctx, int fd, DescriptorBudget budget)
      : ctx_(ctx), fd_(fd), budget_(budget) {}

  void start() {
    if (!ctx_.loop.add(fd_, EPOLLIN | EPOLLEXCLUSIVE, this))
      fatal("listen error:" + errText(errno));
  }

 private:
  void onEvents(uint32_t) override {
    for (int i = 0; i < 64; i++) {
      if (!roomForOne()) return;
      int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        int e = errno;
        if (e == EAGAIN) return;
        // A connection that went away before we took it, or an interrupted call.
        if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
        // Out of descriptors or memory: the loop keeps serving the connections it has and
        // takes the next one when they give something back.
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
          pause(format("accept failed: %s", {errText(e)}));
          return;
        }
        fatal("accept error:" + errText(e));
      }
      delayMs_ = 0;
      gOpenConnections.fetch_add(1, std::memory_order_relaxed);
      (new Connection(ctx_, fd))->start();
    }
  }

  // Whether a connection may be taken without eating into the store's reserve; if not, the
  // listener is paused (and waiting clients closed when nothing has come free for a while).
  bool roomForOne() {
    const int64_t free =
        softDescriptorLimit() - budget_.baseline - gOpenConnections.load(std::memory_order_relaxed);
    if (free >= budget_.reserve) {
      if (waiting_) {
        waiting_ = false;
        delayMs_ = 0;
      }
      return true;
    }
    const uint64_t closed = gClosedConnections.load(std::memory_order_relaxed);
    if (!waiting_ || closed != closedSeen_) {
      waiting_ = true;
      closedSeen_ = closed;
      lastClosed_ = Clock::now();
    } else if (Clock::now() - lastClosed_ >= kShedAfter) {
      if (int shed = shedWaiting(); shed > 0) {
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
  int shedWaiting() {
    int shed = 0;
    for (;;) {
      int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        return shed;
      }
      close(fd);
      shed++;
    }
  }

  // Stops watching the listener for a while: 5 ms, doubling up to 1 s.
  void pause(const std::string& why) {
    delayMs_ = delayMs_ == 0 ? 5 : std::min<int64_t>(delayMs_ * 2, 1000);
    logf("%s; retrying in %v", {why, Duration{delayMs_ * 1'000'000}});
    ctx_.loop.remove(fd_);
    ctx_.loop.at(Clock::now() + std::chrono::milliseconds(delayMs_), this);
  }
  void onTimer(uint64_t) override { start(); }

  LoopContext& ctx_;
  int fd_;
  const DescriptorBudget budget_;
  int64_t delayMs_ = 0;
  bool waiting_ = false;  // for free descriptors
  uint64_t closedSeen_ = 0;
  Clock::time_point lastClosed_;
};

// Replies awaited by a loop up to which it polls before it sleeps.
constexpr size_t kPollWhileAwaitedAtMost = 16;

// A number of loops from the environment (BLACKLIST_LOOPS, BLACKLIST_POLL_US), else dflt.
int64_t envNumber(const char* name, int64_t dflt) {
  const char* v = getenv(name);
  int64_t n;
  if (v == nullptr || !parseDecimal(v, n) || n < 0) return dflt;
  return n;
}

[[noreturn]] void serveLoop(BlockedIPs& store, const Settings& s, int listener, int64_t pollNs,
                            DescriptorBudget budget) {
  holdLogLines();                         // flushed before each answer and before the loop sleeps
  auto* ctx = new LoopContext(store, s);  // lives as long as the process
  // The poll pays while a few replies are awaited: each would otherwise cost a wake-up of its
  // own. With many awaited, they come in batches that a sleep takes as well, and the poll only
  // spends processor time that Redis and the clients need on a small machine.
  ctx->loop.busyWhen(
      [ctx] {
        const size_t n = ctx->pipeline.awaited();
        return n > 0 && n <= kPollWhileAwaitedAtMost;
      },
      pollNs);
  auto* l = new Listener(*ctx, listener, budget);
  l->start();
  ctx->loop.run();
}

// The largest backlog the system grants; listen() cuts anything bigger down to it.
int listenBacklog() {
  std::string text;
  int32_t n = 0;
  if (readWholeFile("/proc/sys/net/core/somaxconn", text) && parsePid(trimUnicodeSpace(text), n) &&
      n > 0) {
    return n;
  }
  return SOMAXCONN;
}

// Binds and listens on a Unix-domain stream socket at path; returns the error text.
std::string listenUnix(const std::string& path, int& out) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return format("bind %s: socket path longer than %d bytes", {path, sizeof addr.sun_path - 1});
  }
  memcpy(addr.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return "socket: " + errText(errno);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    std::string error = "bind " + path + ": " + errText(errno);
    close(fd);
    return error;
  }
  if (listen(fd, listenBacklog()) != 0) {
    std::string error = "listen " + path + ": " + errText(errno);
    close(fd);
    return error;
  }
  out = fd;
  return {};
}

// Removes what an earlier run left at the socket path. A directory there is reported rather
// than removed: it is more likely a mistyped setting than a leftover of ours.
std::string removeOldSocket(const std::string& path) {
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return "remove " + path + ": " + errText(errno);
}

}  // namespace

void processSocket() {
  const Settings& s = settings();
  if (std::string error = writePidFile(s.pidfile); !error.empty()) fatal(error);
  if (std::string error = removeOldSocket(s.socket); !error.empty()) fatal(error);
  BlockedIPs* store = NewBlockedIPs(s.redisAddress, s.redisDatabase, kRefreshIntervalNs);
  int listener = -1;
  if (std::string error = listenUnix(s.socket, listener); !error.empty()) {
    fatal("listen error:" + error);
  }
  // One loop per processor unless BLACKLIST_LOOPS says otherwise; a loop with replies on the
  // way polls for BLACKLIST_POLL_US microseconds (default 50) before it sleeps.
  const int64_t loops = std::max<int64_t>(
      1, envNumber("BLACKLIST_LOOPS", static_cast<int64_t>(availableProcessors())));
  const int64_t pollNs = envNumber("BLACKLIST_POLL_US", 50) * 1000;
  // Start-up has raised the soft limit as far as it goes. Each loop holds its epoll descriptor
  // and its pipelined Redis connection; the refresher holds one more while it runs.
  DescriptorBudget budget;
  budget.baseline = openDescriptors();
  budget.reserve = 2 * loops + 1 + 16;
  const int64_t limit = softDescriptorLimit();
  if (limit < kLowDescriptorLimit) {
    logf("open file limit is %d: at most %d connections at once",
         {limit, std::max<int64_t>(limit - budget.baseline - budget.reserve, 0)});
  }
  for (int64_t i = 1; i < loops; i++) {
    std::thread([=, &s] { serveLoop(*store, s, listener, pollNs, budget); }).detach();
  }
  serveLoop(*store, s, listener, pollNs, budget);
}

}  // namespace blacklist
