// The challenge service's answers, from the page to the cookie that the decision service's own
// check accepts.
#include "service.h"

#include <gtest/gtest.h>

#include <string>

#include "address.h"
#include "cookie.h"
#include "log_capture.h"
#include "test_cookies.h"
#include "token.h"
#include "work.h"

namespace blacklist::challenge {
namespace {

// Request times are in milliseconds while the durations in the settings are in nanoseconds, hence
// two constants of different units.
constexpr int64_t kNow = 1'800'000'000'000;  // ms
constexpr int64_t kSec = 1'000'000'000;      // ns

// Runs each test twice, once per cookie form. Requests go straight to handleRequest with the time
// passed in, so expiry and waiting times are tested without sleeping.
class ChallengeService : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    buildPrivateRanges();
    s_.difficulty = 8;
    s_.checksumSecret = "s3cret";
    s_.challengeKeyBytes = std::string(32, 'c');
    // The checksum secret is set in both runs; the presence of this key alone switches the cookie
    // to the encrypted form.
    if (GetParam()) s_.cookieKeyBytes = std::string(32, 'K');  // encrypted form
  }

  // The defaults describe one client at one moment. Tokens are bound to the address list, so a
  // test that changes remote or xff here must change them in post as well.
  Response get(std::string_view query, std::string_view remote = "203.0.113.7",
               std::string_view xff = "198.51.100.1", int64_t now = kNow,
               std::string_view proto = {}) {
    Request r{"GET", "/captcha", query, remote, xff, {}, proto, {}};
    return handleRequest(s_, r, now);
  }
  // With the test cookie that the page sets, as a browser sends it back.
  Response post(const std::string& body, std::string_view remote = "203.0.113.7",
                std::string_view xff = "198.51.100.1", int64_t now = kNow,
                std::string_view proto = {}, std::string_view cookies = "kiv_check=1") {
    Request r{"POST", "/captcha/verify", {}, remote, xff, body, proto, cookies};
    return handleRequest(s_, r, now);
  }

  // The value of the first name="..." in the page, or an empty string without one. The 2 skips the
  // equals sign and the opening quote. The text comes back as written in the page, with its
  // escapes.
  static std::string attr(const std::string& html, const std::string& name) {
    size_t at = html.find(name + "=\"");
    if (at == std::string::npos) return {};
    at += name.size() + 2;
    return html.substr(at, html.find('"', at) - at);
  }
  // Tries 0, 1, 2 and so on until the work is done. Nothing else ends the loop, so the difficulty
  // must stay low, and it must equal the one in the settings.
  static std::string solve(const std::string& token, int difficulty) {
    for (int i = 0;; i++) {
      if (workDone(token, std::to_string(i), difficulty)) return std::to_string(i);
    }
  }
  // A token for the default client, solved.
  std::string solvedForm(const std::string& ret = "%2Fpage") {
    // ret goes into the body unchanged, so callers pass it already form-encoded. The page is
    // fetched with get's defaults, so the form passes only for that client and within the token's
    // lifetime.
    std::string token = attr(get("return=/page").body, "data-challenge");
    return "challenge=" + token + "&nonce=" + solve(token, 8) + "&return=" + ret;
  }
  // Cuts out what stands between the first "=" and the next ";": "kiv=abc; Path=/" gives "abc".
  static std::string cookieValue(const Response& r) {
    std::string v = r.setCookie.substr(r.setCookie.find('=') + 1);
    return v.substr(0, v.find(';'));
  }
  // Builds the candidate list from remote and xff and runs the decision service's own cookie check
  // on it. The cookie stands behind another one, as in a browser's header. nowMs is cut to whole
  // seconds.
  bool serviceAccepts(const Response& r, std::string_view remote, std::string_view xff,
                      int64_t nowMs) {
    CandidateList list;
    collectCandidates(remote, xff, s_.ignorePrivateIPs, list);
    return hasValidCaptchaCookie("other=1; kiv=" + cookieValue(r), "kiv", s_.checksumSecret,
                                 s_.cookieKeyBytes, list.all(), WallTime{nowMs / 1000, 0});
  }

  ChallengeSettings s_;
};

// The parameter becomes the test name's suffix, so a failure shows which cookie form it concerns.
INSTANTIATE_TEST_SUITE_P(CookieForms, ChallengeService, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Encrypted" : "Checksum"; });

TEST_P(ChallengeService, SolvedChallengeSetsACookieTheServiceAccepts) {
  // The form decoding turns %2Fpage%3Fa%3D1 into /page?a=1, which must come back as the redirect
  // target.
  Response r = post(solvedForm("%2Fpage%3Fa%3D1"));
  ASSERT_EQ(r.status, 303) << r.body;
  EXPECT_EQ(r.location, "/page?a=1");
  EXPECT_TRUE(r.setCookie.starts_with("kiv="));
  EXPECT_TRUE(r.setCookie.ends_with("; Path=/; Max-Age=86400; HttpOnly; SameSite=Lax; Secure"))
      << r.setCookie;

  EXPECT_TRUE(serviceAccepts(r, "203.0.113.7", "198.51.100.1", kNow));
  // Bound to the list: another address, another order, one more item.
  EXPECT_FALSE(serviceAccepts(r, "203.0.113.8", "", kNow));
  EXPECT_FALSE(serviceAccepts(r, "198.51.100.9", "", kNow));
  // The two forms are bound differently. The encrypted one is accepted here for the remote address
  // with no forwarded list, so the checks on order and on an added item belong to the checksum
  // form alone. With a lifetime of 86400 s, it passes one second before the end and fails one
  // second after.
  if (GetParam()) {
    // The encrypted form carries the expiry, and the service checks it.
    EXPECT_TRUE(serviceAccepts(r, "203.0.113.7", "", kNow + 86'399'000));
    EXPECT_FALSE(serviceAccepts(r, "203.0.113.7", "", kNow + 86'401'000));
  } else {
    EXPECT_FALSE(serviceAccepts(r, "198.51.100.1", "203.0.113.7", kNow));
    EXPECT_FALSE(serviceAccepts(r, "203.0.113.7", "198.51.100.1, 198.51.100.2", kNow));
    // The checksum form is the exact value the service computes for this list, and the
    // service never looks at its timestamp.
    std::string ts = std::to_string(kNow / 1000 + 86400);
    EXPECT_EQ(cookieValue(r),
              testing_support::checksumCookieValue("s3cret", "203.0.113.7 198.51.100.1", ts));
    EXPECT_TRUE(serviceAccepts(r, "203.0.113.7", "198.51.100.1", kNow + 10 * 86'400'000));
  }
}

TEST_P(ChallengeService, CandidatesAreBuiltAsTheServiceBuildsThem) {
  // Private items are skipped, blanks trimmed, texts canonical: the page and the verification
  // of this request see the same list as the decision service's next request.
  std::string xff = " 10.0.0.1 , 2001:DB8:0::1 ,";
  std::string token = attr(get("return=/", "::ffff:203.0.113.7", xff).body, "data-challenge");
  // No return field is sent: the test is about the list only. The same unnormalized remote and xff
  // are posted, so both requests must reduce them alike.
  Response r = post("challenge=" + token + "&nonce=" + solve(token, 8), "::ffff:203.0.113.7", xff);
  ASSERT_EQ(r.status, 303);
  EXPECT_TRUE(serviceAccepts(r, "203.0.113.7", "2001:db8::1", kNow));
  if (!GetParam()) {
    EXPECT_EQ(cookieValue(r),
              testing_support::checksumCookieValue("s3cret", "203.0.113.7 2001:db8::1",
                                                   std::to_string(kNow / 1000 + 86400)));
  }
}

TEST_P(ChallengeService, FailuresAnswerThePageAgainWithAReason) {
  std::string token = attr(get("return=/page").body, "data-challenge");
  std::string nonce = solve(token, 8);
  // The number after a right nonce may happen to be right as well, so the loop counts on until one
  // fails.
  std::string wrongNonce = nonce;
  while (workDone(token, wrongNonce, 8)) wrongNonce = std::to_string(std::stoll(wrongNonce) + 1);
  // The nonce comes last and is left open, so that each case can append its own.
  std::string form = "challenge=" + token + "&return=%2Fpage&nonce=";
  struct Case {
    std::string name;
    Response r;
    int status;
    std::string reason;
  };
  // The lifetime is 5 minutes, or 300'000 ms; this is one millisecond past it, and the check after
  // the loop uses the last moment that still passes.
  const int64_t expired = kNow + 5 * 60 * 1000 + 1;
  // The requests run while this table is built. A form or token that cannot be read gives 400; a
  // genuine token that does not fit the time, the client or the work gives 403. Dropping the
  // token's first character and adding an "A" keeps its length, so its content is what gets
  // refused.
  Case cases[] = {
      {"broken form", post("challenge=%zz"), 400, "could not be read"},
      {"no token", post("nonce=1"), 400, "not from this site"},
      {"bad token", post("challenge=" + token.substr(1) + "A&nonce=" + nonce), 400,
       "not from this site"},
      {"expired", post(form + nonce, "203.0.113.7", "198.51.100.1", expired), 403, "expired"},
      {"another address", post(form + nonce, "203.0.113.8", "198.51.100.1"), 403,
       "address changed"},
      {"another list", post(form + nonce, "203.0.113.7", ""), 403, "address changed"},
      {"wrong work", post(form + wrongNonce), 403, "not right"},
      {"bad nonce", post(form + "12x"), 403, "not right"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.r.status, c.status);
    EXPECT_TRUE(c.r.setCookie.starts_with("kiv_check=1;")) << "only the test cookie, again";
    EXPECT_NE(c.r.body.find(c.reason), std::string::npos) << c.r.body;
    std::string fresh = attr(c.r.body, "data-challenge");
    EXPECT_EQ(fresh.size(), tokenTextSize());
    // Several cases come from the same client at the same kNow, so a token made from those two
    // alone would repeat here.
    EXPECT_NE(fresh, token);
  }
  // Still within its lifetime, the original passes.
  EXPECT_EQ(post(form + nonce, "203.0.113.7", "198.51.100.1", expired - 1).status, 303);
}

TEST_P(ChallengeService, FormWithoutJavaScriptPassesOnlyAfterItsWait) {
  s_.noscriptWaitNs = 5 * kSec;
  std::string page = get("return=/page").body;
  EXPECT_NE(page.find("wait 5 seconds"), std::string::npos);
  EXPECT_NE(page.find("<button type=\"submit\">"), std::string::npos);
  // The empty nonce is what the page's form sends when no script has filled it in.
  std::string form = "challenge=" + attr(page, "data-challenge") + "&return=%2Fpage&nonce=";

  // One millisecond short of the 5 seconds; at exactly 5'000 ms the same form passes.
  Response early = post(form, "203.0.113.7", "198.51.100.1", kNow + 4'999);
  EXPECT_EQ(early.status, 403);
  EXPECT_NE(early.body.find("before the waiting time was over"), std::string::npos);
  EXPECT_EQ(post(form, "203.0.113.8", "198.51.100.1", kNow + 5'000).status, 403)
      << "only for the same list";
  Response ok = post(form, "203.0.113.7", "198.51.100.1", kNow + 5'000);
  ASSERT_EQ(ok.status, 303);
  EXPECT_TRUE(serviceAccepts(ok, "203.0.113.7", "198.51.100.1", kNow));

  // Turned off: no button, and no token passes without work, not even one issued before.
  s_.noscriptWaitNs = 0;
  std::string off = get("return=/page").body;
  EXPECT_EQ(off.find("<button"), std::string::npos);
  EXPECT_NE(off.find("needs JavaScript"), std::string::npos);
  // The form passed above with this very token, so the refusal shows that the setting in force
  // when the answer arrives decides, not the one when the page was made.
  EXPECT_EQ(post(form, "203.0.113.7", "198.51.100.1", kNow + 60'000).status, 403);
  std::string offForm = "challenge=" + attr(off, "data-challenge") + "&nonce=";
  EXPECT_EQ(post(offForm, "203.0.113.7", "198.51.100.1", kNow + 60'000).status, 403);
}

TEST_P(ChallengeService, PageIsSmallSelfContainedAndEscaped) {
  Response r = get("return=/a?x=%22%3E%3Cscript%3E&y='1'");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "text/html; charset=utf-8");
  EXPECT_LT(r.body.size(), 8192u);
  EXPECT_EQ(attr(r.body, "data-difficulty"), "8");
  // None of these may occur anywhere in the page, so it loads nothing from another address. The
  // check is a plain text search: even a harmless "http:" in a comment or a message would fail it.
  for (std::string_view external : {"http:", "https:", "src=", "href=", "@import", "url("}) {
    EXPECT_EQ(r.body.find(external), std::string::npos) << external;
  }
  // The raw return path is kept as the page got it and escaped for the attribute.
  EXPECT_NE(r.body.find("name=\"return\" value=\"/a?x=%22%3E%3Cscript%3E&amp;y=&#39;1&#39;\""),
            std::string::npos);
  EXPECT_NE(get("return=//evil.example").body.find("name=\"return\" value=\"/\""),
            std::string::npos);

  // A hostile return in the form sends the client home.
  for (std::string ret : {"https%3A%2F%2Fevil.example", "%2F%2Fevil.example", "%2F%5Cevil",
                          "%2Fa%0D%0ASet-Cookie%3A+x%3D1"}) {
    // The work is right in each case, so the answer stays 303 and only the target is replaced. The
    // encoded texts decode to another host, a backslash after the slash, and a line break that
    // would start a new header.
    Response v = post(solvedForm(ret));
    EXPECT_EQ(v.status, 303);
    EXPECT_EQ(v.location, "/") << ret;
  }
}

TEST_P(ChallengeService, OtherRequestsGetPlainAnswers) {
  struct Case {
    std::string method, path;
    size_t bodySize;
    int status;
    std::string allow;
  };
  // Paths must match exactly, so an extra segment gives 404. A known path with the wrong method
  // gives 405 and names the permitted ones in allow. The last row is one byte over the body limit.
  const Case cases[] = {
      {"GET", "/", 0, 404, ""},
      {"GET", "/captcha/verify/x", 0, 404, ""},
      {"POST", "/captcha", 0, 405, "GET, HEAD"},
      {"GET", "/captcha/verify", 0, 405, "POST"},
      {"HEAD", "/captcha", 0, 200, ""},
      {"POST", "/captcha/verify", kMaxBody + 1, 413, ""},
  };
  for (const auto& c : cases) {
    std::string body(c.bodySize, 'a');
    Request r{c.method, c.path, {}, "203.0.113.7", "", body, {}, {}};
    Response res = handleRequest(s_, r, kNow);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res.allow, c.allow);
  }
  // The cookie's name and lifetime come from the settings, with 3600 * kSec nanoseconds written as
  // Max-Age=3600. The last argument decides on Secure.
  s_.secureCookie = false;
  s_.cookieLifetimeNs = 3600 * kSec;
  s_.cookieName = "human";
  EXPECT_EQ(setCookieHeader(s_, "v", false),
            "human=v; Path=/; Max-Age=3600; HttpOnly; SameSite=Lax");
}

TEST_P(ChallengeService, CookiesAreSecureUnlessTheFrontEndReportsPlainHttp) {
  struct Case {
    bool flag;
    std::string proto;
    bool secure;
  };
  // With the flag on, only a first item equal to "http" removes Secure, whatever its case and with
  // blanks trimmed; so "http, https" removes it and "https,http" does not. An unknown or absent
  // scheme keeps it. With the flag off it is not set for any scheme.
  const Case cases[] = {
      {true, "", true},        {true, "https", true},        {true, "http", false},
      {true, " HTTP ", false}, {true, "http, https", false}, {true, "https,http", true},
      {true, "gopher", true},  {true, "httpx", true},        {false, "https", false},
      {false, "", false},      {false, "http", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.flag ? "flag on, " : "flag off, ") + "scheme \"" + c.proto + "\"");
    s_.secureCookie = c.flag;
    EXPECT_EQ(secureFor(s_, c.proto), c.secure);
    // The page's test cookie and the captcha cookie get the same attribute, so a browser that
    // would drop the one drops the other.
    Response page = get("return=/", "203.0.113.7", "198.51.100.1", kNow, c.proto);
    std::string token = attr(page.body, "data-challenge");
    EXPECT_EQ(page.setCookie, std::string("kiv_check=1; Path=/captcha; Max-Age=300; HttpOnly; "
                                          "SameSite=Lax") +
                                  (c.secure ? "; Secure" : ""));
    // The scheme must be passed again here, since each request is judged by its own.
    Response ok = post("challenge=" + token + "&nonce=" + solve(token, 8), "203.0.113.7",
                       "198.51.100.1", kNow, c.proto);
    ASSERT_EQ(ok.status, 303) << ok.body;
    EXPECT_EQ(ok.setCookie.ends_with("; Secure"), c.secure) << ok.setCookie;
  }
}

TEST_P(ChallengeService, AnswerWithoutThePagesCookieGetsAPageThatSaysSo) {
  testing_support::LogCapture log;
  // One solved form serves all rows, so they differ only in the cookies and the scheme.
  const std::string form = solvedForm("%2Fpage%3Fa%3D1");
  struct Case {
    std::string cookies, proto;
    bool passes;
    std::string logged;  // in the log line when refused
  };
  // The cookie counts by its exact name followed by "=", even with an empty value or no blank
  // after the semicolon. A longer name that contains it does not count, nor does the bare name.
  // The logged reason depends on whether a scheme was reported.
  const Case cases[] = {
      {"kiv_check=1", "", true, ""},
      {"a=1;kiv_check=", "", true, ""},
      {"a=1; kiv_check=1; b=2", "http", true, ""},
      {"", "", false, "marked Secure and the front-end reported no scheme in X-Forwarded-Proto"},
      {"kiv=1; kiv_checked=1; xkiv_check=1", "", false, "reported no scheme"},
      {"kiv_check", "https", false, "refuses this site's cookies"},
      {"", "http", false, "refuses this site's cookies"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("cookies \"" + c.cookies + "\", scheme \"" + c.proto + "\"");
    std::string before = log.withoutDates();
    Response r = post(form, "203.0.113.7", "198.51.100.1", kNow, c.proto, c.cookies);
    // The capture keeps growing over the rows, so the text from before this request is cut off.
    std::string logged = log.withoutDates().substr(before.size());
    if (c.passes) {
      EXPECT_EQ(r.status, 303);
      EXPECT_EQ(logged, "");
      continue;
    }
    EXPECT_EQ(r.status, 403);
    EXPECT_TRUE(r.setCookie.empty());
    EXPECT_NE(r.body.find("did not keep this site's cookie"), std::string::npos) << r.body;
    // No challenge on it: its script would only go round again.
    EXPECT_EQ(r.body.find("data-challenge"), std::string::npos);
    EXPECT_EQ(r.body.find("<script"), std::string::npos);
    EXPECT_NE(r.body.find("<a href=\"/captcha?return=/page%3Fa%3D1\">try again</a>"),
              std::string::npos)
        << r.body;
    EXPECT_TRUE(
        logged.starts_with("challenge: right answer from \"203.0.113.7\" without the "
                           "page's cookie kiv_check: "))
        << logged;
    EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
  }
  // A wrong answer without the cookie is refused for the answer, as before, and not logged.
  std::string before = log.withoutDates();
  // "x" is no token, so the answer is 400 and not the 403 for a missing cookie: the cookie matters
  // only once the answer is right.
  Response wrong = post("challenge=x&nonce=1", "203.0.113.7", "198.51.100.1", kNow, "", "");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(log.withoutDates(), before);
}

}  // namespace
}  // namespace blacklist::challenge
