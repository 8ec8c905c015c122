// The challenge service's settings: one record, filled once at start-up from the command line
// and the environment, read-only afterwards. Settings that mean the same as the decision
// service's carry its names and variables (cookie-name, cookie-key, checksum-secret,
// ignore-private-ips, trace), so that one environment file can serve both programs.
#pragma once

#include <cstdint>
#include <string>

#include "rule_defaults.h"

namespace blacklist::challenge {

struct ChallengeSettings {
  std::string listen = "127.0.0.1:8081";
  std::string metricsListen;  // empty: no /metrics endpoint
  std::string cookieName{RuleDefaults::cookieName};
  std::string cookieKey;  // base64; 32 bytes select the encrypted cookie form
  std::string checksumSecret;
  bool ignorePrivateIPs = RuleDefaults::ignorePrivateIPs;
  bool trace = false;
  int64_t difficulty = 18;
  int64_t cookieLifetimeNs = 24 * 3600 * 1'000'000'000LL;
  int64_t challengeLifetimeNs = 5 * 60 * 1'000'000'000LL;
  std::string remoteHeader = "X-Real-IP";
  // Secure unless the front-end reports plain http in protoHeader; false: never Secure.
  bool secureCookie = true;
  std::string protoHeader = "X-Forwarded-Proto";
  std::string challengeKey;  // base64 of the MAC key; empty: 32 random bytes at start
  int64_t noscriptWaitNs = 5'000'000'000LL;
  int64_t maxConnections = 1024;
  int64_t requestTimeoutNs = 10'000'000'000LL;
  bool version = false;

  // Decoded at start-up.
  std::string cookieKeyBytes;
  std::string challengeKeyBytes;
};

}  // namespace blacklist::challenge

#include <string_view>

#include "flags.h"
#include "result.h"

namespace blacklist::challenge {

// Reads argv and then envp (null-terminated "NAME=value" entries) into out, which holds the
// defaults on entry, and checks the values that have a range; -version on the command line
// asks for the version line.
SettingsOutcome parseChallengeSettings(int argc, const char* const* argv, const char* const* envp,
                                       ChallengeSettings& out);

std::string challengeUsage(std::string_view program);

// Decodes cookie-key and challenge-key (32 random bytes when it is empty). The error is the
// fatal line's text, which never shows a key.
Status prepareKeys(ChallengeSettings& s);

}  // namespace blacklist::challenge
