// Reading the settings file of the in-process decision: the file's syntax, the service's value
// grammar, the required snapshot path, the shipped settings file itself, and a list of files
// read in order (the packaged settings file, then its secret file).
#include "decide_settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "temp_dir.h"

namespace blacklist {
namespace {

// Gives settings text to parseDecideSettings and files on disk to readDecideSettings, then checks
// the parsed values or the error text. Both tables work alike: a row with an expected error must
// be refused, and any other row must be accepted and then pass its own check function. The
// snapshot path is the one setting that cannot be left out, so accepted input has to contain it
// somewhere. kPath supplies it as a complete line with its line ending, so that further lines can
// be appended directly.
constexpr char kPath[] = "BLACKLIST_SHARED_SNAPSHOT=/run/blacklist/snapshot\n";

// A row sets either error or check. An accepted row without a check would throw, because calling
// an empty std::function does.
struct Case {
  const char* name;
  std::string text;
  const char* error;  // a part of the error text; null when the text must be accepted
  std::function<bool(const DecideSettings&)> check = nullptr;
};

TEST(DecideSettings, Table) {
  // Base64 of the 32 characters that the second row compares with cookieKeyBytes; the two must be
  // changed together.
  const std::string key32 = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
  const Case cases[] = {
      {"defaults", kPath, nullptr,
       [](const DecideSettings& s) {
         // A staleAfterNs of 0 can only mean that nothing was set, since an explicit 0 is refused
         // further down.
         return s.sharedSnapshot == "/run/blacklist/snapshot" && s.cookieName == "kiv" &&
                s.cookieKey.empty() && s.cookieKeyBytes.empty() && s.checksumSecret.empty() &&
                s.ignorePrivateIPs && s.staleAfterNs == 0;
       }},
      {"every setting, blanks around names and values, comments and blank lines",
       std::string("# comment\n\n  ; another comment\n") + kPath +
           "COOKIE_NAME = captcha\n\tCOOKIE_KEY=" + key32 +
           "\nCHECKSUM_SECRET=s3cret|=x\nIGNORE_PRIVATE_IPS=false\nBLACKLIST_STALE_AFTER=1m30s\n",
       nullptr,
       [](const DecideSettings& s) {
         // 1m30s is 90 seconds, held as 90'000'000'000 nanoseconds. The secret "s3cret|=x" shows
         // that a line is split at its first "=" and that later ones belong to the value.
         return s.cookieName == "captcha" &&
                s.cookieKeyBytes == "0123456789abcdef0123456789abcdef" &&
                s.checksumSecret == "s3cret|=x" && !s.ignorePrivateIPs &&
                s.staleAfterNs == 90'000'000'000;
       }},
      {"the service's other settings are passed over",
       std::string(kPath) + "REDIS_ADDRESS=/run/redis/redis-server.sock\nTIMEOUT=bogus\n", nullptr,
       [](const DecideSettings& s) { return s.ignorePrivateIPs; }},
      {"a later line wins", std::string(kPath) + "COOKIE_NAME=a\nCOOKIE_NAME=b\n", nullptr,
       [](const DecideSettings& s) { return s.cookieName == "b"; }},
      {"an empty boolean switches it on, as in the service's environment",
       std::string(kPath) + "IGNORE_PRIVATE_IPS=false\nIGNORE_PRIVATE_IPS=\n", nullptr,
       [](const DecideSettings& s) { return s.ignorePrivateIPs; }},
      {"quotes are part of the value", std::string(kPath) + "COOKIE_NAME=\"kiv\"\n", nullptr,
       [](const DecideSettings& s) { return s.cookieName == "\"kiv\""; }},
      {"a short key selects checksum cookies", std::string(kPath) + "COOKIE_KEY=c2hvcnQ=\n",
       nullptr, [](const DecideSettings& s) { return s.cookieKeyBytes == "short"; }},
      {"no line ending at the end", "BLACKLIST_SHARED_SNAPSHOT=/x", nullptr,
       [](const DecideSettings& s) { return s.sharedSnapshot == "/x"; }},

      {"missing snapshot path", "COOKIE_NAME=kiv\n", "BLACKLIST_SHARED_SNAPSHOT is not set"},
      {"empty snapshot path", "BLACKLIST_SHARED_SNAPSHOT=\n",
       "BLACKLIST_SHARED_SNAPSHOT is not set"},
      {"empty file", "", "BLACKLIST_SHARED_SNAPSHOT is not set"},
      {"bad cookie key", std::string(kPath) + "COOKIE_KEY=not*base64\n", "invalid cookie key"},
      {"duration without a unit", std::string(kPath) + "BLACKLIST_STALE_AFTER=60\n",
       "invalid value \"60\" for environment variable blacklist-stale-after"},
      {"zero duration", std::string(kPath) + "BLACKLIST_STALE_AFTER=0\n", "must be positive"},
      {"negative duration", std::string(kPath) + "BLACKLIST_STALE_AFTER=-1m\n", "must be positive"},
      {"bad boolean", std::string(kPath) + "IGNORE_PRIVATE_IPS=maybe\n",
       "invalid boolean value \"maybe\" for environment variable ignore-private-ips"},
      {"line without =", std::string(kPath) + "\nCOOKIE_NAME\n", "line 3: no \"=\""},
      {"bad name", std::string(kPath) + "COOKIE-NAME=kiv\n", "line 2: invalid name"},
      {"name starting with a digit", "1X=y\n", "line 1: invalid name"},
      {"empty name", "=y\n", "line 1: invalid name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<DecideSettings> r = parseDecideSettings(c.text);
    if (c.error != nullptr) {
      // ASSERT leaves the whole test at the first wrong outcome, so error() is read only from a
      // failed result and the settings only from a good one.
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_TRUE(c.check(*r));
    }
  }
}

// The settings file that the service's unit ships, with the snapshot path added, reads as is.
TEST(DecideSettings, ShippedFile) {
  std::ifstream in(std::string(BLACKLIST_SOURCE_DIR) + "/deploy/systemd/blacklist.env");
  std::stringstream text;
  text << in.rdbuf();
  // A stream over a file that could not be opened gives empty text, not an error, so a wrong
  // source path is caught here.
  ASSERT_FALSE(text.str().empty());
  testing_support::TempDir dir;
  const std::string path = dir / "blacklist.env";
  // The temporary stream is closed at the end of this statement, so the file is complete before it
  // is read. kPath forms a line of its own only when the shipped text ends with a line ending.
  std::ofstream(path) << text.str() << kPath;
  Result<DecideSettings> r = readDecideSettings(path);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->sharedSnapshot, "/run/blacklist/snapshot");

  Result<DecideSettings> missing = readDecideSettings(dir / "absent.env");
  ASSERT_FALSE(missing.ok());
  // Searching backwards from position 0 can match only at the start, so this checks that the
  // message begins with the path.
  EXPECT_EQ(missing.error().rfind(dir / "absent.env", 0), 0u) << missing.error();
}

// "settings:secret" as the packaged units read them: one environment, a later line winning,
// each file's errors under its own path and the whole list's under the list.
TEST(DecideSettings, SeveralFiles) {
  testing_support::TempDir dir;
  const std::string settings = dir / "blacklist.env";
  const std::string secret = dir / "secret.env";
  const std::string bad = dir / "bad.env";
  const std::string missing = dir / "missing.env";
  const std::string noSnapshot = dir / "nosnapshot.env";
  // The secret is set to an empty value, not left out, so that the order of the files shows: read
  // last, this line clears the secret from the other file.
  std::ofstream(settings) << kPath << "CHECKSUM_SECRET=\nCOOKIE_NAME=captcha\n";
  std::ofstream(secret) << "# made at install\nCHECKSUM_SECRET=0123abcd\n";
  std::ofstream(bad) << "CHECKSUM_SECRET\n";
  std::ofstream(noSnapshot) << "COOKIE_NAME=x\n";

  // Here an empty error string marks an accepted row, where the first table uses a null pointer.
  struct ListCase {
    const char* name;
    std::string paths;
    std::string error;  // the start of the error; empty when the list must be accepted
    std::function<bool(const DecideSettings&)> check = nullptr;
  };
  // The snapshot path is checked after the whole list is read, so any file may supply it, and its
  // absence is reported under the full list instead of one file. An empty name between two colons
  // is tried as a file, so its error starts with nothing before ": cannot be read". The file named
  // missing is never created.
  const ListCase cases[] = {
      {"the secret file overrides the empty secret", settings + ":" + secret, "",
       [](const DecideSettings& s) {
         return s.checksumSecret == "0123abcd" && s.cookieName == "captcha" &&
                s.sharedSnapshot == "/run/blacklist/snapshot";
       }},
      {"the order decides", secret + ":" + settings, "",
       [](const DecideSettings& s) { return s.checksumSecret.empty(); }},
      {"the snapshot path may come from any file", noSnapshot + ":" + settings, "",
       [](const DecideSettings& s) { return s.cookieName == "captcha"; }},
      {"a missing file", settings + ":" + missing, missing + ": cannot be read"},
      {"an empty name in the list", settings + "::" + secret, ": cannot be read"},
      {"a bad line, under its own file", settings + ":" + bad, bad + ": line 1: no \"=\""},
      {"no snapshot path in any file", noSnapshot + ":" + secret,
       noSnapshot + ":" + secret + ": BLACKLIST_SHARED_SNAPSHOT is not set"},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<DecideSettings> r = readDecideSettings(c.paths);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      // Compared as a prefix, because the path at the front is what shows which file or list is
      // blamed.
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_TRUE(c.check(*r));
    }
  }
}

}  // namespace
}  // namespace blacklist
