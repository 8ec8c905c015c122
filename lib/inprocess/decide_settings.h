// The settings of the in-process decision, read from the service's own settings file.
//
// The web server's module names the files that systemd gives the service (EnvironmentFile=):
// NAME=value lines, '#' comments, no quotes. Only the names below are read;
// the file's other settings (the Redis address, the refresh's time-out) belong to the service
// and are passed over. Each value goes through the service's flag grammar, read as the
// environment it becomes under systemd, so a value the service accepts is accepted here and
// one it refuses is refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "result.h"
#include "rule_defaults.h"

namespace blacklist {

struct DecideSettings {
  std::string sharedSnapshot;  // BLACKLIST_SHARED_SNAPSHOT, required
  std::string cookieName{RuleDefaults::cookieName};
  std::string cookieKey;  // the base64 text as given; see cookieKeyBytes
  std::string checksumSecret;
  bool ignorePrivateIPs = RuleDefaults::ignorePrivateIPs;
  int64_t staleAfterNs = 0;  // BLACKLIST_STALE_AFTER; 0: four refresh intervals

  // Derived from cookieKey (base64-decoded); 32 bytes select the encrypted cookie form.
  std::string cookieKeyBytes;
};

// The settings in the text of a settings file; the error names the line or the setting.
Result<DecideSettings> parseDecideSettings(std::string_view text);

// The same for the files named in paths, separated by ':' (one path: that file alone), read in
// order with a later line winning, as systemd reads a unit's several EnvironmentFile= lines:
// the packaged settings file and then the secret file beside it. Every file must be readable.
// The error starts with the path of the file at fault, or with paths for the settings as a
// whole.
Result<DecideSettings> readDecideSettings(const std::string& paths);

}  // namespace blacklist
