// What a client can send to the challenge service: the bytes as a verification form body and as
// the query of the page, through the whole answer. Nothing may crash, and every answer is one
// of the expected statuses with a return path that stays on the site.
#include <fcntl.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "address.h"
#include "form.h"
#include "log.h"
#include "return_path.h"
#include "service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace blacklist;
  using namespace blacklist::challenge;
  static const ChallengeSettings* s = [] {
    buildPrivateRanges();
    setTrace(true);
    setLogFd(open("/dev/null", O_WRONLY | O_CLOEXEC));
    auto* cs = new ChallengeSettings;
    cs->difficulty = 1;
    cs->challengeKeyBytes = std::string(32, 'c');
    return cs;
  }();
  std::string_view in(reinterpret_cast<const char*>(data), size);

  std::string ret = cleanReturn(returnFromQuery(in));
  if (ret.empty() || ret[0] != '/' || (ret.size() > 1 && (ret[1] == '/' || ret[1] == '\\'))) {
    abort();
  }
  VerifyForm form;
  (void)parseVerifyForm(in, form);

  Request post{"POST", "/captcha/verify", {}, in.substr(0, 64), in, in, in, in};
  Response r = handleRequest(*s, post, 1'800'000'000'000);
  if (r.status == 303 && (r.location.empty() || r.location[0] != '/')) abort();
  if (r.status != 303 && r.status != 400 && r.status != 403 && r.status != 413) abort();
  Request get{"GET", "/captcha", in, in, {}, {}, in, {}};
  if (handleRequest(*s, get, 1'800'000'000'000).status != 200) abort();
  return 0;
}
