#include "verdict.h"

#include <chrono>

#include "cookie.h"
#include "log.h"
#include "lookup_pool.h"
#include "store.h"

namespace blacklist {

namespace {

// One lookup under the deadline. A cached lookup without random sleep is a single probe of
// the in-memory snapshot under a read lock that the refresher holds only to swap a pointer:
// it cannot block, so it cannot lose to the deadline, and answering it on this thread gives
// the same answer as a worker would, without waking another thread. Every lookup that can
// block (a GET to Redis, a random sleep) goes through the lookup pool and keeps the deadline.
//
// With networks and the allowlist, a cached lookup that an allow passes also gives the allowing
// key, into allowedBy, when traces are on.
LookupOutcome lookup(const Candidate& c, BlockedIPs& store, const Settings& s, char* allowKey,
                     std::string_view& allowedBy) {
  bool blocked;
  if (s.cached && !s.randomSleep && store.ranges) {
    const Listing l = store.lookupCached(c.addr);
    if (l == Listing::kAllowed && traceOn()) allowedBy = store.allowedBy(c.addr, allowKey);
    return l == Listing::kBlocked ? LookupOutcome::kListed : LookupOutcome::kNotListed;
  }
  if (s.cached && !s.randomSleep) {
    blocked = store.isBlockedCached(c.addr);
  } else {
    auto outcome = lookupPool().lookup(store, c.view(), s.cached, s.randomSleep, s.timeoutNs,
                                       std::chrono::nanoseconds(s.timeoutNs), blocked);
    if (outcome == LookupPool::Outcome::kTimedOut) return LookupOutcome::kTimedOut;
  }
  return blocked ? LookupOutcome::kListed : LookupOutcome::kNotListed;
}

}  // namespace

std::string_view lookupAnswer(size_t position, std::string_view address, LookupOutcome outcome,
                              std::string_view allowedBy) {
  countLookup(outcome);
  traceLog("[%d] ip: %s", position, address);
  if (!allowedBy.empty() && outcome == LookupOutcome::kNotListed) {
    traceLog("[%d] ip: %s allowed by %s", position, address, allowedBy);
  }
  switch (outcome) {
    case LookupOutcome::kTimedOut:
      logf("timeout received: letting %s pass\n", {address});
      traceLog("timeout received: letting %s pass", address);
      return kOK;
    case LookupOutcome::kListed:
      traceLog("lookup decision for %s: %s", address, kBLOCK);
      return kBLOCK;
    case LookupOutcome::kNotListed:
    case LookupOutcome::kFailed:  // a store that cannot answer says "not blacklisted"
      break;
  }
  traceLog("lookup decision for %s: %s", address, kOK);
  return kOK;
}

std::string_view decide(std::string_view remote, std::string_view xff, std::string_view cookie,
                        BlockedIPs& store, const Settings& s, DecisionPath path) {
  Trail trail(path);
  CandidateList candidates;
  collectCandidates(remote, xff, s.ignorePrivateIPs, candidates);

  std::string_view verdict = kOK;
  for (size_t i = 0; i < candidates.size(); i++) {
    char allowKey[Snapshot::kMaxAllowKey];
    std::string_view allowedBy;
    const LookupOutcome outcome = lookup(candidates[i], store, s, allowKey, allowedBy);
    trail.note(outcome);
    verdict = lookupAnswer(i, candidates[i].view(), outcome, allowedBy);
    if (verdict == kBLOCK) break;
  }
  if (s.cached && !candidates.empty()) trail.noSnapshot = !store.snapshotFromRefresh();
  return finishDecision(remote, xff, cookie, candidates, verdict, s, trail);
}

std::string_view overrideVerdict(std::string_view verdict, std::string_view cookie,
                                 std::span<const Candidate> candidates, std::string_view summary,
                                 const Settings& s) {
  if (verdict == kOK) return kOK;
  if (hasValidCaptchaCookie(cookie, s.cookieName, s.checksumSecret, s.cookieKeyBytes, candidates)) {
    traceLog("%s has valid cookie!", summary);
    return kOK;
  }
  traceLog("%s has no valid cookie!", summary);
  return verdict;
}

std::string_view finishDecision(std::string_view remote, std::string_view xff,
                                std::string_view cookie, const CandidateList& candidates,
                                std::string_view verdict, const Settings& s, const Trail& trail) {
  // The request summary appears only in traces: build it only when one will be written. The
  // trace switch is the process-wide one that traceLog reads.
  std::string summary;
  if (traceOn()) summary = format("%s - %s - %s", {remote, xff, cookie});
  traceLog("decision for %s: %s", summary, verdict);
  PassReason reason = trail.timedOut     ? PassReason::kDeadlineMissed
                      : trail.failed     ? PassReason::kLookupFailed
                      : trail.noSnapshot ? PassReason::kNoSnapshot
                                         : PassReason::kNotListed;
  if (verdict != kOK) {
    verdict = overrideVerdict(verdict, cookie, candidates.all(), summary, s);
    // The configuration alone chooses the cookie form (cookie.h).
    reason =
        s.cookieKeyBytes.size() == 32 ? PassReason::kCookieEncrypted : PassReason::kCookieChecksum;
  }
  countDecision(trail.path, verdict, reason,
                trail.start == Clock::time_point{}
                    ? -1
                    : static_cast<int64_t>((Clock::now() - trail.start).count()));
  return verdict;
}

}  // namespace blacklist
