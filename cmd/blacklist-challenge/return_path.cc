#include "return_path.h"

namespace blacklist::challenge {

std::string cleanReturn(std::string_view raw) {
  if (raw.empty() || raw.size() > kMaxReturnPath || raw[0] != '/') return "/";
  // "//host" and "/\host" are read by browsers as another host.
  if (raw.size() > 1 && (raw[1] == '/' || raw[1] == '\\')) return "/";
  for (char c : raw) {
    auto u = static_cast<unsigned char>(c);
    // Control characters could split a header; a blank ends a URL; a backslash is a "/" to
    // browsers; bytes beyond ASCII belong percent-encoded.
    if (u <= 0x20 || u >= 0x7f || c == '\\') return "/";
  }
  return std::string(raw);
}

}  // namespace blacklist::challenge
