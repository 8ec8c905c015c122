// The challenge page's counters and their endpoint: pages served, verifications by result,
// cookies issued by form, and how long clients took to solve.
//
// Every refused answer is counted under one result, so that an operator tells a bot that sends
// garbage (tampered) from one that is slow (expired), a client whose addresses moved
// (other_list) and a wrong answer (wrong_nonce). A right answer is ok even when no cookie
// follows it (the browser kept no test cookie, or minting failed): those show as ok beyond the
// cookies issued. Counting is per thread (metrics::Counter): no lock, no allocation on a request.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "metrics.h"
#include "metrics_server.h"

namespace blacklist::challenge {

enum class VerifyResult { kOk, kWrongNonce, kExpired, kTampered, kOtherList };
inline constexpr int kVerifyResults = 5;

struct ChallengeCounters {
  ChallengeCounters();
  metrics::Counter pages;
  metrics::Counter verifications[kVerifyResults];  // by VerifyResult
  metrics::Counter cookiesChecksum;
  metrics::Counter cookiesEncrypted;
  metrics::Histogram solve;
};

// Buckets of the solve time, in seconds.
inline constexpr double kSolveBounds[] = {0.1, 0.25, 0.5, 1, 2.5, 5, 10, 25, 60};

// The process's counters, registered on first use.
const ChallengeCounters& challengeCounters();

inline void countPage() { challengeCounters().pages.add(); }
inline void countVerification(VerifyResult r) {
  challengeCounters().verifications[static_cast<int>(r)].add();
}
inline void countCookie(bool encrypted) {
  const ChallengeCounters& c = challengeCounters();
  (encrypted ? c.cookiesEncrypted : c.cookiesChecksum).add();
}
// ms: from the token's issue to its verified answer; a negative time (clocks apart between
// instances) counts as 0.
inline void countSolve(int64_t ms) {
  challengeCounters().solve.observeNs(ms > 0 ? static_cast<uint64_t>(ms) * 1'000'000 : 0);
}

// Serves the counters at listen, /healthz answering "serving". Null when listen is empty, or
// after one log line ("metrics endpoint ADDRESS: ...") when it cannot be served: the page goes
// on without it.
std::unique_ptr<metrics::MetricsServer> startChallengeEndpoint(std::string_view listen);

}  // namespace blacklist::challenge
