// The verdict procedure: `decide` turns one request (remote address, X-Forwarded-For value,
// Cookie header) into "OK" or "BLOCK".
//
// It collects the public addresses of the request as canonical texts (the candidate list),
// asks the store about each in turn under the `timeout` deadline, stops at the first "BLOCK",
// and hands a "BLOCK" with the cookie text, the whole candidate list and the request summary
// to the captcha cookie check. Every failure on the way ends in "OK".
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "address.h"
#include "decision_metrics.h"
#include "event_loop.h"
#include "settings.h"

namespace blacklist {

class BlockedIPs;

inline constexpr std::string_view kOK = "OK";
inline constexpr std::string_view kBLOCK = "BLOCK";

// How one lookup ended. A store that failed and a lookup that missed its deadline are kept
// apart from "not listed" until lookupAnswer() turns them into a pass.
enum class LookupOutcome { kListed, kNotListed, kFailed, kTimedOut };

// What one decision met on its way, for its counters: where it came from and, for one decision
// in kTimedEvery of each thread, when it began; whether a lookup failed or missed its deadline,
// and whether a cached lookup had no snapshot from a successful refresh. finishDecision counts
// the decision from it.
//
// Only a sample is timed: a reading of the clock costs 30 to 70 ns under a hypervisor's clock
// source, two of them a fifth of a cached decision, while a sample of one in eight gives the
// same distribution.
struct Trail {
  static constexpr uint32_t kTimedEvery = 8;
  explicit Trail(DecisionPath p = DecisionPath::kFilter) : path(p) {
    thread_local uint32_t tick = 0;
    if (++tick % kTimedEvery == 0) start = Clock::now();
  }
  void note(LookupOutcome o) {
    failed |= o == LookupOutcome::kFailed;
    timedOut |= o == LookupOutcome::kTimedOut;
  }
  DecisionPath path;
  Clock::time_point start{};  // the epoch: not timed
  bool failed = false;
  bool timedOut = false;
  bool noSnapshot = false;
};

// The answer for candidate `position` whose lookup ended with outcome, after the "[%d] ip: %s"
// trace and with the decision trace, or the time-out log line and trace. The one place where a
// failed or late lookup lets the address pass. Counts the lookup. allowedBy, when not empty, is
// the allowlist's key that let a not-listed address pass, for its trace (BLACKLIST_RANGES).
std::string_view lookupAnswer(size_t position, std::string_view address, LookupOutcome outcome,
                              std::string_view allowedBy = {});

// The captcha cookie stage, the last stage of decide: a verdict other than "OK" becomes "OK"
// when the request carries a valid captcha cookie under the cookie settings of s
// (`cookie-name`, `checksum-secret` and the decoded cookie key). summary is the request summary
// used in the traces.
std::string_view overrideVerdict(std::string_view verdict, std::string_view cookie,
                                 std::span<const Candidate> candidates, std::string_view summary,
                                 const Settings& s);

// The last stages once the lookups have given verdict: the decision trace and, for a "BLOCK",
// the captcha cookie check with the whole candidate list. Counts the answer from trail.
std::string_view finishDecision(std::string_view remote, std::string_view xff,
                                std::string_view cookie, const CandidateList& candidates,
                                std::string_view verdict, const Settings& s, const Trail& trail);

// Returns kOK or kBLOCK under the settings s (the caller's, fixed for the process). Never
// fails; returns when every lookup it started has answered or missed its deadline.
// Counted under path.
std::string_view decide(std::string_view remote, std::string_view xff, std::string_view cookie,
                        BlockedIPs& store, const Settings& s,
                        DecisionPath path = DecisionPath::kFilter);

}  // namespace blacklist
