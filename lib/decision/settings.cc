// The service's settings table and its reading: the command line, the environment and the
// usage text, through the shared flag grammar (flags.h).
//
// Every setting is one row of kSettings; nothing else in this file names a setting. The command
// line is read first and marks each setting it gives; the environment then fills in only the
// unmarked ones, so the command line wins over the environment and the environment over the
// default. The first error stops everything and becomes one error line plus the usage text.
#include "settings.h"

#include <algorithm>
#include <array>

#include "flags.h"
#include "format.h"

namespace blacklist {

Settings& mutableSettings() {
  static auto* s = new Settings;  // never destroyed: threads read it until the process ends
  return *s;
}

namespace {

using Def = FlagDef<Settings>;

// In the order of definition. The help texts are printed as they stand, spelling included.
constexpr std::array<Def, 15> kSettings = {
    textFlag("redis-address", &Settings::redisAddress, "The address of the redis server"),
    intFlag("redis-database", &Settings::redisDatabase, "The redis database to use"),
    durationFlag("timeout", &Settings::timeoutNs, "wait this long for a redis response"),
    textFlag("checksum-secret", &Settings::checksumSecret,
             "the secret to use when calculating the captcha cookie checksum"),
    textFlag("cookie-name", &Settings::cookieName, "the name of the captcha cookie"),
    textFlag("cookie-key", &Settings::cookieKey, "The human cookie AES-256 key (base64-encoded)"),
    boolFlag("ignore-private-ips", &Settings::ignorePrivateIPs,
             "igore private IPs when building the checksum"),
    boolFlag("cached", &Settings::cached, "cache the blacklist"),
    boolFlag("random-sleep", &Settings::randomSleep,
             "sleep randomly while looking up IPs on the blacklist to simulate timeouts"),
    textFlag("memprofile", &Settings::memprofile, "profile the program memory"),
    textFlag("cpuprofile", &Settings::cpuprofile, "profile the CPU usage"),
    boolFlag("version", &Settings::version, "Show the program version"),
    boolFlag("trace", &Settings::trace, "trace the decisions the program makes"),
    textFlag("socket", &Settings::socket, "listen for HTTP requests using a unix domain socket"),
    textFlag("pidfile", &Settings::pidfile, "the PID file to use"),
};

}  // namespace

std::vector<BoundFlag> bindDecisionSettings(Settings& out) {
  constexpr std::string_view kServiceOnly[] = {"socket", "pidfile", "cpuprofile", "memprofile"};
  std::vector<BoundFlag> bound = bindFlags<Settings>(kSettings, out);
  std::erase_if(bound, [&](const BoundFlag& f) {
    return std::find(std::begin(kServiceOnly), std::end(kServiceOnly), f.name) !=
           std::end(kServiceOnly);
  });
  return bound;
}

std::string usageText(std::string_view program) {
  return format("Usage of %s:\n", {program}) + flagLines<Settings>(kSettings);
}

SettingsOutcome parseSettings(int argc, const char* const* argv, const char* const* envp,
                              Settings& out) {
  std::string_view program = argc > 0 && argv[0] != nullptr ? argv[0] : "blacklist";
  FlagsResult r = parseFlags<Settings>(kSettings, argc, argv, 1, envp, out);
  if (!r.ok()) return usageOutcome(r, usageText(program));
  // Only the command line asks for the version: a VERSION variable may be there for another
  // program, and it must not stop the service.
  if (r.commandLineGave("version") && out.version) return versionOutcome("blacklist");
  return {};
}

}  // namespace blacklist
