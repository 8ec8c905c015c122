// Start-up of the agent: the service's settings plus -listen, the cookie key, the Redis
// credentials, the one store, the listener, then the loops.
#pragma once

#include <string>

#include "settings.h"

namespace blacklist {

// Where the agent listens unless -listen or LISTEN says otherwise.
inline constexpr std::string_view kDefaultListen = "127.0.0.1:12345";

struct SpoaOutcome {
  bool exit = false;  // end with status after printing stderrText
  int status = 0;
  std::string stderrText;
};

// Reads argv and then envp into settings and listen (which hold the defaults on entry). The
// service's settings keep their names and variables; "listen" (LISTEN) is the agent's own.
SpoaOutcome parseSpoaSettings(int argc, const char* const* argv, const char* const* envp,
                              Settings& settings, std::string& listen);

int runSpoa(int argc, char** argv);

}  // namespace blacklist
