// One line of a list that `import` reads, whatever the list's format: a plain list (one
// address or network a line), a DROP-style list ("203.0.113.0/24 ; SBL123456") or a netset
// ("# comment" lines, then one network a line). All of them are one grammar: the text before
// the first "#" or ";" is the entry, blank or not there at all for a comment or an empty line.
#pragma once

#include <string>
#include <string_view>

#include "network.h"

namespace blacklistctl {

struct ImportLine {
  enum class Kind { kNothing, kEntry, kRefused };
  Kind kind = Kind::kNothing;
  blacklist::IPNetwork network;  // kEntry
  std::string_view text;         // the entry as given, trimmed (kEntry and kRefused)
  std::string error;             // kRefused: the warning, with the hint for host bits
};

// Reads one line (without or with its line end). Allocates only for a refusal.
ImportLine parseImportLine(std::string_view line);

}  // namespace blacklistctl
