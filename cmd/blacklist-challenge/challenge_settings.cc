/*
 * Turns the command line and the environment into a checked ChallengeSettings and decodes the keys
 * in it. parseChallengeSettings fills the record through the kFlags table, answers a version
 * request, then runs checkRanges; a failure leaves through usageOutcome with a usage text made
 * from the same table. prepareKeys is a separate step that reads the parsed key texts, so it has
 * to follow a successful parse.
 */
#include "challenge_settings.h"

#include <array>

#include "cookie_mint.h"
#include "crypto.h"
#include "flags.h"
#include "format.h"

namespace blacklist::challenge {
namespace {

using Def = FlagDef<ChallengeSettings>;
using S = ChallengeSettings;

// Each row ties a flag's name to the field it fills and to its help text. Parsing and the usage
// text both read this table, so one row is enough for both. The size is written out: a row added
// without raising it does not compile.
constexpr std::array<Def, 18> kFlags = {
    textFlag("listen", &S::listen, "host:port on a loopback address, or a Unix socket path"),
    textFlag("metrics-listen", &S::metricsListen,
             "where to serve /metrics and /healthz: host:port, or a unix socket path (default: "
             "not served)"),
    textFlag("cookie-name", &S::cookieName, "the name of the captcha cookie"),
    textFlag("cookie-key", &S::cookieKey,
             "The human cookie AES-256 key (base64-encoded); 32 bytes select encrypted cookies"),
    textFlag("checksum-secret", &S::checksumSecret,
             "the secret to use when calculating the captcha cookie checksum"),
    boolFlag("ignore-private-ips", &S::ignorePrivateIPs,
             "ignore private IPs when building the candidate list, as the decision service does"),
    boolFlag("trace", &S::trace, "trace how each request's candidate list is built"),
    intFlag("difficulty", &S::difficulty, "leading zero bits the proof of work needs (0 to 64)"),
    durationFlag("cookie-lifetime", &S::cookieLifetimeNs, "how long the captcha cookie lasts"),
    durationFlag("challenge-lifetime", &S::challengeLifetimeNs,
                 "how long a challenge can be solved"),
    textFlag("remote-header", &S::remoteHeader,
             "the header in which the front-end passes the client's remote address"),
    boolFlag("secure-cookie", &S::secureCookie,
             "mark the cookies Secure (HTTPS only), unless the front-end reports plain http"),
    textFlag("proto-header", &S::protoHeader,
             "the header in which the front-end passes the client's scheme (http or https)"),
    textFlag("challenge-key", &S::challengeKey,
             "base64 of the challenges' MAC key, 32 bytes or more (default: random at start)"),
    durationFlag("noscript-wait", &S::noscriptWaitNs,
                 "wait before the form without JavaScript is accepted (0: no such form)"),
    intFlag("max-connections", &S::maxConnections,
            "connections served at once; more wait in the listen queue"),
    durationFlag("request-timeout", &S::requestTimeoutNs,
                 "the longest a request may take to arrive whole, from its connection's start "
                 "or the previous answer; then the connection is closed"),
    boolFlag("version", &S::version, "Show the program version"),
};

// The token characters of RFC 9110, which header and cookie names are made of.
bool isToken(std::string_view s) {
  // The loop below would accept an empty name, having no character to refuse.
  if (s.empty()) return false;
  for (char c : s) {
    // Plain comparisons keep the answer independent of the locale. A space, '=', ';', ':' and
    // bytes above 127 match nothing here and are refused.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// The first value out of its range, as an error line's message.
Status checkRanges(const ChallengeSettings& s) {
  if (s.difficulty < 0 || s.difficulty > 64) {
    return Error{
        format("invalid value %d for flag -difficulty: not between 0 and 64", {s.difficulty})};
  }
  // Durations are held in nanoseconds, so this bound is one second: 999ms is refused and 1s
  // passes.
  if (s.cookieLifetimeNs < 1'000'000'000) {
    return Error{"invalid value for flag -cookie-lifetime: less than a second"};
  }
  if (s.challengeLifetimeNs < 1'000'000'000) {
    return Error{"invalid value for flag -challenge-lifetime: less than a second"};
  }
  // Zero passes because it has its own meaning, no form without JavaScript.
  if (s.noscriptWaitNs < 0) return Error{"invalid value for flag -noscript-wait: negative"};
  // isToken also refuses an empty name, so an empty value cannot serve to switch off this setting
  // or either of the two headers below.
  if (!isToken(s.cookieName)) {
    return Error{
        format("invalid value %q for flag -cookie-name: not a cookie name", {s.cookieName})};
  }
  if (!isToken(s.remoteHeader)) {
    return Error{
        format("invalid value %q for flag -remote-header: not a header name", {s.remoteHeader})};
  }
  if (!isToken(s.protoHeader)) {
    return Error{
        format("invalid value %q for flag -proto-header: not a header name", {s.protoHeader})};
  }
  if (s.maxConnections < 1 || s.maxConnections > 1'000'000) {
    return Error{format("invalid value %d for flag -max-connections: not between 1 and 1000000",
                        {s.maxConnections})};
  }
  if (s.requestTimeoutNs < 100'000'000) {
    return Error{"invalid value for flag -request-timeout: less than 100ms"};
  }
  return {};
}

}  // namespace

std::string challengeUsage(std::string_view program) {
  return format("Usage of %s:\n", {program}) + flagLines<ChallengeSettings>(kFlags);
}

SettingsOutcome parseChallengeSettings(int argc, const char* const* argv, const char* const* envp,
                                       ChallengeSettings& out) {
  // argc may be 0 and argv[0] null, and a string_view must not be built from a null pointer; the
  // fixed name then stands in the usage text.
  std::string_view program =
      argc > 0 && argv[0] != nullptr ? argv[0] : std::string_view("blacklist-challenge");
  FlagsResult r = parseFlags<ChallengeSettings>(kFlags, argc, argv, 1, envp, out);
  // As for the service, only the command line asks for the version, before any range check.
  if (r.ok() && r.commandLineGave("version") && out.version) {
    return versionOutcome("blacklist-challenge");
  }
  // Ranges are checked only after a clean parse, so a parse error keeps its own message.
  if (r.ok()) {
    Status ranges = checkRanges(out);
    if (ranges.ok()) return {};
    // A range failure is turned into a parse error here, so that both kinds end in the same
    // usageOutcome call below.
    r.end = FlagsResult::End::kError;
    r.error = ranges.error();
  }
  return usageOutcome(r, challengeUsage(program));
}

Status prepareKeys(ChallengeSettings& s) {
  std::string err;
  // Cleared first, so that an empty cookieKey leaves no bytes from an earlier call.
  s.cookieKeyBytes.clear();
  if (!s.cookieKey.empty() && !base64Decode(s.cookieKey, s.cookieKeyBytes, err)) {
    return Error{"invalid cookie key: " + err};
  }
  if (s.challengeKey.empty()) {
    // This key exists only in this process: a challenge issued before a restart, or by another
    // instance with its own random key, does not verify under it. Instances that must accept each
    // other's challenges need the same challenge-key.
    std::optional<std::string> key = randomBytes(32);
    if (!key) return Error{"no random bytes for the challenge key"};
    s.challengeKeyBytes = *key;
    return {};
  }
  if (!base64Decode(s.challengeKey, s.challengeKeyBytes, err)) {
    return Error{"invalid challenge key: " + err};
  }
  // The length is that of the decoded bytes, not of the text: 32 base64 characters give only 24
  // bytes and are refused, while 32 bytes take 44 characters with padding.
  if (s.challengeKeyBytes.size() < 32) {
    return Error{format("invalid challenge key: %d bytes, at least 32 needed",
                        {s.challengeKeyBytes.size()})};
  }
  return {};
}

}  // namespace blacklist::challenge
