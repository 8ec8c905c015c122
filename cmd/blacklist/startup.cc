// Start-up: the order in which the process comes to life.
//
// Settings are defined and the private ranges built, the command line and then the environment
// are read, the cookie key is decoded, the CPU profile starts, and exactly one front-end runs:
// the socket service when `socket` is set, else the standard-input filter. After the filter's
// input ends the heap profile is written and the profiles are closed. Everything that other
// threads read is complete before the first of them starts.
#include "startup.h"

#include <signal.h>
#include <unistd.h>

#include <string>

#include "address.h"
#include "filter.h"
#include "io.h"
#include "listener.h"
#include "log.h"
#include "profile.h"
#include "redis_client.h"
#include "secrets.h"
#include "settings.h"
#include "socket.h"

extern char** environ;

namespace blacklist {

int run(int argc, char** argv) {
  // hiredis writes to its sockets with plain write(): a Redis that hangs up must not end the
  // process. The filter restores the default where standard output is concerned.
  signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();

  Settings& s = mutableSettings();
  buildPrivateRanges();
  SettingsOutcome outcome = parseSettings(argc, argv, environ, s);
  if (outcome.exit) return finishSettingsOutcome(outcome);

  setTrace(s.trace);
  if (Status secrets = loadSecrets(s); !secrets) fatal(secrets.error());

  if (!s.cpuprofile.empty()) startCpuProfile(s.cpuprofile);

  if (!s.socket.empty()) processSocket();
  // The heap profile is written only after the filter's input ends, so only the filter
  // records allocations for it.
  if (!s.memprofile.empty()) prepareHeapProfile();
  processStdin();

  if (!s.memprofile.empty()) writeHeapProfile(s.memprofile);
  stopCpuProfile();
  return 0;
}

}  // namespace blacklist
