/*
 * Checks a proof of work by hashing the challenge text as received with the nonce and counting the
 * digest's leading zero bits.
 */
#include "work.h"

#include <bit>

#include "crypto.h"

namespace blacklist::challenge {

int leadingZeroBits(const uint8_t* bytes, size_t n) {
  int bits = 0;
  for (size_t i = 0; i < n; i++) {
    // The first nonzero byte ends the count: 00 1f gives 8 + 3 = 11.
    if (bytes[i] != 0) return bits + std::countl_zero(bytes[i]);
    bits += 8;
  }
  return bits;
}

bool workDone(std::string_view challenge, std::string_view nonce, int difficulty) {
  if (nonce.empty() || nonce.size() > kMaxNonceDigits) return false;
  for (char c : nonce) {
    if (c < '0' || c > '9') return false;
  }
  Sha256 h;
  h.update(challenge);
  h.update(":");
  h.update(nonce);
  uint8_t digest[kSha256Size] = {};
  if (!h.finish(digest)) return false;
  return leadingZeroBits(digest, kSha256Size) >= difficulty;
}

}  // namespace blacklist::challenge
