// The worked cookie examples of docs/cookies.md are what the minter makes and what the service's
// check accepts, so that a captcha page written from that document works.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "address.h"
#include "cookie.h"
#include "cookie_mint.h"
#include "documentation.h"

namespace {

std::string cookiesDocument() {
  return testing_support::readDocument(BLACKLIST_SOURCE_DIR, "docs/cookies.md");
}

// The values of the document's "Set-Cookie: kiv=" lines, in order.
std::vector<std::string> exampleCookies(const std::string& text) {
  std::vector<std::string> out;
  const std::string marker = "Set-Cookie: kiv=";
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    const size_t start = at + marker.size();
    out.push_back(text.substr(start, text.find(';', start) - start));
  }
  return out;
}

blacklist::Candidate candidate(const std::string& text) {
  blacklist::Candidate c;
  c.addr = *blacklist::parseIP(text);
  c.len = static_cast<uint8_t>(text.size());
  memcpy(c.text, text.data(), text.size());
  return c;
}

TEST(ReadmeCookiesTest, WorkedExamplesAreMintedAndAccepted) {
  const std::string text = cookiesDocument();
  const std::vector<std::string> cookies = exampleCookies(text);
  ASSERT_EQ(cookies.size(), 2u) << "docs/cookies.md: examples not found";
  const std::vector<std::string> list = {"203.0.113.7", "2001:db8::1"};
  const blacklist::Candidate candidates[] = {candidate(list[0]), candidate(list[1])};
  const std::string secret = "s3cret";
  const std::string key = "0123456789abcdef0123456789abcdef";

  // Checksum form: the minter's value, and the digest line above it.
  EXPECT_EQ(cookies[0], blacklist::checksumCookieValue(secret, list, "4102444800"));
  EXPECT_NE(
      text.find("sha256:   " + blacklist::sha256Hex("s3cret|[203.0.113.7 2001:db8::1]|4102444800")),
      std::string::npos);
  EXPECT_TRUE(blacklist::hasValidCaptchaCookie("kiv=" + cookies[0], "kiv", secret, "", candidates));

  // Encrypted form with the document's fixed IV; valid for either address alone.
  const auto sealed =
      blacklist::encryptCbc(key, "fedcba9876543210", "s3cret|203.0.113.7,2001:db8::1|4102444800");
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(cookies[1], blacklist::queryEscape(blacklist::base64Encode(*sealed)));
  for (const auto& c : candidates) {
    EXPECT_TRUE(blacklist::hasValidCaptchaCookie("kiv=" + cookies[1], "kiv", secret, key,
                                                 std::span<const blacklist::Candidate>(&c, 1)));
  }
  EXPECT_FALSE(
      blacklist::hasValidCaptchaCookie("kiv=" + cookies[1], "kiv", "other", key, candidates));
}

}  // namespace
