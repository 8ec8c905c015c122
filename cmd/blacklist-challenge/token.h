// The challenge token: what the page hands the browser and what the browser hands back.
//
// The token is stateless: everything the verification needs travels inside it, under an
// HMAC-SHA-256 of the server's challenge key, so the server keeps nothing per client and
// several instances that share the key accept each other's tokens. It carries the difficulty
// it was issued with, its expiry, the moment from which the form without JavaScript is
// accepted (0 when that path is off), a digest of the candidate list it was issued for, and
// random bytes so that no two tokens are alike. On the wire it is base64url without padding,
// which needs no escaping in HTML, in a form or in the hashed text "challenge:nonce".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "address.h"

namespace blacklist::challenge {

inline constexpr size_t kDigestSize = 32;
inline constexpr size_t kTokenRandomSize = 16;

struct Token {
  uint8_t difficulty = 0;       // leading zero bits asked for
  int64_t expiresMs = 0;        // wall clock, milliseconds since the epoch
  int64_t noscriptAfterMs = 0;  // the form without work is accepted from then on; 0: never
  std::array<uint8_t, kDigestSize> listDigest{};
  std::array<uint8_t, kTokenRandomSize> random{};
};

// The length of every token text.
size_t tokenTextSize();

// The digest that binds a token to a candidate list: SHA-256 over the canonical texts in their
// order, each followed by a line feed (no canonical text contains one).
std::array<uint8_t, kDigestSize> candidateDigest(std::span<const Candidate> candidates);

// The token's text, MAC'd under key.
std::string encodeToken(const Token& t, std::string_view key);

// Reads a token text: false for anything that is not exactly a text encodeToken made under
// key (wrong length or alphabet, a non-canonical encoding, an unknown version, a bad MAC).
// The MAC is compared in constant time.
bool decodeToken(std::string_view text, std::string_view key, Token& out);

// base64url without padding, and its strict inverse (false for any other text, including one
// whose unused trailing bits are not zero).
std::string base64UrlEncode(std::string_view bytes);
bool base64UrlDecode(std::string_view text, std::string& out);

}  // namespace blacklist::challenge
