/*
 * Forwards each helper to the minter function that does the work; the two whose result can be
 * missing, random bytes and encryption, go through check, which ends the process so that callers
 * get a plain string.
 */
#include "test_cookies.h"

#include <cstdlib>

#include "cookie_mint.h"

namespace testing_support {
namespace {

std::string check(std::optional<std::string> v) {
  if (!v) abort();  // libcrypto failing to mint a test cookie is a broken machine
  return *std::move(v);
}

}  // namespace

std::string randomBytes(size_t n) { return check(blacklist::randomBytes(n)); }

std::string base64(const std::string& bytes) { return blacklist::base64Encode(bytes); }

std::string encryptCbc(const std::string& key, const std::string& iv, const std::string& plain,
                       bool pad) {
  return check(blacklist::encryptCbc(key, iv, plain, pad));
}

std::string queryEscape(const std::string& b64) { return blacklist::queryEscape(b64); }

std::string sha256Hex(const std::string& data) { return blacklist::sha256Hex(data); }

}  // namespace testing_support
