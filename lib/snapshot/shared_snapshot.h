// The snapshot shared through a file: the service writes every snapshot it publishes to one
// file, and other processes on the host (web servers deciding in-process) map it read-only and
// look addresses up in place, with the very tables and hash of the in-memory snapshot.
//
// The file is a header followed by the IPv4 table (bucket offsets, then entries) and the IPv6
// table, each section on a 64-byte boundary, in the host's byte order (writer and readers share
// the host). A file is never changed once it is in place, but for one word of its header: when
// the writer puts a newer file at the path, it marks the one it replaces, through the file, so
// that every reader's shared mapping sees the mark and the reader knows to open the path again.
//
// A snapshot with networks or allowed addresses is written as version 2: the same header with
// the sections of the allow tables and of the four interval sets after it, each section on a
// 64-byte boundary too. A snapshot without them is written as version 1, as before; a reader
// takes either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "result.h"
#include "snapshot.h"

namespace blacklist {

struct SharedSnapshotMeta {
  uint64_t generation = 0;        // counts the writer's publications
  int64_t refreshedAtNs = 0;      // CLOCK_REALTIME of the refresh
  int64_t refreshIntervalNs = 0;  // the writer's refresh interval
};

// The header at offset 0 of the file. Offsets and sizes are in bytes from the file's start;
// the offsets of an empty table are 0 and its sizes 0.
struct SharedSnapshotHeader {
  uint64_t magic;
  uint32_t version;
  uint32_t headerSize;
  uint32_t replaced;  // 0, then 1 once a newer file is at the path; read with an acquire load
  uint32_t hashId;    // kSnapshotHashId of the writer
  uint64_t generation;
  int64_t refreshedAtNs;
  int64_t refreshIntervalNs;
  uint64_t v4Count;
  uint64_t v6Count;
  uint32_t v4Bits;
  uint32_t v6Bits;
  uint64_t v4OffsetsAt;
  uint64_t v4OffsetsSize;
  uint64_t v4EntriesAt;
  uint64_t v4EntriesSize;
  uint64_t v6OffsetsAt;
  uint64_t v6OffsetsSize;
  uint64_t v6EntriesAt;
  uint64_t v6EntriesSize;
  uint64_t fileSize;
};

// Version 2: the header of version 1 (headerSize the whole of this one), then the allow tables
// and the intervals: block4 and allow4 of Interval4, block6 and allow6 of Interval6.
struct SharedSnapshotHeaderV2 {
  SharedSnapshotHeader v1;
  uint64_t allow4Count;
  uint64_t allow6Count;
  uint32_t allow4Bits;
  uint32_t allow6Bits;
  uint64_t allow4OffsetsAt;
  uint64_t allow4OffsetsSize;
  uint64_t allow4EntriesAt;
  uint64_t allow4EntriesSize;
  uint64_t allow6OffsetsAt;
  uint64_t allow6OffsetsSize;
  uint64_t allow6EntriesAt;
  uint64_t allow6EntriesSize;
  uint64_t block4At;
  uint64_t block4Count;
  uint64_t block6At;
  uint64_t block6Count;
  uint64_t allowNet4At;
  uint64_t allowNet4Count;
  uint64_t allowNet6At;
  uint64_t allowNet6Count;
};

constexpr uint64_t kSharedSnapshotMagic = 0x31504e53534c4221ULL;  // "!BLSSNP1" little-endian
constexpr uint32_t kSharedSnapshotVersion = 1;
constexpr uint32_t kSharedSnapshotVersionRanges = 2;
constexpr size_t kSharedSnapshotAlign = 64;

// Writes s to a new file beside path (mode 0640: readable by the file's group only), renames it
// over path, then marks the file it replaced, if any, as replaced. A reader that sees the mark
// therefore finds the newer file at the path.
Status writeSharedSnapshot(const Snapshot& s, const SharedSnapshotMeta& meta,
                           const std::string& path);

// One snapshot file, mapped read-only and shared, checked once when opened: afterwards every
// lookup stays inside the file whatever its bytes.
class MappedSnapshot {
 public:
  // The error says which: missing, unreadable, or malformed and by which check.
  static Result<std::unique_ptr<MappedSnapshot>> open(const std::string& path);
  // The same checks over bytes the caller keeps alive and unchanged as long as the result
  // lives (replaced() reads them too).
  static Result<std::unique_ptr<MappedSnapshot>> fromMemory(const void* data, size_t size);

  MappedSnapshot(const MappedSnapshot&) = delete;
  MappedSnapshot& operator=(const MappedSnapshot&) = delete;
  ~MappedSnapshot();

  bool contains(const Addr& a) const { return view_.contains(a); }
  const SnapshotView& view() const { return view_; }
  bool replaced() const;
  const SharedSnapshotMeta& meta() const { return meta_; }
  size_t size() const { return view_.size(); }  // distinct addresses

 private:
  MappedSnapshot() = default;
  static Result<std::unique_ptr<MappedSnapshot>> openFile(const std::string& path);
  static Result<std::unique_ptr<MappedSnapshot>> check(const void* data, size_t size);

  const unsigned char* base_ = nullptr;
  size_t mappedBytes_ = 0;  // 0 when the bytes are the caller's
  SnapshotView view_;
  SharedSnapshotMeta meta_;
};

}  // namespace blacklist
