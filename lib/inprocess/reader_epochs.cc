/*
 * Tracks which threads are reading, so that a swapped-out object can be released without making
 * readers wait. A guard publishes the current epoch in its thread's slot, and readersPast later
 * compares those slots with the tag that retireEpoch returned. The mutex covers only claiming and
 * giving back slots.
 */
#include "reader_epochs.h"

#include <mutex>
#include <new>

namespace blacklist {
namespace {

struct SlotBlock {
  ReaderSlot slots[64];
  std::atomic<SlotBlock*> next{nullptr};
};

// Both trivially destructible: threads that outlive static destruction still find them.
SlotBlock gFirstBlock;
std::atomic<uint64_t> gEpoch{1};  // starts above 0, the idle mark
std::mutex gClaimMutex;

ReaderSlot& claimSlot() {
  std::lock_guard<std::mutex> lock(gClaimMutex);
  for (SlotBlock* b = &gFirstBlock;; b = b->next.load(std::memory_order_acquire)) {
    for (ReaderSlot& s : b->slots) {
      if (!s.owned.load(std::memory_order_relaxed)) {
        s.owned.store(true, std::memory_order_relaxed);
        return s;
      }
    }
    if (b->next.load(std::memory_order_acquire) == nullptr) {
      // Release order makes the new block's initialised slots visible to readersPast, which
      // follows the links without the lock.
      b->next.store(new SlotBlock, std::memory_order_release);  // kept for the process's life
    }
  }
}

// Gives the slot back when its thread ends.
struct SlotOwner {
  ReaderSlot* slot = nullptr;
  ~SlotOwner() {
    if (slot == nullptr) return;
    slot->epoch.store(0);
    std::lock_guard<std::mutex> lock(gClaimMutex);
    slot->owned.store(false, std::memory_order_relaxed);
  }
};
thread_local SlotOwner tOwner;

}  // namespace

ReaderSlot& threadSlot() {
  if (tOwner.slot == nullptr) tOwner.slot = &claimSlot();
  return *tOwner.slot;
}

// If the epoch advances between the load and the store, the slot holds an older one, which can
// only delay a release.
ReadGuard::ReadGuard() : slot_(threadSlot()) { slot_.epoch.store(gEpoch.load()); }

ReadGuard::~ReadGuard() { slot_.epoch.store(0); }

uint64_t retireEpoch() { return gEpoch.fetch_add(1); }

bool readersPast(uint64_t tag) {
  for (SlotBlock* b = &gFirstBlock; b != nullptr; b = b->next.load(std::memory_order_acquire)) {
    for (const ReaderSlot& s : b->slots) {
      const uint64_t e = s.epoch.load();
      // With tag 5, a slot at 5 holds the release back and one at 6 does not.
      if (e != 0 && e <= tag) return false;
    }
  }
  return true;
}

}  // namespace blacklist
