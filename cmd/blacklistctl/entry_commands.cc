// `block`, `unblock`, `allow` and `disallow`: one key per address or network, set to "1" on the
// blacklist ("bl:") or the allowlist ("al:"), or deleted.
//
// Every argument is read before anything is written, so a typo leaves both lists as they were.
// A network with host bits set is refused with the network it would be, never widened behind
// the operator's back; -v6-prefix widens single IPv6 addresses on purpose, since their owners
// rotate through a whole prefix.
#include <array>
#include <chrono>

#include "ctl.h"
#include "entries.h"
#include "format.h"
#include "keys.h"

namespace blacklistctl {
namespace {

using blacklist::format;
using blacklist::IPNetwork;
using blacklist::ListKind;

struct EntryFlags {
  int64_t forNs = 0;
  int64_t v6Prefix = 128;
};

constexpr std::string_view kForHelp =
    "keep the addresses listed this long (1h, 30m); without it, until unblocked";
constexpr std::string_view kV6Help =
    "widen each single IPv6 address to its network of this length (such as 64); IPv4 "
    "addresses stay as given";

constexpr std::array<blacklist::FlagDef<EntryFlags>, 2> kListFlags = {
    blacklist::durationFlag("for", &EntryFlags::forNs, kForHelp),
    blacklist::intFlag("v6-prefix", &EntryFlags::v6Prefix, kV6Help),
};
constexpr std::array<blacklist::FlagDef<EntryFlags>, 1> kUnlistFlags = {
    blacklist::intFlag("v6-prefix", &EntryFlags::v6Prefix, kV6Help),
};

// What one command does: which list, whether it sets or deletes, and its words.
struct Edit {
  std::string_view command;
  ListKind kind;
  bool set;
  std::string_view usage;
  std::string_view done;     // "listed": the line for a key written or deleted
  std::string_view missing;  // "was not listed": the line for a key that was not there
};

constexpr Edit kBlock = {
    "block",
    ListKind::kBlock,
    true,
    "Usage: blacklistctl [settings] block [-for DURATION] [-v6-prefix N] ADDRESS|NETWORK...\n\n"
    "Puts each address on the blacklist: the key \"bl:\" and its canonical text, value \"1\".\n"
    "A network (203.0.113.0/24, 2001:db8::/48) is the key \"bl:\" and its canonical network\n"
    "text; its host bits must be zero. A /32 or /128 is written as the address.\n",
    "listed",
    "was not listed"};
constexpr Edit kUnblock = {
    "unblock",
    ListKind::kBlock,
    false,
    "Usage: blacklistctl [settings] unblock [-v6-prefix N] ADDRESS|NETWORK...\n\n"
    "Deletes each address's key (a key is never set to \"0\": in the snapshot mode any value "
    "blocks).\nA network's key is the network's own: unblocking an address leaves the network "
    "that holds it.\n",
    "unlisted",
    "was not listed"};
constexpr Edit kAllow = {
    "allow",
    ListKind::kAllow,
    true,
    "Usage: blacklistctl [settings] allow [-for DURATION] [-v6-prefix N] ADDRESS|NETWORK...\n\n"
    "Puts each address or network on the allowlist: the key \"al:\" and its canonical text,\n"
    "value \"1\". An allow wins over any block, of the address or of a network holding it.\n",
    "allowed",
    "was not allowed"};
constexpr Edit kDisallow = {"disallow",
                            ListKind::kAllow,
                            false,
                            "Usage: blacklistctl [settings] disallow [-v6-prefix N] "
                            "ADDRESS|NETWORK...\n\n"
                            "Deletes each address's or network's allowlist key.\n",
                            "disallowed",
                            "was not allowed"};

int edit(const Edit& e, Context& ctx, int argc, const char* const* argv) {
  EntryFlags f;
  int next = 0;
  const int s = e.set ? commandFlags<EntryFlags>(ctx, kListFlags, e.usage, argc, argv, f, next)
                      : commandFlags<EntryFlags>(ctx, kUnlistFlags, e.usage, argc, argv, f, next);
  if (s >= 0) return s;
  if (f.forNs < 0 || (f.forNs > 0 && f.forNs < 1'000'000)) {
    return ctx.usageError("-for must be at least 1ms (or left out for no expiry)", e.command);
  }
  if (f.v6Prefix < 1 || f.v6Prefix > 128) {
    return ctx.usageError(format("-v6-prefix must be 1 to 128, not %d", {f.v6Prefix}), e.command);
  }
  if (next >= argc) return ctx.usageError("give at least one address", e.command);
  std::vector<IPNetwork> entries;
  for (int i = next; i < argc; i++) {
    blacklist::Result<IPNetwork> n =
        parseEntry(blacklist::trimUnicodeSpace(argv[i]), static_cast<int>(f.v6Prefix));
    if (!n) return ctx.usageError(n.error(), e.command);
    entries.push_back(*n);
  }

  auto redis = redisClient(ctx);
  const std::chrono::milliseconds ttl(f.forNs / 1'000'000);
  for (size_t i = 0; i < entries.size(); i++) {
    const std::string text = blacklist::entryText(entries[i]);
    const std::string key = blacklist::entryKey(e.kind, entries[i]);
    const std::string_view typed = argv[next + static_cast<int>(i)];
    if (!e.set) {
      blacklist::Result<bool> removed = blacklist::deleteKey(*redis, key);
      if (!removed) return ctx.failure(redisError(ctx, removed.error()));
      ctx.say(*removed ? std::string(e.done) + " " + text : text + " " + std::string(e.missing));
      continue;
    }
    if (blacklist::Status st = blacklist::setListed(*redis, key, ttl); !st) {
      return ctx.failure(redisError(ctx, st.error()));
    }
    std::string line = std::string(e.done) + " " + text;
    if (text != typed) line += format(" (given as %s)", {typed});
    line += f.forNs > 0 ? " for " + blacklist::formatDuration(f.forNs) : " with no expiry";
    ctx.say(line);
    if (e.kind != ListKind::kBlock) continue;
    // Listed all the same: a service run with -ignore-private-ips=false does look it up, and
    // an operator may be preparing one. But with the defaults the key never blocks anything.
    if (entries[i] == blacklist::hostNetwork(entries[i].base)) {
      if (blacklist::isPrivateIP(entries[i].base, /*ignorePrivateIPs=*/true)) {
        ctx.warn(format(
            "note: %s is private: the service with its default settings never looks it up, so "
            "this key blocks only where it runs with -ignore-private-ips=false",
            {text}));
      }
    } else if (std::optional<std::string> special = blacklist::overlapsSpecialUse(entries[i])) {
      ctx.warn(format("note: %s overlaps the special-use network %s", {text, *special}));
    }
  }
  ctx.say(kSnapshotNote);
  return kOK;
}

}  // namespace

int blockCommand(Context& ctx, int argc, const char* const* argv) {
  return edit(kBlock, ctx, argc, argv);
}
int unblockCommand(Context& ctx, int argc, const char* const* argv) {
  return edit(kUnblock, ctx, argc, argv);
}
int allowCommand(Context& ctx, int argc, const char* const* argv) {
  return edit(kAllow, ctx, argc, argv);
}
int disallowCommand(Context& ctx, int argc, const char* const* argv) {
  return edit(kDisallow, ctx, argc, argv);
}

}  // namespace blacklistctl
