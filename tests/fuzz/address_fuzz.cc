// Address texts from the network: parsing never fails badly, and the canonical text of any
// address parses back to the same address and is its own canonical text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace blacklist;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<Addr> a = parseIP(text);
  (void)trimUnicodeSpace(text);
  if (!a) return 0;
  char buf[kMaxAddrText + 1];
  size_t n = canonicalText(*a, buf);
  std::optional<Addr> again = parseIP(std::string_view(buf, n));
  if (!again || !(*again == *a)) abort();
  char buf2[kMaxAddrText + 1];
  if (canonicalText(*again, buf2) != n || std::string_view(buf2, n) != std::string_view(buf, n)) {
    abort();
  }
  return 0;
}
