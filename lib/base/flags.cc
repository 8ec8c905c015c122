// The flag grammar on bound flags; see flags.h for the rules.
//
// Written by hand: no C++ option library follows this grammar (one or two dashes alike,
// booleans that never take the next argument, a value after "=" or in the next argument,
// "test." names ending the list) nor prints these exact error lines.
#include "flags.h"

#include <unistd.h>

#include <algorithm>

#include "format.h"
#include "io.h"
#include "values.h"

namespace blacklist {
namespace {

BoundFlag* findFlag(std::span<BoundFlag> flags, std::string_view name) {
  for (auto& f : flags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Stores a parsed value; returns the parser's error text, empty when it parsed.
template <class T>
std::string store(const Result<T>& parsed, T& into) {
  if (!parsed) return parsed.error();
  into = *parsed;
  return {};
}

// Parses value by the flag's kind and stores it; returns the parser's error text.
std::string assign(const BoundFlag& f, std::string_view value) {
  switch (f.kind) {
    case FlagKind::kText:
      *f.text = std::string(value);
      return {};
    case FlagKind::kInt:
      return store(parseInt64(value), *f.integer);
    case FlagKind::kDuration:
      return store(parseDurationNs(value), *f.integer);
    case FlagKind::kBool:
      return store(parseBool(value), *f.boolean);
  }
  return {};
}

void readCommandLine(std::span<BoundFlag> flags, int argc, const char* const* argv,
                     std::vector<bool>& marks, FlagsResult& r) {
  int i = r.next;
  auto stop = [&](FlagsResult::End end, std::string error) {
    r.end = end;
    r.error = std::move(error);
    r.next = i;
  };
  while (i < argc) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // empty, "-" or no dash: the list ends
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the list and is consumed
        i++;
        break;
      }
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    if (name[0] == '-' || name[0] == '=') {
      return stop(FlagsResult::End::kError, format("bad flag syntax: %s", {arg}));
    }
    // Options of a test runner end the list and are left to it.
    if (name.starts_with("test.")) break;
    i++;

    bool hasValue = false;
    std::string_view value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      hasValue = true;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    BoundFlag* f = findFlag(flags, name);
    if (f == nullptr) {
      if (name == "h" || name == "help") return stop(FlagsResult::End::kHelp, {});
      return stop(FlagsResult::End::kError, format("flag provided but not defined: -%s", {name}));
    }

    if (f->kind == FlagKind::kBool) {
      // A boolean never takes the next argument: "-trace false" is -trace, then a non-option.
      if (!hasValue) {
        *f->boolean = true;
      } else if (std::string err = store(parseBool(value), *f->boolean); !err.empty()) {
        return stop(FlagsResult::End::kError,
                    format("invalid boolean value %q for  -%s: %v", {value, name, err}));
      }
    } else {
      if (!hasValue) {
        if (i >= argc) {
          return stop(FlagsResult::End::kError, format("flag needs an argument: -%s", {name}));
        }
        value = argv[i++];  // whatever it looks like, a leading dash included
      }
      if (std::string err = assign(*f, value); !err.empty()) {
        return stop(FlagsResult::End::kError,
                    format("invalid value %q for flag -%s: %v", {value, name, err}));
      }
    }
    const auto k = static_cast<size_t>(f - flags.data());
    if (!marks[k]) r.given.push_back(f->name);
    marks[k] = true;
  }
  r.next = i;
}

// Fills in the unmarked flags from envp; returns the first error line's message.
std::string readEnvironment(std::span<BoundFlag> flags, const char* const* envp,
                            std::vector<bool>& marks) {
  // Only the table's variables matter, so collect just those; a later entry replaces an
  // earlier one, so the last of several entries with one name counts.
  std::vector<std::string> envNames;
  envNames.reserve(flags.size());
  for (const auto& f : flags) envNames.push_back(flagEnvironmentName(f.name));
  std::vector<const char*> found(flags.size(), nullptr);
  for (const char* const* p = envp; p != nullptr && *p != nullptr; p++) {
    std::string_view entry = *p;
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string_view name = entry.substr(0, eq);
    for (size_t k = 0; k < flags.size(); k++) {
      if (envNames[k] == name) found[k] = *p + eq + 1;
    }
  }

  for (size_t k = 0; k < flags.size(); k++) {
    const BoundFlag& f = flags[k];
    if (marks[k] || found[k] == nullptr) continue;
    std::string_view value = found[k];
    if (f.kind == FlagKind::kBool) {
      if (value.empty()) {
        *f.boolean = true;  // a variable that is present but empty switches it on
      } else if (std::string err = store(parseBool(value), *f.boolean); !err.empty()) {
        return format("invalid boolean value %q for environment variable %s: %v",
                      {value, f.name, err});
      }
    } else if (std::string err = assign(f, value); !err.empty()) {
      return format("invalid value %q for environment variable %s: %v", {value, f.name, err});
    }
    marks[k] = true;
  }
  return {};
}

}  // namespace

FlagsResult parseBoundFlags(std::span<BoundFlag> flags, int argc, const char* const* argv,
                            int first, const char* const* envp) {
  FlagsResult r;
  r.next = first;
  std::vector<bool> marks(flags.size(), false);
  readCommandLine(flags, argc, argv, marks, r);
  if (r.end != FlagsResult::End::kDone || envp == nullptr) return r;
  if (std::string err = readEnvironment(flags, envp, marks); !err.empty()) {
    r.end = FlagsResult::End::kError;
    r.error = std::move(err);
  }
  return r;
}

std::string boundFlagLines(std::span<const BoundFlag> flags) {
  std::vector<const BoundFlag*> sorted;
  sorted.reserve(flags.size());
  for (const auto& f : flags) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const BoundFlag* a, const BoundFlag* b) { return a->name < b->name; });
  std::string out;
  for (const BoundFlag* f : sorted) {
    const char* line = f->kind == FlagKind::kText ? "  -%s=%q: %s\n" : "  -%s=%s: %s\n";
    formatInto(out, line, std::initializer_list<FormatArg>{f->name, f->printedDefault, f->help});
  }
  return out;
}

std::string flagEnvironmentName(std::string_view name) {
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

std::string printFlagValue(FlagKind kind, const std::string* text, const int64_t* integer,
                           const bool* boolean) {
  switch (kind) {
    case FlagKind::kText:
      return *text;
    case FlagKind::kInt:
      return std::to_string(*integer);
    case FlagKind::kDuration:
      return formatDuration(*integer);
    case FlagKind::kBool:
      return *boolean ? "true" : "false";
  }
  return {};
}

std::string versionLine(std::string_view program) {
  return format("%s version %s\n", {program, kVersion});
}

SettingsOutcome usageOutcome(const FlagsResult& r, std::string_view usage) {
  SettingsOutcome outcome;
  outcome.exit = true;
  outcome.status = 2;
  if (r.end == FlagsResult::End::kError) outcome.stderrText = r.error + "\n";
  outcome.stderrText += usage;
  return outcome;
}

SettingsOutcome versionOutcome(std::string_view program) {
  SettingsOutcome outcome;
  outcome.exit = true;
  outcome.stdoutText = versionLine(program);
  return outcome;
}

int finishSettingsOutcome(const SettingsOutcome& outcome) {
  // Nothing is left to do about a standard stream that cannot be written.
  (void)writeAll(STDOUT_FILENO, outcome.stdoutText);
  (void)writeAll(STDERR_FILENO, outcome.stderrText);
  return outcome.status;
}

}  // namespace blacklist
