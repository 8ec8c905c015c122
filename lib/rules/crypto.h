// Cookie cryptography over libcrypto: AES-CBC decryption with the IV in front, PKCS#7 padding
// removal, SHA-256 and a strict base64 decoder.
//
// Everything here runs per blocked request, so nothing sets up more than libcrypto requires:
// each thread keeps one cipher context (with its key schedule, reused while the key stays the
// same), and a digest keeps its state in itself. Failures are returned as values with a text for
// the traces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <openssl/sha.h>
#include <openssl/types.h>

namespace blacklist {

// Decodes base64 in the standard alphabet with "=" padding required; carriage returns and line
// feeds are skipped wherever they stand. Bits left over in the last group are not checked. On
// failure returns false and sets err to "illegal base64 data at input byte N", N being the
// offset in `in` of the byte where the input stopped making sense; out is then unspecified.
bool base64Decode(std::string_view in, std::string& out, std::string& err);

// Returns in without its PKCS#7 padding (1 to 16 bytes, each holding the padding length), or an
// empty view when the padding is not well formed. Never fails otherwise.
std::string_view unpad(std::string_view in);

// Decrypts data, a 16-byte IV followed by whole 16-byte blocks, with AES in CBC mode (the key
// length, 16, 24 or 32 bytes, picks the variant) and removes the padding with unpad. On success
// plain holds the unpadded plaintext (possibly empty); on failure returns false with err set.
bool decrypt(std::string_view data, std::string_view key, std::string& plain, std::string& err);

inline constexpr size_t kSha256Size = 32;

// SHA-256 over a sequence of pieces, fed one after another, without joining them first. The
// state lives in the object: starting and continuing a digest allocate nothing, which the EVP
// interface of libcrypto 3.0 cannot offer (each init and each copy of an EVP context allocates).
class Sha256 {
 public:
  Sha256();
  // A digest that goes on from prefix's state, as if it had been fed everything prefix has so
  // far. prefix is left as it is, so that many texts with a common beginning hash it once.
  struct ContinueFrom {
    const Sha256& prefix;
  };
  explicit Sha256(ContinueFrom from);
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view piece);
  // Writes the digest; false when libcrypto failed at any step.
  bool finish(uint8_t (&digest)[kSha256Size]);

 private:
  SHA256_CTX ctx_;
  bool ok_ = false;
};

// Writes n bytes as 2n lower-case hexadecimal digits into out.
void hexLower(const uint8_t* in, size_t n, char* out);

}  // namespace blacklist
