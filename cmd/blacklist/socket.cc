// The socket service: the front-end for web servers that talk to us over a Unix-domain stream
// socket, one JSON object per line in, one verdict line out.
//
// Start-up runs the PID-file guard, clears a socket file left by an earlier run (any other file
// at the path stops the start), creates the one store that all connections share and listens
// with the largest backlog the system allows.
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
// `random-sleep` lookup) is parked on its connection (parked.h) with a timer at its deadline,
// and the connection's later lines wait behind it, so answers keep the order of the lines.
#include "socket.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "address.h"
#include "endpoint.h"
#include "event_loop.h"
#include "io.h"
#include "listen.h"
#include "listener.h"
#include "log.h"
#include "parked.h"
#include "pid_file.h"
#include "redis_client.h"
#include "redis_pipeline.h"
#include "settings.h"
#include "store.h"
#include "verdict.h"

namespace blacklist {
namespace {

constexpr int64_t kRefreshIntervalNs = 15'000'000'000;

}  // namespace

// --- Connections ------------------------------------------------------------------------

namespace {

// A line may hold 65,535 bytes before its line feed: a partial line of 65,536 bytes is too long.
constexpr size_t kMaxBuffer = 65536;
// Answers waiting for a client that does not read: beyond this, its lines wait too.
constexpr size_t kMaxUnsent = 65536;
// Reads per readiness event, so that one busy connection does not hold up the others.
constexpr int kReadsPerTurn = 4;

// Connections open and closed so far, over all loops.
ConnectionCounts gConnections;

// What one loop thread owns.
struct LoopContext {
  LoopContext(BlockedIPs& s, const Settings& cfg)
      : store(s),
        settings(cfg),
        pipeline(loop, s.redisAddress, s.redisDatabase, RedisOptions{.auth = s.auth()}),
        parked(loop, pipeline, s, cfg),
        scratch(new char[kMaxBuffer]) {
    // Queued GETs leave first; then the lines this loop held while it worked.
    loop.beforeSleep([this] { pipeline.flush(); });
    loop.beforeSleep(flushLog);
  }
  EventLoop loop;
  BlockedIPs& store;
  const Settings& settings;
  RedisPipeline pipeline;
  ParkedDecisions parked;
  RequestDecoder decoder;  // one for all connections: decoding is done within one call
  std::unique_ptr<char[]> scratch;
};

class Connection final : IoHandler, ReadyHandler, ParkedOwner {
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

 private:
  void lookupDone(Parked&) override { ctx_.loop.ready(this); }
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
  void timerDue(Parked&) override { process(); }

  // Serves the connection as far as it can go now. May end (and delete) the connection: the
  // callers return at once.
  void process();
  // Takes lines from in[0, n) until one parks or the input ends; returns the bytes consumed.
  size_t takeLines(const char* in, size_t n, bool atEnd);
  void handleLine(std::string_view line);
  bool advance();  // decides the parked request as far as its lookups allow; true when done
  void answer(std::string_view verdict);
  void flushUnsent();
  void end();

  LoopContext& ctx_;
  int fd_;
  RequestRecord rec_;
  std::string partial_;  // unread lines: a partial line, or the lines behind a parked request
  std::string unsent_;   // answers the client has not taken yet
  std::unique_ptr<Parked> parked_;
  bool readable_ = false, writable_ = true, eof_ = false, failedRead_ = false;
  bool writeFailed_ = false, tooLong_ = false;
  bool hangUp_ = false;   // the peer closed its side or the socket failed: read until the end
  bool logHeld_ = false;  // lines of this connection wait in the loop's log buffer
};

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
    countInvalidRequest(DecisionPath::kSocket);  // counted before the answer can be read
    answer(kOK);
    traceLog("%s isn't valid: %s!", line, err);
    logHeld_ = true;
    return;
  }
  const Settings& s = ctx_.settings;
  if (s.cached && !s.randomSleep) {
    // A probe of the snapshot cannot block: decided here, on the loop.
    answer(decide(rec_.IP, rec_.Xff, rec_.Cookies, ctx_.store, s, DecisionPath::kSocket));
    return;
  }
  std::unique_ptr<Parked> p = ctx_.parked.take(this);
  p->trail = Trail(DecisionPath::kSocket);
  collectCandidates(rec_.IP, rec_.Xff, s.ignorePrivateIPs, p->candidates);
  if (p->candidates.empty()) {
    answer(finishDecision(rec_.IP, rec_.Xff, rec_.Cookies, p->candidates, kOK, s, p->trail));
    ctx_.parked.keep(std::move(p));
    return;
  }
  parked_ = std::move(p);
  ctx_.parked.start(*parked_);
}

bool Connection::advance() {
  std::string_view verdict;
  if (!ctx_.parked.advance(*parked_, verdict)) return false;
  answer(finishDecision(rec_.IP, rec_.Xff, rec_.Cookies, parked_->candidates, verdict,
                        ctx_.settings, parked_->trail));
  ctx_.parked.keep(std::move(parked_));  // every GET of it is answered or forgotten
  return true;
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
  if (parked_) ctx_.parked.abandon(*parked_);
  ctx_.loop.unready(this);
  ctx_.loop.remove(fd_);
  // The connection's own held lines go out before the close: a client that reads the log
  // once it sees the close finds the trace of a last line that did not decode, which follows
  // its answer. A connection whose lines all went out with its answers costs no write here.
  if (logHeld_) flushLog();
  close(fd_);
  gConnections.closed();
  logLine("connection closed");
  delete this;
}

}  // namespace
// --- Start-up and the accept loop -------------------------------------------------------

namespace {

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
  auto* l = new Listener(ctx->loop, listener, budget, gConnections,
                         [ctx](int fd) { (new Connection(*ctx, fd))->start(); });
  l->start();
  ctx->loop.run();
}

}  // namespace

void processSocket() {
  const Settings& s = settings();
  if (Status pid = writePidFile(s.pidfile); !pid) fatal(pid.error());
  // A socket left by an earlier run is replaced; anything else at the path stops the start.
  if (Status removed = removeOldSocket(s.socket); !removed) fatal(removed.error());
  BlockedIPs* store = NewBlockedIPs(s.redisAddress, s.redisDatabase, kRefreshIntervalNs,
                                    processRedisAuth(), sharedSnapshotPathFromEnvironment());
  Result<int> opened = listenUnix(s.socket);
  if (!opened) fatal("listen error:" + opened.error());
  metrics::registerConnectionMetrics(gConnections);
  static auto endpoint = startDecisionEndpoint(metricsListenFromEnvironment(), *store, s.cached);
  const int listener = *opened;
  // One loop per processor unless BLACKLIST_LOOPS says otherwise; a loop with replies on the
  // way polls for BLACKLIST_POLL_US microseconds (default 50) before it sleeps.
  const int64_t loops = std::max<int64_t>(
      1, envNumber("BLACKLIST_LOOPS", static_cast<int64_t>(availableProcessors())));
  const int64_t pollNs = envNumber("BLACKLIST_POLL_US", 50) * 1000;
  // Start-up has raised the soft limit as far as it goes.
  const DescriptorBudget budget = descriptorBudget(loops);
  for (int64_t i = 1; i < loops; i++) {
    std::thread([=, &s] { serveLoop(*store, s, listener, pollNs, budget); }).detach();
  }
  serveLoop(*store, s, listener, pollNs, budget);
}

}  // namespace blacklist
