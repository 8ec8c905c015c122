// A table is built from its list in three passes over the list itself: count the addresses of
// each bucket (the counts become the offsets), move every address into its bucket by following
// cycles of swaps (each swap puts one address in its place for good), then sort each bucket,
// which is a handful of addresses, drop repeats and close the gaps. The only memory besides the
// list is the offsets and a few thousand cursors while moving. A lookup is one hash, one read of
// two offsets and a scan of a few addresses that lie side by side.
//
// IPv4 buckets hold about 4 to 8 addresses (16 to 32 bytes) and IPv6 buckets about 2 to 4
// (32 to 64 bytes), so a table costs a little over 4 bytes per IPv4 address and a little over
// 16 per IPv6 address, about 6.5 bytes per address for a blacklist that is one eighth IPv6.

#include "snapshot.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace blacklist {
namespace {

// The finaliser of MurmurHash3: every input bit reaches every output bit.
inline uint64_t mix64(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

inline uint64_t hashOf(uint32_t v) { return mix64(v); }

inline uint64_t hashOf(const Addr& a) {
  uint64_t hi;
  uint64_t lo;
  std::memcpy(&hi, a.bytes.data(), 8);
  std::memcpy(&lo, a.bytes.data() + 8, 8);
  // The multiply is a bijection, so addresses that share either half never collide before
  // the mix.
  return mix64(hi * 0x9e3779b97f4a7c15ULL ^ lo);
}

inline bool lessThan(uint32_t a, uint32_t b) { return a < b; }

// The value after v (v is not the maximum).
inline uint32_t next(uint32_t v) { return v + 1; }
inline U128 next(const U128& v) {
  return v.lo == ~uint64_t{0} ? U128{v.hi + 1, 0} : U128{v.hi, v.lo + 1};
}
inline bool lessThan(const Addr& a, const Addr& b) { return a.bytes < b.bytes; }

size_t pageSize() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

size_t roundToPages(size_t bytes) {
  const size_t page = pageSize();
  return (bytes + page - 1) / page * page;
}

// Offsets are 32-bit: a table holds fewer than 2^32 addresses (16 GiB of IPv4 addresses alone).
constexpr size_t kMaxEntries = UINT32_MAX;

// A list starts with this much room, so that small lists do not move page by page.
constexpr size_t kFirstBytes = 64 * 1024;

// A group of 2^kInnerBits buckets holds 64 to 256 KiB of addresses: it stays in the cache.
constexpr unsigned kInnerBits = 12;

// Moves the values of e so that those with keyOf(v) == b lie in e[begin[b] .. begin[b + 1]) for
// every b < count, where begin holds the places found by counting. Each value is read once and
// put in its place for good: the one it displaces goes on to its own place in turn. cursors
// holds count values, for the first place of each bucket not yet settled.
template <class T, class KeyOf>
void moveToBuckets(T* e, const uint32_t* begin, uint32_t* cursors, size_t count, KeyOf keyOf) {
  std::copy(begin, begin + count, cursors);
  for (size_t b = 0; b < count; ++b) {
    while (cursors[b] < begin[b + 1]) {
      T v = e[cursors[b]];
      size_t t = keyOf(v);
      while (t != b) {
        std::swap(v, e[cursors[t]++]);
        t = keyOf(v);
      }
      e[cursors[b]++] = v;
    }
  }
}

}  // namespace

// --- PageArray ----------------------------------------------------------------------------------

template <class T>
PageArray<T>& PageArray<T>::operator=(PageArray&& other) noexcept {
  if (this != &other) {
    unmap();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

template <class T>
void PageArray<T>::reserve(size_t n) {
  if (n > capacity_) remap(roundToPages(n * sizeof(T)));
}

template <class T>
void PageArray<T>::grow(size_t atLeast) {
  if (atLeast > kMaxEntries) throw std::bad_alloc();
  // Doubling keeps the moves few; a move relinks the pages and copies nothing.
  size_t bytes = std::max({kFirstBytes, bytes_ * 2, atLeast * sizeof(T)});
  remap(roundToPages(bytes));
}

template <class T>
void PageArray<T>::remap(size_t bytes) {
  void* p;
  if (data_ == nullptr) {
    p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  } else {
    p = mremap(data_, bytes_, bytes, MREMAP_MAYMOVE);
  }
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<T*>(p);
  bytes_ = bytes;
  capacity_ = bytes / sizeof(T);
}

template <class T>
void PageArray<T>::assignZeros(size_t n) {
  if (n > kMaxEntries) throw std::bad_alloc();
  unmap();  // fresh anonymous pages read as zeros
  if (n == 0) return;
  remap(roundToPages(n * sizeof(T)));
  size_ = n;
}

template <class T>
void PageArray<T>::truncate(size_t n) {
  size_ = std::min(n, size_);
  if (size_ == 0) {
    unmap();
    return;
  }
  const size_t bytes = roundToPages(size_ * sizeof(T));
  if (bytes < bytes_) {
    // Shrinking in place cannot move the values, and gives the pages beyond back at once.
    void* p = mremap(data_, bytes_, bytes, 0);
    if (p != MAP_FAILED) {
      bytes_ = bytes;
      capacity_ = bytes / sizeof(T);
    }
  }
}

template <class T>
void PageArray<T>::unmap() {
  if (data_ != nullptr) munmap(data_, bytes_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
  bytes_ = 0;
}

template class PageArray<uint32_t>;
template class PageArray<Addr>;
template class PageArray<IPNetwork>;
template class PageArray<Interval4>;
template class PageArray<Interval6>;

// --- AddressTable -------------------------------------------------------------------------------

template <class T>
size_t AddressTableView<T>::bucketOf(const T& key) const {
  // The top bits bits of the hash; the first shift makes bits == 0 (one bucket) need no
  // branch.
  return static_cast<size_t>((hashOf(key) >> 1) >> (63 - bits));
}

template <class T>
bool AddressTableView<T>::contains(const T& key) const {
  if (count == 0) return false;
  const size_t b = bucketOf(key);
  const T* p = entries + offsets[b];
  const T* end = entries + offsets[b + 1];
  for (; p != end; ++p) {
    if (*p == key) return true;
  }
  return false;
}

template struct AddressTableView<uint32_t>;
template struct AddressTableView<Addr>;

template <class T>
void AddressTable<T>::build(PageArray<T>&& list, unsigned averagePerBucketLog2) {
  entries_ = static_cast<PageArray<T>&&>(list);
  offsets_ = PageArray<uint32_t>();
  bits_ = 0;
  const size_t n = entries_.size();
  if (n == 0) {
    entries_.truncate(0);  // room reserved for keys that never came
    return;
  }
  bits_ = static_cast<unsigned>(std::bit_width(std::max<size_t>(1, n >> averagePerBucketLog2))) - 1;
  const size_t buckets = size_t{1} << bits_;
  T* e = entries_.data();
  const AddressTableView<T> placing{nullptr, nullptr, bits_, 0};
  auto bucketOf = [&placing](const T& v) { return placing.bucketOf(v); };

  // Counts, then offsets: bucket b begins at offsets[b].
  offsets_.assignZeros(buckets + 1);
  uint32_t* off = offsets_.data();
  for (size_t i = 0; i < n; ++i) ++off[bucketOf(e[i]) + 1];
  for (size_t b = 0; b < buckets; ++b) off[b + 1] += off[b];

  // Every address into its bucket, in two rounds: first into groups of kInnerBuckets buckets,
  // then within each group. Moving an address straight to its bucket would touch the list and
  // the cursors at random, two cache misses per address one after the other; each round here
  // writes to few places at once, and the second works on a group that fits in the cache.
  const unsigned innerBits = std::min(bits_, kInnerBits);
  const size_t groups = buckets >> innerBits;
  const size_t inner = size_t{1} << innerBits;
  std::vector<uint32_t> groupStart(groups + 1);
  for (size_t g = 0; g <= groups; ++g) groupStart[g] = off[g << innerBits];
  std::vector<uint32_t> cursors(std::max(groups, inner));
  moveToBuckets(e, groupStart.data(), cursors.data(), groups,
                [&](const T& v) { return bucketOf(v) >> innerBits; });
  for (size_t g = 0; g < groups; ++g) {
    moveToBuckets(e, off + (g << innerBits), cursors.data(), inner,
                  [&](const T& v) { return bucketOf(v) & (inner - 1); });
  }

  // Each bucket sorted and without repeats, the buckets moved together over the gaps.
  size_t kept = 0;
  for (size_t b = 0; b < buckets; ++b) {
    const size_t from = off[b];
    const size_t to = off[b + 1];
    off[b] = static_cast<uint32_t>(kept);
    std::sort(e + from, e + to, [](const T& x, const T& y) { return lessThan(x, y); });
    for (size_t i = from; i < to; ++i) {
      if (i == from || !(e[i] == e[i - 1])) e[kept++] = e[i];
    }
  }
  off[buckets] = static_cast<uint32_t>(kept);
  entries_.truncate(kept);
}

template class AddressTable<uint32_t>;
template class AddressTable<Addr>;

// --- Networks -----------------------------------------------------------------------------------

U128 toU128(const Addr& a) {
  U128 v;
  for (int k = 0; k < 8; ++k) v.hi = v.hi << 8 | a.bytes[k];
  for (int k = 8; k < 16; ++k) v.lo = v.lo << 8 | a.bytes[k];
  return v;
}

namespace {

// The n bits of v after its first `from` bits (n >= 1, from + n within the width).
inline size_t bitsAt(uint32_t v, unsigned from, unsigned n) {
  return static_cast<size_t>((uint64_t{v} << from & 0xffffffffULL) >> (32 - n));
}
inline size_t bitsAt(const U128& v, unsigned from, unsigned n) {
  uint64_t top;
  if (from >= 64) {
    top = v.lo << (from - 64);
  } else {
    top = from == 0 ? v.hi : (v.hi << from | v.lo >> (64 - from));
  }
  return static_cast<size_t>(top >> (64 - n));
}

// The bits that a and b share from the top.
inline unsigned sharedBits(uint32_t a, uint32_t b) {
  return a == b ? 32 : static_cast<unsigned>(std::countl_zero(a ^ b));
}
inline unsigned sharedBits(const U128& a, const U128& b) {
  if (a.hi != b.hi) return static_cast<unsigned>(std::countl_zero(a.hi ^ b.hi));
  return a.lo == b.lo ? 128 : 64 + static_cast<unsigned>(std::countl_zero(a.lo ^ b.lo));
}

}  // namespace

template <class I, class K>
bool IntervalView<I, K>::contains(const K& key) const {
  // The last interval that starts at or before key, by halving: no branch on the data inside
  // the loop, so it costs the same for every address.
  if (count == 0) return false;
  if (key < items[0].first || items[count - 1].last < key) return false;
  const I* base = items;
  size_t n = count;
  if (index != nullptr) {
    const size_t b = bitsAt(key, prefix, indexBits);
    const size_t from = index[b];
    const size_t to = std::min<size_t>(count, size_t{index[b + 1]} + 1);
    if (from >= to) return false;
    base = items + from;
    n = to - from;
  }
  while (n > 1) {
    const size_t half = n / 2;
    base = key < base[half].first ? base : base + half;
    n -= half;
  }
  return base->first <= key && key <= base->last;
}

template struct IntervalView<Interval4, uint32_t>;
template struct IntervalView<Interval6, U128>;

void PrefixLengths::add(const IPNetwork& n) {
  if (n.isV4()) {
    v4 |= uint64_t{1} << (n.length - 96);
  } else {
    v6[n.length / 64] |= uint64_t{1} << (n.length % 64);
  }
}

Listing SnapshotView::findInRanges(const Addr& a) const {
  if (a.isV4Mapped()) {
    const uint32_t v = a.v4();
    if (allow4.contains(v) || allowNet4.contains(v)) return Listing::kAllowed;
    if (v4.contains(v) || block4.contains(v)) return Listing::kBlocked;
    return Listing::kNotListed;
  }
  const U128 k = toU128(a);
  if (allow6.contains(a) || allowNet6.contains(k)) return Listing::kAllowed;
  if (v6.contains(a) || block6.contains(k)) return Listing::kBlocked;
  return Listing::kNotListed;
}

namespace {

// The host bits of a network of length (over the 16-byte form) as a 128-bit mask.
U128 hostMask(int length) {
  U128 m;
  m.hi = length >= 64 ? 0 : length == 0 ? ~uint64_t{0} : ~uint64_t{0} >> length;
  m.lo = length >= 128 ? 0 : length <= 64 ? ~uint64_t{0} : ~uint64_t{0} >> (length - 64);
  return m;
}

// Sorts the intervals and merges those that overlap or touch, in place.
template <class I, class K>
void mergeIntervals(PageArray<I>& list, K max) {
  I* e = list.data();
  const size_t n = list.size();
  if (n == 0) return;
  std::sort(e, e + n, [](const I& x, const I& y) { return x.first < y.first; });
  size_t kept = 0;
  for (size_t i = 1; i < n; ++i) {
    I& last = e[kept];
    // Touching: the next one starts right after last ends (which cannot be the maximum).
    const bool touches = !(last.last == max) && e[i].first <= next(last.last);
    if (e[i].first <= last.last || touches) {
      if (last.last < e[i].last) last.last = e[i].last;
    } else {
      e[++kept] = e[i];
    }
  }
  list.truncate(kept + 1);
}

// The index of a built interval set (see IntervalView), into index, and the view's fields.
template <class I, class K>
void buildIndex(const PageArray<I>& list, PageArray<uint32_t>& index, IntervalView<I, K>& view) {
  constexpr unsigned kWidth = sizeof(K) * 8;
  const size_t n = list.size();
  view.items = list.data();
  view.count = n;
  if (n < 4) return;  // a search of a few steps needs no index
  const unsigned prefix = sharedBits(list[0].first, list[n - 1].last);
  const unsigned bits = std::min({16u, kWidth - prefix, static_cast<unsigned>(std::bit_width(n))});
  if (bits == 0) return;
  const size_t buckets = size_t{1} << bits;
  index.assignZeros(buckets + 1);
  uint32_t* idx = index.data();
  size_t b = 0;
  for (size_t i = 0; i < n; ++i) {
    // Interval i reaches up to the bucket of its last value: it is the first to reach every
    // bucket up to there that no interval before it reached.
    const size_t last = bitsAt(list[i].last, prefix, bits);
    while (b <= last) idx[b++] = static_cast<uint32_t>(i);
  }
  while (b <= buckets) idx[b++] = static_cast<uint32_t>(n);
  view.index = idx;
  view.prefix = prefix;
  view.indexBits = bits;
}

// The networks of one list as intervals: IPv4 networks in v4, the others in v6. An IPv6
// network that holds the whole IPv4-mapped range (::/0, ::/64 and the like) also blocks every
// IPv4 address, which IPv4 lookups only find among the IPv4 intervals.
void toIntervals(const PageArray<IPNetwork>& nets, PageArray<Interval4>& v4,
                 PageArray<Interval6>& v6) {
  static const Addr kMappedZero = *parseIP("::ffff:0.0.0.0");
  for (size_t i = 0; i < nets.size(); ++i) {
    const IPNetwork& n = nets[i];
    if (n.isV4()) {
      const uint32_t first = n.base.v4();
      const int hostBits = 128 - n.length;
      const uint32_t span = hostBits >= 32 ? UINT32_MAX : (uint32_t{1} << hostBits) - 1;
      v4.push_back({first, first | span});
      continue;
    }
    const U128 first = toU128(n.base);
    const U128 mask = hostMask(n.length);
    v6.push_back({first, {first.hi | mask.hi, first.lo | mask.lo}});
    if (n.length < 96 && contains(n, kMappedZero)) v4.push_back({0, UINT32_MAX});
  }
  mergeIntervals(v4, UINT32_MAX);
  mergeIntervals(v6, U128{~uint64_t{0}, ~uint64_t{0}});
}

// Whether text is the canonical text of an address (into a) or of a network (into n).
enum class KeyKind { kNone, kAddress, kNetwork };
KeyKind readKeyText(std::string_view text, Addr& a, IPNetwork& n) {
  if (text.find('/') == std::string_view::npos) {
    if (text.size() > kMaxAddrText) return KeyKind::kNone;
    std::optional<Addr> parsed = parseIP(text);
    if (!parsed) return KeyKind::kNone;
    char buf[kMaxAddrText];
    if (std::string_view(buf, canonicalText(*parsed, buf)) != text) return KeyKind::kNone;
    a = *parsed;
    return KeyKind::kAddress;
  }
  if (text.size() > kMaxNetworkText) return KeyKind::kNone;
  NetworkParse parsed = parseNetwork(text);
  if (!parsed.network) return KeyKind::kNone;
  char buf[kMaxNetworkText];
  if (std::string_view(buf, networkText(*parsed.network, buf)) != text) return KeyKind::kNone;
  n = *parsed.network;
  return KeyKind::kNetwork;
}

}  // namespace

// --- Snapshot -----------------------------------------------------------------------------------

void Snapshot::Builder::reserve(size_t keys) {
  // Most blacklists are mostly IPv4; the IPv6 list grows as needed. A reply that announces two
  // billion keys must not map gigabytes up front: beyond the cap the list grows as keys
  // actually come. Reserved pages that are never written cost no memory.
  constexpr size_t kMaxReserve = size_t{1} << 22;  // 16 MiB of IPv4 addresses
  v4_.reserve(std::min(keys, kMaxReserve));
}

void Snapshot::Builder::addKeyText(std::string_view text) {
  // Only the canonical text of an address can equal a query, so anything else is dropped.
  if (text.size() > kMaxAddrText) return;
  std::optional<Addr> a = parseIP(text);
  if (!a) return;
  char buf[kMaxAddrText];
  size_t n = canonicalText(*a, buf);
  if (std::string_view(buf, n) != text) return;
  if (a->isV4Mapped()) {
    v4_.push_back(a->v4());
  } else {
    v6_.push_back(*a);
  }
}

void Snapshot::Builder::addRangesKey(std::string_view key) {
  const bool allow = key.starts_with("al:");
  if (!allow && !key.starts_with("bl:")) return;
  Addr a;
  IPNetwork n;
  switch (readKeyText(key.substr(3), a, n)) {
    case KeyKind::kNone:
      return;
    case KeyKind::kAddress:
      if (!allow) {
        if (a.isV4Mapped()) {
          v4_.push_back(a.v4());
        } else {
          v6_.push_back(a);
        }
      } else if (a.isV4Mapped()) {
        allow4_.push_back(a.v4());
      } else {
        allow6_.push_back(a);
      }
      return;
    case KeyKind::kNetwork:
      (allow ? allowNets_ : blockNets_).push_back(n);
      return;
  }
}

Snapshot* Snapshot::Builder::build() {
  // A build that runs out of memory gives back every page it took, the lists' included.
  auto s = std::make_unique<Snapshot>();
  s->v4_.build(static_cast<PageArray<uint32_t>&&>(v4_), 2);
  s->v6_.build(static_cast<PageArray<Addr>&&>(v6_), 1);
  if (allow4_.size() + allow6_.size() + blockNets_.size() + allowNets_.size() != 0) {
    s->plan_.allowAddresses = allow4_.size() + allow6_.size() != 0;
    for (size_t i = 0; i < blockNets_.size(); ++i) s->plan_.block.add(blockNets_[i]);
    for (size_t i = 0; i < allowNets_.size(); ++i) s->plan_.allow.add(allowNets_[i]);
    s->allow4_.build(static_cast<PageArray<uint32_t>&&>(allow4_), 2);
    s->allow6_.build(static_cast<PageArray<Addr>&&>(allow6_), 1);
    toIntervals(blockNets_, s->block4_, s->block6_);
    toIntervals(allowNets_, s->allowNet4_, s->allowNet6_);
    blockNets_ = PageArray<IPNetwork>();
    s->allowNets_ = static_cast<PageArray<IPNetwork>&&>(allowNets_);
  }
  s->view_.v4 = s->v4_.view();
  s->view_.v6 = s->v6_.view();
  s->view_.allow4 = s->allow4_.view();
  s->view_.allow6 = s->allow6_.view();
  buildIndex(s->block4_, s->indexes_[0], s->view_.block4);
  buildIndex(s->block6_, s->indexes_[1], s->view_.block6);
  buildIndex(s->allowNet4_, s->indexes_[2], s->view_.allowNet4);
  buildIndex(s->allowNet6_, s->indexes_[3], s->view_.allowNet6);
  s->view_.noteRanges();
  return s.release();
}

size_t Snapshot::memoryBytes() const {
  return v4_.memoryBytes() + v6_.memoryBytes() + allow4_.memoryBytes() + allow6_.memoryBytes() +
         block4_.mappedBytes() + block6_.mappedBytes() + allowNet4_.mappedBytes() +
         allowNet6_.mappedBytes() + allowNets_.mappedBytes() + indexes_[0].mappedBytes() +
         indexes_[1].mappedBytes() + indexes_[2].mappedBytes() + indexes_[3].mappedBytes();
}

std::string_view Snapshot::allowedBy(const Addr& a, char* out) const {
  std::memcpy(out, "al:", 3);
  const bool exact = a.isV4Mapped() ? allow4_.contains(a.v4()) : allow6_.contains(a);
  if (exact) return {out, 3 + canonicalText(a, out + 3)};
  for (size_t i = 0; i < allowNets_.size(); ++i) {
    if (blacklist::contains(allowNets_[i], a))
      return {out, 3 + networkText(allowNets_[i], out + 3)};
  }
  return {};
}

}  // namespace blacklist
