// Challenge tokens from clients: any bytes end in a plain yes or no, and a yes only for a text
// that encodes back to itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "token.h"
#include "work.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace blacklist::challenge;
  static const std::string key(32, 'k');
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Token t;
  if (decodeToken(text, key, t) && encodeToken(t, key) != text) abort();
  std::string raw;
  if (base64UrlDecode(text, raw) && base64UrlEncode(raw) != text) abort();
  (void)workDone(text, text.substr(0, kMaxNonceDigits), 4);
  return 0;
}
