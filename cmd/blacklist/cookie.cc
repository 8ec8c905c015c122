/*
 * Asks the cookie check about any verdict other than kOK, and returns either kOK or the verdict it
 * was given.
 */
#include "cookie.h"

#include "log.h"

namespace blacklist {

bool hasValidCaptchaCookie(std::string_view, std::string_view, std::string_view, std::string_view,
                           std::span<const Candidate>) {
  return false;
}

std::string_view overrideVerdict(std::string_view verdict, std::string_view cookie,
                                 std::span<const Candidate> candidates, std::string_view summary) {
  // Returning first means a kOK verdict costs no cookie check and writes no trace line.
  if (verdict == kOK) return kOK;
  const Settings& s = settings();
  if (hasValidCaptchaCookie(cookie, s.cookieName, s.checksumSecret, s.cookieKeyBytes, candidates)) {
    traceLog("%s has valid cookie!", summary);
    return kOK;
  }
  traceLog("%s has no valid cookie!", summary);
  return verdict;
}

}  // namespace blacklist
