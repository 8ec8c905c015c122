// Making, mapping and summing the counters file.
//
// The file is never truncated or rewritten in place once made: deciders in other processes
// have it mapped, and a shorter file would fault their next add. Anything at the path that is
// not a counters file is replaced by a complete new one renamed over it, so a decider opening
// the path finds either the old file or a whole new one. A file is checked once, when mapped:
// a regular file, the exact size, the header of this version; every slot then lies inside it.
#include "shared_counters.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "file_replace.h"
#include "io.h"

namespace blacklist {
namespace {

using Header = SharedCountersHeader;
using Slot = SharedCounterSlot;

static_assert(std::is_trivially_copyable_v<Header> && sizeof(Header) == 128);
static_assert(sizeof(Slot) == 128 && alignof(Slot) == 128);
static_assert(std::atomic_ref<uint64_t>::is_always_lock_free,
              "counts are shared between processes through plain memory");

Header expectedHeader() {
  Header h{};
  h.magic = kSharedCountersMagic;
  h.version = kSharedCountersVersion;
  h.slotCount = kSharedCounterSlots;
  h.slotSize = sizeof(Slot);
  h.countsPerSlot = kSharedCounts;
  return h;
}

// Why the open file fd (st) is no counters file of this version; empty when it is one.
std::string checkHeader(int fd, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_size != static_cast<off_t>(kSharedCountersSize)) {
    return "size " + std::to_string(st.st_size) + ", expected " +
           std::to_string(kSharedCountersSize);
  }
  Header h;
  if (pread(fd, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) return "header unreadable";
  const Header want = expectedHeader();
  if (h.magic != want.magic) return "bad magic";
  if (h.version != want.version || h.slotCount != want.slotCount || h.slotSize != want.slotSize ||
      h.countsPerSlot != want.countsPerSlot) {
    return "version " + std::to_string(h.version) + " with " + std::to_string(h.slotCount) +
           " slots of " + std::to_string(h.countsPerSlot) + " counts";
  }
  return {};
}

// Whether a counters file that passes the checks is at path already.
bool validAt(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  const bool valid = fstat(fd, &st) == 0 && checkHeader(fd, st).empty();
  ::close(fd);
  return valid;
}

}  // namespace

std::string sharedCountersPath(std::string_view snapshotPath) {
  return std::string(snapshotPath) + ".counters";
}

Status ensureSharedCounters(const std::string& path) {
  if (validAt(path)) return {};
  const std::string what = "shared counters " + path + ": ";
  // The deciders are the group's members, and they write.
  Result<std::string> temp = writeBeside(path, what, 0660, kSharedCountersSize, [](int fd) {
    const Header h = expectedHeader();
    return pwrite(fd, &h, sizeof h, 0) == static_cast<ssize_t>(sizeof h);
  });
  if (!temp) return Error{temp.error()};
  return renameOver(*temp, path, what);
}

Result<std::unique_ptr<SharedCounters>> SharedCounters::open(const std::string& path,
                                                             bool writable) {
  try {
    const std::string what = "shared counters " + path + ": ";
    const int fd =
        ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
      if (errno == ENOENT) return Error{what + "missing"};
      return Error{what + "unusable: " + errText(errno)};
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
      Error e{what + "unusable: " + errText(errno)};
      ::close(fd);
      return e;
    }
    const std::string why = checkHeader(fd, st);
    if (!why.empty()) {
      ::close(fd);
      return Error{what + "malformed: " + why};
    }
    void* p = mmap(nullptr, kSharedCountersSize, writable ? PROT_READ | PROT_WRITE : PROT_READ,
                   MAP_SHARED, fd, 0);
    const int mapErrno = errno;
    ::close(fd);
    if (p == MAP_FAILED) return Error{what + "unusable: mmap: " + errText(mapErrno)};
    auto* slots =
        static_cast<Slot*>(static_cast<void*>(static_cast<unsigned char*>(p) + sizeof(Header)));
    return std::unique_ptr<SharedCounters>(new SharedCounters(p, slots, st.st_dev, st.st_ino));
  } catch (const std::bad_alloc&) {
    return Error{"shared counters: out of memory"};
  }
}

SharedCounters::~SharedCounters() { munmap(base_, kSharedCountersSize); }

bool SharedCounters::isAt(const std::string& path) const {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
}

SharedCounterSlot* SharedCounters::claim(pid_t pid) {
  const auto self = static_cast<uint64_t>(pid);
  constexpr uint32_t kOwned = kSharedCounterSlots - 1;
  for (uint32_t i = 0; i < kOwned; i++) {
    uint64_t free = 0;
    if (std::atomic_ref<uint64_t>(slots_[i].owner).compare_exchange_strong(free, self)) {
      return slots_ + i;
    }
  }
  for (uint32_t i = 0; i < kOwned; i++) {
    uint64_t owner = std::atomic_ref<uint64_t>(slots_[i].owner).load();
    // A PID of another user's process answers EPERM: alive.
    if (owner == 0 || owner == self || owner > INT32_MAX) continue;
    if (kill(static_cast<pid_t>(owner), 0) == 0 || errno != ESRCH) continue;
    if (std::atomic_ref<uint64_t>(slots_[i].owner).compare_exchange_strong(owner, self)) {
      return slots_ + i;
    }
  }
  return slots_ + kOwned;
}

void SharedCounters::release(SharedCounterSlot* slot, pid_t pid) {
  auto owner = static_cast<uint64_t>(pid);
  std::atomic_ref<uint64_t>(slot->owner).compare_exchange_strong(owner, 0);
}

SharedTotals SharedCounters::totals() const {
  SharedTotals sum{};
  for (uint32_t i = 0; i < kSharedCounterSlots; i++) {
    for (size_t c = 0; c < kSharedCounts; c++) {
      sum[c] += std::atomic_ref<uint64_t>(slots_[i].counts[c]).load(std::memory_order_relaxed);
    }
  }
  return sum;
}

}  // namespace blacklist
