// The flag grammar shared by the four programs.
//
// A program describes its flags as a table of FlagDef rows over a record of its own choice
// (member pointers into that record); the printed defaults come from a default-constructed
// record, so the record's initialisers stay the one source of the defaults. parseFlags reads
// one flag list of the command line, and optionally the environment after it:
//
//   - one or two dashes alike; the value after "=" or in the next argument, whatever that
//     looks like; a boolean takes a value only after "=" and never the next argument;
//   - "--" ends the list and is consumed; an empty argument, "-", any argument without a
//     leading dash and a name beginning with "test." end it and are left unread;
//   - "h" and "help" ask for the usage; every other unknown name is an error;
//   - the environment (NAME in upper case, "-" as "_") fills in only the flags that the command
//     line did not give, so the command line wins; an empty variable switches a boolean on.
//
// The caller learns where the list ended (next), so that a command and its own flags can follow,
// and composes its own usage text from flagLines. The error messages are the exact lines that
// the service prints before its usage text.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace blacklist {

enum class FlagKind { kText, kInt, kDuration, kBool };

// One row of a program's table. Exactly one member pointer matches the kind: text for kText,
// integer for kInt and kDuration, boolean for kBool.
template <class Record>
struct FlagDef {
  std::string_view name;
  FlagKind kind;
  std::string_view help;
  std::string Record::*text = nullptr;
  int64_t Record::*integer = nullptr;
  bool Record::*boolean = nullptr;
};

template <class Record>
constexpr FlagDef<Record> textFlag(std::string_view name, std::string Record::*field,
                                   std::string_view help) {
  return {name, FlagKind::kText, help, field, nullptr, nullptr};
}
template <class Record>
constexpr FlagDef<Record> intFlag(std::string_view name, int64_t Record::*field,
                                  std::string_view help) {
  return {name, FlagKind::kInt, help, nullptr, field, nullptr};
}
template <class Record>
constexpr FlagDef<Record> durationFlag(std::string_view name, int64_t Record::*field,
                                       std::string_view help) {
  return {name, FlagKind::kDuration, help, nullptr, field, nullptr};
}
template <class Record>
constexpr FlagDef<Record> boolFlag(std::string_view name, bool Record::*field,
                                   std::string_view help) {
  return {name, FlagKind::kBool, help, nullptr, nullptr, field};
}

// How reading a flag list ended.
struct FlagsResult {
  enum class End { kDone, kHelp, kError };
  End end = End::kDone;
  std::string error;  // for kError: the error line's message, without its line feed
  int next = 0;       // index of the first argument left unread (argc when all were read)
  std::vector<std::string_view> given;  // names of the flags that the command line set

  bool ok() const { return end == End::kDone; }
  bool commandLineGave(std::string_view name) const {
    return std::find(given.begin(), given.end(), name) != given.end();
  }
};

// A table row bound to the storage of one record; what the grammar works on.
struct BoundFlag {
  std::string_view name;
  FlagKind kind;
  std::string_view help;
  std::string* text = nullptr;
  int64_t* integer = nullptr;
  bool* boolean = nullptr;
  std::string printedDefault;
};

// The grammar itself, on bound flags. Reads argv[first..argc) and then, unless envp is null or
// the command line ended in help or an error, the environment.
FlagsResult parseBoundFlags(std::span<BoundFlag> flags, int argc, const char* const* argv,
                            int first, const char* const* envp);

// One usage line per flag, in ascending byte order of the names: "  -%s=%q: %s\n" for text
// flags, "  -%s=%s: %s\n" for the others, with the printed default.
std::string boundFlagLines(std::span<const BoundFlag> flags);

// The environment variable of a flag: REDIS_ADDRESS for redis-address.
std::string flagEnvironmentName(std::string_view name);

// The printed form of a default: text unchanged, decimal, short duration (10ms), true/false.
std::string printFlagValue(FlagKind kind, const std::string* text, const int64_t* integer,
                           const bool* boolean);

template <class Record>
std::vector<BoundFlag> bindFlags(std::span<const FlagDef<Record>> table, Record& out) {
  static const Record defaults{};
  std::vector<BoundFlag> bound;
  bound.reserve(table.size());
  for (const auto& def : table) {
    BoundFlag b{def.name, def.kind, def.help, nullptr, nullptr, nullptr, {}};
    if (def.text != nullptr) b.text = &(out.*def.text);
    if (def.integer != nullptr) b.integer = &(out.*def.integer);
    if (def.boolean != nullptr) b.boolean = &(out.*def.boolean);
    b.printedDefault =
        printFlagValue(def.kind, def.text != nullptr ? &(defaults.*def.text) : nullptr,
                       def.integer != nullptr ? &(defaults.*def.integer) : nullptr,
                       def.boolean != nullptr ? &(defaults.*def.boolean) : nullptr);
    bound.push_back(std::move(b));
  }
  return bound;
}

// Reads the flag list that starts at argv[first] into out, which holds the defaults on entry;
// with envp (a null-terminated list of "NAME=value"), the environment after it.
template <class Record>
FlagsResult parseFlags(std::span<const FlagDef<Record>> table, int argc, const char* const* argv,
                       int first, const char* const* envp, Record& out) {
  std::vector<BoundFlag> bound = bindFlags(table, out);
  return parseBoundFlags(bound, argc, argv, first, envp);
}

// The usage lines of a table, with the defaults of a default-constructed record.
template <class Record>
std::string flagLines(std::span<const FlagDef<Record>> table) {
  Record scratch{};
  std::vector<BoundFlag> bound = bindFlags(table, scratch);
  return boundFlagLines(bound);
}

// The version of every program, printed by -version: the Debian changelog's latest entry.
inline constexpr std::string_view kVersion = BLACKLIST_VERSION;

// What -version prints for a program: "<program> version <kVersion>" and a line feed.
std::string versionLine(std::string_view program);

// Outcome of reading a program's command line and environment, the same for every program.
struct SettingsOutcome {
  bool exit = false;       // true: end the process with `status` after printing the texts
  int status = 0;          // 2 for an error or -h/-help; 0 for -version
  std::string stdoutText;  // what to print on standard output (the version line)
  std::string stderrText;  // error line and usage text, without any date prefix
};

// The outcome of a flag list that ended in help or an error (!r.ok()): the error line, if any,
// then the usage text, on standard error, status 2.
SettingsOutcome usageOutcome(const FlagsResult& r, std::string_view usage);

// The outcome of -version for a program: its version line on standard output, status 0.
SettingsOutcome versionOutcome(std::string_view program);

// Writes the outcome's texts to standard output and standard error; returns its status.
int finishSettingsOutcome(const SettingsOutcome& outcome);

}  // namespace blacklist
