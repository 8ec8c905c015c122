// The counters of the decisions: every answer by path and verdict, every pass by its reason,
// every lookup by its outcome, and the time a decision took.
//
// A pass is counted once, by why it passed: not listed, a valid cookie of the process's form,
// or one of the fail-opens (a lookup that failed or missed its deadline, a request that could
// not be read, a cached lookup without a snapshot from a successful refresh). Kept apart so
// that an operator sees when "OK" means "could not ask".
#pragma once

#include <cstdint>
#include <string_view>

#include "metrics.h"

namespace blacklist {

enum class LookupOutcome;

enum class DecisionPath { kFilter, kSocket, kAgent, kInprocess };
inline constexpr int kDecisionPaths = 4;

enum class PassReason {
  kNotListed,
  kCookieChecksum,
  kCookieEncrypted,
  kLookupFailed,
  kDeadlineMissed,
  kInvalidRequest,
  kNoSnapshot,
};
inline constexpr int kPassReasons = 7;

struct DecisionCounters {
  DecisionCounters();
  metrics::Counter ok[kDecisionPaths];
  metrics::Counter block[kDecisionPaths];
  metrics::Counter passes[kPassReasons];
  metrics::Counter lookups[4];  // by LookupOutcome
  metrics::Histogram duration;
};

// The process's decision counters, registered on first use.
const DecisionCounters& decisionCounters();

// Counts one answer: verdict "OK" passed for reason, "BLOCK" had none; ns is the time it took.
void countDecision(DecisionPath path, std::string_view verdict, PassReason reason, uint64_t ns);

// Counts the answer "OK" to a request that could not be read (not timed: nothing was decided).
void countInvalidRequest(DecisionPath path);

// Counts one lookup's outcome.
void countLookup(LookupOutcome outcome);

}  // namespace blacklist
