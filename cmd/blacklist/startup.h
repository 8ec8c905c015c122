// Start-up: settings, cookie key, profiles, and the choice of front-end.
#pragma once

namespace blacklist {

// Runs the whole program and returns its exit status (fatal lines exit by themselves).
int run(int argc, char** argv);

struct Settings;

// Decodes the cookie key and reads the Redis credentials from the environment; a bad key or
// credential ends the process with its fatal line. Shared by every program that serves
// decisions.
void loadSecrets(Settings& s);

}  // namespace blacklist
