#include "address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace blacklist {
namespace {

std::string canonical(const Addr& a) {
  char buf[kMaxAddrText];
  return std::string(buf, canonicalText(a, buf));
}

// The canonical text of the parsed text, or "<none>".
std::string normalise(std::string_view text) {
  std::optional<Addr> a = parseIP(text);
  return a ? canonical(*a) : "<none>";
}

TEST(ParseIPTest, ValidTextsAndTheirCanonicalForm) {
  const std::pair<const char*, const char*> cases[] = {
      // Dotted IPv4; leading zeros are read and ignored.
      {"192.0.2.7", "192.0.2.7"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"010.000.000.001", "10.0.0.1"},
      {"010.001.002.003", "10.1.2.3"},
      {"00000000000000000255.1.1.1", "255.1.1.1"},
      // IPv6, both cases, extra leading zeros, "::" anywhere.
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"FD12:00AB:0:0:0:0:0:1", "fd12:ab::1"},
      {"fd12:ab::1", "fd12:ab::1"},
      {"0000:00000::000000001", "::1"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      // RFC 5952: longest run of two or more zero groups, the leftmost on a tie.
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},
      {"0:0:1:0:0:0:0:0", "0:0:1::"},
      {"fd12:ab:0:1:1:1:1:1", "fd12:ab:0:1:1:1:1:1"},
      {"1:0:1:0:1:0:1:0", "1:0:1:0:1:0:1:0"},
      // Dotted tails, and IPv4-mapped addresses in every spelling.
      {"::10.0.0.1", "::a00:1"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"1::010.0.0.1", "1::a00:1"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"::FFFF:192.0.2.7", "192.0.2.7"},
      {"::ffff:c000:207", "192.0.2.7"},
      {"0:0:0:0:0:ffff:0:0", "0.0.0.0"},
      {"::ffff:1:2", "0.1.0.2"},
      {"::1:ffff:1:2", "::1:ffff:1:2"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(normalise(text), want) << text;
  }
}

TEST(ParseIPTest, InvalidTexts) {
  const char* cases[] = {
      "", "1", "abc", "localhost", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.256",
      "4294967297.1.1.1", "1..2.3", ".1.2.3", "1.2.3.", "1.2.3.-4", "1.2.3.0x4", "1.2.3.a",
      // Surrounding white space, port, brackets, zone: never trimmed or stripped.
      " 1.2.3.4", "1.2.3.4 ", "1.2.3.4\n", "192.0.2.7:5678", "[fd12:ab::1]", "[::1]:80",
      "fe80::1%eth0", "::1 ",
      // Colon forms.
      ":", ":::", "1:::2", "1::2::3", "::1::", ":1::", ":1:2:3:4:5:6:7",
      "1:", "1:2:3:4:5:6:7:", "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7:8::", "::1:2:3:4:5:6:7:8", "1:2:3:4::5:6:7:8",
      "12345::", "10000::", "g::", "::-1", "::+1", "1:2:3:4:5:6:7:8 ",
      // Dotted tails.
      "::1.2.3", "::1.2.3.4.5", "::256.0.0.1", "::a.1.2.3", "::1.2.3.4:5",
      "::1.2.3.4::", "1:2:3:4:5:6:7:1.2.3.4", "1:2:3:4:5:6::1.2.3.4",
      "1.2.3.4::", "1.2.3.4:1::", "::ffff:1.2.3.4 "};
  for (const char* text : cases) {
    EXPECT_FALSE(parseIP(text).has_value()) << '"' << text << '"';
  }
  EXPECT_FALSE(parseIP(std::string_view("1.2.3.4\0", 8)).has_value());
}

// Whether text spells a field with more digits than the platform parser takes: a hex run of
// more than four digits or a dotted field with a leading zero.
bool hasLongField(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (!isxdigit(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < text.size() && isxdigit(static_cast<unsigned char>(text[i]))) ++i;
    bool dotted = (start > 0 && text[start - 1] == '.') || (i < text.size() && text[i] == '.');
    if (i - start > 4 || (dotted && i - start > 1 && text[start] == '0')) return true;
  }
  return false;
}

// A random address rich in zero groups, now and then IPv4-mapped or IPv4-compatible.
Addr randomAddr(std::mt19937& rng) {
  Addr a;
  for (int g = 0; g < 8; ++g) {
    uint32_t r = rng();
    uint16_t v = (r & 1) ? 0 : (r & 2) ? static_cast<uint16_t>(r >> 16) : (r >> 16) & 0xf;
    a.bytes[2 * g] = static_cast<uint8_t>(v >> 8);
    a.bytes[2 * g + 1] = static_cast<uint8_t>(v);
  }
  switch (rng() % 8) {
    case 0:
      std::memset(a.bytes.data(), 0, 10);
      a.bytes[10] = a.bytes[11] = 0xff;
      break;
    case 1:
      std::memset(a.bytes.data(), 0, 12);
      break;
    default:
      break;
  }
  return a;
}

// Texts near valid ones (C library spellings, then cut, padded or spliced), checked against
// the C library's parser, which reads the same grammar except that it takes no extra leading
// zeros.
TEST(ParseIPTest, AgreesWithPlatformParser) {
  const char* pieces[] = {"0",  "1", "f", "F", "g", "10000", "00", "256",     ":",
                          "::", ".", "%", " ", "[", "]",     "/",  "1.2.3.4", "ffff:"};
  std::mt19937 rng(12345);
  int valid = 0;
  for (int round = 0; round < 200000; ++round) {
    Addr a = randomAddr(rng);
    char buf[INET6_ADDRSTRLEN];
    if (rng() % 4 == 0) {
      inet_ntop(AF_INET, a.bytes.data() + 12, buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, a.bytes.data(), buf, sizeof buf);
    }
    std::string text = buf;
    for (int edits = static_cast<int>(rng() % 3); edits > 0; --edits) {
      size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
      switch (rng() % 4) {
        case 0:
          if (at < text.size()) text.erase(at, 1);
          break;
        case 1:
          text.insert(at, pieces[rng() % std::size(pieces)]);
          break;
        case 2:
          if (at < text.size()) text[at] = pieces[rng() % std::size(pieces)][0];
          break;
        default:
          if (at < text.size() && rng() % 2) text[at] = static_cast<char>(toupper(text[at]));
          break;
      }
    }

    unsigned char want[16];
    bool platform = false;
    if (text.find(':') != std::string::npos) {
      platform = inet_pton(AF_INET6, text.c_str(), want) == 1;
    } else {
      static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      std::memcpy(want, prefix, 12);
      platform = inet_pton(AF_INET, text.c_str(), want + 12) == 1;
    }
    std::optional<Addr> got = parseIP(text);
    if (platform) {
      ++valid;
      ASSERT_TRUE(got.has_value()) << '"' << text << '"';
      EXPECT_EQ(std::memcmp(got->bytes.data(), want, 16), 0) << text;
    } else if (got) {
      EXPECT_TRUE(hasLongField(text)) << "accepted: \"" << text << '"';
    }
  }
  EXPECT_GT(valid, 50000);  // enough valid texts to mean something
}

// Random addresses rich in zero groups: the canonical text reads back to the same address,
// and it is the C library's text: the dotted quad for IPv4-mapped addresses, else RFC 5952
// (outside ::/80, where the C library prints dotted tails).
TEST(CanonicalTextTest, RoundTripsAndMatchesPlatformFormatter) {
  std::mt19937 rng(777);
  for (int round = 0; round < 100000; ++round) {
    Addr a = randomAddr(rng);
    std::string text = canonical(a);
    ASSERT_LE(text.size(), kMaxAddrText);
    std::optional<Addr> back = parseIP(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, a) << text;

    bool first80Zero =
        std::all_of(a.bytes.begin(), a.bytes.begin() + 10, [](uint8_t b) { return b == 0; });
    char want[INET6_ADDRSTRLEN];
    if (a.isV4Mapped()) {
      inet_ntop(AF_INET, a.bytes.data() + 12, want, sizeof want);
      EXPECT_EQ(text, want);
    } else if (!first80Zero) {
      inet_ntop(AF_INET6, a.bytes.data(), want, sizeof want);
      EXPECT_EQ(text, want);
    }
  }
}

class PrivateIPTest : public ::testing::Test {
 protected:
  void SetUp() override { buildPrivateRanges(); }

  static bool isPrivateText(const char* text, bool ignorePrivateIPs = true) {
    std::optional<Addr> a = parseIP(text);
    EXPECT_TRUE(a.has_value()) << text;
    return a && isPrivateIP(*a, ignorePrivateIPs);
  }
};

TEST_F(PrivateIPTest, SevenNetworksWhenIgnoringPrivateAddresses) {
  const char* privateTexts[] = {"127.0.0.0",
                                "127.0.0.1",
                                "127.255.255.255",
                                "10.0.0.0",
                                "10.255.255.255",
                                "010.001.002.003",
                                "172.16.0.0",
                                "172.31.255.255",
                                "192.168.0.0",
                                "192.168.255.255",
                                "::ffff:127.0.0.1",
                                "::ffff:192.168.1.1",
                                "::1",
                                "fe80::",
                                "FE80::1",
                                "febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
                                "fc00::",
                                "FD12:00AB::1",
                                "fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"};
  for (const char* text : privateTexts) EXPECT_TRUE(isPrivateText(text)) << text;

  const char* publicTexts[] = {"126.255.255.255",
                               "128.0.0.0",
                               "9.255.255.255",
                               "11.0.0.0",
                               "172.15.255.255",
                               "172.32.0.0",
                               "192.167.255.255",
                               "192.169.0.0",
                               "169.254.1.1",
                               "100.64.0.1",
                               "0.0.0.0",
                               "203.0.113.7",
                               "::",
                               "::2",
                               "::7f00:1",
                               "::10.0.0.1",
                               "::1:0:0:0:1",
                               "fec0::1",
                               "fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
                               "fe00::1",
                               "fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
                               "fe:80::1",
                               "2001:db8::1"};
  for (const char* text : publicTexts) EXPECT_FALSE(isPrivateText(text)) << text;
}

TEST_F(PrivateIPTest, NothingIsPrivateWhenNotIgnoring) {
  for (const char* text : {"127.0.0.1", "10.0.0.1", "192.168.1.1", "::1", "fe80::1", "fd00::1"}) {
    EXPECT_FALSE(isPrivateText(text, /*ignorePrivateIPs=*/false)) << text;
  }
}

TEST(TrimUnicodeSpaceTest, Cases) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"   ", ""},
      {" 1.2.3.4 ", "1.2.3.4"},
      {"\t\n\v\f\r 1.2.3.4\r\n", "1.2.3.4"},
      {"a b", "a b"},
      {"1.2.3.4\xc2\xa0", "1.2.3.4"},      // no-break space
      {"\xc2\x85x\xc2\x85", "x"},          // next line
      {"\xe3\x80\x80x\xe3\x80\x80", "x"},  // ideographic space
      {"\xe1\x9a\x80x\xe1\x9a\x80", "x"},  // ogham space mark
      {"\xe2\x80\x80x\xe2\x80\x8a", "x"},  // U+2000 .. U+200A
      {"\xe2\x80\xa8x\xe2\x80\xa9", "x"},  // line and paragraph separators
      {"\xe2\x80\xafx\xe2\x81\x9f", "x"},  // U+202F, U+205F
      {"\xc2\xa0 \xe2\x80\x83\t", ""},     // nothing but white space
      {" \xc2\xa0x y\xc2\xa0 ", "x y"},    // inner white space stays
      // Not White_Space: zero-width space, Mongolian vowel separator, BOM, NUL, the
      // information separators, lone bytes 85 and A0, characters that merely end in 85 or
      // A0 (U+0145, U+2020), and a cut-off sequence.
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},
      {"\xe1\xa0\x8ex", "\xe1\xa0\x8ex"},
      {"\xef\xbb\xbfx", "\xef\xbb\xbfx"},
      {std::string("x\0", 2), std::string("x\0", 2)},
      {"\x1cx\x1f", "\x1cx\x1f"},
      {"\x85x\xa0", "\x85x\xa0"},
      {"x\xc5\x85", "x\xc5\x85"},
      {"x\xe2\x80\xa0", "x\xe2\x80\xa0"},
      {"\xe2\x80x\xe2\x80", "\xe2\x80x\xe2\x80"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(trimUnicodeSpace(in), want) << '"' << in << '"';
  }
}

}  // namespace
}  // namespace blacklist
