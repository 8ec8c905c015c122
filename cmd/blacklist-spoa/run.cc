/*
 * Reads the agent's settings and starts it: the settings first, then the secrets, the listener,
 * the store, the metrics endpoint and last the serving loops. A bad setting, a failure to load the
 * secrets or a listener that cannot be opened ends start-up before the store is created. Flag
 * values land in the variables the caller passes, and the loops later read that same Settings
 * object.
 */
#include "run.h"

#include <signal.h>

#include <thread>

#include "address.h"
#include "agent.h"
#include "endpoint.h"
#include "listen.h"
#include "listener.h"
#include "log.h"
#include "secrets.h"
#include "store.h"

extern char** environ;

namespace blacklist::spoa {

SettingsOutcome parseSettings(int argc, const char* const* argv, const char* const* envp,
                              Settings& settings, std::string& listen, std::string& metricsListen) {
  std::vector<BoundFlag> flags = bindDecisionSettings(settings);
  flags.push_back(BoundFlag{"listen", FlagKind::kText,
                            "the address of the agent: host:port, or a unix socket path", &listen,
                            nullptr, nullptr, std::string(kDefaultListen)});
  flags.push_back(BoundFlag{"metrics-listen", FlagKind::kText,
                            "where to serve /metrics and /healthz: host:port, or a unix socket "
                            "path (default: not served)",
                            &metricsListen, nullptr, nullptr, std::string()});
  const std::string_view program = argc > 0 && argv[0] != nullptr ? argv[0] : "blacklist-spoa";
  FlagsResult r = parseBoundFlags(flags, argc, argv, 1, envp);
  // next is the index of the first argument the parser left over, so a stray word after the flags
  // is an error.
  if (r.end == FlagsResult::End::kDone && r.next < argc) {
    r.end = FlagsResult::End::kError;
    r.error = "unexpected argument: " + std::string(argv[r.next]);
  }
  if (!r.ok()) {
    return usageOutcome(r, "Usage of " + std::string(program) + ":\n" + boundFlagLines(flags));
  }
  // As for the service, only the command line asks for the version.
  if (r.commandLineGave("version") && settings.version) return versionOutcome("blacklist-spoa");
  return {};
}

int run(int argc, char** argv) {
  // A write to a peer that has gone then fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();
  Settings& s = mutableSettings();
  buildPrivateRanges();
  std::string listen(kDefaultListen), metricsListen;
  SettingsOutcome outcome = parseSettings(argc, argv, environ, s, listen, metricsListen);
  if (outcome.exit) return finishSettingsOutcome(outcome);
  setTrace(s.trace);
  if (Status secrets = loadSecrets(s); !secrets) fatal(secrets.error());
  Result<int> listener = openListener(listen);
  if (!listener) fatal("listen error:" + listener.error());
  BlockedIPs* store = NewBlockedIPs(s.redisAddress, s.redisDatabase, 15'000'000'000);
  logf("listening on %s", {listen});
  // serveAgent never returns, so this local keeps the endpoint for the life of the process.
  auto endpoint = startDecisionEndpoint(metricsListen, *store, s.cached);
  const unsigned cpus = std::thread::hardware_concurrency();
  // hardware_concurrency may answer 0 when the count is unknown; one loop runs then.
  serveAgent(*listener, *store, s, cpus > 0 ? static_cast<int>(cpus) : 1);
}

}  // namespace blacklist::spoa
