// blacklistctl, the operator's tool: lists and unlists addresses and networks on the blacklist
// and the allowlist, explains why an address is blocked, imports and exports lists and feeds,
// shows the blacklist, mints and checks captcha cookies, probes the running socket service for
// monitoring, and shows from the service's metrics endpoint whether it enforces (status).
//
//   blacklistctl [settings] COMMAND [command flags] [arguments]
//
// The settings are the service's own (same names, same environment variables, same grammar,
// through flags.h), so that one environment file serves both programs. Redis credentials come
// from REDIS_PASSWORD / REDIS_PASSWORD_FILE and REDIS_USERNAME, as for the service. Every key
// is written in the canonical address text that the service asks for.
//
// Exit statuses: 0 success, 1 the operation failed (Redis, a cookie that would not be accepted,
// a failed probe, a status that finds the service not enforcing or its metrics endpoint out of
// reach), 2 a usage error.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "flags.h"
#include "redis_client.h"
#include "result.h"

namespace blacklistctl {

inline constexpr int kOK = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;

// The settings the tool shares with the service.
struct CtlSettings {
  std::string redisAddress = "127.0.0.1:6379";
  int64_t redisDatabase = 0;
  std::string checksumSecret;
  std::string cookieName = "kiv";
  std::string cookieKey;
  std::string socket;
  bool version = false;
};

// What a command runs with: the settings, the credentials, the program name for messages, and
// where its output goes.
struct Context {
  CtlSettings settings;
  blacklist::RedisAuth auth;
  std::string program;
  const char* const* envp = nullptr;  // the environment, for settings a command reads itself
  std::string out;                    // standard output, written by run() at the end of the command
  std::string err;                    // standard error, likewise

  void say(std::string_view line) { (out += line) += '\n'; }
  void warn(std::string_view line) { (err += line) += '\n'; }
  // One error line (with the program's name) and a hint; returns kUsage.
  int usageError(std::string_view line, std::string_view command = {});
  // One error line; returns kFailed.
  int failure(std::string_view line);
};

// Runs the tool; argv[0] is the invocation name, envp the environment. Returns the exit status;
// the output is written as it comes (list streams through flushOutput).
int run(int argc, const char* const* argv, const char* const* envp);

// The canonical address text of an operator's address, or an empty text when it is none.
std::string canonicalAddress(std::string_view typed);

// Commands: args are the arguments after the command's name.
int blockCommand(Context& ctx, int argc, const char* const* argv);
int unblockCommand(Context& ctx, int argc, const char* const* argv);
int listCommand(Context& ctx, int argc, const char* const* argv);
int cookieCommand(Context& ctx, int argc, const char* const* argv);
int probeCommand(Context& ctx, int argc, const char* const* argv);
int statusCommand(Context& ctx, int argc, const char* const* argv);
int allowCommand(Context& ctx, int argc, const char* const* argv);
int disallowCommand(Context& ctx, int argc, const char* const* argv);
int whyCommand(Context& ctx, int argc, const char* const* argv);
int importCommand(Context& ctx, int argc, const char* const* argv);
int exportCommand(Context& ctx, int argc, const char* const* argv);

// Whether the service would accept a cookie value for a client's addresses (canonical texts,
// in the request's order), and the line that says so or why not. The error is a cookie key
// that does not decode.
struct CookieVerdict {
  bool valid = false;
  std::string line;  // "valid: ..." or "not valid: ..."
};
blacklist::Result<CookieVerdict> checkCookie(Context& ctx, std::string_view value,
                                             const std::vector<std::string>& addresses);

// "Redis at ADDRESS: error", the line of every failed Redis operation.
std::string redisError(const Context& ctx, std::string_view error);
// The note every command that changes a list ends with.
inline constexpr std::string_view kSnapshotNote =
    "The service's default snapshot picks this up within 15s (direct lookups, -cached=false, "
    "at once).";

// Writes ctx.out and ctx.err to their descriptors and empties them.
void flushOutput(Context& ctx);

// A client for the configured Redis with the tool's credentials; time-outs of a few seconds.
std::unique_ptr<blacklist::RedisClient> redisClient(const Context& ctx);

// Reads a command's flags (argv[0] is the command's name) into record. Returns -1 to go on,
// with next set to the first argument left; otherwise the exit status, with the usage printed
// for -h or the error line and a hint written.
template <class Record>
int commandFlags(Context& ctx, std::span<const blacklist::FlagDef<Record>> table,
                 std::string_view usage, int argc, const char* const* argv, Record& record,
                 int& next) {
  blacklist::FlagsResult r = blacklist::parseFlags(table, argc, argv, 1, nullptr, record);
  if (r.end == blacklist::FlagsResult::End::kHelp) {
    ctx.out += usage;
    ctx.out += "\nFlags:\n";
    ctx.out += blacklist::flagLines(table);
    return kOK;
  }
  if (r.end == blacklist::FlagsResult::End::kError) return ctx.usageError(r.error, argv[0]);
  next = r.next;
  return -1;
}

}  // namespace blacklistctl
