/*
 * Makes the pieces of an encrypted cookie: random bytes, AES-CBC ciphertext behind its IV, Base64
 * text, its query-string form and a SHA-256 hex digest. Raw bytes travel in std::string with an
 * explicit size, so zero bytes inside keys or ciphertext survive. A failed call wrapped in check()
 * aborts the test program instead of returning an error.
 */
#include "cookie_mint.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>

namespace testing_support {
namespace {

void check(bool ok) {
  if (!ok) abort();  // libcrypto failing to mint a test cookie is a broken machine
}

}  // namespace

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  check(RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) == 1);
  return out;
}

std::string base64(const std::string& bytes) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // appends. For 16 bytes that is 4 * 6 + 1 = 25, cut back to 24 below.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string encryptCbc(const std::string& key, const std::string& iv, const std::string& plain,
                       bool pad) {
  // Every length but 16 and 24 selects AES-256, which reads 32 key bytes, so other keys must hold
  // at least that many.
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_cbc()
                             : key.size() == 24 ? EVP_aes_192_cbc()
                                                : EVP_aes_256_cbc();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  check(EVP_EncryptInit_ex(ctx, cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                           reinterpret_cast<const unsigned char*>(iv.data())) == 1);
  // With pad false, plain must be a multiple of 16 bytes, or EVP_EncryptFinal_ex fails and check()
  // aborts.
  EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
  std::string out = iv;
  // Padding adds at most one block. A 16-byte IV and 16 bytes of plain reserve 48: padded output
  // fills them, unpadded output is cut to 32.
  out.resize(iv.size() + plain.size() + 16);
  auto* p = reinterpret_cast<unsigned char*>(out.data()) + iv.size();
  int n = 0, m = 0;
  check(EVP_EncryptUpdate(ctx, p, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) == 1);
  check(EVP_EncryptFinal_ex(ctx, p + n, &m) == 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(iv.size() + static_cast<size_t>(n + m));
  return out;
}

std::string queryEscape(const std::string& b64) {
  std::string out;
  for (char c : b64) {
    if (c == '+') {
      out += "%2B";
    } else if (c == '/') {
      out += "%2F";
    } else if (c == '=') {
      out += "%3D";
    } else {
      out += c;
    }
  }
  return out;
}

std::string sha256Hex(const std::string& data) {
  unsigned char d[32];
  unsigned int n = 0;
  check(EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr) == 1);
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; i++) {
    out += kDigits[d[i] >> 4];
    out += kDigits[d[i] & 15];
  }
  return out;
}

}  // namespace testing_support
