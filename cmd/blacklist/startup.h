// Start-up: settings, cookie key, profiles, and the choice of front-end.
#pragma once

namespace blacklist {

// Runs the whole program and returns its exit status (fatal lines exit by themselves).
int run(int argc, char** argv);

}  // namespace blacklist
