// `cookie`: mints the captcha cookie value that the challenge page would set, and checks a
// value the way the service does, saying why it would be refused.
//
// Minting goes through the service's own minter (cookie_mint.h) and the verdict of a check is
// the service's own hasValidCaptchaCookie; the explanation walks the same stages with the same
// pieces (unescaping, base64, AES-CBC, the expiry rule), so the reason given is the stage at
// which the service stops.
#include <time.h>

#include <array>
#include <cstring>

#include "cookie.h"
#include "cookie_mint.h"
#include "crypto.h"
#include "ctl.h"
#include "format.h"
#include "values.h"

namespace blacklistctl {
namespace {

using blacklist::Candidate;
using blacklist::format;

// Turns a list of client addresses into either a freshly minted cookie value or a verdict on a
// given one. cookieCommand reads the flags below, brings the addresses to canonical form in the
// order typed, and then takes one of two paths: with -check it goes through checkCookie, otherwise
// it mints. Both paths get the key from cookieKey, and its decoded size picks the encrypted or the
// checksum form. checkCookie asks the service's check first and calls encryptedReason or
// checksumReason only after a refusal, so those two explain a verdict and never make one.
struct CookieFlags {
  int64_t forNs = 24 * 3'600'000'000'000;
  std::string addresses;
  std::string check;
};

constexpr std::array<blacklist::FlagDef<CookieFlags>, 3> kCookieFlags = {
    blacklist::durationFlag("for", &CookieFlags::forNs, "how long an encrypted cookie stays valid"),
    blacklist::textFlag("addresses", &CookieFlags::addresses,
                        "the client's addresses, comma-separated, in the request's order"),
    blacklist::textFlag("check", &CookieFlags::check,
                        "a cookie value to check instead of minting one"),
};

constexpr std::string_view kCookieUsage =
    "Usage: blacklistctl [settings] cookie [-for DURATION] -addresses LIST\n"
    "       blacklistctl [settings] cookie -check VALUE -addresses LIST\n\n"
    "Prints the captcha cookie value that the challenge page would set for the client's\n"
    "addresses (the remote address first, then the X-Forwarded-For ones, in order): the\n"
    "encrypted form when the cookie key is 32 bytes, else the checksum form. With -check, says\n"
    "whether the service would accept VALUE for those addresses, and if not, why; the exit\n"
    "status is 0 only when it would.\n";

// "2026-01-02 15:04:05 UTC", or the bare number for instants out of the calendar's reach.
std::string utcText(int64_t t) {
  // An expiry read out of a cookie can be any 64-bit number, so t is held to 2^40 seconds (some
  // 34,800 years) either side of 1970 before gmtime_r sees it. The bound also keeps the year short
  // enough for buf.
  const time_t tt = static_cast<time_t>(t);
  struct tm tm = {};
  if (t < -(int64_t{1} << 40) || t > (int64_t{1} << 40) || gmtime_r(&tt, &tm) == nullptr) {
    return std::to_string(t) + " seconds after 1970";
  }
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// The separator goes before each entry but the first, so an empty list gives an empty string and
// one entry stands alone.
std::string joinedList(const std::vector<std::string>& list, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < list.size(); i++) {
    if (i > 0) out += sep;
    out += list[i];
  }
  return out;
}

// Why the encrypted form refuses value, at the stage where the check stops; empty when it
// passes every stage but the address match, which the caller reports.
std::string encryptedReason(std::string_view value, std::string_view secret, std::string_view key,
                            const std::vector<std::string>& addresses, blacklist::WallTime now) {
  // Each stage feeds the next: value is unescaped into text, text decoded into decoded, decoded
  // decrypted into plain. The order must follow the service's, since the first stage that fails is
  // the one reported.
  std::string text, decoded, plain, err;
  if (!blacklist::unescapeCookieValue(value, text, err)) {
    return "bad encoding: " + err + " (the value is base64 with \"+\", \"/\" and \"=\" " +
           "percent-encoded)";
  }
  if (!blacklist::base64Decode(text, decoded, err)) {
    std::string why = "bad encoding: " + err;
    // Looks at the raw value, not at text: after unescaping, a bare "+" is no longer there to be
    // found.
    if (value.find('+') != std::string_view::npos) {
      why += " (a \"+\" of the base64 text must be sent as %2B: a bare \"+\" reads as a blank)";
    }
    return why;
  }
  if (!blacklist::decrypt(decoded, key, plain, err)) {
    return format("bad encoding: %d bytes after base64, not a 16-byte IV and whole AES blocks",
                  {decoded.size()});
  }
  const size_t bar1 = plain.find('|');
  const size_t bar2 = bar1 == std::string::npos ? bar1 : plain.find('|', bar1 + 1);
  if (bar2 == std::string::npos || plain.find('|', bar2 + 1) != std::string::npos) {
    return "wrong cookie key (or a damaged value): it does not decrypt to "
           "secret|addresses|expiry";
  }
  // Tested only after the three-field shape holds: a wrong key tends to give bytes without that
  // shape, so it is reported as a key problem and not as a wrong secret.
  if (std::string_view(plain).substr(0, bar1) != secret) {
    return "wrong secret: the cookie was made with another checksum secret";
  }
  int64_t expiry = 0;
  const std::string_view field3 = std::string_view(plain).substr(bar2 + 1);
  if (!blacklist::parseDecimal(field3, expiry)) {
    return format("bad expiry %q: not a whole number of seconds", {field3});
  }
  // The expiry is an instant, not a whole second: with expiry 1000 the cookie still passes at 1000
  // s and 0 ns, but is expired at 1000 s and 1 ns.
  if (expiry < now.sec || (expiry == now.sec && now.nsec > 0)) {
    return "expired at " + utcText(expiry);
  }
  // The addresses it carries, trimmed, against the request's.
  std::string carried = plain.substr(bar1 + 1, bar2 - bar1 - 1);
  // Reached by elimination: the service has refused the value and each earlier stage has passed,
  // which leaves the address match.
  return "wrong address list: it carries \"" + carried + "\", none of which is among " +
         joinedList(addresses, ",") + " (addresses are compared in canonical form)";
}

// Tells apart a value of the wrong shape, one that differs only in letter case, and a true
// mismatch. A mismatch cannot be narrowed further, because the secret and the addresses go into a
// single checksum.
std::string checksumReason(std::string_view value, std::string_view secret,
                           const std::vector<std::string>& addresses) {
  const size_t dot = value.find('.');
  if (dot == std::string_view::npos) {
    return "bad encoding: a checksum cookie is TIMESTAMP.CHECKSUM, and this has no \".\"";
  }
  // Recomputed with the timestamp the value itself carries, so a difference comes from the
  // checksum part.
  const std::string expected =
      blacklist::checksumCookieValue(secret, addresses, value.substr(0, dot));
  std::string lowered(value);
  for (char& c : lowered) c = (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
  if (lowered == expected) return "bad encoding: the checksum must be lower-case hexadecimal";
  return "wrong secret or wrong address list: the checksum does not match this secret and [" +
         joinedList(addresses, " ") + "] (the order counts)";
}

}  // namespace

namespace {

// The cookie key as the service reads it, with a note when its size selects the checksum form.
blacklist::Status cookieKey(Context& ctx, std::string& key) {
  // key must come in empty: with no cookie key set it is left untouched, and its size of 0 then
  // selects the checksum form without a note. A key that decodes to another size than 32 is still
  // a success; only undecodable base64 is an error.
  std::string err;
  if (!ctx.settings.cookieKey.empty() &&
      !blacklist::base64Decode(ctx.settings.cookieKey, key, err)) {
    return blacklist::Error{"invalid cookie key: " + err};
  }
  if (!key.empty() && key.size() != 32) {
    ctx.warn(format("note: the cookie key is %d bytes, not 32, so the checksum form is in use",
                    {key.size()}));
  }
  return {};
}

}  // namespace

// An Error means that the check could not be made, because the cookie key does not decode; a
// refused cookie is an ordinary result with valid set to false. The addresses must already be
// canonical texts, as canonicalAddress returns them, since each is parsed and dereferenced without
// a test and copied into a fixed buffer.
blacklist::Result<CookieVerdict> checkCookie(Context& ctx, std::string_view value,
                                             const std::vector<std::string>& addresses) {
  std::vector<Candidate> candidates;
  for (const std::string& canon : addresses) {
    Candidate c;
    c.addr = *blacklist::parseIP(canon);
    c.len = static_cast<uint8_t>(canon.size());
    memcpy(c.text, canon.data(), canon.size());
    candidates.push_back(c);
  }
  std::string key;
  if (blacklist::Status s = cookieKey(ctx, key); !s) return blacklist::Error{s.error()};
  const bool encrypted = key.size() == 32;
  const std::string& secret = ctx.settings.checksumSecret;
  // Read once and used for both the verdict and the reason, so that a second ticking over in
  // between cannot make the two disagree about the expiry.
  const blacklist::WallTime now = blacklist::wallNow();
  // Rebuilt as a Cookie header, so that the value passes through the service's own header parsing
  // as well.
  const std::string header = ctx.settings.cookieName + "=" + std::string(value);
  if (blacklist::hasValidCaptchaCookie(header, ctx.settings.cookieName, secret, key, candidates,
                                       now)) {
    return CookieVerdict{
        true, format("valid: the service accepts this %s cookie for %s",
                     {encrypted ? "encrypted" : "checksum", joinedList(addresses, ",")})};
  }
  std::string why = encrypted ? encryptedReason(value, secret, key, addresses, now)
                              : checksumReason(value, secret, addresses);
  return CookieVerdict{false, "not valid: " + why};
}

int cookieCommand(Context& ctx, int argc, const char* const* argv) {
  CookieFlags f;
  int next = 0;
  // A result of 0 or more is the exit status of a run that ends here; a negative one means go on,
  // with next at the first argument that is not a flag.
  if (int s = commandFlags<CookieFlags>(ctx, kCookieFlags, kCookieUsage, argc, argv, f, next);
      s >= 0) {
    return s;
  }
  if (next < argc) {
    return ctx.usageError(
        format("unexpected argument %q: give the addresses with -addresses", {argv[next]}),
        "cookie");
  }
  if (f.addresses.empty()) {
    return ctx.usageError("give the client's addresses with -addresses A,B,...", "cookie");
  }
  std::vector<std::string> addresses;
  // Runs once per comma-separated item. An empty item, as in "A,,B", is not skipped but goes to
  // canonicalAddress like the others.
  for (size_t start = 0;;) {
    const size_t comma = f.addresses.find(',', start);
    // For the last item comma is npos, and the oversized count makes substr take the rest of the
    // text.
    const std::string item = f.addresses.substr(start, comma - start);
    std::string canon = canonicalAddress(item);
    if (canon.empty()) {
      return ctx.usageError(format("%q in -addresses is not an IP address", {item}), "cookie");
    }
    // The literal true makes the note independent of how the service is configured. The address
    // stays in the list all the same.
    if (blacklist::isPrivateIP(*blacklist::parseIP(canon), /*ignorePrivateIPs=*/true)) {
      ctx.warn(
          format("note: %s is private; the service leaves private addresses out of a "
                 "request's list (unless run with -ignore-private-ips=false)",
                 {canon}));
    }
    addresses.push_back(std::move(canon));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }

  // An empty -check counts as not given, so the command mints. When checking, -for is not looked
  // at.
  if (!f.check.empty()) {
    blacklist::Result<CookieVerdict> verdict = checkCookie(ctx, f.check, addresses);
    if (!verdict) return ctx.failure(verdict.error());
    ctx.say(verdict->line);
    return verdict->valid ? kOK : kFailed;
  }

  std::string key;
  if (blacklist::Status s = cookieKey(ctx, key); !s) return ctx.failure(s.error());
  const bool encrypted = key.size() == 32;
  const std::string& secret = ctx.settings.checksumSecret;
  const blacklist::WallTime now = blacklist::wallNow();

  if (f.forNs < 1'000'000'000) return ctx.usageError("-for must be at least 1s", "cookie");
  if (secret.empty()) {
    ctx.warn("warning: -checksum-secret is empty, so anyone can make this cookie");
  }
  // Part seconds round up, so the cookie lasts at least as long as asked: 1.5s is 1'500'000'000
  // ns, which gives 1 + 1 = 2 seconds. Even the largest int64_t of nanoseconds is only about 9.2
  // billion seconds, so adding it to the present time does not overflow.
  const int64_t seconds = f.forNs / 1'000'000'000 + (f.forNs % 1'000'000'000 != 0 ? 1 : 0);
  const int64_t expiry = now.sec + seconds;
  std::optional<std::string> value = blacklist::mintCaptchaCookie(key, secret, addresses, expiry);
  if (!value) return ctx.failure("could not mint the cookie (the crypto library failed)");
  ctx.say(*value);
  if (encrypted) {
    ctx.warn("encrypted form, valid until " + utcText(expiry) + " for " +
             joinedList(addresses, ","));
  } else {
    ctx.warn("checksum form for [" + joinedList(addresses, " ") +
             "]: it never expires by itself; the cookie's Max-Age decides how long a browser "
             "keeps it");
  }
  return kOK;
}

}  // namespace blacklistctl
