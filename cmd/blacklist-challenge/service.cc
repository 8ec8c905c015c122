#include "service.h"

#include <strings.h>

#include <chrono>
#include <string>
#include <vector>

#include "challenge_metrics.h"
#include "cookie_mint.h"
#include "form.h"
#include "log.h"
#include "page.h"
#include "return_path.h"
#include "token.h"
#include "work.h"

namespace blacklist::challenge {
namespace {

constexpr int64_t kNsPerMs = 1'000'000;
constexpr int64_t kNsPerSec = 1'000'000'000;

Response text(int status, std::string_view body) {
  Response r;
  r.status = status;
  r.contentType = "text/plain; charset=utf-8";
  r.body = body;
  return r;
}

// The page with a fresh token and the test cookie; reason says why the client sees it again.
Response page(const ChallengeSettings& s, const Request& r, const CandidateList& candidates,
              std::string_view returnPath, std::string_view reason, int status, int64_t nowMs) {
  Token t;
  t.difficulty = static_cast<uint8_t>(s.difficulty);
  t.expiresMs = nowMs + s.challengeLifetimeNs / kNsPerMs;
  t.noscriptAfterMs = s.noscriptWaitNs > 0 ? nowMs + s.noscriptWaitNs / kNsPerMs : 0;
  t.listDigest = candidateDigest(candidates.all());
  std::optional<std::string> random = randomBytes(kTokenRandomSize);
  if (!random) return text(503, "no random bytes for a challenge; try again\n");
  std::copy(random->begin(), random->end(), t.random.begin());
  std::string token = encodeToken(t, s.challengeKeyBytes);

  PageInput in;
  in.token = token;
  in.difficulty = static_cast<int>(s.difficulty);
  in.returnPath = returnPath;
  in.reason = reason;
  // Rounded up, so the page never promises less waiting than the server asks for.
  in.noscriptWaitSeconds = (s.noscriptWaitNs + kNsPerSec - 1) / kNsPerSec;
  Response res;
  res.status = status;
  res.contentType = "text/html; charset=utf-8";
  res.body = renderPage(in);
  res.setCookie = testCookieHeader(s, secureFor(s, r.proto));
  countPage();
  return res;
}

// Whether the Cookie header holds a cookie named name.
bool hasCookie(std::string_view header, std::string_view name) {
  for (size_t start = 0; start <= header.size();) {
    size_t semi = header.find(';', start);
    std::string_view piece = header.substr(start, semi - start);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) {
      piece.remove_prefix(1);
    }
    if (piece.size() > name.size() && piece.starts_with(name) && piece[name.size()] == '=') {
      return true;
    }
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  return false;
}

// The answer to a right verification whose browser did not keep the test cookie, and the
// operator's line: the usual cause is on the site's side.
Response noCookie(const ChallengeSettings& s, const Request& r, std::string_view returnPath) {
  std::string why = "the browser refuses this site's cookies";
  if (secureFor(s, r.proto) && r.proto.empty()) {
    why = format(
        "the cookies are marked Secure and the front-end reported no scheme in %s "
        "(browsers drop Secure cookies on plain HTTP)",
        {s.protoHeader});
  }
  logf("challenge: right answer from %q without the page's cookie %s: %s",
       {r.remote, testCookieName(s), why});
  Response res;
  res.status = 403;
  res.contentType = "text/html; charset=utf-8";
  res.body = renderNoCookiePage(returnPath);
  return res;
}

// Why a verification failed, in words for the page.
constexpr std::string_view kUnreadable = "The answer could not be read. A new check has started.";
constexpr std::string_view kForeign =
    "The check was damaged or is not from this site. A new one has started.";
constexpr std::string_view kExpired = "The check took too long and expired. A new one has started.";
constexpr std::string_view kMoved =
    "Your network address changed during the check. A new one has started.";
constexpr std::string_view kWrongWork =
    "The answer to the check was not right. A new one has started.";
constexpr std::string_view kNoscriptOff = "This check needs JavaScript.";
constexpr std::string_view kTooEarly =
    "The button was pressed before the waiting time was over. Please wait and press it again.";

// A refused answer: counted under result, answered with a new page.
Response refuse(VerifyResult result, const ChallengeSettings& s, const Request& r,
                const CandidateList& candidates, std::string_view returnPath,
                std::string_view reason, int status, int64_t nowMs) {
  countVerification(result);
  return page(s, r, candidates, returnPath, reason, status, nowMs);
}

Response verify(const ChallengeSettings& s, const Request& r, const CandidateList& candidates,
                int64_t nowMs) {
  VerifyForm form;
  if (!parseVerifyForm(r.body, form)) {
    return refuse(VerifyResult::kTampered, s, r, candidates, "/", kUnreadable, 400, nowMs);
  }
  std::string returnPath = cleanReturn(form.returnPath);
  Token t;
  if (!decodeToken(form.challenge, s.challengeKeyBytes, t)) {
    return refuse(VerifyResult::kTampered, s, r, candidates, returnPath, kForeign, 400, nowMs);
  }
  if (nowMs > t.expiresMs) {
    return refuse(VerifyResult::kExpired, s, r, candidates, returnPath, kExpired, 403, nowMs);
  }
  if (candidateDigest(candidates.all()) != t.listDigest) {
    return refuse(VerifyResult::kOtherList, s, r, candidates, returnPath, kMoved, 403, nowMs);
  }
  // The form without JavaScript stands in for the work: sent where it is off, or before its
  // wait is over, it is a wrong answer too.
  if (!form.nonce.empty()) {
    if (!workDone(form.challenge, form.nonce, t.difficulty)) {
      return refuse(VerifyResult::kWrongNonce, s, r, candidates, returnPath, kWrongWork, 403,
                    nowMs);
    }
  } else if (s.noscriptWaitNs <= 0 || t.noscriptAfterMs == 0) {
    return refuse(VerifyResult::kWrongNonce, s, r, candidates, returnPath, kNoscriptOff, 403,
                  nowMs);
  } else if (nowMs < t.noscriptAfterMs) {
    return refuse(VerifyResult::kWrongNonce, s, r, candidates, returnPath, kTooEarly, 403, nowMs);
  }

  // The answer is right. The token holds its expiry, so it was issued one challenge lifetime
  // before that (as long as the lifetime is the same as when it was issued).
  countVerification(VerifyResult::kOk);
  countSolve(nowMs - (t.expiresMs - s.challengeLifetimeNs / kNsPerMs));
  if (!hasCookie(r.cookies, testCookieName(s))) return noCookie(s, r, returnPath);

  std::vector<std::string> addresses;
  addresses.reserve(candidates.size());
  for (const Candidate& c : candidates.all()) addresses.emplace_back(c.view());
  int64_t lifetime = s.cookieLifetimeNs / kNsPerSec;
  std::optional<std::string> value =
      mintCaptchaCookie(s.cookieKeyBytes, s.checksumSecret, addresses, nowMs / 1000 + lifetime);
  if (!value) return text(503, "the cookie could not be made; try again\n");
  countCookie(s.cookieKeyBytes.size() == 32);  // the form mintCaptchaCookie chose
  Response ok;
  ok.status = 303;
  ok.location = returnPath;
  ok.setCookie = setCookieHeader(s, *value, secureFor(s, r.proto));
  ok.contentType = "text/plain; charset=utf-8";
  ok.body = "See " + returnPath + "\n";
  return ok;
}

}  // namespace

int64_t wallNowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool secureFor(const ChallengeSettings& s, std::string_view proto) {
  if (!s.secureCookie) return false;
  std::string_view first = proto.substr(0, proto.find(','));
  while (!first.empty() && (first.front() == ' ' || first.front() == '\t')) first.remove_prefix(1);
  while (!first.empty() && (first.back() == ' ' || first.back() == '\t')) first.remove_suffix(1);
  return !(first.size() == 4 && strncasecmp(first.data(), "http", 4) == 0);
}

std::string setCookieHeader(const ChallengeSettings& s, std::string_view value, bool secure) {
  std::string h = s.cookieName;
  h += '=';
  h += value;
  h += "; Path=/; Max-Age=";
  h += std::to_string(s.cookieLifetimeNs / kNsPerSec);
  h += "; HttpOnly; SameSite=Lax";
  if (secure) h += "; Secure";
  return h;
}

std::string testCookieName(const ChallengeSettings& s) { return s.cookieName + "_check"; }

std::string testCookieHeader(const ChallengeSettings& s, bool secure) {
  // Only /captcha and below see it, so it never reaches the decision service; it lasts as long
  // as the challenge it comes with.
  std::string h = testCookieName(s);
  h += "=1; Path=/captcha; Max-Age=";
  h += std::to_string(s.challengeLifetimeNs / kNsPerSec);
  h += "; HttpOnly; SameSite=Lax";
  if (secure) h += "; Secure";
  return h;
}

Response handleRequest(const ChallengeSettings& s, const Request& r, int64_t nowMs) {
  bool isPage = r.path == "/captcha" || r.path == "/captcha/";
  bool isVerify = r.path == "/captcha/verify";
  if (!isPage && !isVerify) return text(404, "not found\n");
  if (isPage && r.method != "GET" && r.method != "HEAD") {
    Response res = text(405, "method not allowed\n");
    res.allow = "GET, HEAD";
    return res;
  }
  if (isVerify && r.method != "POST") {
    Response res = text(405, "method not allowed\n");
    res.allow = "POST";
    return res;
  }
  if (r.body.size() > kMaxBody) return text(413, "request body too large\n");

  CandidateList candidates;
  collectCandidates(r.remote, r.xff, s.ignorePrivateIPs, candidates);
  if (isPage) return page(s, r, candidates, cleanReturn(returnFromQuery(r.query)), {}, 200, nowMs);
  return verify(s, r, candidates, nowMs);
}

}  // namespace blacklist::challenge
