/*
 * Checks hasValidCaptchaCookie against cookies that the helpers here build themselves, in an
 * encrypted and a checksum form. A test makes a candidate list, wraps a value in a header such as
 * "kiv=...", and passes both through the fixture's check. It compares the verdict and often the
 * trace lines, which traces() hands out once and then forgets. The key length decides the form: 32
 * bytes means encrypted, and other lengths mean checksum. The last test feeds values from the
 * minting code into the same check, so that both sides agree on the format.
 */
#include "cookie.h"

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "cookie_mint.h"
#include "log_capture.h"
#include "scoped_trace.h"
#include "test_candidates.h"
#include "test_cookies.h"

namespace blacklist {
namespace {

const std::string kKey = "0123456789abcdef0123456789ABCDEF";  // 32 bytes: the encrypted form
const std::string kSecret = "s3cr3t-Pa55";
// Expiry texts in the tests are literals chosen around this second: 1800003600 lies one hour ahead
// and 1799999999 one second behind. Moving it means changing them too.
constexpr WallTime kNow = {1'800'000'000, 0};

// ---- Minting cookies as the captcha page does ----

using testing_support::base64;
using testing_support::candidateOf;
using testing_support::queryEscape;
using testing_support::randomBytes;
using testing_support::rawCandidate;
using testing_support::sha256Hex;

// Random IV, then AES-CBC of plain with the key (its length picks the variant); with pad,
// PKCS#7-padded by libcrypto, else plain must be whole blocks.
std::string encrypt(const std::string& plain, const std::string& key = kKey, bool pad = true) {
  // A fresh IV on each call makes the result differ even for equal input, so tests can compare
  // verdicts but not fixed ciphertexts.
  return testing_support::encryptCbc(key, randomBytes(16), plain, pad);
}

// Nothing is escaped, so a "|" inside an argument adds a field. The damaged-cookie test uses this
// to get four fields instead of three.
std::string plaintext(const std::string& secret, const std::string& addrs,
                      const std::string& expiry) {
  return secret + "|" + addrs + "|" + expiry;
}

// An encrypted cookie value for the addresses, valid until the expiry.
std::string encrypted(const std::string& addrs, const std::string& expiry = "1800003600",
                      const std::string& secret = kSecret) {
  // Base64 can hold "+", "/" and "=", so the text is percent-encoded before it goes into the
  // header.
  return queryEscape(base64(encrypt(plaintext(secret, addrs, expiry))));
}

// Puts one blank between entries and none at the ends: {"a", "b"} gives "a b". An empty list gives
// "", so the checksum text then holds "[]".
std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& s : list) out += (out.empty() ? "" : " ") + s;
  return out;
}

// The checksum of the data text "secret|[a b c]|timestamp".
std::string checksumOf(const std::vector<std::string>& list, const std::string& timestamp,
                       const std::string& secret = kSecret) {
  return sha256Hex(secret + "|[" + joined(list) + "]|" + timestamp);
}

// A checksum cookie value for the candidate list.
std::string checksummed(const std::vector<std::string>& list,
                        const std::string& timestamp = "1700000000",
                        const std::string& secret = kSecret) {
  return timestamp + "." + checksumOf(list, timestamp, secret);
}

// Candidates as decide builds them: canonical texts of parsed addresses.
CandidateList candidates(const std::vector<std::string>& texts) {
  // Each text must parse, because the address is dereferenced for the candidate. Order is kept,
  // which matters to the checksum form.
  CandidateList out;
  for (const auto& t : texts) {
    auto a = parseIP(t);
    EXPECT_TRUE(a.has_value()) << t;
    out.push_back(candidateOf(*a));
  }
  return out;
}

// A final newline adds no empty entry, while a blank line inside the text is kept: "a\n\nb\n"
// gives "a", "", "b". A last line without a newline is still returned, since the end of the text
// then stands in for it.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Fixture that captures the log of one test. Because traces() consumes what it returns, a loop
// over cases must call it once per case, or lines of an earlier case turn up in a later
// comparison.
class CookieTest : public ::testing::Test {
 protected:
  // The trace switch is process-wide.
  void TearDown() override {
    // Whatever a test did, no line may show the secret or the key.
    const std::string all = log_.text();
    // Both constants must stay non-empty, since find reports an empty text at position 0 and the
    // expectation would fail in each test.
    EXPECT_EQ(all.find(kSecret), std::string::npos) << all;
    EXPECT_EQ(all.find(kKey), std::string::npos) << all;
  }

  // The trace messages so far, without date and "[tarvel] "; forgets them.
  std::vector<std::string> traces() {
    std::vector<std::string> out;
    // The offset counts characters of the text without dates, so it must be applied to that same
    // text and not to log_.text().
    for (auto& line : splitLines(log_.withoutDates().substr(consumed_))) {
      EXPECT_EQ(line.rfind("[tarvel] ", 0), 0u) << line;
      // The prefix "[tarvel] " is 9 characters long. The min keeps substr from throwing on a
      // shorter line, so a malformed line shows up as a failed expectation instead.
      out.push_back(line.substr(std::min(line.size(), size_t{9})));
    }
    consumed_ = log_.withoutDates().size();
    return out;
  }

  // The defaults select the encrypted form at the fixed time. Tests of the checksum form pass a
  // key of another length. Note that secret and name come in a different order here than in the
  // function called.
  bool check(std::string_view header, const CandidateList& list, WallTime now = kNow,
             std::string_view key = kKey, std::string_view secret = kSecret,
             std::string_view name = "kiv") {
    return hasValidCaptchaCookie(header, name, secret, key, list.all(), now);
  }

  testing_support::ScopedTrace trace_;  // the trace switch is process-wide
  testing_support::LogCapture log_;
  // Length of the date-free log text that traces() has already returned.
  size_t consumed_ = 0;
};

// ---- Finding the cookie in the header ----

TEST_F(CookieTest, FindsTheCookieByExactName) {
  const CandidateList list = candidates({"203.0.113.7"});
  const std::string v = checksummed({"203.0.113.7"});
  struct Case {
    std::string header;
    std::string name;
    bool want;
  };
  // Name and value part at the first "=", so "kiv=x=..." is a cookie named "kiv" with the value
  // "x=...". Blanks around a whole piece go, including the UTF-8 no-break space "\xc2\xa0", but
  // the one in "kiv =" stays part of the name.
  const Case cases[] = {
      {"", "kiv", false},
      {"other=" + v, "kiv", false},
      {"kiv=" + v, "kiv", true},
      {"a=1; kiv=" + v + " ;b=2", "kiv", true},  // blank before ";" trimmed away
      {"\t kiv=" + v + "\xc2\xa0\n", "kiv", true},
      {"a=1; KIV=" + v, "kiv", false},  // case-sensitive
      {"kiv =" + v, "kiv", false},      // blank before "="
      {"kivx=" + v, "kiv", false},
      {"xkiv=" + v, "kiv", false},
      {"kiv", "kiv", false},
      {"kiv=x=" + v, "kiv=x", false},  // a name with "=" never matches
      {"=" + v, "", true},             // an empty name matches an empty one
      {"kiv=" + v, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check(c.header, list, kNow, "", kSecret, c.name), c.want)
        << c.header << " / " << c.name;
  }
}

TEST_F(CookieTest, ValueKeepsLaterEqualsSigns) {
  // 33 to 47 bytes of plaintext make 64 bytes with the IV: base64 ending in "==".
  const std::string b64 = base64(encrypt(plaintext(kSecret, "203.0.113.7", "1800003600")));
  ASSERT_EQ(b64.substr(b64.size() - 2), "==");
  // Only the body is escaped and the two padding signs stay raw. The header then has three "=",
  // and just the first may separate name from value; cutting at a later one would lose the cookie.
  const std::string escaped = queryEscape(b64.substr(0, b64.size() - 2)) + "==";
  EXPECT_TRUE(check("kiv=" + escaped, candidates({"203.0.113.7"})));
}

// ---- Encrypted form ----

TEST_F(CookieTest, EncryptedValidCookieTraces) {
  const CandidateList list = candidates({"203.0.113.7", "2001:db8::1"});
  EXPECT_TRUE(check("kiv=" + encrypted("198.51.100.1, 2001:db8::1"), list));
  const std::vector<std::string> want = {
      "setting IP 203.0.113.7 to 203.0.113.7", "setting IP 2001:db8::1 to 2001:db8::1",
      "checking for IP 198.51.100.1",          "checking for IP 2001:db8::1",
      "cookie contains valid IP: 2001:db8::1",
  };
  EXPECT_EQ(traces(), want);
}

TEST_F(CookieTest, EncryptedAddressesMatchOnlyCanonicalTexts) {
  const CandidateList list = candidates({"203.0.113.7", "2001:db8::1"});
  // Addresses from the cookie are split at commas, trimmed and compared as text. Another spelling
  // of the same address, such as "2001:DB8::1" or the IPv4-mapped form, therefore does not match,
  // and neither an empty list nor an empty last entry does harm to the others.
  const std::pair<std::string, bool> cases[] = {
      {"203.0.113.7", true},
      {"  203.0.113.7\t", true},
      {"1.1.1.1 ,  2001:db8::1 ,", true},
      {"2001:DB8::1", false},
      {"2001:db8:0::1", false},
      {"::ffff:203.0.113.7", false},
      {"203.0.113.07", false},
      {"", false},
  };
  for (const auto& [addrs, want] : cases) {
    EXPECT_EQ(check("kiv=" + encrypted(addrs), list), want) << addrs;
  }
}

TEST_F(CookieTest, EncryptedAddressMapTrimsCandidatesAndSkipsUnparsable) {
  CandidateList list;
  list.push_back(rawCandidate(" 203.0.113.7 "));
  list.push_back(rawCandidate("no-address"));
  // The cookie text equals a candidate's text here, yet it must not count as a match, because that
  // candidate has no parsed address and is traced as <nil>.
  EXPECT_FALSE(check("kiv=" + encrypted("no-address"), list));
  EXPECT_EQ(traces(), (std::vector<std::string>{"setting IP 203.0.113.7 to 203.0.113.7",
                                                "setting IP no-address to <nil>",
                                                "checking for IP no-address"}));
  EXPECT_TRUE(check("kiv=" + encrypted("203.0.113.7"), list));
}

TEST_F(CookieTest, EncryptedExpiry) {
  const CandidateList list = candidates({"203.0.113.7"});
  const std::string past = "timestamp is in the past";
  const std::string invalid = "invalid timestamp";
  struct Case {
    std::string expiry;
    int64_t nsec;  // of the current second 1800000000
    std::string failure;
  };
  // A cookie is valid up to and including the exact second of its expiry: 1800000000 passes at 0
  // nanoseconds and fails at 1. The number must fit a signed 64-bit integer, so both limits parse
  // and the values one beyond them are invalid. A leading "+" is accepted, a leading blank is not.
  const Case cases[] = {
      {"1800000001", 999'999'999, ""},
      {"1800000000", 0, ""},
      {"1800000000", 1, past},  // any fraction past the second
      {"1799999999", 0, past},
      {"-1", 0, past},
      {"-9223372036854775808", 0, past},
      {"9223372036854775807", 0, ""},
      {"+1800000001", 0, ""},
      {"9223372036854775808", 0, invalid},
      {"-9223372036854775809", 0, invalid},
      {"", 0, invalid},
      {"+", 0, invalid},
      {"18000000O1", 0, invalid},
      {" 1800000001", 0, invalid},
      {"0x7fffffff", 0, invalid},
  };
  for (const auto& c : cases) {
    const bool valid =
        check("kiv=" + encrypted("203.0.113.7", c.expiry), list, WallTime{kNow.sec, c.nsec});
    EXPECT_EQ(valid, c.failure.empty()) << c.expiry;
    // Called for valid cases too, so that their lines are dropped before the next case counts its
    // own.
    auto lines = traces();
    if (!c.failure.empty()) {
      // Exactly one line means that a bad expiry ends the check before any candidate or address is
      // traced.
      ASSERT_EQ(lines.size(), 1u) << c.expiry;
      EXPECT_EQ(lines[0].rfind(c.failure + ": ", 0), 0u) << lines[0];
      // An unparsable expiry is traced as it came. A past one is traced as a formatted date, which
      // ExpiryIsTracedInLocalTime compares in full.
      if (c.failure == invalid) {
        EXPECT_EQ(lines[0], invalid + ": " + c.expiry);
      }
    }
  }
}

TEST_F(CookieTest, ExpiryIsTracedInLocalTime) {
  const char* oldTz = getenv("TZ");
  // Copied now, because the setenv calls below may invalidate the pointer from getenv. Later oldTz
  // is only tested for null.
  const std::string savedTz = oldTz ? oldTz : "";
  struct Case {
    const char* tz;
    std::string expiry;
    std::string want;
  };
  // POSIX zone offsets count westward: XST3 is three hours behind UTC, so 0 becomes 21:00 of the
  // day before, and -5:30 is ahead of it. The value -62135596801 is one second before year 1. The
  // smallest 64-bit value in XST3 checks that the shift of minus three hours does not wrap around.
  const Case cases[] = {
      {"UTC", "1799999999", "2027-01-15 07:59:59 +0000 UTC"},
      {"XST3", "0", "1969-12-31 21:00:00 -0300 XST"},
      {"<+0530>-5:30", "0", "1970-01-01 05:30:00 +0530 +0530"},
      {"UTC", "-62135596801", "0000-12-31 23:59:59 +0000 UTC"},
      {"UTC", "-9223372036854775808", "-292277022657-01-27 08:29:52 +0000 UTC"},
      {"XST3", "-9223372036854775808", "-292277022657-01-27 05:29:52 -0300 XST"},
  };
  const CandidateList list = candidates({"203.0.113.7"});
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    // Makes the C library read TZ again after the change.
    tzset();
    EXPECT_FALSE(check("kiv=" + encrypted("203.0.113.7", c.expiry), list));
    EXPECT_EQ(traces(), std::vector<std::string>{"timestamp is in the past: " + c.want});
  }
  // A variable that was unset must be removed again, since an empty TZ is not the same as none.
  if (oldTz) {
    setenv("TZ", savedTz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(CookieTest, EncryptedDamagedCookies) {
  const CandidateList list = candidates({"203.0.113.7"});
  const std::string good = plaintext(kSecret, "203.0.113.7", "1800003600");
  // The text has 34 bytes, so 14 bytes of 3 fill it up to 48. The next line turns the last into 4,
  // which claims four padding bytes while the three before it hold 3.
  std::string badPad = good + std::string(16 - good.size() % 16, '\x03');
  badPad.back() = '\x04';
  struct Case {
    std::string value;
    std::vector<std::string> want;  // "*" stands for the value
  };
  // The cases follow the order of the steps: unescaping, base64, decryption, field count, secret.
  // A bad escape alone does not end the check, so a second message follows it. The 40 random bytes
  // leave 24 after the IV, which is not a whole number of blocks. The cookies with a wrong secret
  // are good otherwise, so only the secret can be the cause.
  const Case cases[] = {
      {"%zzAAAA",
       {R"(invalid URI encoding of cookie data: invalid URL escape "%zz" (*))",
        "invalid cookie value for *: ciphertext too short"}},
      {"AAAA%4",
       {R"(invalid URI encoding of cookie data: invalid URL escape "%4" (*))",
        "invalid cookie value for *: ciphertext too short"}},
      {"AAAA!", {"invalid cookie encoding for *: illegal base64 data at input byte 4"}},
      {queryEscape(base64(randomBytes(10))), {"invalid cookie value for *: ciphertext too short"}},
      {queryEscape(base64(randomBytes(40))),
       {"invalid cookie value for *: ciphertext is not a multiple of the block size"}},
      {queryEscape(base64(randomBytes(16))), {"invalid cookie content: *"}},      // the IV alone
      {encrypted("203.0.113.7|1800003600", "x"), {"invalid cookie content: *"}},  // four fields
      {queryEscape(base64(encrypt(kSecret + "|203.0.113.7"))), {"invalid cookie content: *"}},
      {queryEscape(base64(encrypt(badPad, kKey, false))), {"invalid cookie content: *"}},
      {encrypted("203.0.113.7", "1800003600", kSecret + "x"), {"invalid secret: *"}},
      {encrypted("203.0.113.7", "1800003600", kSecret.substr(1)), {"invalid secret: *"}},
      {encrypted("203.0.113.7", "1800003600", ""), {"invalid secret: *"}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(check("kiv=" + c.value, list)) << c.value;
    std::vector<std::string> want;
    for (std::string w : c.want) {
      // Only the first star is replaced, so each expected message may hold one.
      if (size_t star = w.find('*'); star != std::string::npos) w.replace(star, 1, c.value);
      want.push_back(w);
    }
    EXPECT_EQ(traces(), want);
  }
}

TEST_F(CookieTest, EncryptedUnescapedPlusSpoilsBase64) {
  // A page that forgets to percent-encode "+" sends a blank where base64 needs "+".
  std::string b64;
  // Each round encrypts with a new IV, so the loop ends once the base64 text happens to hold a
  // "+".
  do {
    b64 = base64(encrypt(plaintext(kSecret, "203.0.113.7", "1800003600")));
  } while (b64.find('+') == std::string::npos);
  EXPECT_TRUE(check("kiv=" + queryEscape(b64), candidates({"203.0.113.7"})));
  // Drops the lines of the successful check, so that the comparison below sees just those of the
  // failing one.
  traces();
  EXPECT_FALSE(check("kiv=" + b64, candidates({"203.0.113.7"})));
  // The unescaped value holds no percent sequences, so unescaping keeps its length. The reported
  // offset of the blank is therefore the position of the first "+".
  EXPECT_EQ(traces(), std::vector<std::string>{"invalid cookie encoding for " + b64 +
                                               ": illegal base64 data at input byte " +
                                               std::to_string(b64.find('+'))});
}

TEST_F(CookieTest, EmptySecretNeedsEmptyFirstField) {
  const CandidateList list = candidates({"203.0.113.7"});
  EXPECT_TRUE(check("kiv=" + encrypted("203.0.113.7", "1800003600", ""), list, kNow, kKey, ""));
  EXPECT_FALSE(check("kiv=" + encrypted("203.0.113.7"), list, kNow, kKey, ""));
}

TEST_F(CookieTest, EncryptedBadCookieEndsTheCheckButOtherAddressesGoOn) {
  const CandidateList list = candidates({"203.0.113.7", "198.51.100.1"});
  const std::string valid = "kiv=" + encrypted("198.51.100.1");
  struct Case {
    std::string first;
    bool want;
  };
  // In each case a second cookie of the same name would pass. It is reached only when the first is
  // intact and merely lists other addresses; a wrong secret, a bad expiry or damage ends the check
  // with false.
  const Case cases[] = {
      {encrypted("192.0.2.1, 192.0.2.2"), true},  // other addresses: go on
      {encrypted("198.51.100.1", "1800003600", "wrong"), false},
      {encrypted("198.51.100.1", "1799999999"), false},
      {encrypted("198.51.100.1", "soon"), false},
      {queryEscape(base64(randomBytes(16))), false},
      {"AAAA!", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check("kiv=" + c.first + "; " + valid, list), c.want) << c.first;
  }
}

// ---- Checksum form ----

TEST_F(CookieTest, ChecksumFormIsChosenByKeyLength) {
  const CandidateList list = candidates({"203.0.113.7"});
  const std::string sum = "kiv=" + checksummed({"203.0.113.7"});
  // The lengths include 31 and 33, right beside the 32 that selects the encrypted form, and 16 and
  // 24, which are valid AES key lengths but still select the checksum.
  for (const std::string& key :
       {std::string(), randomBytes(16), randomBytes(24), randomBytes(31), randomBytes(33)}) {
    EXPECT_TRUE(check(sum, list, kNow, key)) << key.size();
    // Not AES-128 or AES-192 either.
    const std::string enc = queryEscape(base64(
        encrypt(plaintext(kSecret, "203.0.113.7", "1800003600"), key.size() == 16 ? key : kKey)));
    EXPECT_FALSE(check("kiv=" + enc, list, kNow, key)) << key.size();
  }
  // The reverse case: with a 32-byte key a correct checksum cookie is read as an encrypted one and
  // refused.
  EXPECT_FALSE(check(sum, list, kNow, kKey));
}

TEST_F(CookieTest, ChecksumBindsSecretListAndTimestamp) {
  const CandidateList list = candidates({"203.0.113.7", "2001:db8::1"});
  const std::vector<std::string> texts = {"203.0.113.7", "2001:db8::1"};
  const std::string sum = checksumOf(texts, "1");
  struct Case {
    std::string value;
    bool want;
  };
  // The timestamp is plain text that only enters the hash, so an empty one or "not a time" passes
  // if it was hashed the same way. Putting "2." before a sum made for "1" fails. The sum must be
  // exactly 64 hex digits, hence the cases with 63 and 65.
  const Case cases[] = {
      {"1." + sum, true},  // however old
      {checksummed(texts, ""), true},
      {checksummed(texts, "not a time"), true},
      {"2." + sum, false},
      {"1." + checksumOf({"2001:db8::1", "203.0.113.7"}, "1"), false},  // other order
      {"1." + checksumOf({"203.0.113.7"}, "1"), false},
      {"1." + checksumOf({"203.0.113.7", "2001:db8::1", "192.0.2.1"}, "1"), false},
      {"1." + checksumOf(texts, "1", "other"), false},
      {"1." + checksumOf(texts, "1", ""), false},
      {"1." + sum + " ", true},  // the piece is trimmed
      {"1." + sum.substr(0, 63), false},
      {"1." + sum + "0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(check("kiv=" + c.value, list, kNow, ""), c.want) << c.value;
}

TEST_F(CookieTest, ChecksumComparedByteForByte) {
  const CandidateList list = candidates({"203.0.113.7"});
  std::string upper = checksummed({"203.0.113.7"}, "1");
  // Changes just the hex letters; the timestamp "1" and the dot stay as they are. toupper needs a
  // value in the range of unsigned char, hence the inner cast.
  for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  EXPECT_FALSE(check("kiv=" + upper, list, kNow, ""));

  // Split at the first ".": a timestamp with a "." of its own cannot be carried.
  const std::string twoDots = checksummed({"203.0.113.7"}, "1.5");
  EXPECT_FALSE(check("kiv=" + twoDots, list, kNow, ""));
  // The first two characters "1." are cut off. For twoDots this leaves "5." and the sum, which is
  // what the check takes for the checksum after splitting at the first dot.
  EXPECT_EQ(traces(), (std::vector<std::string>{
                          "timestamp: 1, checksum: " + upper.substr(2),
                          "timestamp: 1, checksum: " + twoDots.substr(2),
                      }));
}

TEST_F(CookieTest, ChecksumEmptyCandidateList) {
  EXPECT_TRUE(check("kiv=" + checksummed({}), CandidateList(), kNow, ""));
}

TEST_F(CookieTest, ChecksumMismatchShowsOnlyTheCookiesOwnParts) {
  const std::string wrong = "9." + checksumOf({"192.0.2.1"}, "9");
  EXPECT_FALSE(check("kiv=" + wrong, candidates({"203.0.113.7"}), kNow, ""));
  EXPECT_EQ(traces(), std::vector<std::string>{"timestamp: 9, checksum: " + wrong.substr(2)});
  const std::string all = log_.text();
  // The sum the check computed for the real candidates must stay out of the log, because with "9."
  // before it, it would be a valid cookie value.
  EXPECT_EQ(all.find(checksumOf({"203.0.113.7"}, "9")), std::string::npos) << all;
  EXPECT_EQ(all.find("[203.0.113.7]"), std::string::npos) << all;
}

TEST_F(CookieTest, ChecksumTriesEverySameNamedCookie) {
  const CandidateList list = candidates({"203.0.113.7"});
  const std::string good = checksummed({"203.0.113.7"}, "9");
  const std::string wrong = "9." + checksumOf({"192.0.2.1"}, "9");
  // Unlike the encrypted form, a mismatch here does not end the search. The trace line is written
  // for the matching cookie as well, so two lines are expected.
  EXPECT_TRUE(check("kiv=nodot; kiv=" + wrong + "; kiv=" + good, list, kNow, ""));
  // The value without "." writes nothing.
  EXPECT_EQ(traces(), (std::vector<std::string>{"timestamp: 9, checksum: " + wrong.substr(2),
                                                "timestamp: 9, checksum: " + good.substr(2)}));
}

// ---- Minting ----

// What the operator's tool and the challenge page set is what the check accepts: each form,
// for the list in request order, and nothing else.
TEST_F(CookieTest, MintedCookiesPassTheCheck) {
  const std::vector<std::string> addrs = {"203.0.113.7", "2001:db8::1"};
  const CandidateList list = candidates(addrs);
  const CandidateList reversed = candidates({"2001:db8::1", "203.0.113.7"});
  const int64_t expiry = kNow.sec + 60;
  // One key for each form: 32 bytes for the encrypted one, 5 for the checksum. The minted value
  // goes into the header as it is, so it must already be escaped where needed.
  for (std::string_view key : {std::string_view(kKey), std::string_view("short")}) {
    SCOPED_TRACE(key.size());
    const std::optional<std::string> value = mintCaptchaCookie(key, kSecret, addrs, expiry);
    ASSERT_TRUE(value.has_value());
    EXPECT_TRUE(check("kiv=" + *value, list, kNow, key));
    EXPECT_FALSE(check("kiv=" + *value, candidates({"198.51.100.1"}), kNow, key));
    EXPECT_FALSE(check("kiv=" + *value, list, kNow, key, "other secret"));
    if (key.size() == 32) {
      EXPECT_TRUE(check("kiv=" + *value, reversed, kNow, key));  // any listed address will do
      // One second past the expiry is enough to fail. This is tested for the encrypted form only,
      // as the checksum form does not compare its timestamp with the clock.
      EXPECT_FALSE(check("kiv=" + *value, list, WallTime{expiry + 1, 0}, key));
    } else {
      EXPECT_FALSE(check("kiv=" + *value, reversed, kNow, key));  // bound to the order
    }
  }
  EXPECT_EQ(checksumCookieValue("s", {}, "1"), "1." + testing_support::sha256Hex("s|[]|1"));
  // A key of the wrong length gives no value here, with no fallback to the checksum form.
  EXPECT_FALSE(encryptedCookieValue("short", kSecret, addrs, expiry).has_value());
}

}  // namespace
}  // namespace blacklist
