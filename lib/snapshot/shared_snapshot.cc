// Writing and mapping the shared snapshot file.
//
// The writer never changes a file that readers may have mapped, apart from its mark: it writes
// a whole new file under a temporary name beside the path and renames it into place, so a
// reader opening the path finds either the old file or the new one, complete. Only then does it
// mark the old file, with one write through its descriptor, which reaches every shared mapping
// of it. The reader checks everything that a lookup relies on once, at open: each section inside
// the file and aligned, offsets that rise to the entry count, bucket bits that match the offsets.
// After that a lookup cannot leave the file, whatever else the bytes say.
#include "shared_snapshot.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>
#include <string_view>

#include "file_replace.h"
#include "io.h"

namespace blacklist {
namespace {

using Header = SharedSnapshotHeader;

using HeaderV2 = SharedSnapshotHeaderV2;

static_assert(std::is_trivially_copyable_v<Header> && sizeof(Header) == 144);
static_assert(std::is_trivially_copyable_v<HeaderV2> && sizeof(HeaderV2) == 296);
static_assert(offsetof(Header, replaced) % alignof(uint32_t) == 0);

uint64_t alignUp(uint64_t n) {
  return (n + kSharedSnapshotAlign - 1) / kSharedSnapshotAlign * kSharedSnapshotAlign;
}

// The sections of one table, placed from at onwards; at moves past them.
template <class T>
void placeTable(const AddressTableView<T>& t, uint64_t& at, uint64_t& offsetsAt,
                uint64_t& offsetsSize, uint64_t& entriesAt, uint64_t& entriesSize) {
  offsetsAt = offsetsSize = entriesAt = entriesSize = 0;
  if (t.count == 0) return;
  offsetsSize = ((uint64_t{1} << t.bits) + 1) * sizeof(uint32_t);
  offsetsAt = alignUp(at);
  entriesSize = t.count * sizeof(T);
  entriesAt = alignUp(offsetsAt + offsetsSize);
  at = entriesAt + entriesSize;
}

// The section of an interval set, placed from at onwards.
template <class I, class K>
void placeIntervals(const IntervalView<I, K>& v, uint64_t& at, uint64_t& sectionAt,
                    uint64_t& count) {
  sectionAt = 0;
  count = v.count;
  if (count == 0) return;
  sectionAt = alignUp(at);
  at = sectionAt + count * sizeof(I);
}

bool writeAt(int fd, const void* data, size_t size, uint64_t at) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = pwrite(fd, p, size, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
    at += static_cast<uint64_t>(n);
  }
  return true;
}

// The old file at path, open for its mark, when it is a snapshot file; -1 otherwise (none there,
// or something that is not ours to write to).
int openToMark(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  uint64_t magic = 0;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size < static_cast<off_t>(sizeof(Header)) ||
      pread(fd, &magic, sizeof magic, 0) != static_cast<ssize_t>(sizeof magic) ||
      magic != kSharedSnapshotMagic) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Checks one table's fields against the file and fills its view; an empty text when it holds.
template <class T>
std::string checkTable(std::string_view family, const unsigned char* base, uint64_t fileSize,
                       uint64_t count, uint32_t bits, uint64_t offsetsAt, uint64_t offsetsSize,
                       uint64_t entriesAt, uint64_t entriesSize, AddressTableView<T>& view,
                       uint64_t headerSize = sizeof(Header)) {
  const std::string name(family);
  if (count == 0) {
    if (bits != 0 || offsetsAt != 0 || offsetsSize != 0 || entriesAt != 0 || entriesSize != 0) {
      return name + " table is empty but has sections";
    }
    view = {};
    return {};
  }
  if (bits > 31) return name + " bucket bits " + std::to_string(bits) + " out of range";
  if (count > UINT32_MAX) return name + " count " + std::to_string(count) + " out of range";
  const uint64_t buckets = uint64_t{1} << bits;
  if (offsetsSize != (buckets + 1) * sizeof(uint32_t)) {
    return name + " offsets size " + std::to_string(offsetsSize) + " does not match " +
           std::to_string(bits) + " bucket bits";
  }
  if (entriesSize != count * sizeof(T)) {
    return name + " entries size " + std::to_string(entriesSize) + " does not match count " +
           std::to_string(count);
  }
  auto inside = [&](uint64_t at, uint64_t size) {
    return at >= headerSize && at <= fileSize && size <= fileSize - at;
  };
  if (!inside(offsetsAt, offsetsSize)) return name + " offsets outside the file";
  if (!inside(entriesAt, entriesSize)) return name + " entries outside the file";
  if (offsetsAt % kSharedSnapshotAlign != 0 || entriesAt % kSharedSnapshotAlign != 0) {
    return name + " section not aligned";
  }
  // Aligned: the sections are checked above, and the base is a mapping's (or checked).
  const auto* offsets = static_cast<const uint32_t*>(static_cast<const void*>(base + offsetsAt));
  if (offsets[0] != 0) return name + " offsets do not start at 0";
  for (uint64_t b = 0; b < buckets; ++b) {
    if (offsets[b + 1] < offsets[b]) {
      return name + " offsets not monotonic at bucket " + std::to_string(b);
    }
  }
  if (offsets[buckets] != count) {
    return name + " offsets end at " + std::to_string(offsets[buckets]) + ", not at the count " +
           std::to_string(count);
  }
  view = {static_cast<const T*>(static_cast<const void*>(base + entriesAt)), offsets, bits, count};
  return {};
}

// Checks one interval set's fields against the file and fills its view: inside the file,
// aligned, each interval in order and after the one before it.
template <class I, class K>
std::string checkIntervals(std::string_view name, const unsigned char* base, uint64_t fileSize,
                           uint64_t at, uint64_t count, IntervalView<I, K>& view) {
  const std::string what(name);
  if (count == 0) {
    if (at != 0) return what + " intervals are empty but have a section";
    view = {};
    return {};
  }
  if (count > fileSize / sizeof(I)) return what + " interval count out of range";
  if (at < sizeof(HeaderV2) || at > fileSize || count * sizeof(I) > fileSize - at) {
    return what + " intervals outside the file";
  }
  if (at % kSharedSnapshotAlign != 0) return what + " section not aligned";
  const I* items = static_cast<const I*>(static_cast<const void*>(base + at));
  for (uint64_t i = 0; i < count; ++i) {
    if (items[i].last < items[i].first || (i > 0 && !(items[i - 1].last < items[i].first))) {
      return what + " intervals out of order at " + std::to_string(i);
    }
  }
  view = {items, count};
  return {};
}

}  // namespace

Status writeSharedSnapshot(const Snapshot& s, const SharedSnapshotMeta& meta,
                           const std::string& path) {
  const SnapshotView v = s.view();
  HeaderV2 h2{};
  Header& h = h2.v1;
  h.magic = kSharedSnapshotMagic;
  h.version = v.ranges ? kSharedSnapshotVersionRanges : kSharedSnapshotVersion;
  h.headerSize = v.ranges ? sizeof(HeaderV2) : sizeof(Header);
  h.hashId = kSnapshotHashId;
  h.generation = meta.generation;
  h.refreshedAtNs = meta.refreshedAtNs;
  h.refreshIntervalNs = meta.refreshIntervalNs;
  h.v4Count = v.v4.count;
  h.v6Count = v.v6.count;
  h.v4Bits = v.v4.bits;
  h.v6Bits = v.v6.bits;
  uint64_t at = h.headerSize;
  placeTable(v.v4, at, h.v4OffsetsAt, h.v4OffsetsSize, h.v4EntriesAt, h.v4EntriesSize);
  placeTable(v.v6, at, h.v6OffsetsAt, h.v6OffsetsSize, h.v6EntriesAt, h.v6EntriesSize);
  if (v.ranges) {
    h2.allow4Count = v.allow4.count;
    h2.allow6Count = v.allow6.count;
    h2.allow4Bits = v.allow4.bits;
    h2.allow6Bits = v.allow6.bits;
    placeTable(v.allow4, at, h2.allow4OffsetsAt, h2.allow4OffsetsSize, h2.allow4EntriesAt,
               h2.allow4EntriesSize);
    placeTable(v.allow6, at, h2.allow6OffsetsAt, h2.allow6OffsetsSize, h2.allow6EntriesAt,
               h2.allow6EntriesSize);
    placeIntervals(v.block4, at, h2.block4At, h2.block4Count);
    placeIntervals(v.block6, at, h2.block6At, h2.block6Count);
    placeIntervals(v.allowNet4, at, h2.allowNet4At, h2.allowNet4Count);
    placeIntervals(v.allowNet6, at, h2.allowNet6At, h2.allowNet6Count);
  }
  h.fileSize = at;

  const std::string what = "shared snapshot " + path + ": ";
  // Readers are the group's members. The gaps between sections stay holes.
  Result<std::string> temp = writeBeside(path, what, 0640, h.fileSize, [&](int fd) {
    if (!writeAt(fd, &h2, h.headerSize, 0) ||
        !writeAt(fd, v.v4.offsets, h.v4OffsetsSize, h.v4OffsetsAt) ||
        !writeAt(fd, v.v4.entries, h.v4EntriesSize, h.v4EntriesAt) ||
        !writeAt(fd, v.v6.offsets, h.v6OffsetsSize, h.v6OffsetsAt) ||
        !writeAt(fd, v.v6.entries, h.v6EntriesSize, h.v6EntriesAt)) {
      return false;
    }
    return !v.ranges ||
           (writeAt(fd, v.allow4.offsets, h2.allow4OffsetsSize, h2.allow4OffsetsAt) &&
            writeAt(fd, v.allow4.entries, h2.allow4EntriesSize, h2.allow4EntriesAt) &&
            writeAt(fd, v.allow6.offsets, h2.allow6OffsetsSize, h2.allow6OffsetsAt) &&
            writeAt(fd, v.allow6.entries, h2.allow6EntriesSize, h2.allow6EntriesAt) &&
            writeAt(fd, v.block4.items, h2.block4Count * sizeof(Interval4), h2.block4At) &&
            writeAt(fd, v.block6.items, h2.block6Count * sizeof(Interval6), h2.block6At) &&
            writeAt(fd, v.allowNet4.items, h2.allowNet4Count * sizeof(Interval4), h2.allowNet4At) &&
            writeAt(fd, v.allowNet6.items, h2.allowNet6Count * sizeof(Interval6), h2.allowNet6At));
  });
  if (!temp) return Error{temp.error()};

  // The old file stays open across the rename, so that the mark reaches it and no other.
  const int old = openToMark(path);
  if (Status renamed = renameOver(*temp, path, what); !renamed) {
    if (old >= 0) ::close(old);
    return renamed;
  }
  if (old < 0) return {};
  const uint32_t mark = 1;
  const bool marked = writeAt(old, &mark, sizeof mark, offsetof(Header, replaced));
  Error e{what + "mark the replaced file: " + errText(errno)};
  ::close(old);
  if (!marked) return e;
  return {};
}

namespace {

// Unmaps what it holds unless released.
struct Unmapper {
  void* p;
  size_t size;
  ~Unmapper() {
    if (p != nullptr) munmap(p, size);
  }
};

}  // namespace

Result<std::unique_ptr<MappedSnapshot>> MappedSnapshot::open(const std::string& path) {
  // Only memory can fail here besides the checks; a reader embedded elsewhere must not see an
  // exception for it.
  try {
    return openFile(path);
  } catch (const std::bad_alloc&) {
    return Error{"shared snapshot: out of memory"};
  }
}

Result<std::unique_ptr<MappedSnapshot>> MappedSnapshot::fromMemory(const void* data, size_t size) {
  try {
    return check(data, size);
  } catch (const std::bad_alloc&) {
    return Error{"shared snapshot: out of memory"};
  }
}

Result<std::unique_ptr<MappedSnapshot>> MappedSnapshot::openFile(const std::string& path) {
  const std::string what = "shared snapshot " + path + ": ";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return Error{what + "missing"};
    return Error{what + "unreadable: " + errText(errno)};
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    Error e{what + "unreadable: " + errText(errno)};
    ::close(fd);
    return e;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error{what + "malformed: not a regular file"};
  }
  const auto size = static_cast<size_t>(st.st_size);
  if (size < sizeof(Header)) {
    ::close(fd);
    return Error{what + "malformed: truncated, " + std::to_string(size) + " bytes"};
  }
  void* p = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  const int mapErrno = errno;
  ::close(fd);
  if (p == MAP_FAILED) return Error{what + "unreadable: mmap: " + errText(mapErrno)};
  Unmapper mapping{p, size};
  Result<std::unique_ptr<MappedSnapshot>> r = check(p, size);
  if (!r) return Error{what + r.error()};
  (*r)->mappedBytes_ = size;
  mapping.p = nullptr;
  return r;
}

namespace {

// The sections of version 2 after the header's check, into view.
std::string checkRanges(const unsigned char* base, uint64_t size, SnapshotView& view) {
  HeaderV2 h;
  std::memcpy(&h, base, sizeof h);
  std::string why = checkTable<uint32_t>("allow v4", base, size, h.allow4Count, h.allow4Bits,
                                         h.allow4OffsetsAt, h.allow4OffsetsSize, h.allow4EntriesAt,
                                         h.allow4EntriesSize, view.allow4, sizeof(HeaderV2));
  if (why.empty()) {
    why = checkTable<Addr>("allow v6", base, size, h.allow6Count, h.allow6Bits, h.allow6OffsetsAt,
                           h.allow6OffsetsSize, h.allow6EntriesAt, h.allow6EntriesSize, view.allow6,
                           sizeof(HeaderV2));
  }
  if (why.empty())
    why = checkIntervals("block v4", base, size, h.block4At, h.block4Count, view.block4);
  if (why.empty())
    why = checkIntervals("block v6", base, size, h.block6At, h.block6Count, view.block6);
  if (why.empty()) {
    why = checkIntervals("allow v4", base, size, h.allowNet4At, h.allowNet4Count, view.allowNet4);
  }
  if (why.empty()) {
    why = checkIntervals("allow v6", base, size, h.allowNet6At, h.allowNet6Count, view.allowNet6);
  }
  view.noteRanges();
  return why;
}

}  // namespace

Result<std::unique_ptr<MappedSnapshot>> MappedSnapshot::check(const void* data, size_t size) {
  const auto* base = static_cast<const unsigned char*>(data);
  if (reinterpret_cast<uintptr_t>(base) % kSharedSnapshotAlign != 0) {
    return Error{"malformed: bytes not aligned"};
  }
  if (size < sizeof(Header)) {
    return Error{"malformed: truncated, " + std::to_string(size) + " bytes"};
  }
  Header h;
  std::memcpy(&h, base, sizeof h);
  if (h.magic != kSharedSnapshotMagic) return Error{"malformed: bad magic"};
  // A version 2 file has the header of version 2; with any other it is not one that this
  // reader knows, and is refused for its version as any unknown version is.
  if (h.version != kSharedSnapshotVersion &&
      !(h.version == kSharedSnapshotVersionRanges && h.headerSize == sizeof(HeaderV2))) {
    return Error{"malformed: format version " + std::to_string(h.version) + ", expected " +
                 std::to_string(kSharedSnapshotVersion)};
  }
  const bool ranges = h.version == kSharedSnapshotVersionRanges;
  const size_t headerSize = ranges ? sizeof(HeaderV2) : sizeof(Header);
  if (h.headerSize != headerSize) {
    return Error{"malformed: header size " + std::to_string(h.headerSize) + ", expected " +
                 std::to_string(headerSize)};
  }
  if (size < headerSize) {
    return Error{"malformed: truncated, " + std::to_string(size) + " bytes"};
  }
  if (h.fileSize != size) {
    return Error{"malformed: file size " + std::to_string(size) + ", the header says " +
                 std::to_string(h.fileSize)};
  }
  if (h.hashId != kSnapshotHashId) {
    return Error{"malformed: hash " + std::to_string(h.hashId) + ", expected " +
                 std::to_string(kSnapshotHashId)};
  }
  SnapshotView view;
  std::string why =
      checkTable<uint32_t>("v4", base, size, h.v4Count, h.v4Bits, h.v4OffsetsAt, h.v4OffsetsSize,
                           h.v4EntriesAt, h.v4EntriesSize, view.v4, headerSize);
  if (why.empty()) {
    why = checkTable<Addr>("v6", base, size, h.v6Count, h.v6Bits, h.v6OffsetsAt, h.v6OffsetsSize,
                           h.v6EntriesAt, h.v6EntriesSize, view.v6, headerSize);
  }
  if (why.empty() && ranges) why = checkRanges(base, size, view);
  if (!why.empty()) return Error{"malformed: " + why};
  std::unique_ptr<MappedSnapshot> m(new MappedSnapshot());
  m->base_ = base;
  m->view_ = view;
  m->meta_ = {h.generation, h.refreshedAtNs, h.refreshIntervalNs};
  return m;
}

MappedSnapshot::~MappedSnapshot() {
  if (mappedBytes_ != 0) munmap(const_cast<unsigned char*>(base_), mappedBytes_);
}

bool MappedSnapshot::replaced() const {
  // The word is only read here; the writer changes it through the file.
  auto* word = const_cast<uint32_t*>(
      static_cast<const uint32_t*>(static_cast<const void*>(base_ + offsetof(Header, replaced))));
  return std::atomic_ref<uint32_t>(*word).load(std::memory_order_acquire) != 0;
}

}  // namespace blacklist
