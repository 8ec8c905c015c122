// The captcha cookie check: a blocked client passes when its request carries a valid captcha
// cookie, set by the captcha page once the user has solved the captcha.
//
// The configuration alone chooses the form: a 32-byte cookie key means the encrypted form
// (AES-256-CBC over "secret|addresses|expiry"), anything else the checksum form (SHA-256 over
// the secret, the candidate list and a timestamp). The check reads only its arguments and the
// clock and writes only trace lines, so it needs no lock.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "address.h"

namespace blacklist {

// A wall-clock instant: seconds since the Unix epoch and the nanoseconds into that second.
struct WallTime {
  int64_t sec = 0;
  int64_t nsec = 0;
};

// The current wall-clock time.
WallTime wallNow();

// True when a cookie named cookieName in the Cookie header is valid for these candidates. An
// encrypted cookie's expiry is compared with `now`.
bool hasValidCaptchaCookie(std::string_view header, std::string_view cookieName,
                           std::string_view checksumSecret, std::string_view cookieKey,
                           std::span<const Candidate> candidates, WallTime now);

// The same at the current time.
bool hasValidCaptchaCookie(std::string_view header, std::string_view cookieName,
                           std::string_view checksumSecret, std::string_view cookieKey,
                           std::span<const Candidate> candidates);

// The encrypted form's unescaping of a cookie value ("+" a blank, "%XX" a byte); false with err
// set for a malformed escape. For tools that explain a refusal.
bool unescapeCookieValue(std::string_view value, std::string& out, std::string& err);

}  // namespace blacklist
