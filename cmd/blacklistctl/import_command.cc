// `import FILE|-`: lists every entry of a file on the blacklist (or, with -allow, the
// allowlist), fast enough for feeds of millions of entries: the file is written through one
// pipelined connection as it is parsed.
//
// Lines that cannot be listed (no address, host bits set, a special-use network without
// -force) are warned about and skipped: one bad line of a third party's feed must not stop the
// rest. With -feed NAME the import keeps the feed in step: the keys it lists are added to the
// feed's set, and the keys that left the feed since the last import are taken out of the set
// and deleted, unless another feed still lists them.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_set>
#include <vector>

#include "ctl.h"
#include "format.h"
#include "import_line.h"
#include "keys.h"
#include "pipeline.h"

namespace blacklistctl {
namespace {

using blacklist::format;
using blacklist::ListKind;

struct ImportFlags {
  int64_t forNs = 0;
  bool dryRun = false;
  std::string feed;
  bool allow = false;
  bool force = false;
};

constexpr std::array<blacklist::FlagDef<ImportFlags>, 5> kImportFlags = {
    blacklist::durationFlag("for", &ImportFlags::forNs,
                            "keep the entries listed this long (also those already listed); "
                            "without it, until taken off"),
    blacklist::boolFlag("dry-run", &ImportFlags::dryRun,
                        "print what would change and the counts; write nothing"),
    blacklist::textFlag("feed", &ImportFlags::feed,
                        "the file is the whole of this feed: keep the feed's keys in step"),
    blacklist::boolFlag("allow", &ImportFlags::allow, "import into the allowlist (al: keys)"),
    blacklist::boolFlag("force", &ImportFlags::force,
                        "list special-use networks too (loopback, private, multicast, ...)"),
};

constexpr std::string_view kImportUsage =
    "Usage: blacklistctl [settings] import [-for DURATION] [-dry-run] [-feed NAME] [-allow]\n"
    "                                     [-force] FILE|-\n\n"
    "Lists every address or network of FILE (\"-\": standard input) on the blacklist, or with\n"
    "-allow on the allowlist. The format is recognised line by line: one address or network a\n"
    "line, with comments after \"#\" or \";\" and blank lines skipped, which reads plain lists,\n"
    "DROP lists (\"203.0.113.0/24 ; SBL123456\") and netsets alike. A line that is no address\n"
    "or network, a network with host bits set (with the network it would be as a hint) and,\n"
    "without -force, an entry overlapping a special-use network are warned about and skipped;\n"
    "the import goes on.\n\n"
    "With -feed NAME the file is taken as the whole feed. Its keys are recorded in the Redis set\n"
    "\"blacklist:feed:NAME\"; a key recorded there by an earlier import that the file no longer\n"
    "holds is taken out of the set and deleted from the list, except when the set of another\n"
    "feed still holds it: then it stays listed for that feed.\n\n"
    "Ends with one line: added, already there, removed, refused. Shows its progress on standard\n"
    "error when that is a terminal.\n";

bool validFeedName(std::string_view name) {
  if (name.empty() || name.size() > 200) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

blacklist::Result<std::string> readInput(const std::string& path) {
  const bool stdinInput = path == "-";
  const int fd = stdinInput ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return blacklist::Error{format("open %s: %s", {path, strerror(errno)})};
  std::string data;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      if (!stdinInput) ::close(fd);
      return blacklist::Error{format("read %s: %s", {path, strerror(e)})};
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  if (!stdinInput) ::close(fd);
  return data;
}

// A bar on standard error, redrawn after each batch, when that is a terminal; it counts the
// bytes of the file read so far.
class Progress {
 public:
  explicit Progress(size_t total) : total_(total), shown_(::isatty(STDERR_FILENO) == 1) {}
  void update(size_t done) {
    if (!shown_ || total_ == 0) return;
    const size_t width = 40, filled = done * width / total_;
    std::string bar = "\rimport [";
    bar.append(filled, '#');
    bar.append(width - filled, ' ');
    bar += format("] %d%%", {done * 100 / total_});
    write(bar);
  }
  void finish() {
    if (shown_ && total_ > 0) write("\r\x1b[K");
  }

 private:
  static void write(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      text.remove_prefix(static_cast<size_t>(n));
    }
  }
  size_t total_;
  bool shown_;
};

// The keys that an earlier import recorded for the feed, read before this one writes.
blacklist::Result<std::vector<std::string>> feedMembers(Context& ctx, const std::string& set) {
  auto redis = redisClient(ctx);
  blacklist::RedisResult members = redis->command({"smembers", set});
  if (!members.ok()) return blacklist::Error{redisError(ctx, members.error)};
  std::vector<std::string> out;
  for (size_t i = 0; i < members.reply->elements; i++) {
    out.emplace_back(members.reply->element[i]->str, members.reply->element[i]->len);
  }
  return out;
}

// For each key that left the feed, the name of another feed whose set still holds it (empty:
// none does).
blacklist::Result<std::vector<std::string>> keptBy(Context& ctx, const std::string& ownSet,
                                                   const std::vector<std::string>& leaving) {
  std::vector<std::string> kept(leaving.size());
  if (leaving.empty()) return kept;
  auto redis = redisClient(ctx);
  std::vector<std::string> others;
  blacklist::Status s =
      blacklist::scanKeys(*redis, blacklist::kFeedPattern, [&](std::string_view set) {
        if (set != ownSet) others.emplace_back(set);
      });
  if (!s) return blacklist::Error{redisError(ctx, s.error())};
  std::sort(others.begin(), others.end());
  others.erase(std::unique(others.begin(), others.end()), others.end());
  if (others.empty()) return kept;

  blacklist::Result<Pipeline> p = Pipeline::open(ctx, [&](size_t tag, const redisReply& r) {
    const size_t key = tag / others.size(), feed = tag % others.size();
    if (r.integer == 1 && kept[key].empty()) {
      kept[key] = others[feed].substr(blacklist::kFeedPrefix.size());
    }
  });
  if (!p) return blacklist::Error{p.error()};
  for (size_t k = 0; k < leaving.size() && s; k++) {
    for (size_t f = 0; f < others.size() && s; f++) {
      s = p->add({"sismember", others[f], leaving[k]}, k * others.size() + f);
    }
  }
  if (s) s = p->flush();
  if (!s) return blacklist::Error{s.error()};
  return kept;
}

std::string keyText(std::string_view key, ListKind kind) {
  const std::string_view prefix = blacklist::listPrefix(kind);
  if (key.substr(0, prefix.size()) == prefix) key.remove_prefix(prefix.size());
  return std::string(key);
}

}  // namespace

int importCommand(Context& ctx, int argc, const char* const* argv) {
  ImportFlags f;
  int next = 0;
  if (int s = commandFlags<ImportFlags>(ctx, kImportFlags, kImportUsage, argc, argv, f, next);
      s >= 0) {
    return s;
  }
  if (next >= argc) {
    return ctx.usageError("give the file to import (\"-\": standard input)", "import");
  }
  if (next + 1 < argc) {
    return ctx.usageError(format("import reads one file, not also %q", {argv[next + 1]}), "import");
  }
  if (f.forNs < 0 || (f.forNs > 0 && f.forNs < 1'000'000)) {
    return ctx.usageError("-for must be at least 1ms (or left out for no expiry)", "import");
  }
  if (!f.feed.empty() && !validFeedName(f.feed)) {
    return ctx.usageError(
        format("%q is no feed name (letters, digits, \"-\", \"_\" and \".\")", {f.feed}), "import");
  }
  const ListKind kind = f.allow ? ListKind::kAllow : ListKind::kBlock;

  blacklist::Result<std::string> input = readInput(argv[next]);
  if (!input) return ctx.failure(input.error());

  const std::string ownSet = f.feed.empty() ? std::string() : blacklist::feedKey(f.feed);
  std::vector<std::string> members;
  if (!f.feed.empty()) {
    blacklist::Result<std::vector<std::string>> m = feedMembers(ctx, ownSet);
    if (!m) return ctx.failure(m.error());
    members = std::move(*m);
  }

  // The file is parsed as it is written: each chunk of new keys goes out while the next one is
  // parsed. Per chunk, one EXISTS counts the keys already there, one MSET (with -for, one SET
  // each) lists them and one SADD records them for the feed; variadic commands spare Redis
  // most of its work per command. A dry run asks EXISTS of each key instead, to say which.
  constexpr size_t kChunk = 500;
  constexpr size_t kIgnored = ~size_t{0}, kCounted = kIgnored - 1;
  std::deque<std::string> keys;  // each new key once, in the file's order; never moves
  std::unordered_set<std::string_view> wanted;
  std::vector<bool> present;  // of a dry run
  size_t already = 0, refused = 0;
  Progress progress(input->size());
  blacklist::Result<Pipeline> p = Pipeline::open(ctx, [&](size_t tag, const redisReply& r) {
    if (tag == kCounted) {
      already += static_cast<size_t>(r.integer);
    } else if (tag != kIgnored) {
      present[tag] = r.integer > 0;
    }
  });
  if (!p) return ctx.failure(p.error());
  size_t parsed = 0;  // bytes of the file read so far
  p->onBatch = [&](size_t) { progress.update(parsed); };

  blacklist::Status s;
  const std::string ttl = std::to_string(f.forNs / 1'000'000);
  std::vector<std::string_view> exists, mset, sadd;
  size_t chunkFrom = 0;
  auto sendChunk = [&] {
    const size_t to = keys.size();
    if (f.dryRun) {
      present.resize(to);
      for (size_t i = chunkFrom; i < to && s; i++) s = p->add({"exists", keys[i]}, i);
      chunkFrom = to;
      return;
    }
    exists.assign({"exists"});
    mset.assign({"mset"});
    sadd.assign({"sadd", ownSet});
    for (size_t i = chunkFrom; i < to; i++) {
      exists.push_back(keys[i]);
      mset.insert(mset.end(), {keys[i], "1"});
      sadd.push_back(keys[i]);
    }
    s = p->add(exists, kCounted);
    if (s && f.forNs == 0) s = p->add(mset, kIgnored);
    for (size_t i = chunkFrom; i < to && s && f.forNs > 0; i++) {
      s = p->add({"set", keys[i], "1", "px", ttl}, kIgnored);
    }
    if (s && !f.feed.empty()) s = p->add(sadd, kIgnored);
    chunkFrom = to;
  };

  std::string_view rest = *input;
  for (size_t lineNo = 1; !rest.empty() && s; lineNo++) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    parsed = input->size() - rest.size();
    ImportLine l = parseImportLine(line);
    if (l.kind == ImportLine::Kind::kNothing) continue;
    if (l.kind == ImportLine::Kind::kRefused) {
      ctx.warn(format("line %d: %s (skipped)", {lineNo, l.error}));
      refused++;
      continue;
    }
    if (!f.force) {
      if (std::optional<std::string> special = blacklist::overlapsSpecialUse(l.network)) {
        ctx.warn(
            format("line %d: %s overlaps the special-use network %s (skipped; -force "
                   "lists it)",
                   {lineNo, l.text, *special}));
        refused++;
        continue;
      }
    }
    keys.push_back(blacklist::entryKey(kind, l.network));
    if (!wanted.insert(keys.back()).second) {
      keys.pop_back();  // listed once
      continue;
    }
    if (keys.size() - chunkFrom == kChunk) sendChunk();
  }
  if (s && chunkFrom < keys.size()) sendChunk();
  if (s) s = p->flush();
  progress.finish();
  if (!s) return ctx.failure(s.error());

  if (f.dryRun) {
    already = 0;
    for (size_t i = 0; i < keys.size(); i++) {
      if (present[i]) {
        already++;
      } else {
        ctx.say("would add " + keyText(keys[i], kind));
      }
    }
  }
  const size_t added = keys.size() - already;

  // The keys that left the feed: out of its set, and off the list unless another feed has
  // them.
  std::vector<std::string> leaving;
  for (std::string& m : members) {
    if (wanted.count(m) == 0) leaving.push_back(std::move(m));
  }
  blacklist::Result<std::vector<std::string>> kept = keptBy(ctx, ownSet, leaving);
  if (!kept) return ctx.failure(kept.error());
  size_t removed = 0;
  blacklist::Result<Pipeline> q = Pipeline::open(ctx, [&](size_t tag, const redisReply& r) {
    if (tag == kCounted) removed += static_cast<size_t>(r.integer);  // DEL
  });
  if (!q) return ctx.failure(q.error());
  for (size_t i = 0; i < leaving.size() && s; i++) {
    const std::string text = keyText(leaving[i], kind);
    if (!(*kept)[i].empty()) {
      ctx.say(format("%s %s: the feed %s lists it too",
                     {f.dryRun ? "would keep" : "kept", text, (*kept)[i]}));
    } else if (f.dryRun) {
      removed++;
      ctx.say("would remove " + text);
    }
    if (f.dryRun) continue;
    s = q->add({"srem", ownSet, leaving[i]}, kIgnored);
    if (s && (*kept)[i].empty()) s = q->add({"del", leaving[i]}, kCounted);
  }
  if (s) s = q->flush();
  if (!s) return ctx.failure(s.error());

  if (f.dryRun) {
    ctx.say(
        format("dry run: would add %d, already there %d, would remove %d, refused %d; "
               "nothing written",
               {added, already, removed, refused}));
    return kOK;
  }
  ctx.say(format("added %d, already there %d, removed %d, refused %d",
                 {added, already, removed, refused}));
  ctx.say(kSnapshotNote);
  return kOK;
}

}  // namespace blacklistctl
