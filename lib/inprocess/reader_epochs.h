// When a mapping that a decision may still be reading can be released.
//
// Every thread that decides owns a slot of its own, on a cache line of its own, in a
// process-wide list that only grows. On entering a decision it writes the current epoch into
// its slot, and 0 on leaving; nothing else is shared between readers, so deciding threads never
// write the same line. A thread that swaps a mapping out advances the epoch and tags the old
// mapping with the epoch before the advance; the mapping may go once every slot is either idle
// (0) or holds a later epoch, since a thread that entered after the advance can only have read
// the new pointer. All slot and epoch accesses are sequentially consistent, which is what that
// argument needs: a reader whose slot store came after the scan also read the pointer after
// the swap.
//
// A thread's first decision claims a slot (a lock and, once per 64 threads, an allocation);
// the slot is given back when the thread ends. Slots are never freed, so a scan needs no lock.
#pragma once

#include <atomic>
#include <cstdint>

namespace blacklist {

struct alignas(64) ReaderSlot {
  std::atomic<uint64_t> epoch{0};  // 0: not inside a decision
  std::atomic<bool> owned{false};
};

// The calling thread's slot, claimed on its first call. Throws std::bad_alloc when a new block
// of slots cannot be allocated.
ReaderSlot& threadSlot();

// Marks the calling thread as reading from now until the guard ends. Not reentrant.
class ReadGuard {
 public:
  ReadGuard();
  ~ReadGuard();
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;

 private:
  ReaderSlot& slot_;
};

// Called after a pointer that readers load has been swapped: advances the epoch and returns
// the tag of what was swapped out.
uint64_t retireEpoch();

// True when no reader can still be reading what was retired with tag: every slot is idle or
// entered after it. Never waits.
bool readersPast(uint64_t tag);

}  // namespace blacklist
