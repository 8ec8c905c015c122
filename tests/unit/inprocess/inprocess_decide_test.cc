// The in-process decision through its C interface, over snapshot files written as the service
// writes them: the rules of the service's cached mode, staleness, a missing or damaged file,
// replacement, and the shared library's exports.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "blacklist_decide.h"
#include "eventually.h"
#include "shared_snapshot_files.h"
#include "temp_dir.h"
#include "test_cookies.h"
#include "text.h"

namespace {

using namespace std::chrono_literals;
using testing_support::checksumCookieValue;
using testing_support::countOf;
using testing_support::encryptedCookieValue;
using testing_support::eventually;
using testing_support::kSecondNs;
using testing_support::StderrCapture;
using testing_support::TempDir;
using testing_support::wallNowNs;
using testing_support::writeSnapshotFile;
using testing_support::writeTextFile;

// Asks for verdicts through bl_open, bl_decide and bl_close, over snapshot files that each test
// writes into its own temporary folder. A Decider writes a settings file that points at
// dir/snapshot, opens it, and closes the handle when it goes out of scope. Cookie tests run tables
// of requests against one unchanged snapshot, while the later tests age, damage, remove or replace
// the file and watch the answers change. Where messages matter, standard error is captured before
// the decider is opened, so that lines written while opening are counted too.
constexpr char kSecret[] = "s3cret";
// The raw key, with which the tests seal cookies. kKeyBase64 is the same key as the settings file
// carries it, so the two must be changed together.
const std::string kKey = "0123456789abcdef0123456789abcdef";
const std::string kKeyBase64 = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
const std::vector<std::string> kListed = {"203.0.113.7", "2001:db8::7", "10.1.2.3",
                                          "198.51.100.99"};

// A decider over dir/snapshot, with the given settings lines after the path.
class Decider {
 public:
  // Uses EXPECT because ASSERT returns from the function, which a constructor does not allow.
  // After a failed open d_ is null, and bl_decide then answers "OK", so expected blocks fail as
  // well.
  Decider(const TempDir& dir, const std::string& lines) {
    const std::string settings = dir / "blacklist.env";
    writeTextFile(settings, "BLACKLIST_SHARED_SNAPSHOT=" + (dir / "snapshot") + "\n" + lines);
    char error[256] = "";
    d_ = bl_open(settings.c_str(), error, sizeof error);
    EXPECT_NE(d_, nullptr) << error;
  }
  ~Decider() { bl_close(d_); }
  // A copy would close the same handle a second time.
  Decider(const Decider&) = delete;
  Decider& operator=(const Decider&) = delete;

  // Turns the returned C string into a std::string, so that callers compare the text and not the
  // pointer.
  std::string decide(const std::string& remote, const std::string& xff = "",
                     const std::string& cookies = "") const {
    return bl_decide(d_, remote.data(), remote.size(), xff.data(), xff.size(), cookies.data(),
                     cookies.size());
  }

 private:
  bl_decider* d_ = nullptr;
};

struct Request {
  const char* what;
  std::string remote, xff, cookies;
  const char* verdict;
};

void expectVerdicts(const Decider& d, const std::vector<Request>& requests) {
  for (const Request& r : requests) {
    EXPECT_EQ(d.decide(r.remote, r.xff, r.cookies), r.verdict) << r.what;
  }
}

TEST(Decide, ChecksumCookiesAndPrivateAddressesPassedOver) {
  TempDir dir;
  writeSnapshotFile(dir / "snapshot", kListed);
  // No COOKIE_KEY is set, which selects checksum cookies, and private addresses are ignored by
  // default.
  Decider d(dir, std::string("CHECKSUM_SECRET=") + kSecret + "\n");
  std::string longXff;
  // Builds items .1 to .11, each followed by a comma and a blank; the listed .99 added afterwards
  // is the twelfth.
  for (int i = 1; i <= 11; i++) longXff += "198.51.100." + std::to_string(i) + ", ";
  longXff += "198.51.100.99";
  const std::string valid = checksumCookieValue(kSecret, "203.0.113.7 198.51.100.1", "1700000000");
  std::string tampered = valid;
  // Picks a digit that differs from the present one, so the value is changed whatever the checksum
  // ends in.
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  expectVerdicts(
      d, {
             {"unlisted", "198.51.100.1", "", "", "OK"},
             {"listed remote", "203.0.113.7", "", "", "BLOCK"},
             {"listed forwarded item", "198.51.100.1", "198.51.100.2, 2001:db8::7", "", "BLOCK"},
             {"IPv4-mapped", "::ffff:203.0.113.7", "", "", "BLOCK"},
             {"IPv6 in another spelling", "198.51.100.1", "2001:DB8:0:0::0:7", "", "BLOCK"},
             {"blanks around an item", "garbage", " \t203.0.113.7\xc2\xa0", "", "BLOCK"},
             {"listed last of twelve items", "198.51.100.1", longXff, "", "BLOCK"},
             {"private address passed over", "10.1.2.3", "", "", "OK"},
             {"nothing readable", "not an address", ",,", "", "OK"},
             {"valid cookie", "203.0.113.7", "198.51.100.1", "a=b; kiv=" + valid + "; c=d", "OK"},
             {"private items are not part of the list", "203.0.113.7", "10.0.0.1, 198.51.100.1",
              "kiv=" + valid, "OK"},
             {"other order", "198.51.100.1", "203.0.113.7", "kiv=" + valid, "BLOCK"},
             {"tampered checksum", "203.0.113.7", "198.51.100.1", "kiv=" + tampered, "BLOCK"},
             {"other secret", "203.0.113.7", "198.51.100.1",
              "kiv=" + checksumCookieValue("other", "203.0.113.7 198.51.100.1", "1"), "BLOCK"},
             {"other cookie name", "203.0.113.7", "198.51.100.1", "kivx=" + valid, "BLOCK"},
             {"encrypted cookie under checksum settings", "203.0.113.7", "",
              "kiv=" + encryptedCookieValue(kKey, std::string(kSecret) + "|203.0.113.7|4102444800"),
              "BLOCK"},
         });
  // Absent values.
  EXPECT_STREQ(bl_decide(nullptr, "203.0.113.7", 11, nullptr, 0, nullptr, 0), "OK");
}

TEST(Decide, EncryptedCookiesAndPrivateAddressesLookedUp) {
  TempDir dir;
  writeSnapshotFile(dir / "snapshot", kListed);
  Decider d(dir, std::string("CHECKSUM_SECRET=") + kSecret + "\nCOOKIE_KEY=" + kKeyBase64 +
                     "\nIGNORE_PRIVATE_IPS=false\n");
  // Expiry times are in whole seconds, so the nanosecond clock is divided first. One second back
  // is enough for a cookie that has already expired.
  const std::string future = std::to_string(wallNowNs() / kSecondNs + 3600);
  const std::string past = std::to_string(wallNowNs() / kSecondNs - 1);
  // Made with a fixed IV and expiry, so that the tampered byte is the same on every run: one
  // in the last block, which garbles the padding.
  std::string sealed = testing_support::encryptCbc(
      kKey, "fedcba9876543210", std::string(kSecret) + "|198.51.100.5, 203.0.113.7|4102444800");
  // Taken before sealed is altered in place below; the other way round, both cookies would carry
  // the changed byte. Base64 may contain "+", "/" and "=", so it is escaped for use in a cookie.
  const std::string valid = testing_support::queryEscape(testing_support::base64(sealed));
  sealed[sealed.size() - 5] ^= 1;
  const std::string tampered = testing_support::queryEscape(testing_support::base64(sealed));
  expectVerdicts(
      d, {
             {"private address looked up", "10.1.2.3", "", "", "BLOCK"},
             {"valid cookie", "203.0.113.7", "", "kiv=" + valid, "OK"},
             {"valid cookie naming a forwarded item", "198.51.100.1", "203.0.113.7", "kiv=" + valid,
              "OK"},
             {"valid cookie for other addresses", "2001:db8::7", "", "kiv=" + valid, "BLOCK"},
             {"expired", "203.0.113.7", "",
              "kiv=" + encryptedCookieValue(kKey, std::string(kSecret) + "|203.0.113.7|" + past),
              "BLOCK"},
             {"other secret", "203.0.113.7", "",
              "kiv=" + encryptedCookieValue(kKey, "other|203.0.113.7|" + future), "BLOCK"},
             {"tampered", "203.0.113.7", "", "kiv=" + tampered, "BLOCK"},
             {"checksum cookie under encrypted settings", "203.0.113.7", "",
              "kiv=" + checksumCookieValue(kSecret, "203.0.113.7", "1"), "BLOCK"},
         });
}

// A snapshot refreshed longer ago than the bound, or that far ahead, counts as empty.
TEST(Decide, StaleSnapshotLetsEveryRequestPass) {
  struct Case {
    const char* what;
    int64_t refreshedAgoNs;
    const char* staleAfter;  // setting line; empty: four intervals of 15 s
    const char* verdict;
  };
  // Without a setting the bound is 4 x 15 s = 60 s, so 50 s still blocks and 70 s passes. A
  // negative age puts the refresh time ahead of the clock: -70 s is 70 s in the future and beyond
  // the same bound. A configured bound replaces the 60 s in both directions, as the 1h and 1s rows
  // show.
  const Case cases[] = {
      {"fresh", 0, "", "BLOCK"},
      {"within four intervals", 50 * kSecondNs, "", "BLOCK"},
      {"beyond four intervals", 70 * kSecondNs, "", "OK"},
      {"in the future beyond the bound", -70 * kSecondNs, "", "OK"},
      {"old, with a longer bound", 600 * kSecondNs, "BLACKLIST_STALE_AFTER=1h\n", "BLOCK"},
      {"older than the longer bound", 7200 * kSecondNs, "BLACKLIST_STALE_AFTER=1h\n", "OK"},
      {"fresh, with a short bound", 3 * kSecondNs, "BLACKLIST_STALE_AFTER=1s\n", "OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    writeSnapshotFile(dir / "snapshot", kListed, wallNowNs() - c.refreshedAgoNs);
    StderrCapture err(dir / "stderr");
    Decider d(dir, c.staleAfter);
    for (int i = 0; i < 100; i++) ASSERT_EQ(d.decide("203.0.113.7"), c.verdict);
    // A stale snapshot is said once, not once per decision.
    const size_t lines = std::string(c.verdict) == "OK" ? 1 : 0;
    // The first count takes in every message and the second only the stale ones; both being 1
    // means that nothing else was said.
    EXPECT_EQ(countOf(err.text(), "blacklist: "), lines) << err.text();
    EXPECT_EQ(countOf(err.text(), " is stale: "), lines) << err.text();
  }
}

// A file that is missing, empty, truncated or no snapshot at all lets requests pass with one
// error line; once a good one is there, it is picked up within about a second.
TEST(Decide, UnreadableFileIsEmptyUntilAGoodOneAppears) {
  TempDir source;
  writeSnapshotFile(source / "snapshot", kListed);
  // Read back as bytes so that the truncated row can use the first half of a real snapshot. The
  // size check keeps that half from being trivially short.
  const std::string good = testing_support::readTextFile(source / "snapshot");
  ASSERT_GT(good.size(), 64u);
  // present tells a missing file from an empty one, as content is empty in both rows.
  struct Case {
    const char* what;
    std::string content;
    bool present;
  };
  const Case cases[] = {
      {"missing", "", false},
      {"empty", "", true},
      {"garbage", std::string(4096, 'x'), true},
      {"truncated", good.substr(0, good.size() / 2), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (c.present) writeTextFile(dir / "snapshot", c.content);
    StderrCapture err(dir / "stderr");
    Decider d(dir, "");
    // Long enough for the file to be tried again while requests keep coming, so the single
    // expected line also shows that a repeated failure is not reported again.
    const auto until = std::chrono::steady_clock::now() + 1200ms;  // past one retry
    while (std::chrono::steady_clock::now() < until) {
      ASSERT_EQ(d.decide("203.0.113.7"), "OK");
      std::this_thread::sleep_for(1ms);
    }
    // Read before the good file is written, so that only messages about the bad one are counted.
    const std::string text = err.text();
    EXPECT_EQ(countOf(text, "\n"), 1u) << text;
    EXPECT_EQ(text.rfind("blacklist: ", 0), 0u) << text;

    writeSnapshotFile(dir / "snapshot", kListed);
    // Polls, because after a failure the path is tried again only about once a second and the
    // first decisions may still pass.
    EXPECT_TRUE(eventually([&] { return d.decide("203.0.113.7") == "BLOCK"; }, 5s, 10ms));
  }
}

TEST(Decide, ReplacedSnapshotIsPickedUp) {
  TempDir dir;
  writeSnapshotFile(dir / "snapshot", {"203.0.113.7"}, wallNowNs(), 15 * kSecondNs, 1);
  Decider d(dir, "");
  EXPECT_EQ(d.decide("203.0.113.7"), "BLOCK");
  EXPECT_EQ(d.decide("203.0.113.8"), "OK");
  // The second file lists only .8, so both answers must flip. They are checked without waiting:
  // the very next decision has to use the new file.
  writeSnapshotFile(dir / "snapshot", {"203.0.113.8"}, wallNowNs(), 15 * kSecondNs, 2);
  EXPECT_EQ(d.decide("203.0.113.7"), "OK");
  EXPECT_EQ(d.decide("203.0.113.8"), "BLOCK");
}

// The service started again in a runtime folder made anew: its file is at the path, but the one
// mapped here was never marked replaced. Once the mapping is stale, the path is opened again.
TEST(Decide, StaleMappingIsOpenedAgainFromThePath) {
  TempDir dir;
  // Three seconds old against a bound of one second, so it is stale from the start. It lists .8
  // and its successor .7, so a block for .7 can come only from the new file.
  writeSnapshotFile(dir / "snapshot", {"203.0.113.8"}, wallNowNs() - 3 * kSecondNs);
  StderrCapture err(dir / "stderr");
  Decider d(dir, "BLACKLIST_STALE_AFTER=1s\n");
  EXPECT_EQ(d.decide("203.0.113.7"), "OK");  // stale
  // With the old file gone from the path, the write below has nothing there to replace, and the
  // mapped file stays unmarked.
  ASSERT_EQ(::unlink((dir / "snapshot").c_str()), 0);
  writeSnapshotFile(dir / "snapshot", {"203.0.113.7"});
  EXPECT_TRUE(eventually([&] { return d.decide("203.0.113.7") == "BLOCK"; }, 5s, 10ms));
  EXPECT_EQ(d.decide("203.0.113.8"), "OK");
}

TEST(Decide, OpenRefusesBadSettings) {
  TempDir dir;
  // Kept shorter than the message, which includes the full path, so that the cut is exercised: 31
  // characters and the terminator.
  char error[32];
  EXPECT_EQ(bl_open((dir / "absent.env").c_str(), error, sizeof error), nullptr);
  EXPECT_EQ(std::string(error).size(), sizeof error - 1);  // cut to the buffer, terminated
  writeTextFile(dir / "bad.env", "COOKIE_NAME=kiv\n");
  // Large enough for the whole message, so that the path in front of the reason can be compared
  // exactly.
  char full[256];
  EXPECT_EQ(bl_open((dir / "bad.env").c_str(), full, sizeof full), nullptr);
  EXPECT_STREQ(full, ((dir / "bad.env") + ": BLACKLIST_SHARED_SNAPSHOT is not set").c_str());
  // A null path is refused, and a null buffer of size 0 must be accepted as "no error text
  // wanted".
  EXPECT_EQ(bl_open(nullptr, nullptr, 0), nullptr);
}

// The shared library exports the three functions and nothing of the layers inside it, and
// decides on its own.
TEST(Decide, SharedLibrary) {
  // RTLD_NOW resolves the library's undefined functions at once, so a missing dependency fails
  // here and not at a later call. RTLD_LOCAL keeps its symbols from serving libraries loaded
  // afterwards.
  void* lib = dlopen(BLACKLIST_DECIDE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  // The pointer types are taken from the header's declarations, so a changed signature there
  // carries over to the calls below.
  auto open = reinterpret_cast<decltype(&bl_open)>(dlsym(lib, "bl_open"));
  auto decide = reinterpret_cast<decltype(&bl_decide)>(dlsym(lib, "bl_decide"));
  auto close = reinterpret_cast<decltype(&bl_close)>(dlsym(lib, "bl_close"));
  ASSERT_TRUE(open != nullptr && decide != nullptr && close != nullptr);
  // blacklist::parseIP and blacklist::collectCandidates stay inside.
  EXPECT_EQ(dlsym(lib, "_ZN9blacklist7parseIPESt17basic_string_viewIcSt11char_traitsIcEE"),
            nullptr);
  // A mangled name spells out the parameter types. If the signature changes, this string must
  // change with it, or the lookup finds nothing whatever the library exports.
  EXPECT_EQ(dlsym(lib,
                  "_ZN9blacklist17collectCandidatesESt17basic_string_viewIcSt11char_"
                  "traitsIcEES3_bRNS_13CandidateListE"),
            nullptr);

  TempDir dir;
  writeSnapshotFile(dir / "snapshot", kListed);
  writeTextFile(dir / "blacklist.env", "BLACKLIST_SHARED_SNAPSHOT=" + (dir / "snapshot") + "\n");
  char error[256] = "";
  bl_decider* d = open((dir / "blacklist.env").c_str(), error, sizeof error);
  ASSERT_NE(d, nullptr) << error;
  // 11 is the length of the address text. Null pointers with length 0 stand for an absent
  // forwarded list and absent cookies.
  EXPECT_STREQ(decide(d, "203.0.113.7", 11, nullptr, 0, nullptr, 0), "BLOCK");
  EXPECT_STREQ(decide(d, "203.0.113.8", 11, nullptr, 0, nullptr, 0), "OK");
  // Must come before dlclose, since the code that frees the decider lives in the library.
  close(d);
  dlclose(lib);
}

}  // namespace
