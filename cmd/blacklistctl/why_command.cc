// `why ADDRESS`: which keys decide about an address. The exact keys ("al:" and "bl:" with the
// address) are read directly; the network keys of both lists are found with SCAN (only they
// hold a "/") and tested for containment. Each deciding key is shown with its time to live,
// then the result, in the service's order: an allow wins over any block. With -cookie, whether
// that cookie would let the address through, by the same check as `cookie -check`.
#include <algorithm>
#include <array>
#include <vector>

#include "ctl.h"
#include "format.h"
#include "keys.h"

namespace blacklistctl {
namespace {

using blacklist::format;
using blacklist::ListKind;

struct WhyFlags {
  std::string cookie;
};
constexpr std::array<blacklist::FlagDef<WhyFlags>, 1> kWhyFlags = {
    blacklist::textFlag("cookie", &WhyFlags::cookie,
                        "a captcha cookie value: say whether it lets the address pass"),
};

constexpr std::string_view kWhyUsage =
    "Usage: blacklistctl [settings] why ADDRESS [-cookie VALUE]\n\n"
    "Shows the keys that allow or block ADDRESS: its own keys (\"al:\" and \"bl:\" with the\n"
    "address) and every network key (found with SCAN) that holds it, each with its time to\n"
    "live; then the result: allowed (an allow wins over any block), blocked or not listed.\n"
    "With -cookie, also whether that cookie lets the address pass, checked as\n"
    "\"cookie -check VALUE -addresses ADDRESS\" does. Exit status 0 when it answered.\n";

// One key that decides, as shown.
struct Found {
  ListKind kind;
  std::string key;
  std::string ttl;
};

// "no expiry", "expires in 59m59s", or empty when the key is gone.
blacklist::Result<std::string> ttlText(blacklist::RedisClient& redis, std::string_view key) {
  blacklist::RedisResult r = redis.command({"pttl", key});
  if (!r.ok()) return blacklist::Error{std::move(r.error)};
  const long long ms = r.reply->integer;
  if (ms == -2) return std::string();
  if (ms < 0) return std::string("no expiry");
  // Whole seconds, rounded up, as `list` shows them.
  return "expires in " + blacklist::formatDuration((ms + 999) / 1000 * 1'000'000'000);
}

}  // namespace

int whyCommand(Context& ctx, int argc, const char* const* argv) {
  WhyFlags f;
  int next = 0;
  // The flags may come before or after the address.
  if (int s = commandFlags<WhyFlags>(ctx, kWhyFlags, kWhyUsage, argc, argv, f, next); s >= 0) {
    return s;
  }
  if (next >= argc) return ctx.usageError("give the address to explain", "why");
  const std::string_view typed = argv[next];
  // Flags after the address too: read the rest as if they followed the command's name.
  std::vector<const char*> rest = {argv[0]};
  rest.insert(rest.end(), argv + next + 1, argv + argc);
  int after = 0;
  if (int s = commandFlags<WhyFlags>(ctx, kWhyFlags, kWhyUsage, static_cast<int>(rest.size()),
                                     rest.data(), f, after);
      s >= 0) {
    return s;
  }
  if (after < static_cast<int>(rest.size())) {
    return ctx.usageError(format("why takes one address, not also %q", {rest[after]}), "why");
  }
  const std::string canon = canonicalAddress(typed);
  if (canon.empty()) {
    return ctx.usageError(format("%q is not an IP address (give IPv4 or IPv6, without port, "
                                 "brackets or zone)",
                                 {typed}),
                          "why");
  }
  const blacklist::Addr addr = *blacklist::parseIP(canon);

  auto redis = redisClient(ctx);
  std::vector<Found> found;
  for (ListKind kind : {ListKind::kAllow, ListKind::kBlock}) {
    const std::string exact = blacklist::entryKey(kind, blacklist::hostNetwork(addr));
    blacklist::RedisResult got = redis->command({blacklist::kLookupCommand, exact});
    if (!got.ok()) return ctx.failure(redisError(ctx, got.error));
    if (got.reply->type != REDIS_REPLY_NIL) {
      blacklist::Result<std::string> ttl = ttlText(*redis, exact);
      if (!ttl) return ctx.failure(redisError(ctx, ttl.error()));
      if (!ttl->empty()) {
        if (!blacklist::listedBy(*got.reply)) {
          // The snapshot takes any value, direct lookups only "1": say so rather than guess.
          *ttl += "; its value is not \"1\", so direct lookups (-cached=false) ignore it";
        }
        found.push_back({kind, exact, std::move(*ttl)});
      }
    }
    std::vector<std::string> networks;
    blacklist::Status scanned =
        blacklist::scanKeys(*redis, blacklist::networkPattern(kind), [&](std::string_view key) {
          std::optional<blacklist::IPNetwork> n =
              blacklist::keyEntry(key.substr(blacklist::listPrefix(kind).size()));
          if (n && blacklist::contains(*n, addr)) networks.emplace_back(key);
        });
    if (!scanned) return ctx.failure(redisError(ctx, scanned.error()));
    std::sort(networks.begin(), networks.end());
    networks.erase(std::unique(networks.begin(), networks.end()), networks.end());
    for (const std::string& key : networks) {
      blacklist::Result<std::string> ttl = ttlText(*redis, key);
      if (!ttl) return ctx.failure(redisError(ctx, ttl.error()));
      if (!ttl->empty()) found.push_back({kind, key, std::move(*ttl)});
    }
  }

  bool allowed = false, blocked = false;
  for (const Found& k : found) {
    const bool allow = k.kind == ListKind::kAllow;
    allowed |= allow;
    blocked |= !allow;
    ctx.say(format("%s %s %s (%s)", {k.key, allow ? "allows" : "blocks", canon, k.ttl}));
  }
  if (allowed) {
    ctx.say(blocked ? "result: allowed (an allow wins over any block)" : "result: allowed");
  } else {
    ctx.say(blocked ? "result: blocked" : "result: not listed");
  }
  if (blacklist::isPrivateIP(addr, /*ignorePrivateIPs=*/true)) {
    ctx.warn(
        format("note: %s is private: the service with its default settings never looks "
               "it up, so it passes whatever the lists say",
               {canon}));
  }
  if (!f.cookie.empty()) {
    blacklist::Result<CookieVerdict> verdict = checkCookie(ctx, f.cookie, {canon});
    if (!verdict) return ctx.failure(verdict.error());
    std::string line = "cookie: " + verdict->line;
    if (verdict->valid && blocked && !allowed) line += " (so the blocked address passes)";
    ctx.say(line);
  }
  return kOK;
}

}  // namespace blacklistctl
