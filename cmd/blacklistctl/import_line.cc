/*
 * Turns one raw line of a list into nothing, an entry or a refusal: the comment is cut off, the
 * rest trimmed, and what remains goes to parseEntry.
 */
#include "import_line.h"

#include "entries.h"

namespace blacklistctl {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

}  // namespace

ImportLine parseImportLine(std::string_view line) {
  ImportLine out;
  if (line.size() >= 3 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);  // BOM
  // Without either mark find_first_of gives npos, and substr then keeps the whole line.
  line = line.substr(0, line.find_first_of("#;"));
  while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
  while (!line.empty() && isBlank(line.back())) line.remove_suffix(1);
  if (line.empty()) return out;
  // A view into the caller's buffer, so it must not outlive the line passed in.
  out.text = line;
  for (char c : line) {
    if (isBlank(c)) {
      out.kind = ImportLine::Kind::kRefused;
      out.error = "\"" + std::string(line) +
                  "\" is more than one entry (give one address or network a line; comments "
                  "start with # or ;)";
      return out;
    }
  }
  blacklist::Result<blacklist::IPNetwork> n = parseEntry(line);
  if (!n) {
    out.kind = ImportLine::Kind::kRefused;
    out.error = n.error();
    return out;
  }
  out.kind = ImportLine::Kind::kEntry;
  out.network = *n;
  return out;
}

}  // namespace blacklistctl
