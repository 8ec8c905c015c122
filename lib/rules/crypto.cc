// The SHA256_* functions are deprecated in libcrypto 3.0 in favour of EVP contexts, which
// allocate on every init and copy; the checksum cookie check runs per blocked request and must
// not allocate.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <climits>
#include <cstring>

namespace blacklist {
namespace {

// -1 for bytes outside the standard alphabet.
constexpr std::array<int8_t, 256> makeDecodeMap() {
  std::array<int8_t, 256> map{};
  for (auto& v : map) v = -1;
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < kAlphabet.size(); i++) {
    map[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
  return map;
}
constexpr std::array<int8_t, 256> kDecodeMap = makeDecodeMap();

bool isNewline(char c) { return c == '\n' || c == '\r'; }

bool illegalAt(size_t offset, std::string& err) {
  err = "illegal base64 data at input byte ";
  err += std::to_string(offset);
  return false;
}

// What we tried, followed by libcrypto's own words for its latest error on this thread.
std::string libcryptoError(std::string_view what) {
  std::string err(what);
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    err += ": ";
    err += buf;
  }
  return err;
}

// Fetched once: an implicit fetch on every init would search the provider store each time.
// Never freed, as threads may decrypt until the process ends.
const EVP_CIPHER* cbcCipher(size_t keyLen) {
  static EVP_CIPHER* const aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  static EVP_CIPHER* const aes192 = EVP_CIPHER_fetch(nullptr, "AES-192-CBC", nullptr);
  static EVP_CIPHER* const aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  switch (keyLen) {
    case 16:
      return aes128;
    case 24:
      return aes192;
    case 32:
      return aes256;
    default:
      return nullptr;
  }
}

// One cipher context per thread. It keeps the key schedule of the last key: the service always
// decrypts with the same key, so each call only sets the new IV.
struct CipherCache {
  EVP_CIPHER_CTX* ctx = nullptr;
  const EVP_CIPHER* cipher = nullptr;  // null: no key schedule to reuse
  unsigned char key[32];
  size_t keyLen = 0;

  ~CipherCache() {
    OPENSSL_cleanse(key, sizeof key);
    EVP_CIPHER_CTX_free(ctx);
  }
};
thread_local CipherCache tCipher;

constexpr size_t kBlock = 16;

}  // namespace

bool base64Decode(std::string_view src, std::string& out, std::string& err) {
  out.clear();
  out.reserve(src.size() / 4 * 3 + 3);
  const size_t n = src.size();
  size_t si = 0;
  auto skipNewlines = [&] {
    while (si < n && isNewline(src[si])) si++;
  };
  for (;;) {
    // One group of four symbols; padding ends the input.
    uint32_t dbuf[4] = {0, 0, 0, 0};
    int dlen = 4;
    bool last = false;
    for (int j = 0; j < 4; j++) {
      if (si == n) {
        if (j == 0) return true;
        return illegalAt(si - static_cast<size_t>(j), err);  // padding is required
      }
      const char in = src[si++];
      const int8_t v = kDecodeMap[static_cast<unsigned char>(in)];
      if (v >= 0) {
        dbuf[j] = static_cast<uint32_t>(v);
        continue;
      }
      if (isNewline(in)) {
        j--;
        continue;
      }
      if (in != '=' || j < 2) return illegalAt(si - 1, err);
      if (j == 2) {  // one "=" read, a second one must follow
        skipNewlines();
        if (si == n) return illegalAt(n, err);
        if (src[si] != '=') return illegalAt(si - 1, err);
        si++;
      }
      skipNewlines();
      if (si < n) return illegalAt(si, err);  // nothing may follow the padding
      dlen = j;
      last = true;
      break;
    }
    const uint32_t val = dbuf[0] << 18 | dbuf[1] << 12 | dbuf[2] << 6 | dbuf[3];
    const char bytes[3] = {static_cast<char>(val >> 16), static_cast<char>(val >> 8),
                           static_cast<char>(val)};
    out.append(bytes, static_cast<size_t>(dlen - 1));
    if (last) return true;
  }
}

std::string_view unpad(std::string_view in) {
  if (in.empty()) return {};
  const size_t pad = static_cast<unsigned char>(in.back());
  if (pad == 0 || pad > kBlock || pad > in.size()) return {};
  for (size_t i = in.size() - pad; i < in.size(); i++) {
    if (static_cast<unsigned char>(in[i]) != pad) return {};
  }
  return in.substr(0, in.size() - pad);
}

bool decrypt(std::string_view data, std::string_view key, std::string& plain, std::string& err) {
  const EVP_CIPHER* cipher = cbcCipher(key.size());
  if (cipher == nullptr) {
    err = key.size() == 16 || key.size() == 24 || key.size() == 32
              ? libcryptoError("cannot fetch the AES cipher")
              : "invalid key size " + std::to_string(key.size());
    return false;
  }
  if (data.size() < kBlock) {
    err = "ciphertext too short";
    return false;
  }
  const size_t len = data.size() - kBlock;
  if (len % kBlock != 0) {
    err = "ciphertext is not a multiple of the block size";
    return false;
  }
  if (len > INT_MAX - kBlock) {
    err = "ciphertext too long";
    return false;
  }

  CipherCache& c = tCipher;
  if (c.ctx == nullptr && (c.ctx = EVP_CIPHER_CTX_new()) == nullptr) {
    err = libcryptoError("cannot create a cipher context");
    return false;
  }
  const auto* iv = reinterpret_cast<const unsigned char*>(data.data());
  const auto* keyBytes = reinterpret_cast<const unsigned char*>(key.data());
  const bool sameKey = c.cipher == cipher && c.keyLen == key.size() &&
                       CRYPTO_memcmp(c.key, keyBytes, key.size()) == 0;
  int ok;
  if (sameKey) {
    ok = EVP_DecryptInit_ex2(c.ctx, nullptr, nullptr, iv, nullptr);
  } else {
    c.cipher = nullptr;
    EVP_CIPHER_CTX_reset(c.ctx);
    ok = EVP_DecryptInit_ex2(c.ctx, cipher, keyBytes, iv, nullptr);
    if (ok == 1) {
      std::memcpy(c.key, keyBytes, key.size());
      c.keyLen = key.size();
      c.cipher = cipher;
    }
  }
  // The padding is checked by unpad, which must turn any bad padding into an empty text rather
  // than the error that libcrypto's own check would give.
  if (ok != 1 || EVP_CIPHER_CTX_set_padding(c.ctx, 0) != 1) {
    c.cipher = nullptr;
    err = libcryptoError("cannot set up AES-CBC decryption");
    return false;
  }

  plain.resize(len);
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  int outLen = 0;
  int finalLen = 0;
  if (len > 0 && EVP_DecryptUpdate(c.ctx, out, &outLen,
                                   reinterpret_cast<const unsigned char*>(data.data()) + kBlock,
                                   static_cast<int>(len)) != 1) {
    c.cipher = nullptr;
    err = libcryptoError("AES-CBC decryption failed");
    return false;
  }
  if (EVP_DecryptFinal_ex(c.ctx, out + outLen, &finalLen) != 1) {
    c.cipher = nullptr;
    err = libcryptoError("AES-CBC decryption failed");
    return false;
  }
  plain.resize(
      unpad(std::string_view(plain.data(), static_cast<size_t>(outLen + finalLen))).size());
  return true;
}

Sha256::Sha256() : ok_(SHA256_Init(&ctx_) == 1) {}

Sha256::Sha256(ContinueFrom from) : ctx_(from.prefix.ctx_), ok_(from.prefix.ok_) {}

void Sha256::update(std::string_view piece) {
  if (ok_ && !piece.empty()) ok_ = SHA256_Update(&ctx_, piece.data(), piece.size()) == 1;
}

bool Sha256::finish(uint8_t (&digest)[kSha256Size]) {
  ok_ = ok_ && SHA256_Final(digest, &ctx_) == 1;
  return ok_;
}

void hexLower(const uint8_t* in, size_t n, char* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; i++) {
    out[2 * i] = kDigits[in[i] >> 4];
    out[2 * i + 1] = kDigits[in[i] & 0x0f];
  }
}

}  // namespace blacklist
