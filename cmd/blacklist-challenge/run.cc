#include "run.h"

#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

#include "address.h"
#include "challenge_metrics.h"
#include "challenge_settings.h"
#include "log.h"
#include "server.h"

extern char** environ;

namespace blacklist::challenge {

int run(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // Never destroyed: the server's threads read it until the process ends.
  static auto* s = new ChallengeSettings;
  SettingsOutcome outcome = parseChallengeSettings(argc, argv, environ, *s);
  if (outcome.exit) return finishSettingsOutcome(outcome);
  if (Status keys = prepareKeys(*s); !keys) fatal(keys.error());

  // The candidate list is built by the decision service's own code, whose traces follow the
  // process-wide trace switch; it is set here, before any thread starts.
  buildPrivateRanges();
  setTrace(s->trace);

  // The stop signals are taken by sigwait below; blocked before the server's threads start, so
  // that those threads inherit the mask and never take them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  Result<std::unique_ptr<Server>> started = Server::start(*s);
  if (!started) fatal(started.error());
  std::unique_ptr<Server> server = std::move(*started);
  logf("blacklist-challenge listening on %s: difficulty %d, %s cookies, %s",
       {s->listen, s->difficulty, s->cookieKeyBytes.size() == 32 ? "encrypted" : "checksum",
        s->noscriptWaitNs > 0 ? "form without JavaScript after " + formatDuration(s->noscriptWaitNs)
                              : std::string("no form without JavaScript")});
  auto endpoint = startChallengeEndpoint(s->metricsListen);
  int sig = 0;
  sigwait(&stop, &sig);
  logf("blacklist-challenge stopping on signal %d", {sig});
  server.reset();
  endpoint.reset();
  return 0;
}

}  // namespace blacklist::challenge
