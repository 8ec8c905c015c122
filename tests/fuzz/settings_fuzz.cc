// Command lines and environments of any bytes: reading the settings ends in settings, an error
// with the usage text, the usage text alone or the version, never a crash, and it leaves the
// process environment as it was.
//
// Input: the arguments after the program's name, each ended by a NUL byte; an empty argument
// (two NUL bytes in a row) ends them, and the rest are the environment's entries, NUL-separated.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "settings.h"

extern char** environ;

namespace {

using namespace blacklist;

std::vector<std::string> environmentNow() {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; e++) out.emplace_back(*e);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<std::string> kEnvironment = environmentNow();
  static char** const kEnviron = environ;
  static const std::string kUsage = usageText("blacklist");

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find(std::string_view("\0\0", 2));
  const std::string_view args = input.substr(0, split);
  const std::string_view env =
      split == std::string_view::npos ? std::string_view() : input.substr(split + 2);

  // Entries copied into strings of their own, so that each ends in a NUL.
  const auto entries = [](std::string_view part, std::vector<std::string>& store) {
    for (size_t start = 0; start < part.size();) {
      size_t end = part.find('\0', start);
      if (end == std::string_view::npos) end = part.size();
      store.emplace_back(part.substr(start, end - start));
      start = end + 1;
    }
  };
  std::vector<std::string> argStore{"blacklist"}, envStore;
  entries(args, argStore);
  entries(env, envStore);
  std::vector<const char*> argv, envp;
  for (const auto& a : argStore) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  for (const auto& e : envStore) envp.push_back(e.c_str());
  envp.push_back(nullptr);

  Settings out;
  const SettingsOutcome o =
      parseSettings(static_cast<int>(argStore.size()), argv.data(), envp.data(), out);

  if (environ != kEnviron || environmentNow() != kEnvironment) abort();
  if (!o.exit) {
    if (o.status != 0 || !o.stdoutText.empty() || !o.stderrText.empty()) abort();
  } else if (o.status == 2) {
    // The usage text alone (a request for help), or one error line before it.
    if (!o.stdoutText.empty() || !std::string_view(o.stderrText).ends_with(kUsage)) abort();
    if (o.stderrText.size() != kUsage.size() && o.stderrText[0] == '\n') abort();
  } else if (o.status != 0 || o.stdoutText.empty() || !o.stderrText.empty()) {
    abort();
  }
  return 0;
}
