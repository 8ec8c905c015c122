/*
 * Holds the process's one set of challenge counters and starts the endpoint that reports them.
 * Counting code reaches the set through challengeCounters(), which creates it on the first call.
 * startChallengeEndpoint makes that call itself before it listens, so a scrape never depends on a
 * request having come first.
 */
#include "challenge_metrics.h"

#include "log.h"

namespace blacklist::challenge {

namespace {

constexpr std::string_view kVerifications = "blacklist_challenge_verifications_total";
constexpr std::string_view kVerificationsHelp =
    "Answers to the challenge by result: ok, or why they were refused.";
constexpr std::string_view kCookies = "blacklist_challenge_cookies_issued_total";
constexpr std::string_view kCookiesHelp = "Captcha cookies issued, by form.";

}  // namespace

// The verifications entries stand in VerifyResult's order, because countVerification indexes the
// array by the enum's value: kExpired is 2 and must meet the third entry. A new result changes the
// enum, kVerifyResults and this list together.
ChallengeCounters::ChallengeCounters()
    : pages("blacklist_challenge_pages_total",
            "Challenge pages served, first visits and the new one after a refused answer."),
      verifications{{kVerifications, kVerificationsHelp, "result=\"ok\""},
                    {kVerifications, kVerificationsHelp, "result=\"wrong_nonce\""},
                    {kVerifications, kVerificationsHelp, "result=\"expired\""},
                    {kVerifications, kVerificationsHelp, "result=\"tampered\""},
                    {kVerifications, kVerificationsHelp, "result=\"other_list\""}},
      cookiesChecksum(kCookies, kCookiesHelp, "form=\"checksum\""),
      cookiesEncrypted(kCookies, kCookiesHelp, "form=\"encrypted\""),
      solve("blacklist_challenge_solve_duration_seconds",
            "Time from a challenge's issue to its verified answer, in seconds.", kSolveBounds) {}

const ChallengeCounters& challengeCounters() {
  // The language runs this initialisation once even when several threads make the first call
  // together.
  static const ChallengeCounters* c = new ChallengeCounters;  // never destroyed
  return *c;
}

std::unique_ptr<metrics::MetricsServer> startChallengeEndpoint(std::string_view listen) {
  if (listen.empty()) return nullptr;
  metrics::registerBuildInfo();
  challengeCounters();  // every series shows from the first scrape, at zero
  auto server = metrics::MetricsServer::start(listen, [] {
    return metrics::Health{true, "serving"};
  });
  if (!server) {
    logf("%s", {server.error()});
    return nullptr;
  }
  return std::move(*server);
}

}  // namespace blacklist::challenge
