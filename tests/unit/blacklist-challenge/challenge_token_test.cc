// The challenge token and the proof of work: what the server signs, and the one hash it checks.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "address.h"
#include "token.h"
#include "work.h"

namespace blacklist::challenge {
namespace {

const std::string kKey(32, 'k');

CandidateList listOf(std::string_view remote, std::string_view xff) {
  buildPrivateRanges();
  CandidateList list;
  collectCandidates(remote, xff, /*ignorePrivateIPs=*/true, list);
  return list;
}

Token sample() {
  Token t;
  t.difficulty = 17;
  t.expiresMs = 1'800'000'000'123;
  t.noscriptAfterMs = 1'799'999'705'000;
  t.listDigest = candidateDigest(listOf("203.0.113.7", "2001:db8::1").all());
  for (size_t i = 0; i < t.random.size(); i++) t.random[i] = static_cast<uint8_t>(i * 7 + 1);
  return t;
}

TEST(ChallengeToken, RoundTrip) {
  Token t = sample();
  std::string text = encodeToken(t, kKey);
  EXPECT_EQ(text.size(), tokenTextSize());
  EXPECT_EQ(
      text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  Token back;
  ASSERT_TRUE(decodeToken(text, kKey, back));
  EXPECT_EQ(back.difficulty, t.difficulty);
  EXPECT_EQ(back.expiresMs, t.expiresMs);
  EXPECT_EQ(back.noscriptAfterMs, t.noscriptAfterMs);
  EXPECT_EQ(back.listDigest, t.listDigest);
  EXPECT_EQ(back.random, t.random);
}

TEST(ChallengeToken, TamperedOrForeignTokensAreRefused) {
  const std::string good = encodeToken(sample(), kKey);
  auto flipped = [&](size_t at) {
    std::string s = good;
    s[at] = s[at] == 'A' ? 'B' : 'A';
    return s;
  };
  // A token with its last character changed only in the unused low bits decodes to the same
  // bytes; it must still be refused, so that each token has exactly one text.
  std::string lowBits = good;
  lowBits.back() = lowBits.back() == 'A' ? 'B' : 'A';
  Token other = sample();
  other.difficulty = 1;  // an easier token is not to be had by editing one
  std::string easier = encodeToken(other, kKey);
  easier.replace(easier.size() - 43, 43, good.substr(good.size() - 43));

  const std::vector<std::string> bad = {
      "",
      flipped(0),                // version
      flipped(2),                // difficulty
      flipped(20),               // expiry and digest
      flipped(good.size() / 2),  // digest and random bytes
      flipped(good.size() - 2),  // MAC
      lowBits,
      easier,  // another body under this token's MAC
      good.substr(1),
      good + "A",
      good.substr(0, good.size() - 1) + "=",
      good.substr(0, 10) + "+" + good.substr(11),
      std::string(good.size(), 'A'),
  };
  for (const auto& text : bad) {
    Token t;
    EXPECT_FALSE(decodeToken(text, kKey, t)) << text;
  }
  Token t;
  EXPECT_FALSE(decodeToken(good, std::string(32, 'x'), t)) << "another server's key";
  EXPECT_TRUE(decodeToken(good, kKey, t));
}

TEST(ChallengeToken, DigestBindsTheWholeOrderedList) {
  auto d = [](std::string_view remote, std::string_view xff) {
    return candidateDigest(listOf(remote, xff).all());
  };
  // The same canonical list, however it was written, gives the same digest ...
  EXPECT_EQ(d("203.0.113.7", "2001:DB8::1 ,10.0.0.1"), d("203.0.113.7", "2001:db8:0::1"));
  EXPECT_EQ(d("::ffff:203.0.113.7", ""), d("203.0.113.7", ""));
  // ... and any other list a different one: order, a further item, a duplicate, another
  // address, nothing at all.
  auto base = d("203.0.113.7", "198.51.100.1");
  EXPECT_NE(base, d("198.51.100.1", "203.0.113.7"));
  EXPECT_NE(base, d("203.0.113.7", "198.51.100.1, 198.51.100.2"));
  EXPECT_NE(base, d("203.0.113.7", "198.51.100.1, 198.51.100.1"));
  EXPECT_NE(base, d("203.0.113.8", "198.51.100.1"));
  EXPECT_NE(d("", ""), d("203.0.113.7", ""));
}

TEST(ChallengeToken, Base64UrlIsStrict) {
  for (std::string bytes : {"", "f", "fo", "foo", "foob", "fooba", "\xff\xfe\xfd\x00"}) {
    std::string text = base64UrlEncode(bytes), back;
    ASSERT_TRUE(base64UrlDecode(text, back)) << text;
    EXPECT_EQ(back, bytes);
  }
  std::string out;
  EXPECT_EQ(base64UrlEncode("\xfb\xff"), "-_8");
  for (std::string_view text : {"Zg=", "Zh", "A", "Zm9v!", "Zm 9v", "Zm+v", "Zm/v"}) {
    EXPECT_FALSE(base64UrlDecode(text, out)) << text;
  }
}

TEST(ChallengeWork, LeadingZeroBitsAtByteBoundaries) {
  struct Case {
    std::vector<uint8_t> bytes;
    int want;
  };
  const Case cases[] = {
      {{0xff}, 0},
      {{0x80, 0x00}, 0},
      {{0x7f}, 1},
      {{0x01, 0xff}, 7},
      {{0x00, 0x80}, 8},
      {{0x00, 0x7f}, 9},
      {{0x00, 0x01}, 15},
      {{0x00, 0x00, 0x80}, 16},
      {{0x00, 0x00, 0x01}, 23},
      {{0x00, 0x00, 0x00}, 24},
      {{}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(leadingZeroBits(c.bytes.data(), c.bytes.size()), c.want)
        << "first byte " << (c.bytes.empty() ? -1 : c.bytes[0]);
  }
}

TEST(ChallengeWork, OneHashDecides) {
  const std::string challenge = encodeToken(sample(), kKey);
  // Find a nonce with at least 9 zero bits, then check that it is accepted for every
  // difficulty up to its exact count and refused just above it.
  std::string nonce;
  int bits = 0;
  for (int i = 0; bits < 9; i++) {
    nonce = std::to_string(i);
    for (bits = 0; workDone(challenge, nonce, bits + 1); bits++) {
    }
  }
  EXPECT_TRUE(workDone(challenge, nonce, 0));
  EXPECT_TRUE(workDone(challenge, nonce, bits));
  EXPECT_FALSE(workDone(challenge, nonce, bits + 1));
  EXPECT_FALSE(workDone(challenge + "x", nonce, bits)) << "bound to the challenge text";

  // Only plain decimal nonces of at most 20 digits count, whatever the difficulty.
  for (std::string_view n :
       {"", "-1", "+1", " 1", "1 ", "0x1", "1e3", "١", "123456789012345678901"}) {
    EXPECT_FALSE(workDone(challenge, n, 0)) << n;
  }
  EXPECT_TRUE(workDone(challenge, "00000000000000000001", 0));
}

}  // namespace
}  // namespace blacklist::challenge
