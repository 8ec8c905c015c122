/*
 * Converts networks between text and a masked 16-byte base, and tests them for overlap. Masking
 * carries most of it: parseNetwork finds stray host bits by comparing an address with its masked
 * self, and containment masks an address before comparing it with a base.
 */
#include "network.h"

#include <charconv>

namespace blacklist {

namespace {

// Each entry must parse without error, host bits zero included, because overlapsSpecialUse
// dereferences the result unchecked.
constexpr std::string_view kSpecialUse[] = {
    "0.0.0.0/8",     "10.0.0.0/8",     "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16",
    "172.16.0.0/12", "192.168.0.0/16", "224.0.0.0/4",   "240.0.0.0/4", "::/128",
    "::1/128",       "fe80::/10",      "fc00::/7",      "ff00::/8",
};

}  // namespace

Addr maskAddr(const Addr& a, int length) {
  Addr out;
  for (int k = 0; k < 16; ++k) {
    const int left = length - 8 * k;
    // For length 100, byte 12 has 4 bits left: 0xff00 >> 4 is 0xff0, cut to 0xf0.
    const uint8_t mask = left >= 8 ? 0xff : left <= 0 ? 0 : static_cast<uint8_t>(0xff00 >> left);
    out.bytes[k] = a.bytes[k] & mask;
  }
  return out;
}

NetworkParse parseNetwork(std::string_view text) {
  NetworkParse out;
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    out.error = "no prefix length";
    return out;
  }
  const std::string_view addrText = text.substr(0, slash), lenText = text.substr(slash + 1);
  std::optional<Addr> a = parseIP(addrText);
  if (!a) {
    out.error = "not an IP address";
    return out;
  }
  const bool dotted = addrText.find(':') == std::string_view::npos;
  const int maxLength = dotted ? 32 : 128;
  int length = -1;
  // Signs and blanks are refused here, and three digits cannot overflow an int; a refused text
  // leaves length at -1.
  if (!lenText.empty() && lenText.size() <= 3 &&
      lenText.find_first_not_of("0123456789") == std::string_view::npos) {
    std::from_chars(lenText.data(), lenText.data() + lenText.size(), length);
  }
  if (length < 0 || length > maxLength) {
    out.error = "invalid prefix length";
    return out;
  }
  IPNetwork n{maskAddr(*a, dotted ? 96 + length : length),
              static_cast<uint8_t>(dotted ? 96 + length : length)};
  if (!(n.base == *a)) {
    out.error = "host bits set";
    out.hint = n;
    return out;
  }
  out.network = n;
  return out;
}

size_t networkText(const IPNetwork& n, char* out) {
  size_t len = canonicalText(n.base, out);
  const int shown = n.isV4() ? n.length - 96 : n.length;
  out[len++] = '/';
  // Three characters hold the longest length, 128; no terminating NUL is written.
  auto r = std::to_chars(out + len, out + len + 3, shown);
  return static_cast<size_t>(r.ptr - out);
}

std::string networkText(const IPNetwork& n) {
  char buf[kMaxNetworkText];
  return std::string(buf, networkText(n, buf));
}

IPNetwork widen(const Addr& a, int v6Prefix) {
  if (a.isV4Mapped()) return hostNetwork(a);
  return IPNetwork{maskAddr(a, v6Prefix), static_cast<uint8_t>(v6Prefix)};
}

IPNetwork hostNetwork(const Addr& a) { return IPNetwork{a, 128}; }

std::optional<std::string> overlapsSpecialUse(const IPNetwork& n) {
  for (std::string_view text : kSpecialUse) {
    const IPNetwork s = *parseNetwork(text).network;
    // Two networks overlap when the shorter one contains the longer one's base.
    const IPNetwork& wide = s.length <= n.length ? s : n;
    const IPNetwork& narrow = s.length <= n.length ? n : s;
    if (contains(wide, narrow.base)) return std::string(text);
  }
  return std::nullopt;
}

}  // namespace blacklist
