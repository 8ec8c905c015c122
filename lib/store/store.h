// The blacklist store `BlockedIPs`: one per process, never destroyed.
//
// A cached lookup tests the address against the snapshot, which the refresher reloads from
// Redis every `updateInterval` (KEYS over every key of the blacklist, keys.h, on a fresh
// connection; or, with BLACKLIST_REFRESH=scan, a SCAN walk over the same keys) and publishes by
// swapping one pointer under `ipsMutex`; a direct lookup GETs the
// address's key through a pool of connections. Lookups never wait on Redis traffic of the
// refresher, and the lock is never held during I/O. The store fails open: anything that goes
// wrong answers "not blacklisted". Both kinds of connection authenticate first when the store
// has credentials.
//
// A store made with a shared snapshot path also writes every snapshot it publishes to that file
// (shared_snapshot.h), for web servers that decide in-process from it. Only the service asks for
// it (BLACKLIST_SHARED_SNAPSHOT): the file has one writer, so that it goes stale when the
// service stops. Such a store also makes the counters file beside it (shared_counters.h) where
// the web servers count their decisions, keeping one that is already there.
//
// With BLACKLIST_RANGES=true (read when the store is made) the refresh takes the keys of both
// lists, network keys and the allowlist included (keys.h), and the store answers by them in both
// modes; the refresh's snapshot also tells direct lookups which network lengths are in use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "address.h"
#include "keys.h"
#include "metrics_server.h"
#include "redis_client.h"
#include "snapshot.h"

namespace blacklist {

class BlockedIPs {
 public:
  BlockedIPs(std::string address, int64_t database, int64_t updateIntervalNs, RedisAuth auth = {},
             std::string sharedSnapshotPath = {}, bool ranges = rangesFromEnvironment());
  ~BlockedIPs();  // only for a store whose refresher never started (tests)
  BlockedIPs(const BlockedIPs&) = delete;
  BlockedIPs& operator=(const BlockedIPs&) = delete;

  // True when the address text is blacklisted: by the snapshot when cached, else by GET.
  // Callers that run a direct lookup in steps (LookupPool, the event loops) use its halves,
  // directKey and listedBy (keys.h).
  bool IsBlocked(std::string_view address, bool cached);
  // The cached lookup for an address already parsed: one probe under the read lock. Answers
  // exactly as IsBlocked(canonical text of a, true).
  bool isBlockedCached(const Addr& a) const;

  // The cached answer with an allow told apart from not listed.
  Listing lookupCached(const Addr& a) const;
  // The key of the snapshot that allows a, into out (Snapshot::kMaxAllowKey bytes); for traces.
  std::string_view allowedBy(const Addr& a, char* out) const;
  // The network lengths in use and whether any address is allowed, by the last refresh.
  RangePlan rangePlan() const;

  // The refresher's body; never returns.
  [[noreturn]] void loadBlacklistedIPs();
  // Runs one refresh cycle (steps 1 to 9, without the wait); used by the refresher and tests.
  void refreshOnce();
  // Number of refresh cycles that have published, good or failed; lets tests wait for state.
  uint64_t cyclesPublished() const { return cycles_.load(std::memory_order_acquire); }

  std::shared_ptr<RedisClient> r;  // the direct-lookup client; never closed
  const std::string redisAddress;
  const int64_t redisDatabase;
  const int64_t updateInterval;  // nanoseconds
  // Networks and the allowlist (BLACKLIST_RANGES), on for the process's lifetime or not at all.
  const bool ranges;
  // The credentials every connection to this store's Redis sends first.
  const RedisAuth& auth() const { return auth_; }

  // How long a refresh cycle waits for a reply: 10 seconds, or longer when the operator's
  // BLACKLIST_KEYS_TIMEOUT (a duration such as "60s", given as value here) asks for more. KEYS
  // over ten million keys can take longer than 10 seconds in the server alone; a cycle that
  // runs out of time publishes an empty snapshot, so with a blacklist that large nothing would
  // ever be blocked. Shorter values, and values that do not parse, leave the 10 seconds; an
  // hour is the most.
  static std::chrono::nanoseconds cycleReadTimeout(const char* value);

  // Whether a refresh walks the keys with SCAN (value "scan", the operator's BLACKLIST_REFRESH)
  // rather than asking for them all with one KEYS (anything else, or unset). KEYS holds Redis
  // for the whole list; SCAN gives it back to other clients between pages.
  static bool refreshByScan(const char* value);
  bool scans() const { return scan_; }
  // Keys a SCAN page asks for (its COUNT). Chosen by measurement at ten million keys
  // (docs/benchmarks.md, "Refresh at ten million keys"): a page holds Redis for about a millisecond
  // (10,000 keys: 18 ms, a direct lookup's whole deadline), and the walk stays within twice a KEYS
  // refresh (100 keys: ten times the round trips, and beyond it).
  static constexpr size_t kScanCount = 1000;
  // Another COUNT, for the benchmark that compares them; before any refresh.
  void setScanCount(size_t count) { scanCount_ = count; }

  // Whether the snapshot in use comes from a successful refresh (not the empty one that a
  // failed refresh, or the start, leaves).
  bool snapshotFromRefresh() const { return fromRefresh_.load(std::memory_order_relaxed); }

  // Whether this store enforces, for a process deciding in mode cached: its snapshot comes
  // from a successful refresh no older than two refresh intervals (cached), or Redis answered
  // within the last refresh interval (direct). The reason is one line when it does not.
  metrics::Health enforcing(bool cached) const;

  // Registers the store's gauges (snapshot size and age, refresh interval, enforcing) and its
  // counters of refreshes, for a process deciding in mode cached.
  void registerMetrics(bool cached) const;

  // The file every published snapshot is also written to; empty when there is none.
  const std::string& sharedSnapshotPath() const { return sharedSnapshotPath_; }

 private:
  const RedisAuth auth_;  // for the refresher's cycle clients
  const std::chrono::nanoseconds cycleReadTimeout_;
  const std::string sharedSnapshotPath_;
  const bool scan_;
  size_t scanCount_ = kScanCount;
  // Makes next the snapshot and releases the one it replaces; returns the publication's
  // number, from 1.
  uint64_t publish(const Snapshot* next);
  // Writes next, just published as number generation, to the shared file when there is one.
  // Only the refresher releases snapshots, so next lives on while it is written.
  void share(const Snapshot& next, uint64_t generation) const;
  // The cycle's work on client: PING, KEYS (or the SCAN walk) and the snapshot built from the
  // keys; null after a failure, which it logs. Throws std::bad_alloc when memory runs out.
  const Snapshot* pull(RedisClient& client, std::chrono::steady_clock::time_point start);

  const Snapshot* ips;  // guarded by ipsMutex; never null
  mutable std::shared_mutex ipsMutex;
  std::atomic<uint64_t> cycles_{0};
  // Kept by the refresher for the counters and the health: read with relaxed loads.
  std::atomic<bool> fromRefresh_{false};
  std::atomic<int64_t> lastGoodRefreshNs_{0};  // steady clock; 0 before the first success
  std::atomic<uint64_t> addresses_{0};
};

// The file named by BLACKLIST_SHARED_SNAPSHOT; empty when the variable is unset or empty.
std::string sharedSnapshotPathFromEnvironment();

// Creates the store and starts its refresher thread; sends nothing to Redis before returning.
// Its connections authenticate with the process's credentials (processRedisAuth), or with auth.
BlockedIPs* NewBlockedIPs(std::string_view address, int64_t database, int64_t updateIntervalNs);
BlockedIPs* NewBlockedIPs(std::string_view address, int64_t database, int64_t updateIntervalNs,
                          RedisAuth auth, std::string sharedSnapshotPath = {});

}  // namespace blacklist
