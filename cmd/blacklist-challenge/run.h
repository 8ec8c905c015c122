// Start-up of the challenge service: settings, keys, the decision service's address rules,
// then the HTTP server (and the counters' endpoint, when -metrics-listen names one) until SIGTERM
// or SIGINT.
#pragma once

namespace blacklist::challenge {

// Runs the whole program and returns its exit status.
int run(int argc, char** argv);

}  // namespace blacklist::challenge
