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
// one SHA-256 per verification. Pages, verifications by result and cookies by form are counted
// on the way (challenge_metrics.h).
//
// Every page also sets a test cookie (the cookie name with "_check" appended, Path=/captcha,
// with the same Secure attribute as the captcha cookie would get), and a verification is
// granted only when it comes back. A browser that drops cookies (one marked Secure on a plain
// HTTP page, or cookies turned off) would otherwise earn a cookie it never keeps and go round
// between the block and the page for ever; it gets a page that says so instead, and the log a
// line.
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
  std::string_view proto;    // the scheme header: "http", "https" or empty
  std::string_view cookies;  // the Cookie header
};

struct Response {
  int status = 200;
  std::string contentType;
  std::string body;
  std::string location;   // set for 303
  std::string setCookie;  // the captcha cookie on success, the test cookie with a page
  std::string allow;      // set for 405
};

// The wall clock in milliseconds since the epoch.
int64_t wallNowMs();

Response handleRequest(const ChallengeSettings& s, const Request& r, int64_t nowMs);

// Whether cookies for this request are marked Secure: never without -secure-cookie; otherwise
// unless the first item of the scheme header is "http" (the browser would drop a Secure cookie
// from a plain HTTP page, except on localhost). No scheme reported keeps them Secure.
bool secureFor(const ChallengeSettings& s, std::string_view proto);

// The Set-Cookie value for a minted cookie value.
std::string setCookieHeader(const ChallengeSettings& s, std::string_view value, bool secure);

// The test cookie's name and its Set-Cookie value.
std::string testCookieName(const ChallengeSettings& s);
std::string testCookieHeader(const ChallengeSettings& s, bool secure);

}  // namespace blacklist::challenge
