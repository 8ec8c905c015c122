// The blacklist snapshot: the set of blacklisted addresses found by one refresh cycle.
//
// Every query is a canonical address text, so a key whose text is not the canonical text of
// an address can never match and is not held. The addresses are kept in binary form (IPv4 as
// 4 bytes, IPv6 as 16) in two static hash tables, each one array of addresses grouped by hash
// bucket and one array of bucket offsets, which answers exactly as a set of the key texts
// would at a fraction of the memory. A snapshot is filled completely before it is published
// and never changes afterwards, so readers need no lock of their own.
//
// The arrays live in pages mapped for them alone (PageArray), not on the heap: a list that
// grows is moved by the kernel instead of copied, so it never exists twice, and a snapshot
// that is released gives its memory back to the system at once. A refresh of millions of
// keys therefore costs the old snapshot, the new one and a few megabytes, and the process
// comes back to the same size after every refresh.
//
// A lookup reads the tables through a view (SnapshotView), pointers and sizes only, so the same
// code answers from a snapshot file that another process has mapped (shared_snapshot.h).
//
// With networks and an allowlist (BLACKLIST_RANGES), a snapshot also holds the allowed single
// addresses in a second pair of tables, and the networks of each list as sorted disjoint
// intervals: IPv4 ones over 32-bit values (8 bytes each), the others over the 16-byte form (32
// bytes each), so that a list of mostly IPv4 networks costs little. A lookup asks the allowlist
// first (an allow wins), then the blocked addresses, then the blocked intervals, each interval
// set one binary search. A snapshot without networks or allows pays one predictable branch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "address.h"
#include "network.h"

namespace blacklist {

// A growable array of trivially copyable values in anonymous pages of its own. Throws
// std::bad_alloc when the system refuses the pages, as a std::vector would.
template <class T>
class PageArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  PageArray() = default;
  PageArray(PageArray&& other) noexcept { *this = static_cast<PageArray&&>(other); }
  PageArray& operator=(PageArray&& other) noexcept;
  PageArray(const PageArray&) = delete;
  PageArray& operator=(const PageArray&) = delete;
  ~PageArray() { unmap(); }

  // Room for n values without moving; the pages are only touched as values are written.
  void reserve(size_t n);
  void push_back(const T& v) {
    if (size_ == capacity_) grow(size_ + 1);
    data_[size_++] = v;
  }
  // n values, all zero bytes, in fresh pages.
  void assignZeros(size_t n);
  // Keeps the first n values (all of them when n >= size) and gives back the pages beyond.
  void truncate(size_t n);

  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  size_t mappedBytes() const { return bytes_; }

 private:
  void grow(size_t atLeast);
  void remap(size_t bytes);
  void unmap();

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  size_t bytes_ = 0;
};

// The identity of the hash that places addresses in buckets (hashOf in snapshot.cc). A shared
// snapshot file records it, and a reader built with another hash refuses the file rather than
// look in the wrong buckets: change it whenever the hash changes.
constexpr uint32_t kSnapshotHashId = 1;

// The tables read in place: bucket b holds entries[offsets[b] .. offsets[b + 1]), with
// 2^bits buckets and count entries. The in-memory snapshot and a mapped snapshot file both
// answer through it, so a lookup is the same code wherever the tables live. offsets is null
// (and bits 0) when count is 0.
template <class T>
struct AddressTableView {
  const T* entries = nullptr;
  const uint32_t* offsets = nullptr;
  unsigned bits = 0;
  size_t count = 0;

  bool contains(const T& key) const;
  size_t bucketOf(const T& key) const;
};

// Addresses of one family, grouped by the top bits of their hash: bucket b holds
// entries[offsets[b] .. offsets[b + 1]), a few addresses side by side in one or two cache
// lines. Built in place from the list of addresses, so building needs no second copy of it.
template <class T>
class AddressTable {
 public:
  // Takes the list (duplicates allowed) and groups it; averagePerBucketLog2 sets the buckets
  // to about 2^averagePerBucketLog2 addresses each.
  void build(PageArray<T>&& list, unsigned averagePerBucketLog2);
  bool contains(const T& key) const { return view().contains(key); }
  size_t size() const { return entries_.size(); }
  size_t memoryBytes() const { return entries_.mappedBytes() + offsets_.mappedBytes(); }
  AddressTableView<T> view() const {
    return {entries_.data(), offsets_.size() ? offsets_.data() : nullptr, bits_, entries_.size()};
  }

 private:
  PageArray<T> entries_;
  PageArray<uint32_t> offsets_;  // buckets + 1 of them; empty when there are no entries
  unsigned bits_ = 0;            // log2 of the number of buckets
};

// A 128-bit value of the 16-byte form, compared as a number.
struct U128 {
  uint64_t hi = 0;
  uint64_t lo = 0;
  friend bool operator==(const U128&, const U128&) = default;
  friend bool operator<(const U128& a, const U128& b) {
    return a.hi < b.hi || (a.hi == b.hi && a.lo < b.lo);
  }
  friend bool operator<=(const U128& a, const U128& b) { return !(b < a); }
};
U128 toU128(const Addr& a);

// A closed interval of addresses: an IPv4 one over host-order values, an IPv6 one over the
// 16-byte form.
struct Interval4 {
  uint32_t first;
  uint32_t last;
};
struct Interval6 {
  U128 first;
  U128 last;
};

// Sorted, disjoint and not adjacent intervals, read in place; count 0 when empty. The
// in-memory snapshot adds an index: the bits of a key after the prefix that every interval
// shares pick a bucket, and index[b] .. index[b + 1] are the only intervals that can hold the
// key, so that a search is a few steps instead of one per halving of the whole set. Without an
// index (a mapped file) the search halves the whole set.
template <class I, class K>
struct IntervalView {
  const I* items = nullptr;
  size_t count = 0;
  const uint32_t* index = nullptr;  // 2^indexBits + 1 entries, or null
  unsigned prefix = 0;              // bits that every interval shares
  unsigned indexBits = 0;

  bool contains(const K& key) const;
};

// What a snapshot says about an address.
enum class Listing : uint8_t { kNotListed, kBlocked, kAllowed };

// The prefix lengths that one list's networks use: IPv4 networks by their IPv4 length (0..32),
// the others by their IPv6 length (0..128). A direct lookup asks for the keys of those alone.
struct PrefixLengths {
  uint64_t v4 = 0;
  uint64_t v6[3] = {0, 0, 0};

  void add(const IPNetwork& n);
  bool hasV4(int length) const { return (v4 >> length) & 1; }
  bool hasV6(int length) const { return (v6[length / 64] >> (length % 64)) & 1; }
  bool empty() const { return (v4 | v6[0] | v6[1] | v6[2]) == 0; }
};

// What a direct lookup needs to know of the lists, from the last refresh.
struct RangePlan {
  PrefixLengths block;
  PrefixLengths allow;
  bool allowAddresses = false;

  // Neither a network nor an allowed address: a lookup is the plain GET of the address.
  bool empty() const { return !allowAddresses && block.empty() && allow.empty(); }
};

// Every table of a snapshot, wherever they live.
struct SnapshotView {
  AddressTableView<uint32_t> v4;
  AddressTableView<Addr> v6;
  // Networks and allows; all empty, and ranges false, without them.
  AddressTableView<uint32_t> allow4;
  AddressTableView<Addr> allow6;
  IntervalView<Interval4, uint32_t> block4;
  IntervalView<Interval6, U128> block6;
  IntervalView<Interval4, uint32_t> allowNet4;
  IntervalView<Interval6, U128> allowNet6;
  bool ranges = false;

  bool contains(const Addr& a) const {
    if (ranges) [[unlikely]]
      return find(a) == Listing::kBlocked;
    if (a.isV4Mapped()) return v4.contains(a.v4());
    return v6.contains(a);
  }
  // The allowlist first, then the blocked addresses, then the blocked networks.
  Listing find(const Addr& a) const {
    if (!ranges) [[likely]]
      return contains(a) ? Listing::kBlocked : Listing::kNotListed;
    return findInRanges(a);
  }
  Listing findInRanges(const Addr& a) const;
  size_t size() const { return v4.count + v6.count; }
  // Sets ranges from the counts.
  void noteRanges() {
    ranges = allow4.count + allow6.count + block4.count + block6.count + allowNet4.count +
                 allowNet6.count !=
             0;
  }
};

class Snapshot {
 public:
  class Builder {
   public:
    // A hint: the number of keys about to be added. Only a bounded part of it is taken up
    // front, as the count is the server's word, given before any key has arrived.
    void reserve(size_t keys);
    // Adds the text after "bl:" when it is the canonical text of an address.
    void addKeyText(std::string_view text);
    // Adds a whole key of either list, "bl:" or "al:" followed by the canonical text of an
    // address or of a network (networkText); any other key is dropped.
    void addRangesKey(std::string_view key);
    // The builder is empty afterwards. Throws std::bad_alloc, having given back what it took,
    // when the system refuses the pages.
    Snapshot* build();

   private:
    PageArray<uint32_t> v4_;
    PageArray<Addr> v6_;
    PageArray<uint32_t> allow4_;
    PageArray<Addr> allow6_;
    PageArray<IPNetwork> blockNets_;
    PageArray<IPNetwork> allowNets_;
  };

  bool contains(const Addr& a) const { return view_.contains(a); }
  Listing find(const Addr& a) const { return view_.find(a); }
  size_t size() const { return view_.size(); }  // distinct blocked addresses held
  size_t memoryBytes() const;
  const SnapshotView& view() const { return view_; }
  const RangePlan& plan() const { return plan_; }
  // The key that allows a, "al:" and its text, into out (kMaxAllowKey bytes); empty when none
  // does. For traces: it scans the allowed networks as listed.
  static constexpr size_t kMaxAllowKey = 3 + kMaxNetworkText;
  std::string_view allowedBy(const Addr& a, char* out) const;

 private:
  AddressTable<uint32_t> v4_;
  AddressTable<Addr> v6_;
  AddressTable<uint32_t> allow4_;
  AddressTable<Addr> allow6_;
  PageArray<Interval4> block4_;
  PageArray<Interval6> block6_;
  PageArray<Interval4> allowNet4_;
  PageArray<Interval6> allowNet6_;
  PageArray<IPNetwork> allowNets_;  // as listed, for allowedBy
  PageArray<uint32_t> indexes_[4];  // of block4_, block6_, allowNet4_, allowNet6_
  RangePlan plan_;
  SnapshotView view_;  // of the tables above, which never move once built
};

}  // namespace blacklist
