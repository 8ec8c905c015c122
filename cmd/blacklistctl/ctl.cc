// The tool's start: its settings table, its usage text and the choice of command; and the
// commands on the blacklist itself (block, unblock, list).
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

constexpr std::string_view kCommands =
    "Commands:\n"
    "  block [-for DURATION] ADDRESS...      put addresses on the blacklist (for a while with "
    "-for)\n"
    "  unblock ADDRESS...                    take addresses off the blacklist\n"
    "  list                                  show the listed addresses and their time to live\n"
    "  cookie [-for DURATION] -addresses LIST\n"
    "                                        print a captcha cookie value for these addresses\n"
    "  cookie -check VALUE -addresses LIST   say whether the service would accept a cookie\n"
    "  probe [-socket PATH] [-canary ADDRESS]\n"
    "                                        health check of the running socket service\n"
    "  status [-endpoint ADDRESS] [-watch]   whether the service enforces, and its last minute,\n"
    "                                        from its metrics endpoint\n";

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

// The canonical texts of the addresses in argv[from..argc); the error is the usage line for
// none given or the first text that is no address.
blacklist::Result<std::vector<std::string>> canonicalAddresses(int from, int argc,
                                                               const char* const* argv) {
  if (from >= argc) return blacklist::Error{"give at least one address"};
  std::vector<std::string> out;
  for (int i = from; i < argc; i++) {
    std::string canon = canonicalAddress(argv[i]);
    if (canon.empty()) {
      return blacklist::Error{
          blacklist::format("%q is not an IP address (give IPv4 or IPv6, without port, "
                            "brackets or zone)",
                            {argv[i]})};
    }
    out.push_back(std::move(canon));
  }
  return out;
}

constexpr std::string_view kSnapshotNote =
    "The service's default snapshot picks this up within 15s (direct lookups, -cached=false, "
    "at once).";

std::string redisError(const Context& ctx, std::string_view error) {
  return blacklist::format("Redis at %s: %s", {ctx.settings.redisAddress, error});
}

}  // namespace

int Context::usageError(std::string_view line, std::string_view command) {
  err += program + ": " + std::string(line) + "\n";
  if (command.empty()) {
    err += "Run \"" + program + " -h\" for the usage.\n";
  } else {
    err += "Run \"" + program + " " + std::string(command) + " -h\" for its usage.\n";
  }
  return kUsage;
}

int Context::failure(std::string_view line) {
  err += program + ": " + std::string(line) + "\n";
  return kFailed;
}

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
  return std::string(text, blacklist::canonicalText(*a, text));
}

std::unique_ptr<blacklist::RedisClient> redisClient(const Context& ctx) {
  blacklist::RedisOptions o;
  o.auth = ctx.auth;
  o.connectTimeout = std::chrono::seconds(5);
  o.readTimeout = std::chrono::seconds(10);
  o.writeTimeout = std::chrono::seconds(10);
  o.poolTimeout = std::chrono::seconds(11);
  o.poolSize = 1;
  return std::make_unique<blacklist::RedisClient>(ctx.settings.redisAddress,
                                                  ctx.settings.redisDatabase, o);
}

namespace {

struct BlockFlags {
  int64_t forNs = 0;
};
constexpr std::array<FlagDef<BlockFlags>, 1> kBlockFlags = {
    blacklist::durationFlag("for", &BlockFlags::forNs,
                            "keep the addresses listed this long (1h, 30m); without it, until "
                            "unblocked"),
};

struct NoFlags {};
constexpr std::span<const FlagDef<NoFlags>> kNoFlags;

}  // namespace

int blockCommand(Context& ctx, int argc, const char* const* argv) {
  BlockFlags f;
  int next = 0;
  if (int s = commandFlags<BlockFlags>(
          ctx, kBlockFlags,
          "Usage: blacklistctl [settings] block [-for DURATION] ADDRESS...\n\n"
          "Puts each address on the blacklist: the key \"bl:\" and its canonical text, value "
          "\"1\".\n",
          argc, argv, f, next);
      s >= 0) {
    return s;
  }
  if (f.forNs < 0 || (f.forNs > 0 && f.forNs < 1'000'000)) {
    return ctx.usageError("-for must be at least 1ms (or left out for no expiry)", "block");
  }
  blacklist::Result<std::vector<std::string>> canonical = canonicalAddresses(next, argc, argv);
  if (!canonical) return ctx.usageError(canonical.error(), "block");
  const std::vector<std::string>& addresses = *canonical;

  auto redis = redisClient(ctx);
  const std::chrono::milliseconds ttl(f.forNs / 1'000'000);
  for (size_t i = 0; i < addresses.size(); i++) {
    if (blacklist::Status s = blacklist::blockAddress(*redis, addresses[i], ttl); !s) {
      return ctx.failure(redisError(ctx, s.error()));
    }
    std::string line = "listed " + addresses[i];
    if (addresses[i] != argv[next + static_cast<int>(i)]) {
      line += blacklist::format(" (given as %s)", {argv[next + static_cast<int>(i)]});
    }
    line += f.forNs > 0 ? " for " + blacklist::formatDuration(f.forNs) : " with no expiry";
    ctx.say(line);
    // Listed all the same: a service run with -ignore-private-ips=false does look it up, and
    // an operator may be preparing one. But with the defaults the key never blocks anything.
    if (blacklist::isPrivateIP(*blacklist::parseIP(addresses[i]), /*ignorePrivateIPs=*/true)) {
      ctx.warn(blacklist::format(
          "note: %s is private: the service with its default settings never looks it up, so "
          "this key blocks only where it runs with -ignore-private-ips=false",
          {addresses[i]}));
    }
  }
  ctx.say(kSnapshotNote);
  return kOK;
}

int unblockCommand(Context& ctx, int argc, const char* const* argv) {
  NoFlags f;
  int next = 0;
  if (int s = commandFlags<NoFlags>(
          ctx, kNoFlags,
          "Usage: blacklistctl [settings] unblock ADDRESS...\n\n"
          "Deletes each address's key (a key is never set to \"0\": in the snapshot mode any "
          "value blocks).\n",
          argc, argv, f, next);
      s >= 0) {
    return s;
  }
  blacklist::Result<std::vector<std::string>> canonical = canonicalAddresses(next, argc, argv);
  if (!canonical) return ctx.usageError(canonical.error(), "unblock");

  auto redis = redisClient(ctx);
  for (const std::string& canon : *canonical) {
    blacklist::Result<bool> removed = blacklist::unblockAddress(*redis, canon);
    if (!removed) return ctx.failure(redisError(ctx, removed.error()));
    ctx.say(*removed ? "unlisted " + canon : canon + " was not listed");
  }
  ctx.say(kSnapshotNote);
  return kOK;
}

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
  auto show = [&](const blacklist::ListedKey& key) {
    std::string line = key.address + "\t";
    if (!key.ttl) {
      line += "no expiry";
    } else {
      // Whole seconds, rounded up: a key that has 200ms left shows 1s, not 0s.
      const int64_t secs = (key.ttl->count() + 999) / 1000;
      line += blacklist::formatDuration(secs * 1'000'000'000);
    }
    const std::string canon = canonicalAddress(key.address);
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
  ctx.warn(blacklist::format("%d listed", {count}));
  return kOK;
}

namespace {

// Reads the settings before the command into ctx.settings; next is left at the command. The
// outcome ends the run for -h (the usage on standard output, status 0), -version and a usage
// error (the error line and a hint).
blacklist::SettingsOutcome readSettings(Context& ctx, int argc, const char* const* argv,
                                        const char* const* envp, int& next) {
  blacklist::SettingsOutcome outcome;
  blacklist::FlagsResult r =
      blacklist::parseFlags<CtlSettings>(kSettings, argc, argv, 1, envp, ctx.settings);
  next = r.next;
  if (r.end == blacklist::FlagsResult::End::kHelp) {
    outcome.exit = true;
    outcome.stdoutText = usage(ctx.program);
    return outcome;
  }
  if (r.end == blacklist::FlagsResult::End::kDone && r.commandLineGave("version") &&
      ctx.settings.version) {
    return blacklist::versionOutcome("blacklistctl");
  }
  if (r.end == blacklist::FlagsResult::End::kError) {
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
  outcome.exit = true;
  outcome.stderrText = std::move(ctx.err);
  ctx.err.clear();
  return outcome;
}

}  // namespace

int run(int argc, const char* const* argv, const char* const* envp) {
  Context ctx;
  ctx.envp = envp;
  ctx.program = argc > 0 && argv[0] != nullptr ? argv[0] : "blacklistctl";
  if (size_t slash = ctx.program.rfind('/'); slash != std::string::npos) {
    ctx.program = ctx.program.substr(slash + 1);
  }
  int next = 0;
  blacklist::SettingsOutcome outcome = readSettings(ctx, argc, argv, envp, next);
  if (outcome.exit) return blacklist::finishSettingsOutcome(outcome);
  int status = kOK;
  [&] {
    blacklist::Result<blacklist::RedisAuth> auth = blacklist::loadRedisAuth(envp);
    if (!auth) {
      status = ctx.failure(auth.error());
      return;
    }
    ctx.auth = std::move(*auth);
    if (next >= argc) {
      status = ctx.usageError("no command given (block, unblock, list, cookie, probe or status)");
      return;
    }
    const std::string_view command = argv[next];
    const int subArgc = argc - next;
    const char* const* subArgv = argv + next;
    if (command == "block") {
      status = blockCommand(ctx, subArgc, subArgv);
    } else if (command == "unblock") {
      status = unblockCommand(ctx, subArgc, subArgv);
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
          ctx.usageError(blacklist::format("unknown command %q (block, unblock, list, "
                                           "cookie, probe or status)",
                                           {command}));
    }
  }();
  flushOutput(ctx);
  return status;
}

}  // namespace blacklistctl
