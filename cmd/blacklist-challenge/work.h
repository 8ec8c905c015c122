// The proof of work: a decimal nonce such that SHA-256 of the UTF-8 text
// challenge + ":" + nonce begins with at least `difficulty` zero bits.
//
// Finding one takes the client about 2^difficulty hashes; checking one takes the server a
// single hash, so the cost stays with whoever asks for many cookies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace blacklist::challenge {

// Nonces longer than this are refused unread: no honest client gets near 10^20 tries.
inline constexpr size_t kMaxNonceDigits = 20;

// The number of zero bits at the start of bytes, counted from the most significant bit of the
// first byte.
int leadingZeroBits(const uint8_t* bytes, size_t n);

// True when nonce is 1 to kMaxNonceDigits ASCII digits and the hash of challenge:nonce has at
// least difficulty leading zero bits.
bool workDone(std::string_view challenge, std::string_view nonce, int difficulty);

}  // namespace blacklist::challenge
