// The challenge service's settings: shared names with the decision service, ranges, keys.
#include "challenge_settings.h"
#include "flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace blacklist::challenge {
namespace {

// Runs the settings parser in memory on lists of arguments and environment strings, then checks
// the filled settings, the exit flag and status, and the two output texts. This helper builds the
// argv and environment block that a real start would pass, and takes its lists by value so that a
// constant table row can be handed in unchanged. The cases go from mixed sources and defaults to
// refused values and the version switch. Turning key texts into key bytes is a separate step,
// prepareKeys, tested directly on a settings object.
SettingsOutcome parse(std::vector<const char*> args, std::vector<const char*> env,
                      ChallengeSettings& out) {
  args.insert(args.begin(), "blacklist-challenge");
  // The parser gets a count for the arguments but none for the environment, so a null pointer has
  // to mark its end.
  env.push_back(nullptr);
  return parseChallengeSettings(static_cast<int>(args.size()), args.data(), env.data(), out);
}

TEST(ChallengeSettings, CommandLineAndEnvironment) {
  ChallengeSettings s;
  // DIFFICULTY and MAX_CONNECTIONS also stand in the environment with other values, so 20 and 64
  // can come only from the arguments. These mix one and two dashes, and values after an equals
  // sign or as the next argument.
  SettingsOutcome o =
      parse({"-listen", "/run/x.sock", "--difficulty=20", "-secure-cookie=false",
             "-max-connections", "64"},
            {"COOKIE_NAME=human", "CHECKSUM_SECRET=abc", "NOSCRIPT_WAIT=0",
             "IGNORE_PRIVATE_IPS=false", "DIFFICULTY=3", "REMOTE_HEADER=X-Client",
             "PROTO_HEADER=X-Scheme", "MAX_CONNECTIONS=9", "REQUEST_TIMEOUT=1500ms"},
            s);
  ASSERT_FALSE(o.exit) << o.stderrText;
  EXPECT_EQ(s.listen, "/run/x.sock");
  EXPECT_EQ(s.difficulty, 20) << "the command line wins";
  EXPECT_FALSE(s.secureCookie);
  EXPECT_EQ(s.cookieName, "human");
  EXPECT_EQ(s.checksumSecret, "abc");
  // A bare 0 is accepted as a duration without a unit.
  EXPECT_EQ(s.noscriptWaitNs, 0);
  EXPECT_FALSE(s.ignorePrivateIPs);
  EXPECT_EQ(s.remoteHeader, "X-Client");
  EXPECT_EQ(s.protoHeader, "X-Scheme");
  EXPECT_EQ(s.maxConnections, 64);
  EXPECT_EQ(s.requestTimeoutNs, 1'500'000'000);

  ChallengeSettings d;
  ASSERT_FALSE(parse({}, {}, d).exit);
  // The LL suffix makes the whole product 64 bits wide: 86,400 seconds are 86,400,000,000,000 ns,
  // far beyond a 32-bit int.
  EXPECT_EQ(d.cookieLifetimeNs, 24LL * 3600 * 1'000'000'000);
  EXPECT_EQ(d.challengeLifetimeNs, 300LL * 1'000'000'000);
  EXPECT_EQ(d.noscriptWaitNs, 5LL * 1'000'000'000);
  EXPECT_TRUE(d.secureCookie);
  EXPECT_EQ(d.remoteHeader, "X-Real-IP");
  EXPECT_EQ(d.protoHeader, "X-Forwarded-Proto");
  EXPECT_EQ(d.maxConnections, 1024);
  EXPECT_EQ(d.requestTimeoutNs, 10LL * 1'000'000'000);

  ChallengeSettings h;
  SettingsOutcome help = parse({"-h"}, {}, h);
  EXPECT_EQ(help.status, 2);
  // Defaults are listed as a user would type them: 5,000,000,000 ns appears as 5s, and strings
  // stand in quotes.
  EXPECT_NE(help.stderrText.find("  -noscript-wait=5s: "), std::string::npos) << help.stderrText;
  EXPECT_NE(help.stderrText.find("  -remote-header=\"X-Real-IP\": "), std::string::npos);
  for (std::string_view line : {"  -proto-header=\"X-Forwarded-Proto\": ",
                                "  -max-connections=1024: ", "  -request-timeout=10s: "}) {
    EXPECT_NE(help.stderrText.find(line), std::string::npos) << line;
  }
}

TEST(ChallengeSettings, ValuesOutOfRangeEndWithUsage) {
  // Values outside a limit (65), text that does not parse (x) and an unknown flag (-nope) must all
  // end the same way.
  const std::vector<std::vector<const char*>> bad = {
      {"-difficulty", "65"},     {"-difficulty", "-1"},
      {"-cookie-lifetime", "0"}, {"-challenge-lifetime", "500ms"},
      {"-noscript-wait", "-1s"}, {"-cookie-name", "a b"},
      {"-cookie-name", "a;b=c"}, {"-cookie-name", ""},
      {"-remote-header", ""},    {"-remote-header", "X-Real-IP:\r\nX"},
      {"-difficulty", "x"},      {"-nope"},
      {"-proto-header", ""},     {"-proto-header", "X Proto"},
      {"-max-connections", "0"}, {"-max-connections", "1000001"},
      {"-request-timeout", "0"}, {"-request-timeout", "99ms"},
  };
  for (const auto& args : bad) {
    ChallengeSettings s;
    SettingsOutcome o = parse(args, {}, s);
    EXPECT_TRUE(o.exit) << args[0];
    EXPECT_EQ(o.status, 2);
    // The leading newline in the search text means that a line of its own, ahead of the usage, has
    // to come first.
    EXPECT_NE(o.stderrText.find("\nUsage of blacklist-challenge:\n"), std::string::npos)
        << o.stderrText;
  }
}

// Only the command line asks for the version, and it is answered before the ranges are checked;
// an error in the flag list itself still wins.
TEST(ChallengeSettings, Version) {
  struct Case {
    std::vector<const char*> args, env;
    // A status of -1 marks a row where parsing must not ask for an exit; the outcome's own status
    // is then expected to be 0.
    int status;
    bool printed;
  };
  const Case cases[] = {
      {{"-version"}, {}, 0, true},
      {{"-version", "-difficulty", "99"}, {"COOKIE_NAME=a b"}, 0, true},
      {{}, {"VERSION=1"}, -1, false},
      {{"-version", "-nope"}, {}, 2, false},
  };
  for (const Case& c : cases) {
    ChallengeSettings s;
    SettingsOutcome o = parse(c.args, c.env, s);
    EXPECT_EQ(o.exit, c.status >= 0) << o.stderrText;
    EXPECT_EQ(o.status, c.status >= 0 ? c.status : 0);
    EXPECT_EQ(
        o.stdoutText,
        c.printed ? "blacklist-challenge version " + std::string(blacklist::kVersion) + "\n" : "");
  }
}

TEST(ChallengeSettings, Keys) {
  ChallengeSettings s;
  ASSERT_TRUE(prepareKeys(s).ok());
  EXPECT_EQ(s.challengeKeyBytes.size(), 32u) << "random when not given";
  EXPECT_TRUE(s.cookieKeyBytes.empty());
  ChallengeSettings again;
  ASSERT_TRUE(prepareKeys(again).ok());
  EXPECT_NE(again.challengeKeyBytes, s.challengeKeyBytes);

  ChallengeSettings shared;
  shared.challengeKey = std::string(43, 'A') + "=";  // 32 zero bytes
  // 44 characters make 11 groups of 3 bytes, less one for the padding: 32. The 43 digits carry 258
  // bits, and the two left over are not zero here, which the decoder accepts.
  shared.cookieKey = std::string(43, 'B') + "=";
  ASSERT_TRUE(prepareKeys(shared).ok());
  EXPECT_EQ(shared.challengeKeyBytes, std::string(32, '\0'));
  EXPECT_EQ(shared.cookieKeyBytes.size(), 32u);

  struct Case {
    std::string cookieKey, challengeKey, want;
  };
  // Offsets count from zero, so the ninth character is byte 8. The last row is valid base64, but
  // its 16 characters give just 12 bytes.
  const Case cases[] = {
      {"c2VjcmV0!", "", "invalid cookie key: illegal base64 data at input byte 8"},
      {"", "c2VjcmV0!", "invalid challenge key: illegal base64 data at input byte 8"},
      {"", "c2VjcmV0c2VjcmV0", "invalid challenge key: 12 bytes, at least 32 needed"},
  };
  for (const auto& c : cases) {
    ChallengeSettings k;
    k.cookieKey = c.cookieKey;
    k.challengeKey = c.challengeKey;
    Status keys = prepareKeys(k);
    EXPECT_FALSE(keys.ok());
    EXPECT_EQ(keys.error(), c.want);
  }
}

}  // namespace
}  // namespace blacklist::challenge
