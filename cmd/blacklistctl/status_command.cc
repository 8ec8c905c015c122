// `status`: whether the running service enforces, and what it did over the last minute, read
// from its metrics endpoint. The service fails open by design, so its answers alone never show
// that it has stopped blocking: this is the operator's look at it.
//
// The endpoint is the -endpoint flag, else BLACKLIST_METRICS_LISTEN from the environment, else
// that name in the settings file the units read (-settings, /etc/blacklist/blacklist.env by
// default). A look is three GETs: /metrics (the counters now), /healthz (the enforcing rule's
// verdict) and /minute (each counter's increase over the last minute). With -watch the look is
// redrawn every second with a chart of the last minute's rates, computed here from the
// differences of one /metrics scrape a second.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <deque>
#include <optional>
#include <thread>

#include "ctl.h"
#include "format.h"
#include "io.h"
#include "metrics_client.h"

namespace blacklistctl {
namespace {

using blacklist::format;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kDefaultSettings = "/etc/blacklist/blacklist.env";
constexpr std::string_view kListenName = "BLACKLIST_METRICS_LISTEN";

struct StatusFlags {
  std::string endpoint;
  std::string settings{kDefaultSettings};
  bool watch = false;
  int64_t rounds = 0;
};

constexpr std::array<blacklist::FlagDef<StatusFlags>, 4> kStatusFlags = {
    blacklist::textFlag("endpoint", &StatusFlags::endpoint,
                        "the metrics endpoint: a Unix socket path or host:port (default: "
                        "BLACKLIST_METRICS_LISTEN from the environment, else from -settings)"),
    blacklist::textFlag("settings", &StatusFlags::settings,
                        "the service's settings file, NAME=value lines, read for "
                        "BLACKLIST_METRICS_LISTEN"),
    blacklist::boolFlag("watch", &StatusFlags::watch,
                        "redraw every second, with a chart of the last minute's rates"),
    blacklist::intFlag("rounds", &StatusFlags::rounds,
                       "with -watch, stop after this many rounds (0: until interrupted)"),
};

constexpr std::string_view kStatusUsage =
    "Usage: blacklistctl [settings] status [-endpoint ADDRESS] [-settings FILE] [-watch "
    "[-rounds N]]\n\n"
    "Reads the service's metrics endpoint (BLACKLIST_METRICS_LISTEN) and shows whether it\n"
    "enforces and why, its snapshot, and the last minute's requests, fail-opens, cookie passes,\n"
    "Redis connection failures and refreshes. Exit status 0 when the service enforces, 1 when\n"
    "it does not or the endpoint cannot be reached, 2 for a usage error.\n";

// The pass reasons that are fail-opens: the service let the request through unjudged.
constexpr std::array<std::string_view, 4> kFailOpenReasons = {"lookup_failed", "deadline_missed",
                                                              "invalid_request", "no_snapshot"};

std::string fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return std::string(s);
}

// The last value of name in a settings file (systemd's EnvironmentFile= grammar, as far as the
// shipped file uses it: NAME=value lines, "#" or ";" comments, optional quotes around a value).
// nullopt when the file does not set it; the error when it cannot be read, unless it is the
// default file and missing.
blacklist::Result<std::optional<std::string>> settingFromFile(const std::string& path,
                                                              std::string_view name,
                                                              bool missingIsFine) {
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) {
    if (errno == ENOENT && missingIsFine) return std::optional<std::string>();
    return blacklist::Error{"settings file " + path + ": " + blacklist::errText(errno)};
  }
  std::string text;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) text.append(buf, n);
  std::fclose(f);

  std::optional<std::string> value;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string line = trimmed(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos || trimmed(std::string_view(line).substr(0, eq)) != name) continue;
    std::string v = trimmed(std::string_view(line).substr(eq + 1));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    value = std::move(v);
  }
  return value;
}

const char* environmentValue(const char* const* envp, std::string_view name) {
  for (const char* const* e = envp; e != nullptr && *e != nullptr; e++) {
    std::string_view entry(*e);
    if (entry.size() > name.size() && entry.substr(0, name.size()) == name &&
        entry[name.size()] == '=')
      return *e + name.size() + 1;
  }
  return nullptr;
}

// One look at the endpoint.
struct Look {
  std::string failure;  // set when the endpoint could not be read: the one line to show
  bool enforcing = false;
  std::string health;
  std::vector<Sample> now, minute;
  double window = 0;
  Clock::time_point at;
};

Look look(const std::string& address) {
  Look l;
  auto get = [&](std::string_view path) -> std::optional<HttpAnswer> {
    blacklist::Result<HttpAnswer> a = httpGet(address, path);
    if (!a) {
      l.failure = format("cannot reach the metrics endpoint at %s: %s", {address, a.error()});
      return std::nullopt;
    }
    return std::move(*a);
  };
  auto samples = [&](std::string_view path,
                     std::vector<Sample>& into) -> std::optional<std::string> {
    std::optional<HttpAnswer> a = get(path);
    if (!a) return std::nullopt;
    if (a->status != 200) {
      l.failure = format(
          "the metrics endpoint at %s answers %s with status %d: is it the "
          "service's endpoint?",
          {address, path, a->status});
      return std::nullopt;
    }
    blacklist::Result<std::vector<Sample>> parsed = parseSamples(a->body);
    if (!parsed) {
      l.failure = format(
          "the metrics endpoint at %s answers %s with text that is not the "
          "Prometheus format: %s",
          {address, path, parsed.error()});
      return std::nullopt;
    }
    into = std::move(*parsed);
    return std::move(a->body);
  };

  l.at = Clock::now();
  if (!samples("/metrics", l.now)) return l;
  std::optional<HttpAnswer> h = get("/healthz");
  if (!h) return l;
  if (h->status != 200 && h->status != 503) {
    l.failure = format(
        "the metrics endpoint at %s answers /healthz with status %d: is it the "
        "service's endpoint?",
        {address, h->status});
    return l;
  }
  l.enforcing = h->status == 200;
  l.health = trimmed(std::string_view(h->body).substr(0, h->body.find('\n')));
  if (l.health.empty()) l.health = l.enforcing ? "enforcing" : "not enforcing";
  std::optional<std::string> minute = samples("/minute", l.minute);
  if (!minute) return l;
  l.window = windowSeconds(*minute).value_or(0);
  return l;
}

// What status prints for a look that reached the endpoint.
std::string describe(const Look& l) {
  std::string out = l.health + "\n";

  const Sum addresses = sumOf(l.now, "blacklist_snapshot_addresses");
  const Sum age = sumOf(l.now, "blacklist_snapshot_age_seconds");
  const Sum interval = sumOf(l.now, "blacklist_refresh_interval_seconds");
  if (addresses.found) {
    out += format("snapshot: %s %s, ",
                  {fixed(addresses.value, 0), addresses.value == 1 ? "address" : "addresses"});
    out += !age.found              ? "age not reported"
           : std::isinf(age.value) ? "no successful refresh yet"
                                   : "refreshed " + fixed(age.value, 1) + "s ago";
    if (interval.found)
      out += " (every " + fixed(interval.value, interval.value < 1 ? 1 : 0) + "s)";
    out += "\n";
  } else {
    out += "snapshot: not reported\n";
  }

  const std::string over = "over the last " + fixed(l.window, 0) + "s";
  const double ok = sumOf(l.minute, "blacklist_requests_total", "verdict", "ok").value;
  const double block = sumOf(l.minute, "blacklist_requests_total", "verdict", "block").value;
  if (l.window >= 1) {
    out += format("requests/s %s: %s ok, %s block\n",
                  {over, fixed(ok / l.window, 1), fixed(block / l.window, 1)});
  } else {
    out += "requests/s: not measured yet (the endpoint has just started)\n";
  }

  double failOpen = 0;
  for (std::string_view reason : kFailOpenReasons)
    failOpen += sumOf(l.minute, "blacklist_passes_total", "reason", reason).value;
  const double total = ok + block;
  if (total == 0) {
    out += "fail-open " + over + ": no requests\n";
  } else {
    out += format("fail-open %s: %s%% (%s of %s requests)\n",
                  {over, fixed(100 * failOpen / total, 2), fixed(failOpen, 0), fixed(total, 0)});
  }

  const double checksum =
      sumOf(l.minute, "blacklist_passes_total", "reason", "cookie_checksum").value;
  const double encrypted =
      sumOf(l.minute, "blacklist_passes_total", "reason", "cookie_encrypted").value;
  out += format("cookie passes %s: %s (checksum %s, encrypted %s)\n",
                {over, fixed(checksum + encrypted, 0), fixed(checksum, 0), fixed(encrypted, 0)});

  std::string causes;
  for (const Sample& s : l.minute) {
    if (s.name != "blacklist_redis_connection_failures_total") continue;
    if (!causes.empty()) causes += ", ";
    causes += std::string(s.label("cause").value_or("other")) + " " + fixed(s.value, 0);
  }
  out += "redis connection failures " + over + ": " + (causes.empty() ? "not reported" : causes) +
         "\n";

  out += format("refreshes %s: %s ok, %s failed (since start: %s ok, %s failed)\n",
                {over, fixed(sumOf(l.minute, "blacklist_refreshes_total", "result", "ok").value, 0),
                 fixed(sumOf(l.minute, "blacklist_refreshes_total", "result", "failed").value, 0),
                 fixed(sumOf(l.now, "blacklist_refreshes_total", "result", "ok").value, 0),
                 fixed(sumOf(l.now, "blacklist_refreshes_total", "result", "failed").value, 0)});
  return out;
}

// The rates of the last minute for -watch, one column a second, from the differences of
// consecutive /metrics scrapes.
class Chart {
 public:
  static constexpr size_t kColumns = 60;

  // Takes the round's look: a difference when the one before reached the endpoint too; a gap
  // when this one did not, or when the counters went backwards (the service restarted).
  void add(const Look& l) {
    if (!l.failure.empty()) {
      push(std::nullopt);
      last_.reset();
      return;
    }
    Rates t;
    t[0] = sumOf(l.now, "blacklist_requests_total", "verdict", "ok").value;
    t[1] = sumOf(l.now, "blacklist_requests_total", "verdict", "block").value;
    for (std::string_view reason : kFailOpenReasons)
      t[2] += sumOf(l.now, "blacklist_passes_total", "reason", reason).value;
    if (last_) {
      const double seconds = std::chrono::duration<double>(l.at - lastAt_).count();
      Rates r{};
      bool backwards = false;
      for (size_t i = 0; i < r.size(); i++) {
        backwards = backwards || t[i] < (*last_)[i];
        r[i] = seconds > 0 ? (t[i] - (*last_)[i]) / seconds : 0;
      }
      push(backwards ? std::nullopt : std::optional<Rates>(r));
    }
    last_ = t;
    lastAt_ = l.at;
  }

  std::string draw() const {
    static constexpr std::array<std::string_view, 8> kBlocks = {"▁", "▂", "▃", "▄",
                                                                "▅", "▆", "▇", "█"};
    static constexpr std::array<std::string_view, 3> kNames = {"ok/s       ", "block/s    ",
                                                               "fail-open/s"};
    std::string out;
    for (size_t series = 0; series < kNames.size(); series++) {
      double max = 0;
      for (const auto& r : rates_) {
        if (r) max = std::max(max, (*r)[series]);
      }
      out += kNames[series];
      out += ' ';
      out.append(kColumns - rates_.size(), ' ');
      for (const auto& r : rates_) {
        if (!r) {
          out += ' ';
          continue;
        }
        const size_t level =
            max > 0 ? std::min<size_t>(7, static_cast<size_t>((*r)[series] / max * 8)) : 0;
        out += kBlocks[level];
      }
      out += " max " + fixed(max, 1) + "\n";
    }
    return out;
  }

 private:
  using Rates = std::array<double, 3>;  // ok, block, fail-open
  void push(std::optional<Rates> r) {
    rates_.push_back(r);
    while (rates_.size() > kColumns) rates_.pop_front();
  }
  std::deque<std::optional<Rates>> rates_;
  std::optional<Rates> last_;
  Clock::time_point lastAt_;
};

std::string wallClock() {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
  return buf;
}

}  // namespace

int statusCommand(Context& ctx, int argc, const char* const* argv) {
  StatusFlags f;
  int next = 0;
  if (int s = commandFlags<StatusFlags>(ctx, kStatusFlags, kStatusUsage, argc, argv, f, next);
      s >= 0) {
    return s;
  }
  if (next < argc) {
    return ctx.usageError(format("unexpected argument %q", {argv[next]}), "status");
  }
  if (f.rounds < 0) return ctx.usageError("-rounds must not be negative", "status");
  if (f.rounds > 0 && !f.watch) return ctx.usageError("-rounds goes with -watch", "status");

  std::string address = f.endpoint;
  if (address.empty()) {
    if (const char* v = environmentValue(ctx.envp, kListenName)) address = v;
  }
  if (address.empty()) {
    blacklist::Result<std::optional<std::string>> fromFile =
        settingFromFile(f.settings, kListenName, f.settings == kDefaultSettings);
    if (!fromFile) return ctx.usageError(fromFile.error(), "status");
    if (*fromFile) address = **fromFile;
  }
  if (address.empty()) {
    return ctx.usageError(
        format("no metrics endpoint: give -endpoint ADDRESS, or set BLACKLIST_METRICS_LISTEN "
               "(in the environment or in %s) as the service runs with it",
               {f.settings}),
        "status");
  }

  if (!f.watch) {
    const Look l = look(address);
    if (!l.failure.empty()) return ctx.failure(l.failure);
    ctx.out += describe(l);
    return l.enforcing ? kOK : kFailed;
  }

  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  Chart chart;
  int status = kOK;
  const Clock::time_point start = Clock::now();
  for (int64_t round = 0; f.rounds == 0 || round < f.rounds; round++) {
    if (round > 0) {
      // One round a second on the clock of the first, or at once when a round ran late.
      std::this_thread::sleep_until(std::max(Clock::now(), start + std::chrono::seconds(round)));
    }
    const Look l = look(address);
    chart.add(l);
    ctx.out += terminal ? "\x1b[H\x1b[2J" : "\n";
    ctx.out += format("%s  %s, every 1s\n", {wallClock(), address});
    ctx.out += l.failure.empty() ? describe(l) : l.failure + "\n";
    ctx.out += chart.draw();
    flushOutput(ctx);
    status = !l.failure.empty() || !l.enforcing ? kFailed : kOK;
  }
  return status;
}

}  // namespace blacklistctl
