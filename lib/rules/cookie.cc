#include "cookie.h"

#include <openssl/crypto.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "crypto.h"
#include "log.h"
#include "values.h"

namespace blacklist {
namespace {

// How the examination of one cookie ends. In the encrypted form a cookie that is damaged,
// expired or made with another secret ends the whole check (kNotValid); one that merely names
// other addresses lets a later cookie of the same name try (kGoOn).
enum class Outcome { kValid, kGoOn, kNotValid };

// Buffers for the stages of the encrypted form, kept per thread so that a thread that has
// examined a cookie once examines the next ones without allocating.
struct Scratch {
  std::string unescaped;
  std::string decoded;
  std::string plain;
  std::string err;
};
thread_local Scratch tScratch;

// Compared in constant time (after the length check), so that the time a comparison takes
// does not tell a client how much of a checksum or of the secret it has guessed right.
bool equalConstantTime(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Unescapes a URL query component: "+" is a blank and "%" with two hexadecimal digits the byte
// they give. A "%" without two hexadecimal digits fails, naming the escape.
bool queryUnescape(std::string_view in, std::string& out, std::string& err) {
  out.clear();
  for (size_t i = 0; i < in.size(); i++) {
    char c = in[i];
    if (c == '+') {
      c = ' ';
    } else if (c == '%') {
      if (i + 2 >= in.size() || hexValue(in[i + 1]) < 0 || hexValue(in[i + 2]) < 0) {
        err = "invalid URL escape " + quote(in.substr(i, 3));
        return false;
      }
      c = static_cast<char>(hexValue(in[i + 1]) << 4 | hexValue(in[i + 2]));
      i += 2;
    }
    out += c;
  }
  return true;
}

// Writes t (seconds since the epoch) in local time: "2006-01-02 15:04:05 -0700 MST". Every
// 64-bit value prints: the date is computed here, since localtime_r stops where the year no
// longer fits an int, and instants that far off take the zone of the nearest one it can read.
size_t formatLocalTime(int64_t t, char (&out)[96]) {
  constexpr int64_t kReach = int64_t{1} << 55;  // about a billion years either way
  const time_t probe = std::clamp(t, -kReach, kReach);
  struct tm tm = {};
  long offset = 0;
  const char* zone = "UTC";
  if (localtime_r(&probe, &tm) != nullptr) {
    offset = tm.tm_gmtoff;
    if (tm.tm_zone != nullptr) zone = tm.tm_zone;
  }

  // Days and seconds of the day kept apart, so that adding the offset cannot overflow.
  int64_t days = t / 86400;
  int64_t secs = t % 86400;
  if (secs < 0) secs += 86400, days--;
  secs += offset;
  while (secs < 0) secs += 86400, days--;
  while (secs >= 86400) secs -= 86400, days++;

  // Proleptic Gregorian date of a day count (eras of 400 years, years starting in March).
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  const long absOffset = offset < 0 ? -offset : offset;
  int n = snprintf(out, sizeof out, "%s%04lld-%02lld-%02lld %02lld:%02lld:%02lld %c%02ld%02ld %s",
                   year < 0 ? "-" : "", static_cast<long long>(year < 0 ? -year : year),
                   static_cast<long long>(month), static_cast<long long>(day),
                   static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                   static_cast<long long>(secs % 60), offset < 0 ? '-' : '+', absOffset / 3600,
                   absOffset / 60 % 60, zone);
  if (n < 0) return 0;
  return std::min(static_cast<size_t>(n), sizeof out - 1);
}

// The address map of the encrypted form (trimmed candidate text to parsed address), for finding
// the addresses of field 2. It needs no storage of addresses: a text always parses the same way,
// so a text found among the candidates is parsed again for its trace. A short list is scanned
// for each item. A long one is indexed instead: the trimmed texts that parse, sorted, built at
// most once per check at the first cookie that gets this far. Otherwise a cookie that names
// many addresses, or a replayed cookie repeated along the header, would cost (items x
// candidates) each.
class AddressMap {
 public:
  explicit AddressMap(std::span<const Candidate> candidates) : candidates_(candidates) {}
  AddressMap(const AddressMap&) = delete;
  AddressMap& operator=(const AddressMap&) = delete;
  ~AddressMap() {
    // Kept for the thread's next check, unless a hostile list made it large.
    tSorted.clear();
    if (tSorted.capacity() > kKeep) std::vector<std::string_view>().swap(tSorted);
  }

  std::span<const Candidate> candidates() const { return candidates_; }

  // True when item is the trimmed text of a candidate and parses.
  bool containsAddress(std::string_view item) {
    if (candidates_.size() <= kScan) {
      for (const Candidate& c : candidates_) {
        if (trimUnicodeSpace(c.view()) == item) return parseIP(item).has_value();
      }
      return false;
    }
    if (!indexed_) {
      for (const Candidate& c : candidates_) {
        const std::string_view text = trimUnicodeSpace(c.view());
        if (parseIP(text)) tSorted.push_back(text);
      }
      std::sort(tSorted.begin(), tSorted.end());
      indexed_ = true;
    }
    return std::binary_search(tSorted.begin(), tSorted.end(), item);
  }

 private:
  static constexpr size_t kScan = 16;
  static constexpr size_t kKeep = 1024;
  static thread_local std::vector<std::string_view> tSorted;

  std::span<const Candidate> candidates_;
  bool indexed_ = false;
};
thread_local std::vector<std::string_view> AddressMap::tSorted;

// Steps 8 to 10 of the encrypted form: the address map and the addresses of field 2.
Outcome matchAddresses(std::string_view field2, AddressMap& map) {
  char buf[kMaxAddrText + 1];
  if (traceOn()) {
    for (const Candidate& c : map.candidates()) {
      std::string_view text = trimUnicodeSpace(c.view());
      std::string_view shown = "<nil>";
      if (auto a = parseIP(text)) shown = std::string_view(buf, canonicalText(*a, buf));
      traceLog("setting IP %s to %s", text, shown);
    }
  }
  size_t start = 0;
  for (;;) {
    const size_t comma = field2.find(',', start);
    const std::string_view item = trimUnicodeSpace(field2.substr(start, comma - start));
    traceLog("checking for IP %s", item);
    if (map.containsAddress(item)) {
      traceLog("cookie contains valid IP: %s",
               std::string_view(buf, canonicalText(*parseIP(item), buf)));
      return Outcome::kValid;
    }
    if (comma == std::string_view::npos) return Outcome::kGoOn;
    start = comma + 1;
  }
}

Outcome examineEncrypted(std::string_view value, std::string_view secret, std::string_view key,
                         AddressMap& map, WallTime now) {
  Scratch& s = tScratch;
  std::string_view text = value;
  if (value.find_first_of("%+") != std::string_view::npos) {
    if (queryUnescape(value, s.unescaped, s.err)) {
      text = s.unescaped;
    } else {
      traceLog("invalid URI encoding of cookie data: %s (%s)", s.err, value);
      text = {};  // fails at the decryption
    }
  }
  if (!base64Decode(text, s.decoded, s.err)) {
    traceLog("invalid cookie encoding for %s: %s", value, s.err);
    return Outcome::kNotValid;
  }
  if (!decrypt(s.decoded, key, s.plain, s.err)) {
    traceLog("invalid cookie value for %s: %s", value, s.err);
    return Outcome::kNotValid;
  }

  const std::string_view plain = s.plain;
  const size_t bar1 = plain.find('|');
  const size_t bar2 = bar1 == std::string_view::npos ? bar1 : plain.find('|', bar1 + 1);
  if (bar2 == std::string_view::npos || plain.find('|', bar2 + 1) != std::string_view::npos) {
    traceLog("invalid cookie content: %s", value);
    return Outcome::kNotValid;
  }
  if (!equalConstantTime(plain.substr(0, bar1), secret)) {
    traceLog("invalid secret: %s", value);
    return Outcome::kNotValid;
  }
  const std::string_view field3 = plain.substr(bar2 + 1);
  int64_t expiry;
  if (!parseDecimal(field3, expiry)) {
    traceLog("invalid timestamp: %s", field3);
    return Outcome::kNotValid;
  }
  // Whole seconds against whole seconds, then the fraction: exact for every 64-bit expiry.
  if (expiry < now.sec || (expiry == now.sec && now.nsec > 0)) {
    if (traceOn()) {
      char when[96];
      traceLog("timestamp is in the past: %s",
               std::string_view(when, formatLocalTime(expiry, when)));
    }
    return Outcome::kNotValid;
  }
  return matchAddresses(plain.substr(bar1 + 1, bar2 - bar1 - 1), map);
}

// The data text "secret|[a b c]|timestamp" is fed in pieces instead of being built. Up to the
// timestamp it is the same for every cookie of the request, so that part is hashed once, at the
// first cookie that has a timestamp, and each cookie continues a copy of that state: a header of
// many cookies costs (candidates + cookies), not their product.
class ChecksumPrefix {
 public:
  ChecksumPrefix(std::string_view secret, std::span<const Candidate> candidates)
      : secret_(secret), candidates_(candidates) {}

  const Sha256& state() {
    if (!hash_) {
      hash_.emplace();
      hash_->update(secret_);
      hash_->update("|[");
      for (size_t i = 0; i < candidates_.size(); i++) {
        if (i > 0) hash_->update(" ");
        hash_->update(candidates_[i].view());
      }
      hash_->update("]|");
    }
    return *hash_;
  }

 private:
  std::string_view secret_;
  std::span<const Candidate> candidates_;
  std::optional<Sha256> hash_;
};

Outcome examineChecksum(std::string_view value, ChecksumPrefix& prefix) {
  const size_t dot = value.find('.');
  if (dot == std::string_view::npos) return Outcome::kGoOn;
  const std::string_view timestamp = value.substr(0, dot);
  const std::string_view checksum = value.substr(dot + 1);

  Sha256 hash(Sha256::ContinueFrom{prefix.state()});
  hash.update(timestamp);
  uint8_t digest[kSha256Size];
  const bool hashed = hash.finish(digest);

  traceLog("timestamp: %s, checksum: %s", timestamp, checksum);
  if (!hashed) return Outcome::kGoOn;
  char expected[2 * kSha256Size];
  hexLower(digest, kSha256Size, expected);
  return equalConstantTime(checksum, std::string_view(expected, sizeof expected)) ? Outcome::kValid
                                                                                  : Outcome::kGoOn;
}

}  // namespace

WallTime wallNow() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return {static_cast<int64_t>(ts.tv_sec), static_cast<int64_t>(ts.tv_nsec)};
}

bool hasValidCaptchaCookie(std::string_view header, std::string_view cookieName,
                           std::string_view checksumSecret, std::string_view cookieKey,
                           std::span<const Candidate> candidates, WallTime now) {
  // A name with "=" in it could never stand before a piece's first "=".
  if (cookieName.find('=') != std::string_view::npos) return false;
  const bool encrypted = cookieKey.size() == 32;
  // Per-check state shared by the cookies of the header, each made only when first needed.
  AddressMap map(candidates);
  ChecksumPrefix prefix(checksumSecret, candidates);
  size_t start = 0;
  for (;;) {
    const size_t semi = header.find(';', start);
    const std::string_view piece = trimUnicodeSpace(header.substr(start, semi - start));
    if (piece.size() > cookieName.size() && piece.starts_with(cookieName) &&
        piece[cookieName.size()] == '=') {
      const std::string_view value = piece.substr(cookieName.size() + 1);
      const Outcome outcome = encrypted
                                  ? examineEncrypted(value, checksumSecret, cookieKey, map, now)
                                  : examineChecksum(value, prefix);
      if (outcome == Outcome::kValid) return true;
      if (outcome == Outcome::kNotValid) return false;
    }
    if (semi == std::string_view::npos) return false;
    start = semi + 1;
  }
}

bool hasValidCaptchaCookie(std::string_view header, std::string_view cookieName,
                           std::string_view checksumSecret, std::string_view cookieKey,
                           std::span<const Candidate> candidates) {
  return hasValidCaptchaCookie(header, cookieName, checksumSecret, cookieKey, candidates,
                               wallNow());
}

}  // namespace blacklist

namespace blacklist {

// For the operator's tool, which explains why a cookie is refused: the encrypted form's
// unescaping of a cookie value, exactly as the check applies it.
bool unescapeCookieValue(std::string_view value, std::string& out, std::string& err) {
  return queryUnescape(value, out, err);
}

}  // namespace blacklist
