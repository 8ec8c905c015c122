// Candidate collection, the trace lines of one request and the cookie override at its end.
#include "verdict.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "address.h"
#include "log_capture.h"
#include "scoped_trace.h"
#include "settings.h"
#include "store.h"
#include "test_cookies.h"

namespace blacklist {
namespace {

// Checks the steps of a decision one by one: gathering candidate addresses from the remote address
// and the X-Forwarded-For value, a whole decide() call, and the cookie check that can turn a block
// into a pass. The fixture builds the private ranges before each test and holds the settings,
// which a test alters before it makes its calls. Tracing starts switched off; tests about trace
// lines switch it on, start the log capture and then compare the text without its dates.
class VerdictTest : public ::testing::Test {
 protected:
  void SetUp() override { buildPrivateRanges(); }

  // Copies each candidate into its own string, so the result outlives the local list. The
  // private-address switch is read from s_ at the call, so a test has to set it beforehand.
  std::vector<std::string> candidates(std::string_view remote, std::string_view xff) const {
    CandidateList list;
    collectCandidates(remote, xff, s_.ignorePrivateIPs, list);
    std::vector<std::string> out;
    for (const Candidate& c : list.all()) out.emplace_back(c.view());
    return out;
  }

  Settings s_;
  testing_support::ScopedTrace trace_{false};  // the trace switch is process-wide
};

TEST_F(VerdictTest, CandidateCollection) {
  using V = std::vector<std::string>;
  struct Case {
    std::string remote, xff;
    V want;
  };
  const Case cases[] = {
      {"", "", {}},
      {" 203.0.113.7", "", {}},  // the remote address is not trimmed
      {"192.0.2.7:5678", "", {}},
      {"[fd12:ab::1]", "", {}},
      {"fe80::1%eth0", "", {}},
      {"", " 203.0.113.7 ", {"203.0.113.7"}},  // an item is
      {"", "203.0.113.9\xc2\xa0", {"203.0.113.9"}},
      {"",
       "\xe3\x80\x80"
       "203.0.113.9\t",
       {"203.0.113.9"}},
      {"", "198.51.100.1,,203.0.113.9,", {"198.51.100.1", "203.0.113.9"}},
      {"203.0.113.7", "203.0.113.7", {"203.0.113.7", "203.0.113.7"}},
      {"010.001.002.003", "", {}},
      {"256.1.1.1", "1.2.3, 1.2.3.4.5", {}},
      {"::ffff:192.168.1.1", "::10.0.0.1", {"::a00:1"}},
      {"FE80::1", "FD12:00AB::1, FEC0::1", {"fec0::1"}},
      {"169.254.1.1", "100.64.0.1, 0.0.0.0, ::", {"169.254.1.1", "100.64.0.1", "0.0.0.0", "::"}},
      {"127.0.0.1", "::1, 10.1.1.1, 172.31.0.1, 192.168.0.1", {}},
      {"2001:DB8:0:0:0:0:0:7", "::ffff:203.0.113.7", {"2001:db8::7", "203.0.113.7"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(candidates(c.remote, c.xff), c.want) << c.remote << " | " << c.xff;
  }
}

TEST_F(VerdictTest, PrivateAddressesCountWhenNotIgnored) {
  s_.ignorePrivateIPs = false;
  EXPECT_EQ(candidates("127.0.0.1", "::1"), (std::vector<std::string>{"127.0.0.1", "::1"}));
}

TEST_F(VerdictTest, ManyCandidatesStayInOrder) {
  std::string xff;
  std::vector<std::string> want{"203.0.113.200"};
  for (int i = 1; i <= 20; i++) {
    // The std::string in the middle makes this a string concatenation; two bare character pointers
    // could not be added.
    xff += (i > 1 ? "," : "") + std::string("198.51.100.") + std::to_string(i);
    want.push_back("198.51.100." + std::to_string(i));
  }
  EXPECT_EQ(candidates("203.0.113.200", xff), want);
}

TEST_F(VerdictTest, TracesOfOneRequestInOrder) {
  trace_.set(true);
  BlockedIPs* store = NewBlockedIPs("/nonexistent/redis.sock", 0, 3'600'000'000'000);
  testing_support::LogCapture log;
  EXPECT_EQ(decide("203.0.113.7", "10.0.0.1, 198.51.100.1", "kiv=x", *store, s_), kOK);
  std::string lines = log.withoutDates();
  // The refresher may log its failure in between; keep only this request's lines.
  std::string mine;
  // Relies on each captured line ending in a newline, since both the slice and the next start are
  // taken from nl + 1.
  for (size_t s = 0; s < lines.size();) {
    size_t nl = lines.find('\n', s);
    std::string line = lines.substr(s, nl + 1 - s);
    if (line.find("Redis") == std::string::npos) mine += line;
    s = nl + 1;
  }
  EXPECT_EQ(mine,
            "[tarvel] remote ip: 203.0.113.7\n"
            "[tarvel] adding remote IP: 203.0.113.7\n"
            "[tarvel] adding X-Forwarded-For IP: 198.51.100.1\n"
            "[tarvel] [0] ip: 203.0.113.7\n"
            "[tarvel] lookup decision for 203.0.113.7: OK\n"
            "[tarvel] [1] ip: 198.51.100.1\n"
            "[tarvel] lookup decision for 198.51.100.1: OK\n"
            "[tarvel] decision for 203.0.113.7 - 10.0.0.1, 198.51.100.1 - kiv=x: OK\n");
}

TEST_F(VerdictTest, NoUsableAddressStillTraces) {
  trace_.set(true);
  BlockedIPs* store = NewBlockedIPs("/nonexistent/redis.sock", 0, 3'600'000'000'000);
  testing_support::LogCapture log;
  EXPECT_EQ(decide("", "", "", *store, s_), kOK);
  std::string lines = log.withoutDates();
  EXPECT_NE(lines.find("[tarvel] remote ip: \n"), std::string::npos) << lines;
  // With three empty inputs only the separators between them are left, hence the doubled spaces.
  EXPECT_NE(lines.find("[tarvel] decision for  -  - : OK\n"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("ip: "), lines.find("remote ip: ") + 7) << "no lookup expected";
}

// The override runs only for a "BLOCK", and checks the cookie against the whole list.
TEST_F(VerdictTest, OverrideRunsOnlyForBlockedRequests) {
  const std::string key = "0123456789abcdef0123456789ABCDEF";  // 32 bytes: the encrypted form
  s_.cookieName = "captcha";
  s_.checksumSecret = "s3cr3t-Pa55";
  s_.cookieKeyBytes = key;
  CandidateList list;
  collectCandidates("192.0.2.1", "203.0.113.7, 198.51.100.1", false, list);
  const std::string expiry = std::to_string(time(nullptr) + 3600);
  // Only the last candidate, which the lookups never reached, is in the cookie.
  const std::string cookie = "captcha=" + testing_support::encryptedCookieValue(
                                              key, s_.checksumSecret + "|198.51.100.1|" + expiry);
  trace_.set(true);
  testing_support::LogCapture log;
  size_t seen = 0;
  // Returns only what was logged since the previous call, by remembering how long the text was
  // then. Each check below therefore sees the lines of its own step.
  const auto traces = [&log, &seen] {
    std::string all = log.withoutDates();
    std::string fresh = all.substr(seen);
    seen = all.size();
    return fresh;
  };

  EXPECT_EQ(overrideVerdict(kOK, "junk", list.all(), "sum", s_), kOK);
  // Even a valid cookie leaves no trace line here, which shows that a pass is returned before the
  // cookie is looked at.
  EXPECT_EQ(overrideVerdict(kOK, cookie, list.all(), "sum", s_), kOK);
  EXPECT_EQ(traces(), "");

  EXPECT_EQ(overrideVerdict(kBLOCK, "", list.all(), "a - b - ", s_), kBLOCK);
  EXPECT_EQ(traces(), "[tarvel] a - b -  has no valid cookie!\n");

  // The unrelated x=1 comes first, so the cookie has to be found by its name. Only the end of the
  // trace is compared, as the check may log other lines before it.
  EXPECT_EQ(overrideVerdict(kBLOCK, "x=1; " + cookie, list.all(), "a - b - c", s_), kOK);
  const std::string lines = traces();
  EXPECT_TRUE(lines.ends_with("[tarvel] a - b - c has valid cookie!\n")) << lines;

  trace_.set(false);
  EXPECT_EQ(overrideVerdict(kBLOCK, "kiv=x", list.all(), "a - b - c", s_), kBLOCK);
  EXPECT_EQ(traces(), "");
}

}  // namespace
}  // namespace blacklist
