// Captcha cookies for tests and benchmarks, over the service's own minter (cookie_mint.h), with
// the extra freedom tests need: a chosen plaintext, an unpadded cipher, another key length.
// Failures of libcrypto abort: they mean a broken machine, not a failed test.
#pragma once

#include <cstddef>
#include <string>

namespace testing_support {

std::string randomBytes(size_t n);
std::string base64(const std::string& bytes);
// AES-CBC of plain with key (its length picks AES-128, -192 or -256) and iv, returned with the
// IV in front; with pad PKCS#7-padded, else plain must be whole blocks.
std::string encryptCbc(const std::string& key, const std::string& iv, const std::string& plain,
                       bool pad = true);
// The query-component escaping a page gives the base64 text: "+", "/" and "=" as %XX.
std::string queryEscape(const std::string& b64);
std::string sha256Hex(const std::string& data);

// An encrypted cookie value of "secret|addresses|expiry" text plain, with a random IV.
inline std::string encryptedCookieValue(const std::string& key, const std::string& plain) {
  return queryEscape(base64(encryptCbc(key, randomBytes(16), plain)));
}

// A checksum cookie value "timestamp.checksum" for a candidate list (texts joined by blanks).
inline std::string checksumCookieValue(const std::string& secret, const std::string& list,
                                       const std::string& timestamp) {
  return timestamp + "." + sha256Hex(secret + "|[" + list + "]|" + timestamp);
}

}  // namespace testing_support
