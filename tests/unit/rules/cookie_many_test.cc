// The cookie check with long candidate lists and many same-named cookies: the state shared by
// the cookies of one header (the checksum prefix, the address index) gives the answers and
// traces of a cookie examined alone, and nothing of it leaks into the next check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include <string>
#include <vector>

#include "cookie.h"
#include "crypto.h"
#include "log_capture.h"
#include "scoped_trace.h"
#include "test_candidates.h"
#include "test_cookies.h"

namespace blacklist {
namespace {

using testing_support::candidateOf;
using testing_support::rawCandidate;

const std::string kKey(32, 'k');
const std::string kSecret = "many-secret";
// The encrypted cookies below carry 1800003600, which is 3600 seconds after this time. The
// checksum cookies carry tiny stamps such as 17, and one of those is still expected to pass.
constexpr WallTime kNow = {1'800'000'000, 0};

std::string hex(const uint8_t (&d)[kSha256Size]) {
  char out[2 * kSha256Size];
  hexLower(d, kSha256Size, out);
  // hexLower's output is taken by length, since out has no room for a terminating NUL.
  return std::string(out, sizeof out);
}

TEST(Sha256ContinueTest, CopiesGoOnFromThePrefixAndLeaveItAlone) {
  Sha256 prefix;
  prefix.update("secret|[a b]|");
  uint8_t d[kSha256Size];
  // The empty string checks that a copy can be finished with nothing added, giving the hash of the
  // prefix alone.
  for (const std::string ts : {"1", "", "1700000000"}) {
    Sha256 h(Sha256::ContinueFrom{prefix});
    h.update(ts);
    ASSERT_TRUE(h.finish(d));
    EXPECT_EQ(hex(d), testing_support::sha256Hex("secret|[a b]|" + ts)) << ts;
  }
  {
    // Three live hashes on one thread, each with a state of its own.
    Sha256 a(Sha256::ContinueFrom{prefix});
    Sha256 b(Sha256::ContinueFrom{prefix});
    a.update("x");
    b.update("y");
    // b is finished while a is still open, so a state shared between the two would spoil a's
    // digest further down.
    ASSERT_TRUE(b.finish(d));
    EXPECT_EQ(hex(d), testing_support::sha256Hex("secret|[a b]|y"));
    ASSERT_TRUE(a.finish(d));
    EXPECT_EQ(hex(d), testing_support::sha256Hex("secret|[a b]|x"));
  }
  // The expected digest has neither a stamp nor "x" or "y" in it: what the copies were fed must
  // not have reached the prefix.
  prefix.update("z");
  ASSERT_TRUE(prefix.finish(d));
  EXPECT_EQ(hex(d), testing_support::sha256Hex("secret|[a b]|z"));
}

// Public addresses 198.51.100.1 onwards, as decide would list them.
CandidateList manyCandidates(size_t n, size_t first = 1) {
  // Each text must parse, as the result is dereferenced unchecked, so first + n - 1 may not exceed
  // 255. The highest used here is 119.
  CandidateList out;
  for (size_t i = first; i < first + n; i++) {
    out.push_back(candidateOf(*parseIP("198.51.100." + std::to_string(i))));
  }
  return out;
}

std::string joined(const CandidateList& list) {
  std::string out;
  for (const Candidate& c : list.all()) out += (out.empty() ? "" : " ") + std::string(c.view());
  return out;
}

class ManyCookiesTest : public ::testing::Test {
 protected:
  // The trace switch is process-wide.

  // The trace messages so far, without date and "[tarvel] "; forgets them.
  std::vector<std::string> traces() {
    std::vector<std::string> out;
    const std::string all = log_.withoutDates();
    for (size_t start = consumed_; start < all.size();) {
      size_t nl = all.find('\n', start);
      // 9 is the length of "[tarvel] ", which each line is taken to start with.
      out.push_back(all.substr(start + 9, nl - start - 9));
      start = nl + 1;
    }
    consumed_ = all.size();
    return out;
  }

  testing_support::ScopedTrace trace_;  // the trace switch is process-wide
  testing_support::LogCapture log_;
  // Offset into the dateless log up to which traces() has already handed out lines.
  size_t consumed_ = 0;
};

TEST_F(ManyCookiesTest, ChecksumFormTriesEveryCookieAgainstTheWholeList) {
  const CandidateList list = manyCandidates(40);
  const std::string good = testing_support::checksumCookieValue(kSecret, joined(list), "17");
  // The same 40 addresses as in list, but ordered .2 to .40 and then .1. The checksum covers the
  // joined text, so this cookie must fail.
  const std::string reordered = [&] {
    CandidateList other = manyCandidates(39, 2);
    other.push_back(list[0]);
    return testing_support::checksumCookieValue(kSecret, joined(other), "17");
  }();
  std::string upper = good;
  for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  std::string junk;
  // Each round adds two cookies, but only the one with a dot gets a "timestamp: " line, so junk
  // accounts for 200 lines.
  for (int i = 0; i < 200; i++) junk += "kiv=" + std::to_string(i) + ".a; kiv=nodot; ";

  struct Case {
    std::string header;
    bool want;
    size_t stamps;  // "timestamp: ..." lines written
  };
  // A match ends the search: good after junk gives 200 + 1 lines, good before it just 1. The third
  // row fails on both of its extra cookies, hence 202. The last puts good's checksum behind the
  // stamp 18, which it was not made for.
  const Case cases[] = {
      {junk + "kiv=" + good, true, 201},
      {"kiv=" + good + "; " + junk, true, 1},
      {junk + "kiv=" + upper + "; kiv=" + reordered, false, 202},
      {junk + "kiv=18." + good.substr(3), false, 201},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hasValidCaptchaCookie(c.header, "kiv", kSecret, "", list.all(), kNow), c.want);
    const std::vector<std::string> lines = traces();
    ASSERT_EQ(lines.size(), c.stamps);
    EXPECT_EQ(lines.front(), c.stamps == 1 ? "timestamp: 17, checksum: " + good.substr(3)
                                           : "timestamp: 0, checksum: a");
    EXPECT_EQ(lines.back().rfind("timestamp: ", 0), 0u);
  }
}

TEST_F(ManyCookiesTest, EncryptedFormFindsAddressesInALongList) {
  CandidateList list = manyCandidates(30);
  list.push_back(rawCandidate(" 2001:db8::7 "));
  list.push_back(rawCandidate("no-address"));
  const auto cookie = [](const std::string& addrs) {
    return "kiv=" +
           testing_support::encryptedCookieValue(kKey, kSecret + "|" + addrs + "|" + "1800003600");
  };
  struct Case {
    std::string addrs;
    bool want;
    std::string last;  // the last trace line
  };
  const Case cases[] = {
      {"198.51.100.30", true, "cookie contains valid IP: 198.51.100.30"},
      {"192.0.2.1, 198.51.100.1 ", true, "cookie contains valid IP: 198.51.100.1"},
      {"2001:db8::7", true, "cookie contains valid IP: 2001:db8::7"},
      {"no-address", false, "checking for IP no-address"},
      {"198.51.100.030", false, "checking for IP 198.51.100.030"},
      {"198.51.100.31,,", false, "checking for IP "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hasValidCaptchaCookie(cookie(c.addrs), "kiv", kSecret, kKey, list.all(), kNow),
              c.want)
        << c.addrs;
    const std::vector<std::string> lines = traces();
    // One "setting IP" line per candidate, one "checking" line per comma-separated entry, and one
    // more on a match. The second row gives 32 + 1 + 1 + 1 = 35. This holds for passing rows
    // because their match is the last entry.
    ASSERT_EQ(lines.size(),
              list.size() + 1 + (c.want ? 1 : 0) +
                  static_cast<size_t>(std::count(c.addrs.begin(), c.addrs.end(), ',')))
        << c.addrs;
    EXPECT_EQ(lines[30], "setting IP 2001:db8::7 to 2001:db8::7");
    EXPECT_EQ(lines[31], "setting IP no-address to <nil>");
    EXPECT_EQ(lines.back(), c.last);
  }

  // Many replayed cookies for other addresses, then one for a candidate: each is examined with
  // its own traces, and the last one passes.
  std::string header;
  for (int i = 0; i < 20; i++) header += cookie("192.0.2." + std::to_string(i)) + "; ";
  EXPECT_TRUE(hasValidCaptchaCookie(header + cookie("198.51.100.17"), "kiv", kSecret, kKey,
                                    list.all(), kNow));
  // The candidates' lines are expected again for each cookie, even though the cookies share one
  // index: 21 * 33 + 1 = 694.
  EXPECT_EQ(traces().size(), 21 * (list.size() + 1) + 1);
}

TEST_F(ManyCookiesTest, NothingCarriesOverToTheNextCheck) {
  trace_.set(false);
  const std::string forFirst =
      "kiv=" + testing_support::encryptedCookieValue(kKey, kSecret + "|198.51.100.5|1800003600");
  const CandidateList first = manyCandidates(20);
  const CandidateList second = manyCandidates(20, 100);
  EXPECT_TRUE(hasValidCaptchaCookie(forFirst, "kiv", kSecret, kKey, first.all(), kNow));
  // Only the list differs from the check before, and the two lists have no address in common, so
  // an address index left over from the first would wrongly let this pass.
  EXPECT_FALSE(hasValidCaptchaCookie(forFirst, "kiv", kSecret, kKey, second.all(), kNow));

  const std::string sumFirst =
      "kiv=" + testing_support::checksumCookieValue(kSecret, joined(first), "1");
  EXPECT_TRUE(hasValidCaptchaCookie(sumFirst, "kiv", kSecret, "", first.all(), kNow));
  EXPECT_FALSE(hasValidCaptchaCookie(sumFirst, "kiv", kSecret, "", second.all(), kNow));
  // Back to the first list with another secret: a checksum prefix kept from the passing check
  // would accept it.
  EXPECT_FALSE(hasValidCaptchaCookie(sumFirst, "kiv", "other", "", first.all(), kNow));
}

}  // namespace
}  // namespace blacklist
