/*
 * Reads URL-encoded text: the fields of a verification form's body, and the return path in a
 * query. Both readers decode through formUnescape, which refuses a broken percent sequence;
 * parseVerifyForm then fails as a whole, while returnFromQuery gives an empty string.
 */
#include "form.h"

namespace blacklist::challenge {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool formUnescape(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); i++) {
    char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Two digits must follow the sign: "%4" is refused, while "%41" gives 4 * 16 + 1 = 65, an
      // 'A'.
      if (i + 2 >= in.size()) return false;
      int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

bool parseVerifyForm(std::string_view body, VerifyForm& out) {
  bool seenChallenge = false, seenReturn = false;
  // An empty body or a trailing '&' gives one empty field, which matches no name. The last field
  // moves start past the size and ends the loop.
  for (size_t start = 0; start <= body.size();) {
    size_t amp = body.find('&', start);
    if (amp == std::string_view::npos) amp = body.size();
    std::string_view field = body.substr(start, amp - start);
    start = amp + 1;
    size_t eq = field.find('=');
    std::string_view name = field.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : field.substr(eq + 1);
    std::string* target = nullptr;
    // The first field of a name wins; a repeated one is skipped without being decoded.
    if (name == "challenge" && !seenChallenge) {
      target = &out.challenge;
      seenChallenge = true;
    } else if (name == "nonce" && !out.hasNonce) {
      target = &out.nonce;
      out.hasNonce = true;
    } else if (name == "return" && !seenReturn) {
      target = &out.returnPath;
      seenReturn = true;
    }
    if (target != nullptr && !formUnescape(value, *target)) return false;
  }
  return true;
}

std::string returnFromQuery(std::string_view query) {
  constexpr std::string_view kName = "return=";
  size_t at = 0;
  for (;;) {
    if (query.substr(at).starts_with(kName)) break;
    at = query.find('&', at);
    if (at == std::string_view::npos) return {};
    at++;
  }
  std::string_view value = query.substr(at + kName.size());
  // A value starting with '/' is taken as it stands, up to the end of the query:
  // "return=/a?x=1&y=2" gives "/a?x=1&y=2".
  if (value.starts_with('/')) return std::string(value);
  std::string decoded;
  if (!formUnescape(value, decoded)) return {};
  return decoded;
}

}  // namespace blacklist::challenge
