// The standard-input filter. The web front-end writes one request line per HTTP request,
// "remote/xff/ignored/cookie", and reads one answer line back: the verdict and "2", or "OK1"
// for a line of three fields or fewer. Each answer leaves in one write with no buffering so
// that the front-end, which waits for it, gets it at once.
//
// Direct lookups without `random-sleep` go out together, as in the socket service: a line's
// GETs leave at once on one pipelined connection and are decided in candidate order (stopping
// at the first listed address), each under its own deadline from the moment it was sent, so a
// stalled Redis costs a line about one deadline however many addresses it has. The filter's
// thread owns that connection and runs its event loop only while a line waits for replies; a
// reply that comes after its deadline is read and dropped later. Its log and trace lines are
// held while the line is decided and leave together before the answer, so that a line with
// thousands of missed deadlines costs a few writes, not one per line. Every other lookup is
// made by `decide`, one after another. With networks and the allowlist, each lookup is the
// store's MGET (keys.h) in place of its GET, sent and decided the same way.
#include "filter.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "endpoint.h"
#include "event_loop.h"
#include "io.h"
#include "keys.h"
#include "log.h"
#include "lookup_pool.h"
#include "redis_pipeline.h"
#include "store.h"
#include "verdict.h"

namespace blacklist {
namespace {

// A request line may hold 65,535 bytes (a dropped carriage return included); the buffer holds
// exactly one byte more, so a full buffer without a line feed is a line over the limit.
constexpr size_t kMaxLine = 65535;
constexpr size_t kBufferSize = kMaxLine + 1;

void writeAnswer(int fd, const char* data, size_t len) {
  flushLog();  // a line's held log and trace lines go before its answer
  if (writeAll(fd, data, len) == EPIPE) {
    // SIGPIPE is ignored for the sake of the Redis connections; a vanished reader of the
    // answers still ends the process, as the signal would have.
    signal(SIGPIPE, SIG_DFL);
    raise(SIGPIPE);
  }
  // any other failure: the answer is lost and the next line is read
}

// The direct lookups of the filter's lines; see the top of the file.
class DirectLookups {
 public:
  explicit DirectLookups(BlockedIPs& store)
      : store_(store),
        pipeline_(loop_, store.redisAddress, store.redisDatabase,
                  RedisOptions{.auth = store.auth()}) {
    loop_.beforeSleep([this] { pipeline_.flush(); });
  }

  // decide() for settings with direct lookups and without `random-sleep`.
  std::string_view decide(std::string_view remote, std::string_view xff, std::string_view cookie,
                          const Settings& s);

 private:
  struct Lookup final : ReplyTarget {
    void onReply(const redisReply* reply) override {
      done = true;
      if (reply != nullptr && ranges) {
        outcome = listedByRanges(*reply, blockKeys, allowKey) == DirectListing::kListed
                      ? LookupOutcome::kListed
                      : LookupOutcome::kNotListed;
        return;
      }
      outcome = reply == nullptr   ? LookupOutcome::kFailed
                : listedBy(*reply) ? LookupOutcome::kListed
                                   : LookupOutcome::kNotListed;
    }
    bool done = false;
    LookupOutcome outcome = LookupOutcome::kFailed;
    uint64_t ticket = 0;
    bool ranges = false;
    size_t blockKeys = 1;
    size_t allowKey = kNone;
    static constexpr size_t kNone = SIZE_MAX;
  };

  BlockedIPs& store_;
  RangePlan plan_;  // the lengths in use for the line being decided
  EventLoop loop_;
  RedisPipeline pipeline_;
  CandidateList candidates_;     // reused from line to line
  std::vector<Lookup> lookups_;  // likewise; every GET of a line is answered or forgotten
};

std::string_view DirectLookups::decide(std::string_view remote, std::string_view xff,
                                       std::string_view cookie, const Settings& s) {
  Trail trail(DecisionPath::kFilter);
  candidates_.clear();
  collectCandidates(remote, xff, s.ignorePrivateIPs, candidates_);
  const size_t n = candidates_.size();
  lookups_.clear();
  lookups_.resize(n);
  const Clock::time_point now = Clock::now();
  const Clock::time_point deadline = deadlineAfter(now, std::chrono::nanoseconds(s.timeoutNs));
  if (store_.ranges) plan_ = store_.rangePlan();
  for (size_t i = 0; i < n; i++) {
    if (store_.ranges) {
      DirectQuery q;
      q.build(candidates_[i].addr, candidates_[i].view(), plan_);
      lookups_[i].ranges = true;
      lookups_[i].blockKeys = q.blockKeys();
      lookups_[i].ticket = pipeline_.sendFormatted(q.command(), &lookups_[i], now);
      continue;
    }
    char key[kMaxDirectKey];
    const uint64_t ticket =
        pipeline_.send({kLookupCommand, directKey(candidates_[i].view(), key)}, &lookups_[i], now);
    lookups_[i].ticket = ticket;
  }
  std::string_view verdict = kOK;
  size_t next = 0;
  while (next < n) {
    Lookup& l = lookups_[next];
    if (!l.done) {
      const Clock::time_point at = Clock::now();
      if (at < deadline) {
        // Sends what is queued, then waits for replies, at most until the deadline.
        loop_.runOnce(std::min<Clock::duration>(deadline - at, std::chrono::hours(1)));
        continue;
      }
      pipeline_.forget(l.ticket);
      l.done = true;
      l.outcome = LookupOutcome::kTimedOut;
    }
    trail.note(l.outcome);
    char allowKey[kMaxRangeKey];
    std::string_view allowedBy;
    if (l.allowKey != Lookup::kNone && traceOn()) {
      allowedBy = rangeKeyAt(candidates_[next].addr, plan_, l.allowKey, allowKey);
    }
    verdict = lookupAnswer(next, candidates_[next].view(), l.outcome, allowedBy);
    next++;
    if (verdict == kBLOCK) break;
  }
  // Lookups after a "BLOCK" are not decided: their replies go nowhere.
  for (size_t i = next; i < n; i++) {
    if (!lookups_[i].done) pipeline_.forget(lookups_[i].ticket);
  }
  return finishDecision(remote, xff, cookie, candidates_, verdict, s, trail);
}

void handleLine(std::string_view line, int out, BlockedIPs& store, const Settings& s,
                DirectLookups* direct) {
  traceLog("processing IP: %s", line);
  size_t s1 = line.find('/');
  size_t s2 = s1 == std::string_view::npos ? s1 : line.find('/', s1 + 1);
  size_t s3 = s2 == std::string_view::npos ? s2 : line.find('/', s2 + 1);
  if (s3 == std::string_view::npos) {
    traceLog("invalid input: %s. Letting it pass.", line);
    countInvalidRequest(DecisionPath::kFilter);  // counted before the answer can be read
    writeAnswer(out, "OK1\n", 4);
    return;
  }
  // Fields 4 onwards are the cookie header, slashes and all.
  const std::string_view remote = line.substr(0, s1), xff = line.substr(s1 + 1, s2 - s1 - 1),
                         cookie = line.substr(s3 + 1);
  std::string_view verdict = direct != nullptr
                                 ? direct->decide(remote, xff, cookie, s)
                                 : decide(remote, xff, cookie, store, s, DecisionPath::kFilter);
  char answer[16];
  memcpy(answer, verdict.data(), verdict.size());
  memcpy(answer + verdict.size(), "2\n", 2);
  writeAnswer(out, answer, verdict.size() + 2);
}

std::string_view dropCR(const char* begin, size_t len) {
  if (len > 0 && begin[len - 1] == '\r') len--;
  return {begin, len};
}

}  // namespace

void serveLines(int in, int out, BlockedIPs& store, const Settings& s) {
  std::unique_ptr<char[]> buf(new char[kBufferSize]);
  std::unique_ptr<DirectLookups> direct;
  if (!s.cached && !s.randomSleep) {
    direct = std::make_unique<DirectLookups>(store);
    holdLogLines();
  }
  size_t start = 0, end = 0, scanned = 0;
  for (;;) {
    char* nl = static_cast<char*>(memchr(buf.get() + scanned, '\n', end - scanned));
    if (nl != nullptr) {
      size_t len = static_cast<size_t>(nl - (buf.get() + start));
      handleLine(dropCR(buf.get() + start, len), out, store, s, direct.get());
      start = scanned = static_cast<size_t>(nl - buf.get()) + 1;
      continue;
    }
    if (end - start >= kBufferSize) return;  // a line over the limit: stop without an answer
    if (start > 0) {
      memmove(buf.get(), buf.get() + start, end - start);
      end -= start;
      start = 0;
    }
    scanned = end;
    ssize_t n = read(in, buf.get() + end, kBufferSize - end);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of input or a read failure
    end += static_cast<size_t>(n);
  }
  if (end > start) handleLine(dropCR(buf.get() + start, end - start), out, store, s, direct.get());
}

void processStdin() {
  const Settings& s = settings();
  BlockedIPs* store = NewBlockedIPs(s.redisAddress, s.redisDatabase, 15'000'000'000,
                                    processRedisAuth(), sharedSnapshotPathFromEnvironment());
  static auto endpoint = startDecisionEndpoint(metricsListenFromEnvironment(), *store, s.cached);
  serveLines(STDIN_FILENO, STDOUT_FILENO, *store, s);
}

}  // namespace blacklist
