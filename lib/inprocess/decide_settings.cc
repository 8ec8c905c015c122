// Reading the settings files: their lines, file after file, become one environment, which the
// service's flag grammar reads with a table of the six settings that deciding needs.
#include "decide_settings.h"

#include <array>
#include <fstream>
#include <sstream>
#include <vector>

#include "crypto.h"
#include "flags.h"
#include "format.h"

namespace blacklist {
namespace {

using Def = FlagDef<DecideSettings>;

// settingsFrom repeats the name blacklist-stale-after and spells two environment names in its
// messages, so renaming a row here means changing them there too.
constexpr std::array<Def, 6> kSettings = {
    textFlag("blacklist-shared-snapshot", &DecideSettings::sharedSnapshot,
             "the snapshot file that the service shares"),
    textFlag("cookie-name", &DecideSettings::cookieName, "the name of the captcha cookie"),
    textFlag("cookie-key", &DecideSettings::cookieKey,
             "The human cookie AES-256 key (base64-encoded)"),
    textFlag("checksum-secret", &DecideSettings::checksumSecret,
             "the secret to use when calculating the captcha cookie checksum"),
    boolFlag("ignore-private-ips", &DecideSettings::ignorePrivateIPs,
             "igore private IPs when building the checksum"),
    durationFlag("blacklist-stale-after", &DecideSettings::staleAfterNs,
                 "a snapshot older than this counts as empty"),
};

// Blanks and tabs, as systemd strips them around names and unquoted values.
std::string_view trimBlanks(std::string_view s) {
  // The carriage return is stripped as well, so a file with CRLF line ends reads the same.
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Accepts letters, digits and underscores with no leading digit: "_A1" passes, "1A" and "A-B" do
// not.
bool validName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The NAME=value lines of one file's text appended to entries, in order.
Result<void> collectEntries(std::string_view text, std::vector<std::string>& entries) {
  // Counts blank and comment lines too, so that the number in an error is the line's place in the
  // file.
  size_t number = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    // A last line without a newline ends at the text's end; start then moves past the size and the
    // loop stops.
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trimBlanks(text.substr(start, end - start));
    start = end + 1;
    number++;
    // A comment is recognised only at the start of a line: in "A=b # c" the value is "b # c".
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    // Splits at the first '=', so base64 padding stays in the value: "COOKIE_KEY=QUI=" gives the
    // value "QUI=".
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return Error{format("line %d: no \"=\" in %q", {number, line})};
    }
    const std::string_view name = trimBlanks(line.substr(0, eq));
    if (!validName(name)) return Error{format("line %d: invalid name %q", {number, name})};
    entries.push_back(std::string(name) + "=" + std::string(trimBlanks(line.substr(eq + 1))));
  }
  return {};
}

// The settings from the lines of every file, read as one environment: a later line wins.
Result<DecideSettings> settingsFrom(const std::vector<std::string>& entries) {
  // The '=' belongs to the prefix, so that a longer name with the same beginning does not match.
  const std::string stalePrefix = flagEnvironmentName("blacklist-stale-after") + "=";
  // Tells an explicit 0 from an absent setting, since both leave staleAfterNs at 0.
  bool staleGiven = false;
  std::vector<const char*> envp;
  envp.reserve(entries.size() + 1);
  for (const std::string& e : entries) {
    if (e.starts_with(stalePrefix)) staleGiven = true;
    // These pointers borrow the strings in entries, which must stay unchanged until parseFlags
    // returns.
    envp.push_back(e.c_str());
  }
  envp.push_back(nullptr);

  DecideSettings s;
  // With no arguments given, values come only from envp and the defaults in s.
  FlagsResult r = parseFlags<DecideSettings>(kSettings, 0, nullptr, 0, envp.data(), s);
  if (!r.ok()) return Error{r.error};
  if (s.sharedSnapshot.empty()) return Error{"BLACKLIST_SHARED_SNAPSHOT is not set"};
  // Only a given value must be positive; an absent one keeps 0, which Decider::stale turns into
  // four refresh intervals.
  if (staleGiven && s.staleAfterNs <= 0) {
    return Error{format("invalid value %q for BLACKLIST_STALE_AFTER: must be positive",
                        {formatDuration(s.staleAfterNs)})};
  }
  if (!s.cookieKey.empty()) {
    std::string err;
    if (!base64Decode(s.cookieKey, s.cookieKeyBytes, err)) {
      return Error{"invalid cookie key: " + err};
    }
  }
  return s;
}

}  // namespace

// Errors here carry no path, because only the text is known; readDecideSettings puts one in front.
Result<DecideSettings> parseDecideSettings(std::string_view text) {
  std::vector<std::string> entries;
  if (Result<void> r = collectEntries(text, entries); !r) return Error{r.error()};
  return settingsFrom(entries);
}

// Gathers the entries of every file before settingsFrom runs once, so the required snapshot name
// may stand in any of them.
Result<DecideSettings> readDecideSettings(const std::string& paths) {
  std::vector<std::string> entries;
  // The bound is inclusive so that an empty piece still counts as a path: "a:" gives "a" and then
  // "", which cannot be opened and is refused.
  for (size_t start = 0; start <= paths.size();) {
    size_t end = paths.find(':', start);
    if (end == std::string::npos) end = paths.size();
    const std::string path = paths.substr(start, end - start);
    start = end + 1;
    std::ifstream in(path, std::ios::binary);
    if (!in) return Error{path + ": cannot be read"};
    std::stringstream text;
    text << in.rdbuf();
    // Checks in and not text: an empty file sets the fail bit on text only, and it is valid,
    // adding no entries.
    if (in.bad()) return Error{path + ": cannot be read"};
    if (Result<void> r = collectEntries(text.str(), entries); !r) {
      return Error{path + ": " + r.error()};
    }
  }
  Result<DecideSettings> s = settingsFrom(entries);
  if (!s) return Error{paths + ": " + s.error()};
  return s;
}

}  // namespace blacklist
