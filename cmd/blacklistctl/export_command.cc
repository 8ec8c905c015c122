// `export`: the entries of the blacklist (or, with -allow, the allowlist, or with -feed the
// keys one feed recorded) in the plain format that `import` reads: one canonical address or
// network a line, sorted, so that two exports of the same lists compare equal and
// `export | import -` lists the same entries again.
#include <algorithm>
#include <array>
#include <vector>

#include "ctl.h"
#include "format.h"
#include "keys.h"

namespace blacklistctl {
namespace {

using blacklist::format;
using blacklist::IPNetwork;
using blacklist::ListKind;

struct ExportFlags {
  bool allow = false;
  std::string feed;
};
constexpr std::array<blacklist::FlagDef<ExportFlags>, 2> kExportFlags = {
    blacklist::boolFlag("allow", &ExportFlags::allow, "the allowlist (al: keys)"),
    blacklist::textFlag("feed", &ExportFlags::feed, "only the keys this feed's imports listed"),
};

constexpr std::string_view kExportUsage =
    "Usage: blacklistctl [settings] export [-allow] [-feed NAME]\n\n"
    "Prints every entry of the blacklist (with -allow, of the allowlist) as one canonical\n"
    "address or network a line, sorted; with -feed, only those that the feed's imports listed.\n"
    "Keys that are no address or network are left out, with a count on standard error.\n";

// Addresses in byte order, IPv4 (mapped) ones before most IPv6; a network before the longer
// ones inside it.
bool before(const IPNetwork& a, const IPNetwork& b) {
  if (a.base.bytes != b.base.bytes) return a.base.bytes < b.base.bytes;
  return a.length < b.length;
}

}  // namespace

int exportCommand(Context& ctx, int argc, const char* const* argv) {
  ExportFlags f;
  int next = 0;
  if (int s = commandFlags<ExportFlags>(ctx, kExportFlags, kExportUsage, argc, argv, f, next);
      s >= 0) {
    return s;
  }
  if (next < argc) return ctx.usageError("export takes no arguments", "export");
  const ListKind kind = f.allow ? ListKind::kAllow : ListKind::kBlock;
  const std::string_view prefix = blacklist::listPrefix(kind);

  auto redis = redisClient(ctx);
  std::vector<IPNetwork> entries;
  size_t skipped = 0;
  auto take = [&](std::string_view key) {
    if (key.substr(0, prefix.size()) != prefix) return;  // a feed's key of the other list
    std::optional<IPNetwork> n = blacklist::keyEntry(key.substr(prefix.size()));
    if (n) {
      entries.push_back(*n);
    } else {
      skipped++;
    }
  };
  if (f.feed.empty()) {
    if (blacklist::Status s = blacklist::scanKeys(*redis, blacklist::listPattern(kind), take); !s) {
      return ctx.failure(redisError(ctx, s.error()));
    }
  } else {
    blacklist::RedisResult members = redis->command({"smembers", blacklist::feedKey(f.feed)});
    if (!members.ok()) return ctx.failure(redisError(ctx, members.error));
    for (size_t i = 0; i < members.reply->elements; i++) {
      take(std::string_view(members.reply->element[i]->str, members.reply->element[i]->len));
    }
  }
  std::sort(entries.begin(), entries.end(), before);
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  for (const IPNetwork& n : entries) ctx.say(blacklist::entryText(n));
  if (skipped > 0) {
    ctx.warn(format("%d keys left out: no address or network (they match nothing)", {skipped}));
  }
  return kOK;
}

}  // namespace blacklistctl
