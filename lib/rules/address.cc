// Address rules. Everything here runs once or more per request, so nothing allocates: the
// parser reads the text in one pass into 16 bytes, the canonical text is written into the
// caller's buffer, and the private test compares against a table of seven fixed networks.

#include "address.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "format.h"
#include "log.h"

namespace blacklist {
namespace {

constexpr uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a whole text as a dotted IPv4 address: four fields of one or more decimal digits,
// each at most 255 (leading zeros are read and ignored), and nothing else.
bool parseDotted(std::string_view s, uint8_t out[4]) {
  size_t i = 0;
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
    size_t start = i;
    unsigned value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
      if (value > 255) return false;  // also keeps long runs of digits from overflowing
      ++i;
    }
    if (i == start) return false;
    out[field] = static_cast<uint8_t>(value);
  }
  return i == s.size();
}

// Reads a whole text as an IPv6 address of RFC 4291: groups of hex digits joined by single
// colons, at most one "::", and an optional dotted IPv4 tail standing for the last two groups.
bool parseColon(std::string_view s, Addr& out) {
  uint16_t groups[8] = {};
  int n = 0;
  int gap = -1;  // number of groups before "::", or -1 without one
  size_t i = 0;
  const size_t len = s.size();

  if (len >= 2 && s[0] == ':' && s[1] == ':') {
    gap = 0;
    i = 2;
    if (i == len) {
      out = Addr{};
      return true;
    }
  } else if (len >= 1 && s[0] == ':') {
    return false;
  }

  for (;;) {
    if (n == 8) return false;
    size_t start = i;
    unsigned value = 0;
    while (i < len) {
      int d = hexValue(s[i]);
      if (d < 0) break;
      // Saturate instead of failing at once: the digits may yet turn out to be the first
      // field of a dotted tail.
      value = value > 0xffff ? value : value * 16 + static_cast<unsigned>(d);
      ++i;
    }
    if (i == start) return false;
    if (i < len && s[i] == '.') {
      if (n > 6) return false;
      uint8_t v4[4];
      if (!parseDotted(s.substr(start), v4)) return false;
      groups[n++] = static_cast<uint16_t>(v4[0] << 8 | v4[1]);
      groups[n++] = static_cast<uint16_t>(v4[2] << 8 | v4[3]);
      break;
    }
    if (value > 0xffff) return false;
    groups[n++] = static_cast<uint16_t>(value);
    if (i == len) break;
    if (s[i] != ':') return false;
    ++i;
    if (i == len) return false;  // a single trailing colon
    if (s[i] == ':') {
      if (gap >= 0) return false;
      gap = n;
      ++i;
      if (i == len) break;
    }
  }

  if (gap < 0) {
    if (n != 8) return false;
  } else if (n > 7) {
    return false;  // "::" stands for at least one zero group
  }

  Addr a;
  int zeros = 8 - n;
  int g = 0;
  for (int k = 0; k < n; ++k) {
    if (k == gap) g += zeros;
    a.bytes[2 * g] = static_cast<uint8_t>(groups[k] >> 8);
    a.bytes[2 * g + 1] = static_cast<uint8_t>(groups[k]);
    ++g;
  }
  out = a;
  return true;
}

// One network of privateRanges. An IPv4 network matches only IPv4-mapped addresses on the
// 32-bit value; an IPv6 network only the others, on all 128 bits.
struct Network {
  bool v4 = false;
  int bits = 0;
  uint32_t v4Net = 0;
  uint32_t v4Mask = 0;
  Addr net;
};

constexpr const char* kPrivateTexts[7] = {
    "127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
    "::1/128",     "fe80::/10",  "fc00::/7",
};

Network privateRanges[7];
std::atomic<bool> privateRangesBuilt{false};
std::once_flag privateRangesOnce;

// Reads "address/prefix-length". Returns an empty text on success, else the reason.
const char* parseNetwork(std::string_view text, Network& out) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return "no prefix length";
  std::string_view addrText = text.substr(0, slash);
  std::string_view bitsText = text.substr(slash + 1);
  std::optional<Addr> a = parseIP(addrText);
  if (!a) return "invalid network address";
  // The family follows the text: a dotted address is an IPv4 network.
  bool v4 = addrText.find(':') == std::string_view::npos;
  int maxBits = v4 ? 32 : 128;
  if (bitsText.empty() || bitsText.size() > 3) return "invalid prefix length";
  int bits = 0;
  for (char c : bitsText) {
    if (c < '0' || c > '9') return "invalid prefix length";
    bits = bits * 10 + (c - '0');
  }
  if (bits > maxBits) return "invalid prefix length";

  Network n;
  n.v4 = v4;
  n.bits = bits;
  if (v4) {
    n.v4Mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    n.v4Net = a->v4() & n.v4Mask;
  } else {
    Addr cut;
    for (int k = 0; k < 16; ++k) {
      int left = bits - 8 * k;
      uint8_t mask = left >= 8 ? 0xff : left <= 0 ? 0 : static_cast<uint8_t>(0xff00 >> left);
      cut.bytes[k] = a->bytes[k] & mask;
    }
    n.net = cut;
  }
  out = n;
  return "";
}

void buildOnce() {
  for (int k = 0; k < 7; ++k) {
    const char* reason = parseNetwork(kPrivateTexts[k], privateRanges[k]);
    if (*reason != '\0') fatal(format("parse error on %q: %v", {kPrivateTexts[k], reason}));
  }
  privateRangesBuilt.store(true, std::memory_order_release);
}

bool contains(const Network& n, const Addr& a, bool mapped) {
  if (n.v4) return mapped && (a.v4() & n.v4Mask) == n.v4Net;
  if (mapped) return false;
  int full = n.bits / 8;
  if (std::memcmp(a.bytes.data(), n.net.bytes.data(), static_cast<size_t>(full)) != 0) {
    return false;
  }
  int rest = n.bits % 8;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff00 >> rest);
  return (a.bytes[full] & mask) == n.net.bytes[full];
}

char* writeDecimal(char* p, unsigned v) {
  if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
  if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
  *p++ = static_cast<char>('0' + v % 10);
  return p;
}

char* writeHexGroup(char* p, unsigned v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift > 0; shift -= 4) {
    unsigned d = (v >> shift) & 0xf;
    if (started || d != 0) {
      *p++ = kDigits[d];
      started = true;
    }
  }
  *p++ = kDigits[v & 0xf];
  return p;
}

// Length in bytes of the White_Space character that starts s, or 0.
size_t leadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(0);
  if ((c >= 0x09 && c <= 0x0d) || c == 0x20) return 1;
  if (s.size() >= 2 && c == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (s.size() < 3) return 0;
  if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xe2 && b(1) == 0x80) {
    uint8_t t = b(2);
    // U+2000..U+200A, U+2028, U+2029, U+202F
    if ((t >= 0x80 && t <= 0x8a) || t == 0xa8 || t == 0xa9 || t == 0xaf) return 3;
  }
  if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length in bytes of the White_Space character that ends s, or 0. A two- or three-byte
// form is recognised by its lead byte, so the bytes before it do not matter.
size_t trailingSpace(std::string_view s) {
  if (s.empty()) return 0;
  uint8_t c = static_cast<uint8_t>(s.back());
  if ((c >= 0x09 && c <= 0x0d) || c == 0x20) return 1;
  if (s.size() >= 2 && leadingSpace(s.substr(s.size() - 2)) == 2) return 2;
  if (s.size() >= 3 && leadingSpace(s.substr(s.size() - 3)) == 3) return 3;
  return 0;
}

}  // namespace

bool Addr::isV4Mapped() const { return std::memcmp(bytes.data(), kV4MappedPrefix, 12) == 0; }

uint32_t Addr::v4() const {
  return uint32_t{bytes[12]} << 24 | uint32_t{bytes[13]} << 16 | uint32_t{bytes[14]} << 8 |
         uint32_t{bytes[15]};
}

std::optional<Addr> parseIP(std::string_view text) {
  for (char c : text) {
    if (c == '.') {
      uint8_t v4[4];
      if (!parseDotted(text, v4)) return std::nullopt;
      Addr a;
      std::memcpy(a.bytes.data(), kV4MappedPrefix, 12);
      std::memcpy(a.bytes.data() + 12, v4, 4);
      return a;
    }
    if (c == ':') {
      Addr a;
      if (!parseColon(text, a)) return std::nullopt;
      return a;
    }
  }
  return std::nullopt;
}

size_t canonicalText(const Addr& a, char* out) {
  char* p = out;
  if (a.isV4Mapped()) {
    for (int k = 12; k < 16; ++k) {
      if (k > 12) *p++ = '.';
      p = writeDecimal(p, a.bytes[k]);
    }
    return static_cast<size_t>(p - out);
  }

  unsigned groups[8];
  for (int k = 0; k < 8; ++k) groups[k] = unsigned{a.bytes[2 * k]} << 8 | a.bytes[2 * k + 1];

  // The longest run of two or more zero groups; the leftmost wins a tie.
  int bestStart = -1;
  int bestLen = 1;
  for (int k = 0; k < 8;) {
    if (groups[k] != 0) {
      ++k;
      continue;
    }
    int start = k;
    while (k < 8 && groups[k] == 0) ++k;
    if (k - start > bestLen) {
      bestStart = start;
      bestLen = k - start;
    }
  }

  for (int k = 0; k < 8; ++k) {
    if (k == bestStart) {
      *p++ = ':';
      *p++ = ':';
      k += bestLen - 1;
      continue;
    }
    if (k > 0 && k != bestStart + bestLen) *p++ = ':';
    p = writeHexGroup(p, groups[k]);
  }
  return static_cast<size_t>(p - out);
}

void CandidateList::push_back(const Candidate& c) {
  if (size_ < kInline && heap_.empty()) {
    inline_[size_++] = c;
    return;
  }
  if (heap_.empty()) heap_.assign(inline_, inline_ + size_);
  heap_.push_back(c);
  size_++;
}

void buildPrivateRanges() { std::call_once(privateRangesOnce, buildOnce); }

bool isPrivateIP(const Addr& a, bool ignorePrivateIPs) {
  if (!ignorePrivateIPs) return false;
  // Start-up builds the table before any request; a caller that comes first (a test, a
  // benchmark) builds it here rather than reading an empty table.
  if (!privateRangesBuilt.load(std::memory_order_acquire)) buildPrivateRanges();
  bool mapped = a.isV4Mapped();
  for (const Network& n : privateRanges) {
    if (contains(n, a, mapped)) return true;
  }
  return false;
}

std::string_view trimUnicodeSpace(std::string_view s) {
  while (size_t n = leadingSpace(s)) s.remove_prefix(n);
  while (size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

namespace {

bool addCandidate(std::string_view text, bool ignorePrivateIPs, CandidateList& out, Candidate& c) {
  std::optional<Addr> a = parseIP(text);
  if (!a || isPrivateIP(*a, ignorePrivateIPs)) return false;
  c.addr = *a;
  c.len = static_cast<uint8_t>(canonicalText(*a, c.text));
  out.push_back(c);
  return true;
}

}  // namespace

void collectCandidates(std::string_view remote, std::string_view xff, bool ignorePrivateIPs,
                       CandidateList& out) {
  Candidate c;
  traceLog("remote ip: %s", remote);
  if (addCandidate(remote, ignorePrivateIPs, out, c)) traceLog("adding remote IP: %s", c.view());
  // Every comma starts an item, so an empty header is one empty item.
  for (size_t start = 0;;) {
    size_t comma = xff.find(',', start);
    std::string_view item =
        xff.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (addCandidate(trimUnicodeSpace(item), ignorePrivateIPs, out, c)) {
      traceLog("adding X-Forwarded-For IP: %s", c.view());
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
}

}  // namespace blacklist
