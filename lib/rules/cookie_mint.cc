/*
 * Mints captcha cookie values in the two forms that hasValidCaptchaCookie reads, with the key size
 * choosing the form as it does there. The checksum form hashes secret, address list and timestamp;
 * the encrypted form joins them with bars, then encrypts, base64-encodes and URL-escapes the
 * result. Field order and separators must stay in step with the check, or its cookies are refused.
 * Failures of the random source or the cipher come back as nullopt.
 */
#include "cookie_mint.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "crypto.h"

namespace blacklist {
namespace {

const unsigned char* bytesOf(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

std::string joined(std::span<const std::string> addresses, char sep) {
  std::string out;
  for (size_t i = 0; i < addresses.size(); i++) {
    if (i > 0) out += sep;
    out += addresses[i];
  }
  return out;
}

}  // namespace

std::optional<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return std::nullopt;
  }
  return out;
}

std::string base64Encode(std::string_view bytes) {
  // EVP_EncodeBlock also writes a terminating NUL that its result does not count, hence the extra
  // byte: 32 input bytes reserve 45 and are cut to 44.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytesOf(bytes),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Returns the IV followed by the ciphertext, so the reader has the IV at hand. With pad off, a
// plain text that is not a multiple of 16 bytes fails in the final step and gives nullopt.
std::optional<std::string> encryptCbc(std::string_view key, std::string_view iv,
                                      std::string_view plain, bool pad) {
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_cbc()
                             : key.size() == 24 ? EVP_aes_192_cbc()
                             : key.size() == 32 ? EVP_aes_256_cbc()
                                                : nullptr;
  if (cipher == nullptr || iv.size() != 16) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, bytesOf(key), bytesOf(iv)) != 1) {
    return std::nullopt;
  }
  EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0);
  std::string out(iv);
  // Padding adds up to one block: 20 plain bytes reserve 52 in all and end as 16 of IV plus 32 of
  // ciphertext.
  out.resize(iv.size() + plain.size() + 16);
  auto* p = reinterpret_cast<unsigned char*>(out.data()) + iv.size();
  int n = 0, m = 0;
  if (EVP_EncryptUpdate(ctx.get(), p, &n, bytesOf(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), p + n, &m) != 1) {
    return std::nullopt;
  }
  out.resize(iv.size() + static_cast<size_t>(n + m));
  return out;
}

std::string queryEscape(std::string_view b64) {
  std::string out;
  out.reserve(b64.size() + 16);
  for (char c : b64) {
    switch (c) {
      // Left bare, a plus would be unescaped to a blank by queryUnescape and spoil the base64.
      case '+':
        out += "%2B";
        break;
      case '/':
        out += "%2F";
        break;
      case '=':
        out += "%3D";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  uint8_t digest[kSha256Size] = {};
  h.finish(digest);
  std::string out(2 * kSha256Size, '\0');
  hexLower(digest, kSha256Size, out.data());
  return out;
}

// The addresses must equal the request's candidates in text and order, since the check hashes its
// own list. The timestamp must hold no dot, because the check splits at the first one.
std::string checksumCookieValue(std::string_view secret, std::span<const std::string> addresses,
                                std::string_view timestamp) {
  std::string data(secret);
  data += "|[";
  data += joined(addresses, ' ');
  data += "]|";
  data += timestamp;
  std::string out(timestamp);
  out += '.';
  out += sha256Hex(data);
  return out;
}

// The check wants exactly two bars, so neither secret nor addresses may contain one. One matching
// address is enough there, in whatever order.
std::optional<std::string> encryptedCookieValue(std::string_view key, std::string_view secret,
                                                std::span<const std::string> addresses,
                                                int64_t expiry) {
  if (key.size() != 32) return std::nullopt;
  std::string plain(secret);
  plain += '|';
  plain += joined(addresses, ',');
  plain += '|';
  plain += std::to_string(expiry);
  std::optional<std::string> iv = randomBytes(16);
  if (!iv) return std::nullopt;
  std::optional<std::string> sealed = encryptCbc(key, *iv, plain);
  if (!sealed) return std::nullopt;
  return queryEscape(base64Encode(*sealed));
}

std::optional<std::string> mintCaptchaCookie(std::string_view cookieKey, std::string_view secret,
                                             std::span<const std::string> addresses,
                                             int64_t expiry) {
  if (cookieKey.size() == 32) return encryptedCookieValue(cookieKey, secret, addresses, expiry);
  return checksumCookieValue(secret, addresses, std::to_string(expiry));
}

}  // namespace blacklist
