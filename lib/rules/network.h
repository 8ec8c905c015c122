// Networks: the `<network>/<length>` keys of the blacklist and the allowlist.
//
// A network is held like an address, in the 16-byte form with IPv4 as IPv4-mapped, with its
// length counted over those 128 bits: 203.0.113.0/24 is ::ffff:203.0.113.0/120. So an IPv4
// network and its IPv4-mapped spelling are one network, with one canonical text (the IPv4 one),
// and containment is one rule for both families. A network's host bits are zero; a text with
// host bits set is refused rather than silently widened, with the network it would be as a hint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "address.h"

namespace blacklist {

struct IPNetwork {
  Addr base;           // host bits zero
  uint8_t length = 0;  // 0..128, over the 16-byte form

  bool isV4() const { return length >= 96 && base.isV4Mapped(); }
  friend bool operator==(const IPNetwork&, const IPNetwork&) = default;
};

// Longest canonical network text: an address and "/128".
inline constexpr size_t kMaxNetworkText = kMaxAddrText + 4;

// The first `length` bits of a (the rest zero).
Addr maskAddr(const Addr& a, int length);

inline bool contains(const IPNetwork& n, const Addr& a) { return maskAddr(a, n.length) == n.base; }

// Why a network text was refused: not a network at all, or host bits set (hint: the network
// that the text's address and length make).
struct NetworkParse {
  std::optional<IPNetwork> network;
  std::string error;  // empty on success
  std::optional<IPNetwork> hint;
};

// Reads "address/length" as the store's keys and the operator write it: an IPv4 address with
// 0..32, an IPv6 one with 0..128 (an IPv4-mapped IPv6 address with 96..128 is the IPv4
// network). Host bits must be zero.
NetworkParse parseNetwork(std::string_view text);

// Writes the canonical text of n into out (at least kMaxNetworkText bytes); returns its length.
size_t networkText(const IPNetwork& n, char* out);
std::string networkText(const IPNetwork& n);

// The network of length v6Prefix (IPv6) around an IPv6 address; an IPv4 address stays itself
// (/32). For widening a single address to the network its owner rotates in.
IPNetwork widen(const Addr& a, int v6Prefix);

// The single-address network of a (/32 or /128).
IPNetwork hostNetwork(const Addr& a);

// Whether n overlaps a network of special use that no list should block: unspecified,
// loopback, the private ranges, shared address space, link-local, multicast and reserved
// (documentation networks are not among them). When it does, the special network's text.
std::optional<std::string> overlapsSpecialUse(const IPNetwork& n);

}  // namespace blacklist
