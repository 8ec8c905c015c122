// The blacklist store. The refresher builds each snapshot on its own, outside any lock, from
// one KEYS over the blacklist's keys (or a SCAN walk over them, page by page, when the operator
// asks for it) on a connection it opens for the cycle and closes after it;
// publishing is a pointer swap under the write lock of `ipsMutex`. A cached lookup is one probe of
// the current snapshot under the read lock, so lookups never wait for Redis, only for that swap. A
// failed cycle publishes an empty snapshot: the store fails open rather than answer from a
// blacklist it can no longer confirm. Running out of memory on the way, the building of the
// snapshot included, is such a failure and never ends the refresher.
//
// Each published snapshot, the empty one of a failed cycle included, is then written to the
// shared file when the environment names one: by the refresher, after the swap and with no
// lock held, so lookups never wait on the file. A write that fails is logged and changes
// nothing else; the next cycle writes again.
#include "store.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include "format.h"
#include "keys.h"
#include "log.h"
#include "metrics.h"
#include "redis_client.h"
#include "redis_watch.h"
#include "shared_counters.h"
#include "shared_snapshot.h"
#include "snapshot.h"
#include "values.h"

namespace blacklist {

namespace {

// blacklist_refreshes_total{result="ok"} and {result="failed"}.
const metrics::Counter* refreshCounters() {
  static const metrics::Counter* c = new metrics::Counter[2]{
      {"blacklist_refreshes_total", "Refresh cycles, by result.", "result=\"ok\""},
      {"blacklist_refreshes_total", "Refresh cycles, by result.", "result=\"failed\""}};
  return c;
}

}  // namespace
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kCycleTimeout{10};

// The cycle client waits 10 seconds for everything (the replies possibly longer, see
// cycleReadTimeout); it runs one command at a time.
RedisOptions cycleOptions(const RedisAuth& auth, std::chrono::nanoseconds readTimeout) {
  RedisOptions o;
  o.auth = auth;
  o.connectTimeout = kCycleTimeout;
  o.readTimeout = std::chrono::ceil<std::chrono::milliseconds>(readTimeout);
  o.writeTimeout = kCycleTimeout;
  o.poolTimeout = kCycleTimeout + std::chrono::seconds(1);
  return o;
}

// One key of the refresh's reply: with networks and the allowlist on, a key of either list;
// else an address key of the blacklist.
void addKey(Snapshot::Builder& builder, std::string_view key, bool ranges) {
  if (ranges) {
    builder.addRangesKey(key);
    return;
  }
  // A server that honours the pattern sends nothing shorter than the prefix.
  if (key.size() >= kKeyPrefix.size()) builder.addKeyText(key.substr(kKeyPrefix.size()));
}

// Feeds the elements of the KEYS reply to the snapshot builder.
class KeysReceiver final : public ArrayReceiver {
 public:
  KeysReceiver(Snapshot::Builder& builder, bool ranges) : builder_(builder), ranges_(ranges) {}
  void start(size_t elements) override { builder_.reserve(elements); }
  void element(std::string_view key) override { addKey(builder_, key, ranges_); }

 private:
  Snapshot::Builder& builder_;
  const bool ranges_;
};

// Takes one SCAN page, [cursor, [keys...]]: the keys go to the snapshot builder, the cursor is
// kept for the next page. A key that SCAN returns twice (it may, when Redis rehashes between
// pages) is added twice; the builder keeps one.
class ScanPageReceiver final : public ArrayReceiver {
 public:
  ScanPageReceiver(Snapshot::Builder& builder, bool ranges) : builder_(builder), ranges_(ranges) {}
  void next() {
    elements_ = 0;
    strings_ = 0;
  }
  void start(size_t elements) override { elements_ = elements; }
  void element(std::string_view value) override {
    if (strings_++ == 0) cursor_.assign(value);
  }
  void inner(std::string_view key) override { addKey(builder_, key, ranges_); }
  // A page of two elements whose first, the cursor, is a number.
  bool wellFormed() const {
    return elements_ == 2 && strings_ == 1 && !cursor_.empty() &&
           std::all_of(cursor_.begin(), cursor_.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  const std::string& cursor() const { return cursor_; }

 private:
  Snapshot::Builder& builder_;
  const bool ranges_;
  size_t elements_ = 0;
  size_t strings_ = 0;  // top-level string elements: the cursor alone
  std::string cursor_;
};

// Walks every key that matches pattern with SCAN, count keys a page, into builder (ranges: the
// keys of both lists), until the cursor
// comes back to "0". Redis serves its other clients between two pages, so no command of the
// walk holds it for long; each page has the cycle's reply time-out. The first failure ends the
// walk: what it had read counts for nothing.
RedisStreamResult scanInto(RedisClient& client, Snapshot::Builder& builder, size_t count,
                           std::string_view pattern, bool ranges) {
  ScanPageReceiver page(builder, ranges);
  const std::string countText = std::to_string(count);
  std::string cursor = "0";
  do {
    page.next();
    RedisStreamResult got =
        client.command({"scan", cursor, "match", pattern, "count", countText}, page);
    if (!got.ok()) return got;
    if (got.type != REDIS_REPLY_ARRAY || !page.wellFormed()) {
      return RedisStreamResult{0, "unexpected reply to scan"};
    }
    cursor = page.cursor();
  } while (cursor != "0");
  return RedisStreamResult{REDIS_REPLY_ARRAY, {}};
}

// The error text of a cycle that ran out of memory, the one the Redis client gives when the
// reply of KEYS could not be taken in.
constexpr std::string_view kOutOfMemory = "Out of memory";

// The snapshot of a failed cycle: one for the process, never released, so that publishing it
// needs no memory, which a cycle that failed for want of it may not find.
const Snapshot* emptySnapshot() {
  static const Snapshot* const empty = Snapshot::Builder().build();
  return empty;
}

RedisOptions directOptions(const RedisAuth& auth) {
  RedisOptions o;
  o.auth = auth;
  return o;
}

}  // namespace

BlockedIPs::BlockedIPs(std::string address, int64_t database, int64_t updateIntervalNs,
                       RedisAuth auth, std::string sharedSnapshotPath, bool rangesOn)
    : r(std::make_shared<RedisClient>(address, database, directOptions(auth))),
      redisAddress(std::move(address)),
      redisDatabase(database),
      updateInterval(updateIntervalNs),
      ranges(rangesOn),
      auth_(std::move(auth)),
      cycleReadTimeout_(cycleReadTimeout(getenv("BLACKLIST_KEYS_TIMEOUT"))),
      sharedSnapshotPath_(std::move(sharedSnapshotPath)),
      scan_(refreshByScan(getenv("BLACKLIST_REFRESH"))),
      ips(emptySnapshot()) {
  if (sharedSnapshotPath_.empty()) return;
  // Where the web servers count their in-process decisions; without it they only decide.
  Status counters = ensureSharedCounters(sharedCountersPath(sharedSnapshotPath_));
  if (!counters) logf("in-process decisions go uncounted: %s", {counters.error()});
}

// Only a store whose refresher never started may be destroyed: tests build such stores and
// run their cycles by hand. NewBlockedIPs's store lives as long as the process.
BlockedIPs::~BlockedIPs() {
  if (ips != emptySnapshot()) delete ips;
}

std::chrono::nanoseconds BlockedIPs::cycleReadTimeout(const char* value) {
  if (value == nullptr) return kCycleTimeout;
  Result<int64_t> ns = parseDurationNs(value);
  if (!ns) return kCycleTimeout;
  // An hour at most, so that the deadline computed from it stays far from overflowing.
  return std::clamp<std::chrono::nanoseconds>(std::chrono::nanoseconds(*ns), kCycleTimeout,
                                              std::chrono::hours(1));
}

bool BlockedIPs::refreshByScan(const char* value) {
  return value != nullptr && std::string_view(value) == "scan";
}

bool BlockedIPs::IsBlocked(std::string_view address, bool cached) {
  if (cached) {
    // The snapshot holds canonical texts only, so any other spelling is not blacklisted.
    std::optional<Addr> a = parseIP(address);
    if (!a) return false;
    char text[kMaxAddrText];
    size_t n = canonicalText(*a, text);
    if (std::string_view(text, n) != address) return false;
    return isBlockedCached(*a);
  }
  RedisResult got;
  std::optional<Addr> a;
  if (ranges && (a = parseIP(address))) {
    DirectQuery q;
    q.build(*a, address, rangePlan());
    got = r->command(RedisArgs(RedisArgs::Formatted{q.command()}));
    size_t allowKey = 0;
    return got.ok() &&
           listedByRanges(*got.reply, q.blockKeys(), allowKey) == DirectListing::kListed;
  }
  if (address.size() <= kMaxAddrText) {
    char key[kMaxDirectKey];
    got = r->command({kLookupCommand, directKey(address, key)});
  } else {
    got = r->command({kLookupCommand, blacklistKey(address)});
  }
  return listedBy(got);
}

bool BlockedIPs::isBlockedCached(const Addr& a) const {
  std::shared_lock<std::shared_mutex> lock(ipsMutex);
  return ips->contains(a);
}

Listing BlockedIPs::lookupCached(const Addr& a) const {
  std::shared_lock<std::shared_mutex> lock(ipsMutex);
  return ips->find(a);
}

std::string_view BlockedIPs::allowedBy(const Addr& a, char* out) const {
  std::shared_lock<std::shared_mutex> lock(ipsMutex);
  return ips->allowedBy(a, out);
}

RangePlan BlockedIPs::rangePlan() const {
  std::shared_lock<std::shared_mutex> lock(ipsMutex);
  return ips->plan();
}

uint64_t BlockedIPs::publish(const Snapshot* next) {
  const Snapshot* old;
  {
    std::unique_lock<std::shared_mutex> lock(ipsMutex);
    old = ips;
    ips = next;
  }
  // Every reader holds the read lock for its whole probe, so none can still see old.
  if (old != emptySnapshot()) delete old;
  return cycles_.fetch_add(1, std::memory_order_acq_rel) + 1;
}

void BlockedIPs::share(const Snapshot& next, uint64_t generation) const {
  if (sharedSnapshotPath_.empty()) return;
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  const SharedSnapshotMeta meta{generation, int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec,
                                updateInterval};
  Status written = writeSharedSnapshot(next, meta, sharedSnapshotPath_);
  if (!written) logf("failed to write the shared snapshot: %s", {written.error()});
}

void BlockedIPs::refreshOnce() {
  const Clock::time_point start = Clock::now();
  const Snapshot* next = nullptr;
  std::unique_ptr<RedisClient> client;
  try {
    client = std::make_unique<RedisClient>(redisAddress, redisDatabase,
                                           cycleOptions(auth_, cycleReadTimeout_));
    next = pull(*client, start);
  } catch (const std::bad_alloc&) {
    // Out of memory while the snapshot was built (or anywhere else in the cycle): a failed
    // cycle like any other, not the end of the service. What the cycle had taken is given
    // back by now.
    logf("failed to pull blacklist from redis: %s\n", {kOutOfMemory});
  }
  const Snapshot* published = next != nullptr ? next : emptySnapshot();
  const uint64_t generation = publish(published);
  refreshCounters()[next != nullptr ? 0 : 1].add();
  addresses_.store(published->size(), std::memory_order_relaxed);
  if (next != nullptr) {
    lastGoodRefreshNs_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    noteRedisAnswer(Clock::now());
  }
  fromRefresh_.store(next != nullptr, std::memory_order_relaxed);
  if (client != nullptr) client->close();
  try {
    share(*published, generation);
  } catch (const std::bad_alloc&) {
    logf("failed to write the shared snapshot: %s", {kOutOfMemory});
  }
}

const Snapshot* BlockedIPs::pull(RedisClient& client, Clock::time_point start) {
  // The connection, its "select" and the PING fail alike: all mean Redis cannot be used.
  RedisResult pong = client.command({"ping"});
  if (!pong.ok()) {
    logf("Failed to connect to Redis at %s: %s", {redisAddress, pong.error});
    return nullptr;
  }
  // The reply of KEYS, or of each SCAN page, goes into the builder key by key as it is read: a
  // blacklist of millions of keys never exists as a reply in memory, only as the snapshot
  // being built.
  Snapshot::Builder builder;
  KeysReceiver receiver(builder, ranges);
  const std::string_view pattern = ranges ? kRangesKeyPattern : kKeyPattern;
  RedisStreamResult keys = scan_ ? scanInto(client, builder, scanCount_, pattern, ranges)
                                 : client.command({"keys", pattern}, receiver);
  if (!keys.ok() || keys.type != REDIS_REPLY_ARRAY) {
    // What was read before the failure counts for nothing.
    std::string_view why =
        keys.ok() ? std::string_view("unexpected reply to keys") : std::string_view(keys.error);
    logf("failed to pull blacklist from redis: %s\n", {why});
    return nullptr;
  }
  std::unique_ptr<const Snapshot> built(builder.build());
  traceLog(
      "pulled blacklist fron redis in %v",
      Duration{std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()});
  return built.release();
}

void BlockedIPs::loadBlacklistedIPs() {
  for (;;) {
    // Start to start: a cycle longer than the interval is followed by the next one at once.
    const Clock::time_point next = Clock::now() + std::chrono::nanoseconds(updateInterval);
    refreshOnce();
    // The direct-lookup client sweeps its idle connections as commands finish; this covers
    // the times without lookups. The sweep itself keeps to its once-a-minute pace.
    r->sweepIdle();
    std::this_thread::sleep_until(next);
  }
}

metrics::Health BlockedIPs::enforcing(bool cached) const {
  const Clock::time_point now = Clock::now();
  const std::chrono::nanoseconds interval(updateInterval);
  if (cached) {
    const int64_t good = lastGoodRefreshNs_.load(std::memory_order_relaxed);
    if (good == 0) return {false, "not enforcing: no successful refresh yet"};
    if (!fromRefresh_.load(std::memory_order_relaxed))
      return {false, "not enforcing: the last refresh failed"};
    const std::chrono::nanoseconds age = now - Clock::time_point(Clock::duration(good));
    if (age > 2 * interval)
      return {false, format("not enforcing: the last successful refresh was %v ago, more than "
                            "two refresh intervals (%v)",
                            {Duration{age.count()}, Duration{2 * interval.count()}})};
    return {true, "enforcing"};
  }
  const Clock::time_point answered = lastRedisAnswer();
  if (answered == Clock::time_point{}) return {false, "not enforcing: Redis has not answered yet"};
  if (now - answered > interval)
    return {false, format("not enforcing: Redis has not answered for %v (refresh interval %v)",
                          {Duration{(now - answered).count()}, Duration{interval.count()}})};
  return {true, "enforcing"};
}

void BlockedIPs::registerMetrics(bool cached) const {
  refreshCounters();
  metrics::gauge("blacklist_snapshot_addresses", "Addresses in the snapshot in use.", {}, [this] {
    return static_cast<double>(addresses_.load(std::memory_order_relaxed));
  });
  metrics::gauge("blacklist_snapshot_age_seconds",
                 "Seconds since the last successful refresh (+Inf before the first).", {}, [this] {
                   const int64_t good = lastGoodRefreshNs_.load(std::memory_order_relaxed);
                   if (good == 0) return std::numeric_limits<double>::infinity();
                   return std::chrono::duration<double>(Clock::now() -
                                                        Clock::time_point(Clock::duration(good)))
                       .count();
                 });
  metrics::gauge("blacklist_refresh_interval_seconds", "Seconds between refreshes.", {},
                 [this] { return static_cast<double>(updateInterval) / 1e9; });
  metrics::gauge("blacklist_enforcing",
                 "1 when the answers come from fresh data: a snapshot from a successful refresh "
                 "no older than two intervals (cached), or Redis answering (direct); else 0.",
                 {}, [this, cached] { return enforcing(cached).ok ? 1.0 : 0.0; });
}

std::string sharedSnapshotPathFromEnvironment() {
  const char* path = getenv("BLACKLIST_SHARED_SNAPSHOT");
  return path != nullptr ? path : "";
}

BlockedIPs* NewBlockedIPs(std::string_view address, int64_t database, int64_t updateIntervalNs) {
  return NewBlockedIPs(address, database, updateIntervalNs, processRedisAuth());
}

BlockedIPs* NewBlockedIPs(std::string_view address, int64_t database, int64_t updateIntervalNs,
                          RedisAuth auth, std::string sharedSnapshotPath) {
  auto* store = new BlockedIPs(std::string(address), database, updateIntervalNs, std::move(auth),
                               std::move(sharedSnapshotPath));
  std::thread([store] { store->loadBlacklistedIPs(); }).detach();
  return store;
}

}  // namespace blacklist
