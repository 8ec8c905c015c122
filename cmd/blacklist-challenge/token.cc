/*
 * Packs a token's fields into a fixed-size body, appends a MAC over that body and writes both as
 * base64url text; decoding undoes the steps in reverse. Writer and reader walk the fields in the
 * same order with the same widths, so a change of layout has to be made in both, along with the
 * body size. The caller's token is filled only after length, alphabet, MAC and version have
 * passed.
 */
#include "token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "crypto.h"

namespace blacklist::challenge {
namespace {

constexpr uint8_t kVersion = 1;
// version, difficulty, expiry, no-script moment, digest, random bytes; then the MAC.
constexpr size_t kBodySize = 1 + 1 + 8 + 8 + kDigestSize + kTokenRandomSize;
constexpr size_t kMacSize = 32;
constexpr size_t kTokenSize = kBodySize + kMacSize;

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int decodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Most significant byte first, whatever the host's byte order; the detour through unsigned makes
// the shift bring in zeros for negative values too.
void putInt64(uint8_t* p, int64_t v) {
  auto u = static_cast<uint64_t>(v);
  for (int i = 7; i >= 0; i--, u >>= 8) p[i] = static_cast<uint8_t>(u);
}

int64_t getInt64(const uint8_t* p) {
  uint64_t u = 0;
  for (int i = 0; i < 8; i++) u = (u << 8) | p[i];
  return static_cast<int64_t>(u);
}

bool mac(std::string_view key, const uint8_t* body, uint8_t (&out)[kMacSize]) {
  unsigned len = 0;
  return HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), body, kBodySize, out, &len) !=
             nullptr &&
         len == kMacSize;
}

}  // namespace

// Six bits a character, rounded up: 66 body bytes and 32 MAC bytes are 784 bits, so 131
// characters.
size_t tokenTextSize() { return (kTokenSize * 8 + 5) / 6; }

std::array<uint8_t, kDigestSize> candidateDigest(std::span<const Candidate> candidates) {
  Sha256 h;
  for (const Candidate& c : candidates) {
    h.update(c.view());
    // Without a separator, different lists whose texts join to the same characters would share a
    // digest.
    h.update("\n");
  }
  uint8_t digest[kSha256Size] = {};
  std::array<uint8_t, kDigestSize> out{};
  if (h.finish(digest)) std::memcpy(out.data(), digest, kDigestSize);
  return out;
}

std::string base64UrlEncode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 5) / 6);
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : bytes) {
    acc = (acc << 8) | static_cast<uint8_t>(ch);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  // One left-over byte leaves 2 bits, two leave 4; zeros fill the rest of the sextet, as the
  // decoder demands.
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

// "QQ" decodes to "A" with four zero bits over; "QR" would give the same byte and is refused. On
// false, out may hold part of the result.
bool base64UrlDecode(std::string_view text, std::string& out) {
  if (text.size() % 4 == 1) return false;  // no whole byte ends in a lone sextet
  out.clear();
  out.reserve(text.size() * 6 / 8);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = decodeChar(c);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Left-over bits must be zero, so that each byte string has exactly one text.
  return (acc & ((1u << bits) - 1)) == 0;
}

std::string encodeToken(const Token& t, std::string_view key) {
  uint8_t buf[kTokenSize] = {};
  uint8_t* p = buf;
  *p++ = kVersion;
  *p++ = t.difficulty;
  putInt64(p, t.expiresMs);
  p += 8;
  putInt64(p, t.noscriptAfterMs);
  p += 8;
  std::memcpy(p, t.listDigest.data(), kDigestSize);
  p += kDigestSize;
  std::memcpy(p, t.random.data(), kTokenRandomSize);
  uint8_t m[kMacSize] = {};
  mac(key, buf, m);
  std::memcpy(buf + kBodySize, m, kMacSize);
  return base64UrlEncode({reinterpret_cast<const char*>(buf), kTokenSize});
}

bool decodeToken(std::string_view text, std::string_view key, Token& out) {
  if (text.size() != tokenTextSize()) return false;
  std::string raw;
  // The MAC and the copies below read fixed offsets, so the exact size has to be established
  // first.
  if (!base64UrlDecode(text, raw) || raw.size() != kTokenSize) return false;
  const auto* buf = reinterpret_cast<const uint8_t*>(raw.data());
  uint8_t expected[kMacSize] = {};
  if (!mac(key, buf, expected)) return false;
  // Checked before the version or a field is read, so out stays untouched on a mismatch.
  if (CRYPTO_memcmp(expected, buf + kBodySize, kMacSize) != 0) return false;
  if (buf[0] != kVersion) return false;
  const uint8_t* p = buf + 1;
  out.difficulty = *p++;
  out.expiresMs = getInt64(p);
  p += 8;
  out.noscriptAfterMs = getInt64(p);
  p += 8;
  std::memcpy(out.listDigest.data(), p, kDigestSize);
  p += kDigestSize;
  std::memcpy(out.random.data(), p, kTokenRandomSize);
  return true;
}

}  // namespace blacklist::challenge
