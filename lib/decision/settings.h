// The settings: one table of fifteen entries that drives the command line, the environment,
// the usage text and the error lines.
//
// Start-up fills the process-wide record once, before any other thread starts; afterwards it
// is read-only and every reader takes it by const& without a lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "flags.h"
#include "rule_defaults.h"
#include "values.h"

namespace blacklist {

struct Settings {
  std::string redisAddress = "127.0.0.1:6379";
  int64_t redisDatabase = 0;
  int64_t timeoutNs = 10'000'000;  // `timeout`, a duration in nanoseconds
  std::string checksumSecret;
  std::string cookieName{RuleDefaults::cookieName};
  std::string cookieKey;  // the base64 text as given; see cookieKeyBytes
  bool ignorePrivateIPs = RuleDefaults::ignorePrivateIPs;
  bool cached = true;
  bool randomSleep = false;
  std::string memprofile;
  std::string cpuprofile;
  bool version = false;
  bool trace = false;
  std::string socket;
  std::string pidfile = "/tmp/kiv.pid";

  // Derived at start-up from cookieKey (base64-decoded); empty when cookieKey is empty.
  std::string cookieKeyBytes;
};

// The process-wide record. Written by start-up (and by tests) only.
Settings& mutableSettings();
inline const Settings& settings() { return mutableSettings(); }

// Reads argv (argv[0] is the program's invocation name) and then envp (a null-terminated list
// of "NAME=value" entries) into out, which holds the defaults on entry.
SettingsOutcome parseSettings(int argc, const char* const* argv, const char* const* envp,
                              Settings& out);

// The usage text: "Usage of <program>:\n" and one line per setting in name order.
std::string usageText(std::string_view program);

// The settings that deciding reads, bound to out, for companion programs that decide as the
// service does, under the same names and environment variables, beside flags of their own:
// every setting but the service's own front-end and profiles (socket, pidfile, cpuprofile,
// memprofile), which such a program would only accept and ignore.
std::vector<BoundFlag> bindDecisionSettings(Settings& out);

}  // namespace blacklist
