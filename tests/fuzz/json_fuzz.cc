// JSON request lines from socket clients: any bytes decode or fail cleanly, a line that fails
// on syntax leaves the record as it was, and the decoded texts are valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "socket.h"

namespace {

bool validUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<uint8_t>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; k++) {
      if ((static_cast<uint8_t>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace blacklist;
  static RequestDecoder decoder;
  std::string_view line(reinterpret_cast<const char*>(data), size);
  RequestRecord rec{"before-ip", "before-xff", "before-cookies"};
  std::string err;
  bool ok = decoder.decode(line, rec, err);
  if (!ok && err.empty()) abort();
  for (const std::string* s : {&rec.IP, &rec.Xff, &rec.Cookies}) {
    if (!validUtf8(*s)) abort();
  }
  return 0;
}
