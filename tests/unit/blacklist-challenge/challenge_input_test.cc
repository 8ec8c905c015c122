// What clients send to the challenge service: the return path, the form and the query.
#include <gtest/gtest.h>

#include <string>

#include "form.h"
#include "return_path.h"

namespace blacklist::challenge {
namespace {

TEST(ChallengeReturn, OnlyLocalPathsAreFollowed) {
  struct Case {
    std::string raw, want;
  };
  const Case cases[] = {
      {"/", "/"},
      {"/page", "/page"},
      {"/a/b?c=1&d=%2F%2F#frag", "/a/b?c=1&d=%2F%2F#frag"},
      {"/.well-known/x", "/.well-known/x"},
      // hostile: other hosts, schemes, header splitting, browser quirks
      {"", "/"},
      {"//evil.example/", "/"},
      {"///evil.example/", "/"},
      {"/\\evil.example/", "/"},
      {"/a\\b", "/"},
      {"https://evil.example/", "/"},
      {"javascript:alert(1)", "/"},
      {"evil.example", "/"},
      {" /page", "/"},
      {"/page\r\nSet-Cookie: x=1", "/"},
      {"/page\nLocation: //evil", "/"},
      {"/\t/evil.example", "/"},
      {std::string("/page\0x", 7), "/"},
      {"/page\x7f", "/"},
      {"/p\xc3\xa4ge", "/"},
      {"/a b", "/"},
      {"/" + std::string(kMaxReturnPath, 'a'), "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanReturn(c.raw), c.want) << c.raw;
  EXPECT_EQ(cleanReturn("/" + std::string(kMaxReturnPath - 1, 'a')).size(), kMaxReturnPath);
}

TEST(ChallengeForm, ReadsTheThreeFields) {
  VerifyForm f;
  ASSERT_TRUE(parseVerifyForm(
      "x=1&challenge=AB-_c&nonce=42&return=%2Fa%3Fb%3D1%26c+d&challenge=other&flag", f));
  EXPECT_EQ(f.challenge, "AB-_c") << "the first of a repeated field counts";
  EXPECT_EQ(f.nonce, "42");
  EXPECT_TRUE(f.hasNonce);
  EXPECT_EQ(f.returnPath, "/a?b=1&c d");

  VerifyForm empty;
  ASSERT_TRUE(parseVerifyForm("", empty));
  EXPECT_FALSE(empty.hasNonce);
  EXPECT_EQ(empty.challenge, "");
}

TEST(ChallengeForm, BrokenEncodingRefusesTheForm) {
  for (std::string_view body :
       {"challenge=%", "challenge=%4", "nonce=%zz", "return=%G1", "challenge=ok&return=/a%"}) {
    VerifyForm f;
    EXPECT_FALSE(parseVerifyForm(body, f)) << body;
  }
  // A broken field that does not count does not matter.
  VerifyForm f;
  EXPECT_TRUE(parseVerifyForm("junk=%&challenge=a", f));
  std::string out;
  EXPECT_TRUE(formUnescape("%00%ff%41", out));
  EXPECT_EQ(out, std::string("\0\xff"
                             "A",
                             3));
}

TEST(ChallengeForm, ReturnFromQuery) {
  struct Case {
    std::string query, want;
  };
  const Case cases[] = {
      {"return=/page", "/page"},
      // the front-end's request URI as it stands: the rest of the query belongs to it
      {"return=/page?a=1&b=2", "/page?a=1&b=2"},
      {"return=/p%20q", "/p%20q"},
      // or encoded
      {"return=%2Fpage%3Fa%3D1%26b%3D2", "/page?a=1&b=2"},
      {"x=1&return=/page", "/page"},
      {"xreturn=/page", ""},
      {"", ""},
      {"return=", ""},
      {"return=%2", ""},
      {"return=https://evil.example/", "https://evil.example/"},  // left to cleanReturn
  };
  for (const auto& c : cases) EXPECT_EQ(returnFromQuery(c.query), c.want) << c.query;
}

}  // namespace
}  // namespace blacklist::challenge
