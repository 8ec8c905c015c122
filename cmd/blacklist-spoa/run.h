// Start-up of the agent: the settings that deciding reads plus -listen, the cookie key, the
// Redis credentials, the one store, the listener, then the loops.
#pragma once

#include <string>
#include <string_view>

#include "flags.h"
#include "settings.h"

namespace blacklist::spoa {

// Where the agent listens unless -listen or LISTEN says otherwise.
inline constexpr std::string_view kDefaultListen = "127.0.0.1:12345";

// Reads argv and then envp into settings, listen and metricsListen (which hold the defaults on
// entry). The
// service's settings keep their names and variables; "listen" (LISTEN) is the agent's own. The
// service's front-end settings and profiles (socket, pidfile, cpuprofile, memprofile) are not
// the agent's: they are unknown flags here.
SettingsOutcome parseSettings(int argc, const char* const* argv, const char* const* envp,
                              Settings& settings, std::string& listen, std::string& metricsListen);

// Runs the whole program and returns its exit status (fatal lines exit by themselves).
int run(int argc, char** argv);

}  // namespace blacklist::spoa
