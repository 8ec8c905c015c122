// The in-process decision over the snapshot file that the service shares.
//
// A decision reads the current mapping through one atomic pointer under a ReadGuard
// (reader_epochs.h) and asks it exactly what the service asks its snapshot in cached mode: the
// candidates in order, stopping at the first listed one, then for a "BLOCK" the captcha cookie
// check over the whole candidate list. Nothing else is shared, so threads decide side by side.
//
// Upkeep runs at most in one thread at a time, by try-lock, never waited for: when the current
// mapping says it has been replaced, or there is none and a second has passed since the last
// try, the thread that wins the lock opens the file again and swaps the pointer, while the
// others go on deciding on what they loaded. The old mapping is retired with the epoch of the
// swap and released by a later upkeep once every reader has moved past it. A file that is
// missing, unreadable, malformed or stale counts as empty, so requests pass, with one error
// line per minute at most on standard error.
//
// Every answer is counted in the decider's slot of the counters file beside the snapshot
// (shared_counters.h), with its pass reason: two relaxed atomic adds, under a ReadGuard like the
// lookup. Whenever an upkeep opens the snapshot file again it also looks at the counters file:
// one that appeared is mapped and a slot claimed; one that the service made anew (its folder
// went away with it) takes the place of the old, which is retired like a mapping. A decider
// with no usable counters file counts nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "address.h"
#include "decide_settings.h"
#include "shared_counters.h"
#include "shared_snapshot.h"

namespace blacklist {

class Decider {
 public:
  // Opens the snapshot that the settings name; one that cannot be opened yet is retried.
  explicit Decider(DecideSettings s);
  ~Decider();
  Decider(const Decider&) = delete;
  Decider& operator=(const Decider&) = delete;

  // "OK" or "BLOCK" (kOK or kBLOCK: static texts). Allocates nothing once the calling thread
  // has decided before, unless it has to open a replaced file.
  std::string_view decide(std::string_view remote, std::string_view xff, std::string_view cookies);

  // The mapping that decisions read now, or null; for tests.
  const MappedSnapshot* current() const { return current_.load(); }

 private:
  struct Retired {
    const MappedSnapshot* map;
    uint64_t tag;
  };

  // The counters file mapped and the slot claimed in it, given back when deleted.
  struct Counting {
    std::unique_ptr<SharedCounters> file;
    SharedCounterSlot* slot;
    pid_t owner;
    ~Counting() {
      if (slot != nullptr) SharedCounters::release(slot, owner);
    }
  };
  struct RetiredCounting {
    const Counting* counting;
    uint64_t tag;
  };

  enum class Found { kListed, kNotListed, kNoSnapshot };

  bool needsUpkeep(const MappedSnapshot* m) const;
  void upkeep();
  void attachCounters();  // under upkeepMutex_
  // Only under a ReadGuard.
  void count(SharedCount answer, std::optional<SharedCount> reason);
  Found lookUp(const MappedSnapshot* m, const CandidateList& c);
  bool stale(const MappedSnapshot& m);
  void logError(std::string_view text);

  const DecideSettings s_;
  std::atomic<const MappedSnapshot*> current_{nullptr};
  std::atomic<bool> retiredPending_{false};
  std::atomic<int64_t> nextOpenNs_{0};  // monotonic; when a missing file is tried again
  // A decision found the mapped snapshot stale. The service may have started again and put a
  // new file at the path without marking this one (its runtime folder was made anew), so a
  // stale mapping is opened again from the path, once a retry interval.
  std::atomic<bool> staleSeen_{false};
  std::atomic<int64_t> lastErrorNs_;  // monotonic; when the last error line was written

  std::mutex upkeepMutex_;  // only ever try-locked by decisions
  std::vector<Retired> retired_;

  std::atomic<const Counting*> counting_{nullptr};  // null: nothing counted
  std::vector<RetiredCounting> retiredCounting_;
};

}  // namespace blacklist
