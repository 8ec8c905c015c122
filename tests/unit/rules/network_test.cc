// Network texts: the canonical form of each family, host bits refused with a hint, containment
// over the 16-byte form, widening and the special-use check.
#include "network.h"

#include <gtest/gtest.h>

namespace {

using namespace blacklist;

// Compares the network functions with literal texts, mostly through tables whose rows carry the
// input and the expected result. Addresses pass through this helper and networks through
// parseNetwork, and both results are mostly dereferenced at once, so the literals must be valid.
// Both families share one 16-byte form in which IPv4 sits in the mapped range, and this decides
// what the containment and widening cases expect.
Addr ip(const char* text) { return *parseIP(text); }

TEST(NetworkTest, ParseAndCanonicalText) {
  const struct {
    const char* text;
    const char* canonical;  // "" for refused
    const char* error;
    const char* hint;
  } cases[] = {
      {"203.0.113.0/24", "203.0.113.0/24", "", ""},
      {"203.000.113.000/24", "203.0.113.0/24", "", ""},
      {"0.0.0.0/0", "0.0.0.0/0", "", ""},
      {"198.51.100.7/32", "198.51.100.7/32", "", ""},
      {"2001:db8:1:2::/64", "2001:db8:1:2::/64", "", ""},
      {"2001:DB8:1:2:0:0:0:0/64", "2001:db8:1:2::/64", "", ""},
      {"::ffff:203.0.113.0/120", "203.0.113.0/24", "", ""},  // IPv4-mapped is IPv4
      {"::/0", "::/0", "", ""},
      {"203.0.113.7/24", "", "host bits set", "203.0.113.0/24"},
      {"2001:db8:1:2::1/64", "", "host bits set", "2001:db8:1:2::/64"},
      {"203.0.113.0/33", "", "invalid prefix length", ""},
      {"2001:db8::/129", "", "invalid prefix length", ""},
      {"203.0.113.0/", "", "invalid prefix length", ""},
      {"203.0.113.0/-1", "", "invalid prefix length", ""},
      {"203.0.113.0/0024", "", "invalid prefix length", ""},
      {"203.0.113.0", "", "no prefix length", ""},
      {"example.com/24", "", "not an IP address", ""},
      {"[2001:db8::]/32", "", "not an IP address", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    NetworkParse p = parseNetwork(c.text);
    // An empty canonical text marks a refusal, so a row checks either the network or the error
    // with its hint.
    if (*c.canonical != '\0') {
      ASSERT_TRUE(p.network) << p.error;
      EXPECT_EQ(networkText(*p.network), c.canonical);
      EXPECT_EQ(parseNetwork(c.canonical).network, p.network) << "the canonical text reads back";
    } else {
      EXPECT_FALSE(p.network);
      EXPECT_EQ(p.error, c.error);
      EXPECT_EQ(p.hint ? networkText(*p.hint) : "", c.hint);
    }
  }
}

TEST(NetworkTest, Containment) {
  const IPNetwork v4 = *parseNetwork("203.0.113.0/24").network;
  const IPNetwork v6 = *parseNetwork("2001:db8:1:2::/64").network;
  const IPNetwork all = *parseNetwork("::/0").network;
  EXPECT_TRUE(contains(v4, ip("203.0.113.255")));
  EXPECT_TRUE(contains(v4, ip("::ffff:203.0.113.9")));
  EXPECT_FALSE(contains(v4, ip("203.0.114.0")));
  EXPECT_FALSE(contains(v4, ip("::cb00:7100")));  // the same 32 bits, not IPv4-mapped
  EXPECT_TRUE(contains(v6, ip("2001:db8:1:2:ffff::1")));
  EXPECT_FALSE(contains(v6, ip("2001:db8:1:3::1")));
  EXPECT_TRUE(contains(all, ip("198.51.100.1")));
  EXPECT_TRUE(contains(*parseNetwork("0.0.0.0/0").network, ip("198.51.100.1")));
  EXPECT_FALSE(contains(*parseNetwork("0.0.0.0/0").network, ip("2001:db8::1")));
}

TEST(NetworkTest, WidenAndHost) {
  EXPECT_EQ(networkText(widen(ip("2001:db8:1:2:3:4:5:6"), 64)), "2001:db8:1:2::/64");
  EXPECT_EQ(networkText(widen(ip("2001:db8:1:2:3:4:5:6"), 48)), "2001:db8:1::/48");
  // The requested length applies to IPv6 only: an IPv4 address stays a single host, /32, even when
  // 64 is asked for.
  EXPECT_EQ(networkText(widen(ip("198.51.100.7"), 64)), "198.51.100.7/32");
  EXPECT_EQ(networkText(hostNetwork(ip("2001:db8::7"))), "2001:db8::7/128");
}

TEST(NetworkTest, SpecialUse) {
  const struct {
    const char* network;
    const char* special;  // "" for none
  } cases[] = {
      {"10.1.0.0/16", "10.0.0.0/8"},
      {"0.0.0.0/0", "0.0.0.0/8"},
      {"127.0.0.1/32", "127.0.0.0/8"},
      {"100.64.0.0/10", "100.64.0.0/10"},
      {"fe80::/64", "fe80::/10"},
      {"::1/128", "::1/128"},
      {"224.0.0.0/8", "224.0.0.0/4"},
      {"203.0.113.0/24", ""},
      {"2001:db8::/32", ""},
      {"198.51.100.0/24", ""},
      {"8.8.8.0/24", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network);
    EXPECT_EQ(overlapsSpecialUse(*parseNetwork(c.network).network).value_or(""), c.special);
  }
}

}  // namespace
