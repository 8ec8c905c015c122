// The snapshot's tables use linear probing with about 1.5 slots per address, so a table holds
// IPv4 addresses in about 6 bytes each and IPv6 addresses in about 24. A hash is mapped to a
// slot by the multiply-shift range reduction ((h * capacity) >> 64), so the capacity need not
// be a power of two and the table stays at 1.5x instead of doubling. The all-zero value marks
// an empty slot; the one address with that value in each table (0.0.0.0 and ::) is held in a
// flag of its own. A probe is one hash, one multiply and, at this load, one or two cache lines.

#include "snapshot.h"

#include <algorithm>

#include <cstring>

namespace blacklist {
namespace {

__extension__ typedef unsigned __int128 Uint128;

// The finaliser of MurmurHash3: every input bit reaches every output bit.
inline uint64_t mix64(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

inline uint64_t hashV4(uint32_t v) { return mix64(v); }

inline uint64_t hashV6(const Addr& a) {
  uint64_t hi;
  uint64_t lo;
  std::memcpy(&hi, a.bytes.data(), 8);
  std::memcpy(&lo, a.bytes.data() + 8, 8);
  // The multiply is a bijection, so addresses that share either half never collide before
  // the mix.
  return mix64(hi * 0x9e3779b97f4a7c15ULL ^ lo);
}

inline size_t slotOf(uint64_t h, size_t capacity) {
  return static_cast<size_t>((static_cast<Uint128>(h) * capacity) >> 64);
}

inline bool isZero(const Addr& a) {
  uint64_t hi;
  uint64_t lo;
  std::memcpy(&hi, a.bytes.data(), 8);
  std::memcpy(&lo, a.bytes.data() + 8, 8);
  return (hi | lo) == 0;
}

// Slots for n entries: about 1.5 per entry and always at least one empty slot, so that every
// probe ends.
size_t capacityFor(size_t n) { return n == 0 ? 0 : n + n / 2 + 1; }

// Inserts a non-zero key; returns false when it was already there.
template <class T, class Hash, class Empty>
bool insert(std::vector<T>& slots, const T& key, Hash hash, Empty empty) {
  size_t cap = slots.size();
  size_t i = slotOf(hash(key), cap);
  for (;;) {
    if (slots[i] == key) return false;
    if (empty(slots[i])) {
      slots[i] = key;
      return true;
    }
    if (++i == cap) i = 0;
  }
}

template <class T, class Hash, class Empty>
bool find(const std::vector<T>& slots, const T& key, Hash hash, Empty empty) {
  size_t cap = slots.size();
  if (cap == 0) return false;
  size_t i = slotOf(hash(key), cap);
  for (;;) {
    const T& s = slots[i];
    if (s == key) return true;
    if (empty(s)) return false;
    if (++i == cap) i = 0;
  }
}

auto v4Empty = [](uint32_t v) { return v == 0; };
auto v6Empty = [](const Addr& a) { return isZero(a); };

}  // namespace

void Snapshot::Builder::reserve(size_t keys) {
  // Most blacklists are mostly IPv4; the IPv6 list grows as needed. The count is the server's
  // word, given before any key has arrived: a reply that announces two billion keys must not
  // reserve gigabytes up front. Beyond the cap the list grows as keys actually come.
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

Snapshot* Snapshot::Builder::build() {
  auto* s = new Snapshot;

  s->v4Slots_.assign(capacityFor(v4_.size()), 0);
  for (uint32_t v : v4_) {
    if (v == 0) {
      s->size_ += s->hasV4Zero_ ? 0 : 1;
      s->hasV4Zero_ = true;
    } else if (insert(s->v4Slots_, v, hashV4, v4Empty)) {
      ++s->size_;
    }
  }
  // Each list goes as soon as its table is built, so that the peak of a build is one list
  // less than both lists and both tables.
  std::vector<uint32_t>().swap(v4_);

  s->v6Slots_.assign(capacityFor(v6_.size()), Addr{});
  for (const Addr& a : v6_) {
    if (isZero(a)) {
      s->size_ += s->hasV6Zero_ ? 0 : 1;
      s->hasV6Zero_ = true;
    } else if (insert(s->v6Slots_, a, hashV6, v6Empty)) {
      ++s->size_;
    }
  }

  std::vector<Addr>().swap(v6_);
  return s;
}

bool Snapshot::contains(const Addr& a) const {
  if (a.isV4Mapped()) {
    uint32_t v = a.v4();
    if (v == 0) return hasV4Zero_;
    return find(v4Slots_, v, hashV4, v4Empty);
  }
  if (isZero(a)) return hasV6Zero_;
  return find(v6Slots_, a, hashV6, v6Empty);
}

size_t Snapshot::size() const { return size_; }

size_t Snapshot::memoryBytes() const {
  return v4Slots_.capacity() * sizeof(uint32_t) + v6Slots_.capacity() * sizeof(Addr);
}

}  // namespace blacklist
