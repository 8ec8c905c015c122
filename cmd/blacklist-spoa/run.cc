#include "run.h"

#include <signal.h>
#include <unistd.h>

#include <thread>

#include "address.h"
#include "agent.h"
#include "flags.h"
#include "io.h"
#include "listener.h"
#include "log.h"
#include "secrets.h"
#include "store.h"

extern char** environ;

namespace blacklist {

SpoaOutcome parseSpoaSettings(int argc, const char* const* argv, const char* const* envp,
                              Settings& settings, std::string& listen) {
  std::vector<BoundFlag> flags = bindSettings(settings);
  flags.push_back(BoundFlag{"listen", FlagKind::kText,
                            "the address of the agent: host:port, or a unix socket path", &listen,
                            nullptr, nullptr, std::string(kDefaultListen)});
  const std::string_view program = argc > 0 && argv[0] != nullptr ? argv[0] : "blacklist-spoa";
  FlagsResult r = parseBoundFlags(flags, argc, argv, 1, envp);
  SpoaOutcome outcome;
  if (r.end == FlagsResult::End::kDone && r.next < argc) {
    r.end = FlagsResult::End::kError;
    r.error = "unexpected argument: " + std::string(argv[r.next]);
  }
  if (!r.ok()) {
    outcome.exit = true;
    outcome.status = 2;
    outcome.stderrText = (r.end == FlagsResult::End::kError ? r.error + "\n" : "") + "Usage of " +
                         std::string(program) + ":\n" + boundFlagLines(flags);
  }
  return outcome;
}

int runSpoa(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();
  Settings& s = mutableSettings();
  buildPrivateRanges();
  std::string listen(kDefaultListen);
  SpoaOutcome outcome = parseSpoaSettings(argc, argv, environ, s, listen);
  if (outcome.exit) {
    writeAll(STDERR_FILENO, outcome.stderrText);
    return outcome.status;
  }
  setTrace(s.trace);
  loadSecrets(s);
  std::string error;
  const int listener = openAgentListener(listen, error);
  if (listener < 0) fatal("listen error:" + error);
  BlockedIPs* store = NewBlockedIPs(s.redisAddress, s.redisDatabase, 15'000'000'000);
  logf("listening on %s", {listen});
  const unsigned cpus = std::thread::hardware_concurrency();
  serveAgent(listener, *store, s, cpus > 0 ? static_cast<int>(cpus) : 1);
}

}  // namespace blacklist
