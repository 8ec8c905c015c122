// Cookie headers from clients: any bytes, in both cookie forms, end in a plain yes or no.
#include <fcntl.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "address.h"
#include "cookie.h"
#include "log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace blacklist;
  static CandidateList* candidates = [] {
    setTrace(true);  // every trace line is formatted too
    setLogFd(open("/dev/null", O_WRONLY | O_CLOEXEC));
    auto* list = new CandidateList;
    collectCandidates("203.0.113.7", "2001:db8::1, 198.51.100.1", /*ignorePrivateIPs=*/true, *list);
    return list;
  }();
  static const std::string key32(32, 'k');
  std::string_view header(reinterpret_cast<const char*>(data), size);
  // The first byte picks the form, so that both are explored.
  std::string_view key = size > 0 && data[0] % 2 ? std::string_view(key32) : std::string_view();
  (void)hasValidCaptchaCookie(header, "kiv", "secret", key, candidates->all());
  return 0;
}
