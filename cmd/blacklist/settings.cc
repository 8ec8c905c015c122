// The settings table and its three readers: the command line, the environment and the usage
// text.
//
// Every setting is one row of kSettings; nothing else in this file names a setting. The command
// line is read first and marks each setting it gives; the environment then fills in only the
// unmarked ones, so the command line wins over the environment and the environment over the
// default. The first error stops everything and becomes one error line plus the usage text.
//
// The parser is written by hand: no C++ option library follows this grammar (one or two dashes
// alike, booleans that never take the next argument, a value after "=" or in the next argument,
// "test." names ending the list) nor prints these exact error lines.
#include "settings.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "format.h"

namespace blacklist {

Settings& mutableSettings() {
  static auto* s = new Settings;  // never destroyed: threads read it until the process ends
  return *s;
}

namespace {

enum class Kind { kText, kInt, kDuration, kBool };

// One setting. Exactly one of the member pointers matches the kind: text for kText, integer for
// kInt and kDuration, boolean for kBool. The printed default is taken from a default-constructed
// Settings, so the record's initialisers are the one source of the defaults.
struct SettingDef {
  std::string_view name;
  Kind kind;
  std::string_view help;
  std::string Settings::*text = nullptr;
  int64_t Settings::*integer = nullptr;
  bool Settings::*boolean = nullptr;
};

constexpr SettingDef textSetting(std::string_view name, std::string Settings::*field,
                                 std::string_view help) {
  return {name, Kind::kText, help, field, nullptr, nullptr};
}
constexpr SettingDef intSetting(std::string_view name, Kind kind, int64_t Settings::*field,
                                std::string_view help) {
  return {name, kind, help, nullptr, field, nullptr};
}
constexpr SettingDef boolSetting(std::string_view name, bool Settings::*field,
                                 std::string_view help) {
  return {name, Kind::kBool, help, nullptr, nullptr, field};
}

// In the order of definition. The help texts are printed as they stand, spelling included.
const std::array<SettingDef, 15> kSettings = {
    textSetting("redis-address", &Settings::redisAddress, "The address of the redis server"),
    intSetting("redis-database", Kind::kInt, &Settings::redisDatabase, "The redis database to use"),
    intSetting("timeout", Kind::kDuration, &Settings::timeoutNs,
               "wait this long for a redis response"),
    textSetting("checksum-secret", &Settings::checksumSecret,
                "the secret to use when calculating the captcha cookie checksum"),
    textSetting("cookie-name", &Settings::cookieName, "the name of the captcha cookie"),
    textSetting("cookie-key", &Settings::cookieKey,
                "The human cookie AES-256 key (base64-encoded)"),
    boolSetting("ignore-private-ips", &Settings::ignorePrivateIPs,
                "igore private IPs when building the checksum"),
    boolSetting("cached", &Settings::cached, "cache the blacklist"),
    boolSetting("random-sleep", &Settings::randomSleep,
                "sleep randomly while looking up IPs on the blacklist to simulate timeouts"),
    textSetting("memprofile", &Settings::memprofile, "profile the program memory"),
    textSetting("cpuprofile", &Settings::cpuprofile, "profile the CPU usage"),
    boolSetting("version", &Settings::version, "Show the program version"),
    boolSetting("trace", &Settings::trace, "trace the decisions the program makes"),
    textSetting("socket", &Settings::socket, "listen for HTTP requests using a unix domain socket"),
    textSetting("pidfile", &Settings::pidfile, "the PID file to use"),
};

const SettingDef* findSetting(std::string_view name) {
  for (const auto& def : kSettings) {
    if (def.name == name) return &def;
  }
  return nullptr;
}

// Parses value by the setting's kind and stores it; returns the parser's error text.
std::string assign(const SettingDef& def, std::string_view value, Settings& out) {
  switch (def.kind) {
    case Kind::kText:
      out.*def.text = std::string(value);
      return {};
    case Kind::kInt:
      return parseInt64(value, out.*def.integer);
    case Kind::kDuration:
      return parseDurationNs(value, out.*def.integer);
    case Kind::kBool:
      return parseBool(value, out.*def.boolean);
  }
  return {};
}

std::string printedDefault(const SettingDef& def) {
  static const Settings defaults;
  switch (def.kind) {
    case Kind::kText:
      return defaults.*def.text;
    case Kind::kInt:
      return std::to_string(defaults.*def.integer);
    case Kind::kDuration:
      return formatDuration(defaults.*def.integer);
    case Kind::kBool:
      return defaults.*def.boolean ? "true" : "false";
  }
  return {};
}

// REDIS_ADDRESS for redis-address.
std::string environmentName(std::string_view name) {
  std::string env(name);
  for (char& c : env) {
    if (c == '-') {
      c = '_';
    } else if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return env;
}

using Marks = std::array<bool, kSettings.size()>;

size_t indexOf(const SettingDef& def) { return static_cast<size_t>(&def - kSettings.data()); }

// How the command-line reading ended.
struct CommandLineResult {
  enum class End { kDone, kHelp, kError } end = End::kDone;
  std::string error;
  bool versionGiven = false;
};

CommandLineResult readCommandLine(int argc, const char* const* argv, Settings& out, Marks& marks) {
  CommandLineResult r;
  int i = 1;
  while (i < argc) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // empty, "-" or no dash: the list ends
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the list; it is consumed, nothing after is read
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    if (name[0] == '-' || name[0] == '=') {
      r.end = CommandLineResult::End::kError;
      r.error = format("bad flag syntax: %s", {arg});
      return r;
    }
    // Options of the test runner end the list and are left to it.
    if (name.starts_with("test.")) break;
    i++;

    bool hasValue = false;
    std::string_view value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      hasValue = true;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    const SettingDef* def = findSetting(name);
    if (def == nullptr) {
      if (name == "h" || name == "help") {
        r.end = CommandLineResult::End::kHelp;
        return r;
      }
      r.end = CommandLineResult::End::kError;
      r.error = format("flag provided but not defined: -%s", {name});
      return r;
    }

    if (def->kind == Kind::kBool) {
      // A boolean never takes the next argument: "-trace false" is -trace, then a non-option.
      if (!hasValue) {
        out.*def->boolean = true;
      } else if (std::string err = parseBool(value, out.*def->boolean); !err.empty()) {
        r.end = CommandLineResult::End::kError;
        r.error = format("invalid boolean value %q for  -%s: %v", {value, name, err});
        return r;
      }
    } else {
      if (!hasValue) {
        if (i >= argc) {
          r.end = CommandLineResult::End::kError;
          r.error = format("flag needs an argument: -%s", {name});
          return r;
        }
        value = argv[i++];  // whatever it looks like, a leading dash included
      }
      if (std::string err = assign(*def, value, out); !err.empty()) {
        r.end = CommandLineResult::End::kError;
        r.error = format("invalid value %q for flag -%s: %v", {value, name, err});
        return r;
      }
    }
    marks[indexOf(*def)] = true;
    if (def->boolean == &Settings::version) r.versionGiven = true;
  }
  return r;
}

// Fills in the unmarked settings from envp; returns the first error line's message.
std::string readEnvironment(const char* const* envp, Settings& out, Marks& marks) {
  // Only the fifteen variables matter, so collect just those; a later entry replaces an
  // earlier one, so the last of several entries with one name counts.
  std::array<std::string, kSettings.size()> envNames;
  std::array<const char*, kSettings.size()> found{};
  for (size_t k = 0; k < kSettings.size(); k++) envNames[k] = environmentName(kSettings[k].name);
  for (const char* const* p = envp; p != nullptr && *p != nullptr; p++) {
    std::string_view entry = *p;
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string_view name = entry.substr(0, eq);
    for (size_t k = 0; k < kSettings.size(); k++) {
      if (envNames[k] == name) found[k] = *p + eq + 1;
    }
  }

  for (size_t k = 0; k < kSettings.size(); k++) {
    const SettingDef& def = kSettings[k];
    if (marks[k] || found[k] == nullptr) continue;
    std::string_view value = found[k];
    if (def.kind == Kind::kBool) {
      if (value.empty()) {
        out.*def.boolean = true;  // a variable that is present but empty switches it on
      } else if (std::string err = parseBool(value, out.*def.boolean); !err.empty()) {
        return format("invalid boolean value %q for environment variable %s: %v",
                      {value, def.name, err});
      }
    } else if (std::string err = assign(def, value, out); !err.empty()) {
      return format("invalid value %q for environment variable %s: %v", {value, def.name, err});
    }
    marks[k] = true;
  }
  return {};
}

std::string syntaxError(std::string_view fn, std::string_view s) {
  return format("strconv.%s: parsing %q: invalid syntax", {fn, s});
}

std::string rangeError(std::string_view fn, std::string_view s) {
  return format("strconv.%s: parsing %q: value out of range", {fn, s});
}

char lower(char c) { return static_cast<char>(c | 0x20); }

// Whether the underscores in s (sign and base prefix included) each stand between two digits,
// or between the base prefix and the first digit.
bool underscoresOK(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

constexpr uint64_t kHalf = uint64_t{1} << 63;  // |INT64_MIN|

// Parses a decimal run of digits at the front of s; false when it exceeds 1<<63.
bool leadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
    if (x > kHalf / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kHalf) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Parses the digits after a decimal point; digits beyond 63 bits of precision are dropped.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
    if (overflow) continue;
    if (x > (kHalf - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kHalf) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

uint64_t unitNs(std::string_view u) {
  struct Unit {
    std::string_view name;
    uint64_t ns;
  };
  static constexpr Unit kUnits[] = {
      {"ns", 1},          {"us", 1'000},        {"\u00b5s", 1'000},  // micro sign
      {"\u03bcs", 1'000},                                            // Greek small letter mu
      {"ms", 1'000'000},  {"s", 1'000'000'000}, {"m", 60'000'000'000}, {"h", 3'600'000'000'000},
  };
  for (const auto& unit : kUnits) {
    if (unit.name == u) return unit.ns;
  }
  return 0;
}

}  // namespace

std::string parseBool(std::string_view s, bool& out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), s) != std::end(kTrue)) {
    out = true;
    return {};
  }
  if (std::find(std::begin(kFalse), std::end(kFalse), s) != std::end(kFalse)) {
    out = false;
    return {};
  }
  return syntaxError("ParseBool", s);
}

std::string parseInt64(std::string_view s, int64_t& out) {
  const std::string_view orig = s;
  if (s.empty()) return syntaxError("ParseInt", orig);
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return syntaxError("ParseInt", orig);

  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }

  // Accumulate the magnitude in 64 unsigned bits, then check it against the signed range.
  const uint64_t cutoff = UINT64_MAX / base + 1;  // the smallest n for which n*base overflows
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return syntaxError("ParseInt", orig);
    }
    if (d >= base) return syntaxError("ParseInt", orig);
    if (n >= cutoff) return rangeError("ParseInt", orig);
    uint64_t n1 = n * base + d;
    if (n1 < n) return rangeError("ParseInt", orig);
    n = n1;
  }
  if (underscores && !underscoresOK(orig)) return syntaxError("ParseInt", orig);
  if (n > (neg ? kHalf : kHalf - 1)) return rangeError("ParseInt", orig);
  out = neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
  return {};
}

std::string parseDurationNs(std::string_view s, int64_t& out) {
  const std::string_view orig = s;
  auto invalid = [&] { return format("time: invalid duration %q", {orig}); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    out = 0;
    return {};
  }
  if (s.empty()) return invalid();

  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    size_t before = s.size();
    uint64_t v;
    if (!leadingInt(s, v)) return invalid();
    bool pre = s.size() != before;

    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t afterPoint = s.size();
      leadingFraction(s, f, scale);
      post = s.size() != afterPoint;
    }
    if (!pre && !post) return invalid();  // a lone point, as in ".s"

    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) i++;
    if (i == 0) return format("time: missing unit in duration %q", {orig});
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = unitNs(u);
    if (unit == 0) return format("time: unknown unit %q in duration %q", {u, orig});

    if (v > kHalf / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kHalf) return invalid();
    }
    d += v;
    if (d > kHalf) return invalid();
  }
  if (neg) {
    out = static_cast<int64_t>(0 - d);
    return {};
  }
  if (d > kHalf - 1) return invalid();
  out = static_cast<int64_t>(d);
  return {};
}

std::string usageText(std::string_view program) {
  std::array<const SettingDef*, kSettings.size()> sorted;
  for (size_t k = 0; k < kSettings.size(); k++) sorted[k] = &kSettings[k];
  std::sort(sorted.begin(), sorted.end(),
            [](const SettingDef* a, const SettingDef* b) { return a->name < b->name; });

  std::string out = format("Usage of %s:\n", {program});
  for (const SettingDef* def : sorted) {
    std::string printed = printedDefault(*def);
    const char* line = def->kind == Kind::kText ? "  -%s=%q: %s\n" : "  -%s=%s: %s\n";
    formatInto(out, line, std::initializer_list<FormatArg>{def->name, printed, def->help});
  }
  return out;
}

SettingsOutcome parseSettings(int argc, const char* const* argv, const char* const* envp,
                              Settings& out) {
  std::string_view program = argc > 0 && argv[0] != nullptr ? argv[0] : "blacklist";
  SettingsOutcome outcome;
  Marks marks{};

  CommandLineResult cl = readCommandLine(argc, argv, out, marks);
  if (cl.end == CommandLineResult::End::kHelp) {
    outcome.exit = true;
    outcome.status = 2;
    outcome.stderrText = usageText(program);
    return outcome;
  }
  std::string error =
      cl.end == CommandLineResult::End::kError ? cl.error : readEnvironment(envp, out, marks);
  if (!error.empty()) {
    outcome.exit = true;
    outcome.status = 2;
    outcome.stderrText = error + "\n" + usageText(program);
    return outcome;
  }

  // Only the command line asks for the version: a VERSION variable may be there for another
  // program, and it must not stop the service.
  if (cl.versionGiven && out.version) {
    outcome.exit = true;
    outcome.status = 0;
    outcome.stdoutText = format("blacklist version %s\n", {kVersion});
  }
  return outcome;
}

bool parseDecimal(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const auto d = static_cast<uint64_t>(c - '0');
    if (n > (limit - d) / 10) return false;
    n = n * 10 + d;
  }
  out = neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
  return true;
}

}  // namespace blacklist
