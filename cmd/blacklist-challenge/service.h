// The challenge service's answers, apart from HTTP: a request record in, a response record
// out, so that every rule can be tested without a socket.
//
//   GET /captcha?return=PATH   the page with a fresh token for this client's candidate list
//   POST /captcha/verify       checks the token (MAC, expiry, candidate list) and the work, or
//                              the waiting time of the form without JavaScript; on success a
//                              303 back to the return path with the captcha cookie
//
// The candidate list is built by the decision service's own collectCandidates from the
// remote-address header and X-Forwarded-For, so the cookie is bound to exactly the list that
// the front-end's next request will produce. No state is kept between requests: one MAC and
// one SHA-256 per verification.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "challenge_settings.h"

namespace blacklist::challenge {

// Larger bodies are refused with 413.
inline constexpr size_t kMaxBody = 8192;

struct Request {
  std::string_view method;
  std::string_view path;    // without the query
  std::string_view query;   // after "?", still encoded
  std::string_view remote;  // the remote-address header
  std::string_view xff;     // X-Forwarded-For
  std::string_view body;
};

struct Response {
  int status = 200;
  std::string contentType;
  std::string body;
  std::string location;   // set for 303
  std::string setCookie;  // set on success
  std::string allow;      // set for 405
};

// The wall clock in milliseconds since the epoch.
int64_t wallNowMs();

Response handleRequest(const ChallengeSettings& s, const Request& r, int64_t nowMs);

// The Set-Cookie value for a minted cookie value.
std::string setCookieHeader(const ChallengeSettings& s, std::string_view value);

}  // namespace blacklist::challenge
