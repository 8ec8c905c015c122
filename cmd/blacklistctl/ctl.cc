// The tool's start: its settings table, its usage text and the choice of command; and the
// listing of the blacklist (list).
#include "ctl.h"

#include <unistd.h>

#include <array>
#include <chrono>

#include "address.h"
#include "format.h"
#include "keys.h"

namespace blacklistctl {

using blacklist::FlagDef;
using blacklist::textFlag;

namespace {

// The service's own names and help texts, so that the two programs read one configuration.
constexpr std::array<FlagDef<CtlSettings>, 7> kSettings = {
    textFlag("redis-address", &CtlSettings::redisAddress, "The address of the redis server"),
    blacklist::intFlag("redis-database", &CtlSettings::redisDatabase, "The redis database to use"),
    textFlag("checksum-secret", &CtlSettings::checksumSecret,
             "the secret to use when calculating the captcha cookie checksum"),
    textFlag("cookie-name", &CtlSettings::cookieName, "the name of the captcha cookie"),
    textFlag("cookie-key", &CtlSettings::cookieKey,
             "The human cookie AES-256 key (base64-encoded)"),
    textFlag("socket", &CtlSettings::socket, "listen for HTTP requests using a unix domain socket"),
    blacklist::boolFlag("version", &CtlSettings::version, "Show the program version"),
};

// The command names also stand in the if chain of run and in its two error lines; a new command
// has to be added in all of these places.
constexpr std::string_view kCommands =
    "Commands:\n"
    "  block [-for DURATION] ADDRESS...      put addresses on the blacklist (for a while with "
    "-for)\n"
    "  unblock ADDRESS...                    take addresses off the blacklist\n"
    "  allow [-for DURATION] ADDRESS...      put addresses on the allowlist, which wins\n"
    "  disallow ADDRESS...                   take addresses off the allowlist\n"
    "                                        (these four take networks too, and -v6-prefix N)\n"
    "  list                                  show the listed addresses and their time to live\n"
    "  why ADDRESS [-cookie VALUE]           which keys block or allow an address, and why\n"
    "  import [flags] FILE|-                 list every entry of a file (plain, DROP, netset)\n"
    "  export [-allow] [-feed NAME]          print the listed entries, as import reads them\n"
    "  cookie [-for DURATION] -addresses LIST\n"
    "                                        print a captcha cookie value for these addresses\n"
    "  cookie -check VALUE -addresses LIST   say whether the service would accept a cookie\n"
    "  probe [-socket PATH] [-canary ADDRESS]\n"
    "                                        health check of the running socket service\n"
    "  status [-endpoint ADDRESS] [-watch]   whether the service enforces, and its last minute,\n"
    "                                        from its metrics endpoint\n";

// The settings part is generated from kSettings, the same table that readSettings parses with, so
// a setting added there shows up here by itself.
std::string usage(std::string_view program) {
  std::string u =
      blacklist::format("Usage: %s [settings] COMMAND [command flags] [arguments]\n\n", {program});
  u += kCommands;
  u += "\nSettings (the service's; each also from its environment variable, such as\n"
       "REDIS_ADDRESS; the command line wins):\n";
  u += blacklist::flagLines<CtlSettings>(kSettings);
  u += "\nRedis credentials come from the environment only: REDIS_PASSWORD or\n"
       "REDIS_PASSWORD_FILE (a file holding the password), and REDIS_USERNAME for an ACL user.\n"
       "\"COMMAND -h\" describes a command's flags.\n";
  return u;
}

// write() may take only part of the text: if it takes 4 of 10 bytes, the loop goes on with the
// remaining 6. An interrupted call is repeated; any other error ends the output, and the caller is
// not told.
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

// Only adds to ctx.err and hands back the status, so that a caller can report and leave in one
// return statement. The text appears once flushOutput runs or, for settings errors, when
// readSettings moves it into its outcome. An empty command points the hint at the general usage.
int Context::usageError(std::string_view line, std::string_view command) {
  err += program + ": " + std::string(line) + "\n";
  if (command.empty()) {
    err += "Run \"" + program + " -h\" for the usage.\n";
  } else {
    err += "Run \"" + program + " " + std::string(command) + " -h\" for its usage.\n";
  }
  return kUsage;
}

// Names the configured server in the message, so that a wrong -redis-address can be seen from the
// error itself.
std::string redisError(const Context& ctx, std::string_view error) {
  return blacklist::format("Redis at %s: %s", {ctx.settings.redisAddress, error});
}

// The counterpart of usageError for a run that was asked for correctly but did not succeed:
// another status, and no hint about the usage.
int Context::failure(std::string_view line) {
  err += program + ": " + std::string(line) + "\n";
  return kFailed;
}

// Clearing both buffers lets it be called many times in one run, as listCommand does during its
// scan, without printing anything twice. Within one call all of the output goes before all of the
// error text.
void flushOutput(Context& ctx) {
  writeAll(STDOUT_FILENO, ctx.out);
  writeAll(STDERR_FILENO, ctx.err);
  ctx.out.clear();
  ctx.err.clear();
}

std::string canonicalAddress(std::string_view typed) {
  std::optional<blacklist::Addr> a = blacklist::parseIP(blacklist::trimUnicodeSpace(typed));
  if (!a) return {};
  char text[blacklist::kMaxAddrText];
  // The buffer is not taken as terminated: the length comes from what canonicalText returns.
  return std::string(text, blacklist::canonicalText(*a, text));
}

// Makes a new client on each call, owned by the caller. ctx.auth must be filled in before, which
// run does ahead of choosing the command.
std::unique_ptr<blacklist::RedisClient> redisClient(const Context& ctx) {
  blacklist::RedisOptions o;
  o.auth = ctx.auth;
  o.connectTimeout = std::chrono::seconds(5);
  o.readTimeout = std::chrono::seconds(10);
  o.writeTimeout = std::chrono::seconds(10);
  // One second more than a read or a write may take, so that waiting for the pool's single
  // connection outlasts one slow read or write on it.
  o.poolTimeout = std::chrono::seconds(11);
  o.poolSize = 1;
  return std::make_unique<blacklist::RedisClient>(ctx.settings.redisAddress,
                                                  ctx.settings.redisDatabase, o);
}

namespace {

// Lets a command without flags of its own go through commandFlags like the others, with an empty
// table, and so share its handling of -h and of stray flags.
struct NoFlags {};
constexpr std::span<const FlagDef<NoFlags>> kNoFlags;

}  // namespace

// Prints one line per key while the scan is running and the total at the end. If the scan fails
// halfway, the lines already flushed stay printed, and the error takes the place of the total.
int listCommand(Context& ctx, int argc, const char* const* argv) {
  NoFlags f;
  int next = 0;
  if (int s = commandFlags<NoFlags>(ctx, kNoFlags,
                                    "Usage: blacklistctl [settings] list\n\n"
                                    "Shows every listed address with its remaining time to "
                                    "live, as Redis holds them (SCAN, in no order).\n",
                                    argc, argv, f, next);
      s >= 0) {
    return s;
  }
  if (next < argc) return ctx.usageError("list takes no arguments", "list");

  auto redis = redisClient(ctx);
  size_t count = 0;
  // Called for each key that the scan finds. It refers to count and ctx by reference, so it must
  // not outlive this function.
  auto show = [&](const blacklist::ListedKey& key) {
    std::string line = key.address + "\t";
    if (!key.ttl) {
      line += "no expiry";
    } else {
      // Whole seconds, rounded up: a key that has 200ms left shows 1s, not 0s.
      const int64_t secs = (key.ttl->count() + 999) / 1000;
      // formatDuration takes nanoseconds, hence the scaling of the whole seconds.
      line += blacklist::formatDuration(secs * 1'000'000'000);
    }
    std::string canon = canonicalAddress(key.address);
    if (key.address.find('/') != std::string::npos) {  // a network key
      std::optional<blacklist::IPNetwork> n = blacklist::keyEntry(key.address);
      canon = n ? blacklist::entryText(*n) : std::string();
    }
    if (canon != key.address) {
      line += canon.empty() ? "\t(not an address: matches nothing)"
                            : "\t(not canonical: the service asks for " + canon + ")";
    }
    ctx.say(line);
    count++;
  };
  // Streamed: a large blacklist shows as it is read.
  if (blacklist::Status s = blacklist::scanBlacklist(*redis, show, [&] { flushOutput(ctx); }); !s) {
    return ctx.failure(redisError(ctx, s.error()));
  }
  // Counts the keys shown, including those marked as not canonical or as matching nothing.
  ctx.warn(blacklist::format("%d listed", {count}));
  return kOK;
}

namespace {

// Reads the settings before the command into ctx.settings; next is left at the command. The
// outcome ends the run for -h (the usage on standard output, status 0), -version and a usage
// error (the error line and a hint).
blacklist::SettingsOutcome readSettings(Context& ctx, int argc, const char* const* argv,
                                        const char* const* envp, int& next) {
  // Returned unchanged at the end of the accepted path, where exit being unset tells run to carry
  // on.
  blacklist::SettingsOutcome outcome;
  blacklist::FlagsResult r =
      blacklist::parseFlags<CtlSettings>(kSettings, argc, argv, 1, envp, ctx.settings);
  next = r.next;
  if (r.end == blacklist::FlagsResult::End::kHelp) {
    outcome.exit = true;
    outcome.stdoutText = usage(ctx.program);
    return outcome;
  }
  // Only a -version given on the command line counts, not one from the environment, and its value
  // must be true, so -version=false goes on to the command.
  if (r.end == blacklist::FlagsResult::End::kDone && r.commandLineGave("version") &&
      ctx.settings.version) {
    return blacklist::versionOutcome("blacklistctl");
  }
  if (r.end == blacklist::FlagsResult::End::kError) {
    // Puts the message into ctx.err; the shared lines at the end of the function move it into the
    // outcome.
    outcome.status = ctx.usageError(r.error);
  } else if (ctx.settings.redisDatabase < 0) {
    // The service takes a negative number for database 0; here it is refused, since a tool
    // that writes keys should not guess which database a typo meant.
    outcome.status = ctx.usageError(blacklist::format(
        r.commandLineGave("redis-database")
            ? "invalid value %d for flag -redis-database: not a database number (0 or more)"
            : "invalid value %d for environment variable redis-database: not a database "
              "number (0 or more)",
        {ctx.settings.redisDatabase}));
  } else {
    return outcome;
  }
  // Reached only by the two error branches. run returns through finishSettingsOutcome without
  // calling flushOutput, so the error text has to travel in the outcome. The clear is needed
  // because a moved-from string may hold anything.
  outcome.exit = true;
  outcome.stderrText = std::move(ctx.err);
  ctx.err.clear();
  return outcome;
}

}  // namespace

// Settings come first, then the Redis credentials, then the command, and the buffered text is
// written last. The credentials are loaded whatever the command is, so if that fails, even a
// command that makes no use of Redis ends there.
int run(int argc, const char* const* argv, const char* const* envp) {
  Context ctx;
  ctx.envp = envp;
  // argv may be empty, so the fixed name stands in when there is no argv[0]. A path is cut to its
  // last part: "/usr/bin/blacklistctl" becomes "blacklistctl" in the messages.
  ctx.program = argc > 0 && argv[0] != nullptr ? argv[0] : "blacklistctl";
  if (size_t slash = ctx.program.rfind('/'); slash != std::string::npos) {
    ctx.program = ctx.program.substr(slash + 1);
  }
  int next = 0;
  blacklist::SettingsOutcome outcome = readSettings(ctx, argc, argv, envp, next);
  if (outcome.exit) return blacklist::finishSettingsOutcome(outcome);
  int status = kOK;
  // Wrapped in a lambda that is called on the spot, so that each early return inside leaves only
  // the lambda and still reaches flushOutput.
  [&] {
    blacklist::Result<blacklist::RedisAuth> auth = blacklist::loadRedisAuth(envp);
    if (!auth) {
      status = ctx.failure(auth.error());
      return;
    }
    ctx.auth = std::move(*auth);
    if (next >= argc) {
      status = ctx.usageError(
          "no command given (block, unblock, allow, disallow, list, why, "
          "import, export, cookie, probe or status)");
      return;
    }
    const std::string_view command = argv[next];
    // The command sees its own name at index 0, as a program sees argv[0], and its flags and
    // arguments from index 1. Positions that commandFlags gives back therefore count from the
    // command, not from the start of the whole line.
    const int subArgc = argc - next;
    const char* const* subArgv = argv + next;
    if (command == "block") {
      status = blockCommand(ctx, subArgc, subArgv);
    } else if (command == "unblock") {
      status = unblockCommand(ctx, subArgc, subArgv);
    } else if (command == "allow") {
      status = allowCommand(ctx, subArgc, subArgv);
    } else if (command == "disallow") {
      status = disallowCommand(ctx, subArgc, subArgv);
    } else if (command == "why") {
      status = whyCommand(ctx, subArgc, subArgv);
    } else if (command == "import") {
      status = importCommand(ctx, subArgc, subArgv);
    } else if (command == "export") {
      status = exportCommand(ctx, subArgc, subArgv);
    } else if (command == "list") {
      status = listCommand(ctx, subArgc, subArgv);
    } else if (command == "cookie") {
      status = cookieCommand(ctx, subArgc, subArgv);
    } else if (command == "probe") {
      status = probeCommand(ctx, subArgc, subArgv);
    } else if (command == "status") {
      status = statusCommand(ctx, subArgc, subArgv);
    } else {
      status =
          ctx.usageError(blacklist::format("unknown command %q (block, unblock, allow, "
                                           "disallow, list, why, import, export, "
                                           "cookie, probe or status)",
                                           {command}));
    }
  }();
  // Writes what the command has left in the buffers, error lines included. Without it a command
  // that does not flush by itself would end silently.
  flushOutput(ctx);
  return status;
}

}  // namespace blacklistctl
