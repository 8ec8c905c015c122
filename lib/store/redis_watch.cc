/*
 * Keeps one process-wide time of Redis's latest answer and a failure counter for each cause. The
 * time is a relaxed atomic, as no other data is read on the strength of it.
 */
#include "redis_watch.h"

#include <atomic>
#include <chrono>

#include "metrics.h"

namespace blacklist {

namespace {

std::atomic<int64_t> gLastAnswerNs{0};

constexpr std::string_view kFailures = "blacklist_redis_connection_failures_total";
constexpr std::string_view kFailuresHelp =
    "Connections to Redis dropped after a failure, by cause: connect, auth (the greeting: "
    "AUTH or SELECT refused), io, timeout.";

const metrics::Counter* failureCounters() {
  // Indexed by the value of RedisFailure, so the entries must keep the enum's order.
  static const metrics::Counter* counters =
      new metrics::Counter[4]{{kFailures, kFailuresHelp, "cause=\"connect\""},
                              {kFailures, kFailuresHelp, "cause=\"auth\""},
                              {kFailures, kFailuresHelp, "cause=\"io\""},
                              {kFailures, kFailuresHelp, "cause=\"timeout\""}};
  return counters;
}

}  // namespace

void noteRedisAnswer(Clock::time_point now) {
  const int64_t ns = now.time_since_epoch().count();
  // An answer up to 100,000,000 ticks after the stored one leaves it alone, so lastRedisAnswer()
  // may lag by that much.
  if (ns - gLastAnswerNs.load(std::memory_order_relaxed) > 100'000'000)
    gLastAnswerNs.store(ns, std::memory_order_relaxed);
}

Clock::time_point lastRedisAnswer() {
  return Clock::time_point(Clock::duration(gLastAnswerNs.load(std::memory_order_relaxed)));
}

void countRedisFailure(RedisFailure cause) { failureCounters()[static_cast<int>(cause)].add(); }

void registerRedisMetrics() { failureCounters(); }

RedisFailure exchangeFailure(std::string_view error) {
  // The match is case-sensitive: "Connection reset by peer" passes it and ends as kIo.
  if (error.find("connect") != std::string_view::npos) return RedisFailure::kConnect;
  if (error.find("timed out") != std::string_view::npos ||
      error.find("Resource temporarily unavailable") != std::string_view::npos)
    return RedisFailure::kTimeout;
  return RedisFailure::kIo;
}

}  // namespace blacklist
