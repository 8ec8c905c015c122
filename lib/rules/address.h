// Address rules: reading an address text (`parseIP`), its one canonical text, the private
// ranges, the Unicode white-space trimming of X-Forwarded-For items, and the candidate list
// that a request's addresses make, which the lookups and the cookie check both read.
//
// Every address is held as 16 bytes in network order, IPv4 in its IPv4-mapped form, so that
// 192.0.2.7 and ::ffff:192.0.2.7 are the same address with the same canonical text. The
// canonical text is what the store is asked and what the cookie check compares, so it must be
// produced the same way everywhere: RFC 5952, except that IPv4-mapped addresses print as a
// dotted quad.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace blacklist {

struct Addr {
  std::array<uint8_t, 16> bytes{};

  bool isV4Mapped() const;
  // The IPv4 value (host order) of an IPv4-mapped address.
  uint32_t v4() const;
  friend bool operator==(const Addr&, const Addr&) = default;
};

// Longest canonical text: eight groups of four hex digits and seven colons.
inline constexpr size_t kMaxAddrText = 39;

// One collected address of a request: its bytes and its canonical text.
struct Candidate {
  Addr addr;
  uint8_t len = 0;
  char text[kMaxAddrText + 1];

  std::string_view view() const { return {text, len}; }
};

// The candidate list of one request: a few entries inline, more on the heap. Keeps its
// entries contiguous so that it can be handed on as a span.
class CandidateList {
 public:
  void push_back(const Candidate& c);
  void clear() {  // keeps what it has allocated, for the next request
    heap_.clear();
    size_ = 0;
  }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Candidate& operator[](size_t i) const { return data()[i]; }
  std::span<const Candidate> all() const { return {data(), size_}; }

 private:
  static constexpr size_t kInline = 8;
  const Candidate* data() const { return heap_.empty() ? inline_ : heap_.data(); }

  Candidate inline_[kInline];
  std::vector<Candidate> heap_;
  size_t size_ = 0;
};

// Reads an address text exactly as given (no trimming): a dotted IPv4 address (leading zeros
// allowed) or an IPv6 text of RFC 4291 (optionally with a dotted IPv4 tail); no zone, brackets
// or port. Returns nullopt for anything else.
std::optional<Addr> parseIP(std::string_view text);

// Writes the canonical text of a into out (at least kMaxAddrText bytes); returns its length.
size_t canonicalText(const Addr& a, char* out);

// Builds `privateRanges` from its seven fixed texts; called once by start-up before the
// settings are read. Ends the process if a text does not parse (it cannot happen).
void buildPrivateRanges();

// True when ignorePrivateIPs (the `ignore-private-ips` setting) is on and a lies in one of the
// seven private networks.
bool isPrivateIP(const Addr& a, bool ignorePrivateIPs);

// Removes leading and trailing characters with the Unicode White_Space property: the ASCII
// ones as single bytes and the others in their UTF-8 form.
std::string_view trimUnicodeSpace(std::string_view s);

// Collects the candidates of a request, writing the traces of that stage. Private addresses
// are left out when ignorePrivateIPs (the `ignore-private-ips` setting) is on.
void collectCandidates(std::string_view remote, std::string_view xff, bool ignorePrivateIPs,
                       CandidateList& out);

}  // namespace blacklist
