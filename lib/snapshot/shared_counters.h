// The counts of the in-process decisions, kept in a file beside the shared snapshot
// (<snapshot>.counters), so that the service can export what the web servers decided.
//
// The service makes the file (mode 0660: the web servers' group maps it read-write) and keeps
// one that is already there, so the counts outlive a restart of the service. Each decider
// claims one slot of its own, on its own cache lines, by writing its PID into the slot's owner
// word; it then counts with one relaxed atomic add per count, shared with nobody unless every
// slot is taken, when deciders share the last one. A slot whose owner died is taken over with
// its counts, so the sums never go backwards. The service sums every slot at each scrape.
//
// The file is the header and the slots, in the host's byte order, changed only through atomic
// operations once made.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "result.h"

namespace blacklist {

// What a slot counts: the answers, then the passes by reason. The first three reasons are in
// the order of PassReason (decision_metrics.h); the service maps every index by name.
enum class SharedCount : uint32_t {
  kOk,
  kBlock,
  kNotListed,
  kCookieChecksum,
  kCookieEncrypted,
  kNoSnapshot,  // missing, malformed or stale snapshot: a fail-open
};
inline constexpr size_t kSharedCounts = 6;

using SharedTotals = std::array<uint64_t, kSharedCounts>;

struct SharedCountersHeader {
  uint64_t magic;
  uint32_t version;
  uint32_t slotCount;
  uint32_t slotSize;
  uint32_t countsPerSlot;
  unsigned char reserved[104];
};

// Two cache lines, so that neither a neighbour's line nor the adjacent-line prefetch is shared.
struct alignas(128) SharedCounterSlot {
  uint64_t owner;  // the PID of the decider holding the slot; 0 when free
  uint64_t counts[kSharedCounts];
};

constexpr uint64_t kSharedCountersMagic = 0x31544e43534c4221ULL;  // "!BLSCNT1" little-endian
constexpr uint32_t kSharedCountersVersion = 1;
// The last slot is never claimed: the deciders that find every other one taken share it.
constexpr uint32_t kSharedCounterSlots = 1024;
constexpr size_t kSharedCountersSize =
    sizeof(SharedCountersHeader) + size_t{kSharedCounterSlots} * sizeof(SharedCounterSlot);

// <snapshotPath>.counters
std::string sharedCountersPath(std::string_view snapshotPath);

// Leaves a valid counters file at path as it is; makes a new one, zeroed and mode 0660, when
// there is none or what is there is not a regular file of the right size and header, by a
// file written beside it and renamed over it.
Status ensureSharedCounters(const std::string& path);

// The counters file, mapped shared: read-write for a decider, read-only for the service's sum.
class SharedCounters {
 public:
  // The error says why the file cannot be used: missing, unreadable or malformed.
  static Result<std::unique_ptr<SharedCounters>> open(const std::string& path, bool writable);

  SharedCounters(const SharedCounters&) = delete;
  SharedCounters& operator=(const SharedCounters&) = delete;
  ~SharedCounters();

  // A free slot, else one whose owner is gone (kill(owner, 0) says ESRCH), its counts kept;
  // else the shared last slot. Only on a writable mapping.
  SharedCounterSlot* claim(pid_t pid);
  // Frees slot when pid holds it; its counts stay.
  static void release(SharedCounterSlot* slot, pid_t pid);

  static void add(SharedCounterSlot* slot, SharedCount c) {
    std::atomic_ref<uint64_t>(slot->counts[static_cast<size_t>(c)])
        .fetch_add(1, std::memory_order_relaxed);
  }

  // The sums over every slot.
  SharedTotals totals() const;

  SharedCounterSlot* slot(uint32_t i) const { return slots_ + i; }

  // Whether this mapping is of the file that path names now (false when none is there).
  bool isAt(const std::string& path) const;

 private:
  SharedCounters(void* base, SharedCounterSlot* slots, dev_t device, ino_t inode)
      : base_(base), slots_(slots), device_(device), inode_(inode) {}

  void* base_;
  SharedCounterSlot* slots_;
  dev_t device_;
  ino_t inode_;
};

}  // namespace blacklist
