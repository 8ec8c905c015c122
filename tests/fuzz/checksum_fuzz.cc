// Cookie headers of many pieces in the checksum form: the check hashes the common beginning of
// the data text once per header, and must answer exactly as hashing each cookie's whole data
// text on its own would.
//
// Input: byte 0 picks how many of the fixed candidates the request has (0 to 40), byte 1 how
// many times the rest is repeated to make the header (1 to 64), so that short inputs make
// headers of hundreds of pieces.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "address.h"
#include "cookie.h"
#include "cookie_mint.h"

namespace {

using namespace blacklist;

constexpr std::string_view kSecret = "fuzz-secret";
constexpr size_t kCandidates = 40;

// The first n of 198.51.100.1, 2001:db8::2, 198.51.100.3, ...; the candidates as decide lists
// them.
CandidateList candidates(size_t n) {
  CandidateList out;
  for (size_t i = 1; i <= n; i++) {
    Candidate c;
    c.addr = *parseIP(i % 2 ? "198.51.100." + std::to_string(i) : "2001:db8::" + std::to_string(i));
    c.len = static_cast<uint8_t>(canonicalText(c.addr, c.text));
    out.push_back(c);
  }
  return out;
}

// Each same-named cookie's whole data text hashed on its own.
bool reference(std::string_view header, std::string_view list) {
  for (size_t start = 0;;) {
    const size_t semi = header.find(';', start);
    const std::string_view piece = trimUnicodeSpace(header.substr(start, semi - start));
    if (piece.starts_with("kiv=")) {
      const std::string_view value = piece.substr(4);
      const size_t dot = value.find('.');
      if (dot != std::string_view::npos &&
          sha256Hex(std::string(kSecret) + "|[" + std::string(list) + "]|" +
                    std::string(value.substr(0, dot))) == value.substr(dot + 1)) {
        return true;
      }
    }
    if (semi == std::string_view::npos) return false;
    start = semi + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t n = data[0] % (kCandidates + 1);
  const size_t repeat = data[1] % 64 + 1;
  const std::string_view unit(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::string header;
  for (size_t i = 0; i < repeat; i++) header += unit;

  const CandidateList list = candidates(n);
  std::string joined;
  for (const Candidate& c : list.all())
    joined += (joined.empty() ? "" : " ") + std::string(c.view());

  const bool got = hasValidCaptchaCookie(header, "kiv", kSecret, "", list.all());
  if (got != reference(header, joined)) {
    fprintf(stderr, "check says %d for %zu candidates\n", got, n);
    abort();
  }
  return 0;
}
