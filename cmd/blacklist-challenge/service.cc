#include "service.h"

#include <chrono>
#include <string>
#include <vector>

#include "cookie_mint.h"
#include "form.h"
#include "page.h"
#include "return_path.h"
#include "token.h"
#include "verdict.h"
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

// The page with a fresh token; reason says why the client sees it again.
Response page(const ChallengeSettings& s, const CandidateList& candidates,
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
  Response r;
  r.status = status;
  r.contentType = "text/html; charset=utf-8";
  r.body = renderPage(in);
  return r;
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

Response verify(const ChallengeSettings& s, const Request& r, const CandidateList& candidates,
                int64_t nowMs) {
  VerifyForm form;
  if (!parseVerifyForm(r.body, form)) {
    return page(s, candidates, "/", kUnreadable, 400, nowMs);
  }
  std::string returnPath = cleanReturn(form.returnPath);
  Token t;
  if (!decodeToken(form.challenge, s.challengeKeyBytes, t)) {
    return page(s, candidates, returnPath, kForeign, 400, nowMs);
  }
  if (nowMs > t.expiresMs) return page(s, candidates, returnPath, kExpired, 403, nowMs);
  if (candidateDigest(candidates.all()) != t.listDigest) {
    return page(s, candidates, returnPath, kMoved, 403, nowMs);
  }
  if (!form.nonce.empty()) {
    if (!workDone(form.challenge, form.nonce, t.difficulty)) {
      return page(s, candidates, returnPath, kWrongWork, 403, nowMs);
    }
  } else if (s.noscriptWaitNs <= 0 || t.noscriptAfterMs == 0) {
    return page(s, candidates, returnPath, kNoscriptOff, 403, nowMs);
  } else if (nowMs < t.noscriptAfterMs) {
    return page(s, candidates, returnPath, kTooEarly, 403, nowMs);
  }

  std::vector<std::string> addresses;
  addresses.reserve(candidates.size());
  for (const Candidate& c : candidates.all()) addresses.emplace_back(c.view());
  int64_t lifetime = s.cookieLifetimeNs / kNsPerSec;
  std::optional<std::string> value =
      mintCaptchaCookie(s.cookieKeyBytes, s.checksumSecret, addresses, nowMs / 1000 + lifetime);
  if (!value) return text(503, "the cookie could not be made; try again\n");
  Response ok;
  ok.status = 303;
  ok.location = returnPath;
  ok.setCookie = setCookieHeader(s, *value);
  ok.contentType = "text/plain; charset=utf-8";
  ok.body = "See " + returnPath + "\n";
  return ok;
}

}  // namespace

int64_t wallNowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string setCookieHeader(const ChallengeSettings& s, std::string_view value) {
  std::string h = s.cookieName;
  h += '=';
  h += value;
  h += "; Path=/; Max-Age=";
  h += std::to_string(s.cookieLifetimeNs / kNsPerSec);
  h += "; HttpOnly; SameSite=Lax";
  if (s.secureCookie) h += "; Secure";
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
  if (isPage) return page(s, candidates, cleanReturn(returnFromQuery(r.query)), {}, 200, nowMs);
  return verify(s, r, candidates, nowMs);
}

}  // namespace blacklist::challenge
