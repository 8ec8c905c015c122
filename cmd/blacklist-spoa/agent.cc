#include "agent.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "event_loop.h"
#include "io.h"
#include "listener.h"
#include "log.h"
#include "metrics_server.h"
#include "parked.h"
#include "redis_pipeline.h"
#include "settings.h"
#include "spop.h"
#include "store.h"
#include "verdict.h"

namespace blacklist {
namespace {

using spop::FrameType;
using spop::Status;

// One read: enough for several pipelined frames at once.
constexpr size_t kReadChunk = 64 * 1024;
// ACKs waiting for a peer that does not read them: beyond this, its frames wait too, and then
// its bytes in the socket, so that a peer cannot grow the agent by not reading.
constexpr size_t kMaxUnsent = 64 * 1024;
// Checks parked on one connection, and their lookups, beyond which its frames wait as well.
// HAProxy keeps 20 frames in flight per connection unless told otherwise.
constexpr size_t kMaxParkedChecks = 256;
constexpr size_t kMaxParkedLookups = 16384;
// Reads per readiness event, so that one busy connection does not hold up the others.
constexpr int kReadsPerTurn = 4;

// Connections open and closed so far, over all loops.
ConnectionCounts gConnections;

class Connection;
struct Check;

// What one loop thread owns: its connections (through their events), its Redis pipeline, its
// parked checks and their timers.
struct AgentLoop {
  AgentLoop(BlockedIPs& s, const Settings& cfg)
      : store(s),
        settings(cfg),
        pipeline(loop, s.redisAddress, s.redisDatabase, RedisOptions{.auth = s.auth()}),
        parked(loop, pipeline, s, cfg),
        scratch(new char[kReadChunk]) {
    // Queued GETs leave first; then the lines this loop held while it worked.
    loop.beforeSleep([this] { pipeline.flush(); });
    loop.beforeSleep(flushLog);
  }

  std::unique_ptr<Check> takeCheck();
  void keepCheck(std::unique_ptr<Check> c);

  EventLoop loop;
  BlockedIPs& store;
  const Settings& settings;
  RedisPipeline pipeline;
  ParkedDecisions parked;
  std::unique_ptr<char[]> scratch;
  std::vector<std::unique_ptr<Check>> spareChecks;  // kept for the next ones
};

// A NOTIFY whose check is parked: what its ACK and its cookie check need once the lookups are
// done. Its texts are copies, as the frame's bytes do not outlive the read that brought them.
struct Check final : ParkedOwner, ReadyHandler {
  void lookupDone(Parked&) override;
  void timerDue(Parked&) override { onReady(); }
  void onReady() override;

  Connection* conn = nullptr;
  size_t index = 0;  // in the connection's list
  uint64_t streamId = 0, frameId = 0;
  std::string ip, xff, cookies;
  std::unique_ptr<Parked> parked;
};

std::unique_ptr<Check> AgentLoop::takeCheck() {
  if (spareChecks.empty()) return std::make_unique<Check>();
  std::unique_ptr<Check> c = std::move(spareChecks.back());
  spareChecks.pop_back();
  return c;
}

void AgentLoop::keepCheck(std::unique_ptr<Check> c) {
  if (c->parked) parked.keep(std::move(c->parked));
  c->conn = nullptr;
  if (spareChecks.size() < 256) spareChecks.push_back(std::move(c));
}

// One connection of HAProxy's. Edge-triggered: what the descriptor can do is remembered
// (readable_, writable_) and acted on when the connection may go on, so that a connection that
// waits (for its peer to read, for its parked checks) leaves its events unread without waking
// the loop.
class Connection final : IoHandler, ReadyHandler {
 public:
  Connection(AgentLoop& ctx, int fd) : ctx_(ctx), fd_(fd) {}

  bool start() {
    if (ctx_.loop.add(fd_, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, this)) return true;
    logf("cannot serve a connection: %s", {errText(errno)});
    ::close(fd_);
    gConnections.closed();
    delete this;
    return false;
  }

  AgentLoop& loop() { return ctx_; }

  // A parked check may have moved: answers it once its lookups are done.
  void advance(Check& c) {
    std::string_view verdict;
    if (!ctx_.parked.advance(*c.parked, verdict)) return;
    verdict = finishDecision(c.ip, c.xff, c.cookies, c.parked->candidates, verdict, ctx_.settings,
                             c.parked->trail);
    spop::appendAck(out_, c.streamId, c.frameId, verdict);
    parkedLookups_ -= c.parked->lookups.size();
    release(c);
    ctx_.loop.ready(this);  // the ACKs of one turn leave together
  }

 private:
  void onEvents(uint32_t events) override {
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable_ = true;
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) hangUp_ = true;
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) writable_ = true;
    process();
  }
  void onReady() override { process(); }

  // Whether the next frame must wait: for the peer to take its ACKs, or for parked checks.
  // Without pipelining HAProxy waits for each ACK before its next NOTIFY; a peer that sends
  // more anyway gets them in order, one check at a time.
  bool framesWait() const {
    return out_.size() >= kMaxUnsent || checks_.size() >= kMaxParkedChecks ||
           parkedLookups_ >= kMaxParkedLookups || (!pipelining_ && !checks_.empty());
  }

  // Serves the connection as far as it can go now. May close (and delete) the connection: the
  // callers return at once.
  void process() {
    for (int reads = 0;;) {
      if (!ending_) serveFrames();
      if (!flush()) return;
      if (ending_) {
        if (out_.empty()) close();
        return;
      }
      if (framesWait()) return;  // a decided check or EPOLLOUT brings us back
      if (eof_) {
        // HAProxy is done sending: what it sent before still gets its answers.
        if (checks_.empty() && out_.empty()) close();
        return;
      }
      if (!readable_) return;
      if (reads++ == kReadsPerTurn) {
        ctx_.loop.ready(this);  // more later, after the other connections
        return;
      }
      ssize_t n;
      do {
        n = recv(fd_, ctx_.scratch.get(), kReadChunk, MSG_DONTWAIT);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          readable_ = false;
          continue;
        }
        close();
        return;
      }
      if (n == 0) {
        eof_ = true;
        continue;
      }
      // A short read emptied the socket: what comes next raises a new edge. Not so once the
      // peer has hung up: its end of input raises no further edge, and only a read finds it.
      if (static_cast<size_t>(n) < kReadChunk && !hangUp_) readable_ = false;
      in_.append(ctx_.scratch.get(), static_cast<size_t>(n));
    }
  }

  // Answers the whole frames at the front of the input while none has to wait, and keeps the
  // rest.
  void serveFrames() {
    size_t pos = 0;
    while (!ending_ && !framesWait() && in_.size() - pos >= 4) {
      uint32_t len;
      std::memcpy(&len, in_.data() + pos, 4);
      len = ntohl(len);
      if (len > maxFrame_) {
        disconnect(Status::kTooBig);
        break;
      }
      if (in_.size() - pos - 4 < len) break;
      serveFrame(std::string_view(in_.data() + pos + 4, len));
      pos += 4 + static_cast<size_t>(len);
    }
    in_.erase(0, pos);
  }

  void serveFrame(std::string_view body) {
    spop::Frame f;
    if (Status s = spop::parseFrame(body, f); s != Status::kNormal) return disconnect(s);
    if (!helloDone_) {
      if (f.type != FrameType::kHaproxyHello) return disconnect(Status::kInvalid);
      if ((f.flags & spop::kFlagFin) == 0) return disconnect(Status::kNoFragmentation);
      spop::Hello h;
      if (Status s = spop::parseHello(f.payload, h); s != Status::kNormal) return disconnect(s);
      maxFrame_ = std::min(spop::kMaxFrameSize, h.maxFrameSize);
      pipelining_ = h.pipelining;
      spop::appendAgentHello(out_, maxFrame_, h.pipelining);
      helloDone_ = true;
      // A health check ends with our HELLO.
      if (h.healthcheck) ending_ = true;
      return;
    }
    switch (f.type) {
      case FrameType::kNotify: {
        if ((f.flags & spop::kFlagFin) == 0) return disconnect(Status::kNoFragmentation);
        spop::CheckArgs args;
        if (Status s = spop::parseNotify(f.payload, args); s != Status::kNormal) {
          countInvalidRequest(DecisionPath::kAgent);
          return disconnect(s);
        }
        if (!args.found) {
          spop::appendAck(out_, f.streamId, f.frameId, {});
          return;
        }
        return check(f, args);
      }
      case FrameType::kHaproxyDisconnect:
        spop::appendAgentDisconnect(out_, Status::kNormal, spop::statusText(Status::kNormal));
        return end();
      case FrameType::kUnset:  // a later fragment: we never offered fragmentation
        return disconnect(Status::kNoFragmentation);
      case FrameType::kHaproxyHello:
        return disconnect(Status::kInvalid);
      default:  // unknown frames may be skipped
        return;
    }
  }

  // Decides one check: at once when its lookups cannot block (a probe of the snapshot), else
  // parked until they are done, while the loop goes on with everything else.
  void check(const spop::Frame& f, const spop::CheckArgs& args) {
    const Settings& s = ctx_.settings;
    if (s.cached && !s.randomSleep) {
      spop::appendAck(out_, f.streamId, f.frameId,
                      decide(args.ip, args.xff, args.cookies, ctx_.store, s, DecisionPath::kAgent));
      return;
    }
    std::unique_ptr<Check> c = ctx_.takeCheck();
    c->parked = ctx_.parked.take(c.get());
    c->parked->trail = Trail(DecisionPath::kAgent);
    collectCandidates(args.ip, args.xff, s.ignorePrivateIPs, c->parked->candidates);
    if (c->parked->candidates.empty()) {
      spop::appendAck(out_, f.streamId, f.frameId,
                      finishDecision(args.ip, args.xff, args.cookies, c->parked->candidates, kOK, s,
                                     c->parked->trail));
      ctx_.keepCheck(std::move(c));
      return;
    }
    c->conn = this;
    c->streamId = f.streamId;
    c->frameId = f.frameId;
    c->ip.assign(args.ip);
    c->xff.assign(args.xff);
    c->cookies.assign(args.cookies);
    c->index = checks_.size();
    Check& parked = *c;
    checks_.push_back(std::move(c));
    parkedLookups_ += parked.parked->candidates.size();
    ctx_.parked.start(*parked.parked);
    advance(parked);  // sets its timer, or answers it when every lookup has failed already
  }

  // Takes a check off the connection and keeps its records for the next one.
  void release(Check& c) {
    ctx_.loop.unready(&c);
    const size_t i = c.index;
    std::unique_ptr<Check> owned = std::move(checks_[i]);
    if (i + 1 != checks_.size()) {
      checks_[i] = std::move(checks_.back());
      checks_[i]->index = i;
    }
    checks_.pop_back();
    ctx_.keepCheck(std::move(owned));
  }

  // Parked checks get no ACK after a DISCONNECT, nor on a closed connection.
  void abandonChecks() {
    while (!checks_.empty()) {
      Check& c = *checks_.back();
      ctx_.parked.abandon(*c.parked);
      release(c);
    }
    parkedLookups_ = 0;
  }

  void disconnect(Status s) {
    logf("spoe connection closed: %s", {spop::statusText(s)});
    spop::appendAgentDisconnect(out_, s, spop::statusText(s));
    end();
  }

  // No frame is taken after this; the connection closes once its output is written.
  void end() {
    ending_ = true;
    abandonChecks();
  }

  // Writes what is pending in one send. False when the connection was closed.
  bool flush() {
    if (out_.empty() || !writable_) return true;
    ssize_t n;
    do {
      n = send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        writable_ = false;  // EPOLLOUT brings us back
        return true;
      }
      close();
      return false;
    }
    out_.erase(0, static_cast<size_t>(n));
    if (!out_.empty()) writable_ = false;
    return true;
  }

  void close() {
    abandonChecks();
    ctx_.loop.unready(this);
    ctx_.loop.remove(fd_);
    ::close(fd_);
    gConnections.closed();
    delete this;
  }

  AgentLoop& ctx_;
  int fd_;
  std::string in_, out_;
  std::vector<std::unique_ptr<Check>> checks_;  // parked, in no particular order
  size_t parkedLookups_ = 0;
  uint32_t maxFrame_ = spop::kMaxFrameSize;
  bool helloDone_ = false, pipelining_ = false;
  bool ending_ = false;  // no more frames: close once the output is written
  bool eof_ = false;     // the peer is done sending
  bool readable_ = false, writable_ = true;
  bool hangUp_ = false;  // the peer closed its side or the socket failed: read until the end
};

void Check::lookupDone(Parked&) { conn->loop().loop.ready(this); }

void Check::onReady() { conn->advance(*this); }

[[noreturn]] void runLoop(int listener, BlockedIPs& store, const Settings& settings,
                          DescriptorBudget budget) {
  holdLogLines();                              // flushed before the loop sleeps
  auto* ctx = new AgentLoop(store, settings);  // lives as long as the process
  auto* l = new Listener(ctx->loop, listener, budget, gConnections,
                         [ctx](int fd) { (new Connection(*ctx, fd))->start(); });
  l->start();
  ctx->loop.run();
}

}  // namespace

void serveAgent(int listener, BlockedIPs& store, const Settings& settings, int loops) {
  metrics::registerConnectionMetrics(gConnections);
  const DescriptorBudget budget = descriptorBudget(loops);
  for (int i = 1; i < loops; i++) {
    std::thread([=, &store, &settings] { runLoop(listener, store, settings, budget); }).detach();
  }
  runLoop(listener, store, settings, budget);
}

}  // namespace blacklist
