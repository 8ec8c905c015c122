/*
 * Splits on the presence of a slash: text without one is parsed as a single address, text with one
 * as a network, and the overload with a prefix length widens only the former.
 */
#include "entries.h"

#include "format.h"

namespace blacklistctl {

using blacklist::Error;
using blacklist::IPNetwork;

blacklist::Result<IPNetwork> parseEntry(std::string_view text) {
  if (text.find('/') == std::string_view::npos) {
    std::optional<blacklist::Addr> a = blacklist::parseIP(text);
    if (!a) {
      return Error{blacklist::format(
          "%q is not an IP address (give IPv4 or IPv6, without port, brackets or zone)", {text})};
    }
    return blacklist::hostNetwork(*a);
  }
  blacklist::NetworkParse p = blacklist::parseNetwork(text);
  if (p.network) return *p.network;
  if (p.hint) {
    return Error{blacklist::format("%s has host bits set; did you mean %s?",
                                   {text, blacklist::networkText(*p.hint)})};
  }
  return Error{
      blacklist::format("%q is not a network (%s): give ADDRESS/LENGTH, such as "
                        "203.0.113.0/24 or 2001:db8::/48",
                        {text, p.error})};
}

blacklist::Result<IPNetwork> parseEntry(std::string_view text, int v6Prefix) {
  blacklist::Result<IPNetwork> n = parseEntry(text);
  // The slash decides, not the length: with 64, 2001:db8::1 becomes 2001:db8::/64 but
  // 2001:db8::1/128 stays. IPv4 addresses pass this test, so keeping them unchanged is left to
  // widen.
  if (!n || v6Prefix >= 128 || text.find('/') != std::string_view::npos) return n;
  return blacklist::widen(n->base, v6Prefix);
}

}  // namespace blacklistctl
