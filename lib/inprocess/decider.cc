#include "decider.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "cookie.h"
#include "format.h"
#include "reader_epochs.h"

namespace blacklist {
namespace {

constexpr std::string_view kOK = "OK";
constexpr std::string_view kBLOCK = "BLOCK";
constexpr int64_t kRetryNs = 1'000'000'000;
constexpr int64_t kErrorEveryNs = 60'000'000'000;
constexpr int64_t kNever = std::numeric_limits<int64_t>::min();

// Coarse clocks: read from the vDSO without a system call, fine enough for bounds of seconds.
int64_t clockNs(clockid_t id) {
  struct timespec ts;
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}
int64_t monotonicNs() { return clockNs(CLOCK_MONOTONIC_COARSE); }
int64_t wallNs() { return clockNs(CLOCK_REALTIME_COARSE); }

// Per thread, so that a request with more candidates than fit inline allocates only the first
// time.
thread_local CandidateList tCandidates;

}  // namespace

Decider::Decider(DecideSettings s) : s_(std::move(s)), lastErrorNs_(kNever) {
  buildPrivateRanges();
  retired_.reserve(4);
  retiredCounting_.reserve(2);
  upkeep();
}

Decider::~Decider() {
  delete current_.load();
  for (const Retired& r : retired_) delete r.map;
  delete counting_.load();
  for (const RetiredCounting& r : retiredCounting_) delete r.counting;
}

std::string_view Decider::decide(std::string_view remote, std::string_view xff,
                                 std::string_view cookies) {
  CandidateList& candidates = tCandidates;
  candidates.clear();
  collectCandidates(remote, xff, s_.ignorePrivateIPs, candidates);

  Found found = Found::kNotListed;
  for (int pass = 0;; pass++) {
    {
      ReadGuard guard;
      const MappedSnapshot* m = current_.load();
      if (pass > 0 || !needsUpkeep(m)) {
        found = lookUp(m, candidates);
        // A pass is counted under the guard that it holds already.
        if (found == Found::kNotListed) count(SharedCount::kOk, SharedCount::kNotListed);
        if (found == Found::kNoSnapshot) count(SharedCount::kOk, SharedCount::kNoSnapshot);
        break;
      }
    }
    // Outside the guard, so that this thread's own slot does not hold back what it retires.
    upkeep();
  }
  if (found != Found::kListed) return kOK;
  // The cookie check reads no mapping: it runs outside the guard.
  const bool cookie = hasValidCaptchaCookie(cookies, s_.cookieName, s_.checksumSecret,
                                            s_.cookieKeyBytes, candidates.all());
  ReadGuard guard;
  if (!cookie) {
    count(SharedCount::kBlock, {});
    return kBLOCK;
  }
  // The configuration alone chooses the cookie form (cookie.h).
  count(SharedCount::kOk, s_.cookieKeyBytes.size() == 32 ? SharedCount::kCookieEncrypted
                                                         : SharedCount::kCookieChecksum);
  return kOK;
}

void Decider::count(SharedCount answer, std::optional<SharedCount> reason) {
  const Counting* c = counting_.load(std::memory_order_acquire);
  if (c == nullptr) return;
  SharedCounters::add(c->slot, answer);
  if (reason) SharedCounters::add(c->slot, *reason);
}

bool Decider::needsUpkeep(const MappedSnapshot* m) const {
  if (retiredPending_.load(std::memory_order_relaxed)) return true;
  if (m != nullptr && !staleSeen_.load(std::memory_order_relaxed)) return m->replaced();
  return (m != nullptr && m->replaced()) ||
         monotonicNs() >= nextOpenNs_.load(std::memory_order_relaxed);
}

// As the service counts: a request without candidates asked nothing, so it is not listed.
Decider::Found Decider::lookUp(const MappedSnapshot* m, const CandidateList& c) {
  if (c.empty()) return Found::kNotListed;
  if (m == nullptr || stale(*m)) return Found::kNoSnapshot;
  for (size_t i = 0; i < c.size(); i++) {
    if (m->contains(c[i].addr)) return Found::kListed;
  }
  return Found::kNotListed;
}

bool Decider::stale(const MappedSnapshot& m) {
  const SharedSnapshotMeta& meta = m.meta();
  int64_t bound = s_.staleAfterNs;
  if (bound <= 0) {
    bound = meta.refreshIntervalNs > std::numeric_limits<int64_t>::max() / 4
                ? std::numeric_limits<int64_t>::max()
                : 4 * meta.refreshIntervalNs;
  }
  const int64_t now = wallNs();
  const int64_t at = meta.refreshedAtNs;
  // The distance either way, in unsigned arithmetic so that no pair of values overflows.
  const uint64_t distance = now >= at ? static_cast<uint64_t>(now) - static_cast<uint64_t>(at)
                                      : static_cast<uint64_t>(at) - static_cast<uint64_t>(now);
  if (bound > 0 && distance <= static_cast<uint64_t>(bound)) return false;
  if (!staleSeen_.load(std::memory_order_relaxed))
    staleSeen_.store(true, std::memory_order_relaxed);
  if (lastErrorNs_.load(std::memory_order_relaxed) == kNever ||
      monotonicNs() - lastErrorNs_.load(std::memory_order_relaxed) >= kErrorEveryNs) {
    logError(format("shared snapshot %s is stale: refreshed %v %s, allowed %v; requests pass",
                    {s_.sharedSnapshot,
                     Duration{static_cast<int64_t>(
                         std::min<uint64_t>(distance, std::numeric_limits<int64_t>::max()))},
                     now >= at ? "ago" : "in the future", Duration{bound}}));
  }
  return true;
}

void Decider::upkeep() {
  std::unique_lock<std::mutex> lock(upkeepMutex_, std::try_to_lock);
  if (!lock.owns_lock()) return;

  const MappedSnapshot* m = current_.load();
  const int64_t now = monotonicNs();
  const bool retry = now >= nextOpenNs_.load(std::memory_order_relaxed);
  const bool stale = staleSeen_.load(std::memory_order_relaxed);
  if (m != nullptr ? m->replaced() || (stale && retry) : retry) {
    // A stale file opened again stays stale until the service writes: not again before the
    // next retry.
    if (stale) {
      staleSeen_.store(false, std::memory_order_relaxed);
      nextOpenNs_.store(now + kRetryNs, std::memory_order_relaxed);
    }
    retired_.reserve(retired_.size() + 1);  // before the swap: nothing may fail after it
    const MappedSnapshot* next = nullptr;
    Result<std::unique_ptr<MappedSnapshot>> opened = MappedSnapshot::open(s_.sharedSnapshot);
    if (opened) {
      next = opened->release();
    } else {
      nextOpenNs_.store(now + kRetryNs, std::memory_order_relaxed);
      logError(format("%s; requests pass until it can be read", {opened.error()}));
    }
    if (m != nullptr || next != nullptr) {
      current_.store(next);
      if (m != nullptr) retired_.push_back({m, retireEpoch()});
    }
    attachCounters();
  }

  std::erase_if(retired_, [](const Retired& r) {
    if (!readersPast(r.tag)) return false;
    delete r.map;
    return true;
  });
  std::erase_if(retiredCounting_, [](const RetiredCounting& r) {
    if (!readersPast(r.tag)) return false;
    delete r.counting;
    return true;
  });
  retiredPending_.store(!retired_.empty() || !retiredCounting_.empty(), std::memory_order_relaxed);
}

void Decider::attachCounters() {
  const std::string path = sharedCountersPath(s_.sharedSnapshot);
  const Counting* old = counting_.load();
  if (old != nullptr && old->file->isAt(path)) return;
  // Not counting is no error: the service may be older, or the file not the group's.
  Result<std::unique_ptr<SharedCounters>> opened = SharedCounters::open(path, true);
  if (!opened) return;
  retiredCounting_.reserve(retiredCounting_.size() + 1);  // nothing may fail after the swap
  auto* next = new Counting{std::move(*opened), nullptr, getpid()};
  next->slot = next->file->claim(next->owner);
  counting_.store(next, std::memory_order_release);
  if (old != nullptr) retiredCounting_.push_back({old, retireEpoch()});
}

void Decider::logError(std::string_view text) {
  const int64_t now = monotonicNs();
  int64_t last = lastErrorNs_.load(std::memory_order_relaxed);
  if (last != kNever && now - last < kErrorEveryNs) return;
  if (!lastErrorNs_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  const std::string line = "blacklist: " + std::string(text) + "\n";
  // One write, so that the line is not split among other threads' output; nothing is left to
  // do when standard error is gone.
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace blacklist
