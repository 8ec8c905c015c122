// The captcha cookie through the standard-input filter: a blacklisted client is answered
// "BLOCK2" without the cookie and "OK2" with it, in the encrypted and in the checksum form.
// Lookups go straight to a private redis-server (-cached=false), so no refresh is waited for.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <ctime>
#include <string>
#include <vector>

#include "process.h"
#include "redis_server.h"

namespace {

using testing_support::Process;
using testing_support::programPath;
using testing_support::RedisServer;

const std::string kSecret = "s3cr3t-Pa55";

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  EXPECT_EQ(RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)), 1);
  return out;
}

std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The captcha page's encrypted cookie value: IV and AES-256-CBC ciphertext of
// "secret|addresses|expiry", base64, with "+" and "=" percent-encoded ("/" may stay).
std::string encryptedCookie(const std::string& key, const std::string& addrs) {
  const std::string plain = kSecret + "|" + addrs + "|" + std::to_string(time(nullptr) + 3600);
  const std::string iv = randomBytes(16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr,
                               reinterpret_cast<const unsigned char*>(key.data()),
                               reinterpret_cast<const unsigned char*>(iv.data())),
            1);
  std::string data = iv;
  data.resize(iv.size() + plain.size() + 16);
  auto* p = reinterpret_cast<unsigned char*>(data.data()) + iv.size();
  int n = 0, m = 0;
  EXPECT_EQ(EVP_EncryptUpdate(ctx, p, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())),
            1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, p + n, &m), 1);
  EVP_CIPHER_CTX_free(ctx);
  data.resize(iv.size() + static_cast<size_t>(n + m));

  std::string out;
  for (char c : base64(data)) {
    if (c == '+') {
      out += "%2B";
    } else if (c == '=') {
      out += "%3D";
    } else {
      out += c;
    }
  }
  return out;
}

// The checksum cookie value for a candidate list (canonical texts joined by blanks).
std::string checksumCookie(const std::string& list, const std::string& timestamp) {
  const std::string data = kSecret + "|[" + list + "]|" + timestamp;
  unsigned char d[32];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), d, &len, EVP_sha256(), nullptr), 1);
  static const char kDigits[] = "0123456789abcdef";
  std::string out = timestamp + ".";
  for (unsigned i = 0; i < len; i++) {
    out += kDigits[d[i] >> 4];
    out += kDigits[d[i] & 15];
  }
  return out;
}

class CookieFilterTest : public ::testing::Test {
 protected:
  void SetUp() override { redis_.set("bl:203.0.113.7", "1"); }

  // Answers each request line with a filter started with these extra arguments.
  std::vector<std::string> answers(std::vector<std::string> args,
                                   const std::vector<std::string>& lines) {
    // A generous deadline: a slow first connection (a sanitizer build) must not let a
    // blacklisted address pass.
    for (const char* a : {"-trace", "-cached=false", "-timeout", "10s", "-checksum-secret",
                          kSecret.c_str(), "-redis-address", redis_.address().c_str()}) {
      args.push_back(a);
    }
    Process p(programPath(), args);
    std::vector<std::string> out;
    for (const auto& line : lines) {
      EXPECT_TRUE(p.write(line + "\n"));
      out.push_back(p.readLine().value_or("<no answer>"));
    }
    p.closeStdin();
    EXPECT_EQ(p.wait(), 0);
    stderr_ = p.stderrAfterExit();
    EXPECT_EQ(stderr_.find(kSecret), std::string::npos) << stderr_;
    return out;
  }

  RedisServer redis_;
  std::string stderr_;
};

TEST_F(CookieFilterTest, EncryptedCookiePassesBlockedClient) {
  const std::string key = randomBytes(32);
  const std::string cookie = encryptedCookie(key, "198.51.100.1, 203.0.113.7");
  const std::string otherCookie = encryptedCookie(key, "198.51.100.1");
  const auto got =
      answers({"-cookie-key", base64(key)},
              {
                  "203.0.113.7///",
                  "203.0.113.7///a=1; kiv=" + cookie + "; b=2",
                  "198.51.100.1/203.0.113.7/x/kiv=" + cookie,
                  "203.0.113.7///kiv=" + otherCookie,
                  "203.0.113.7///kiv=" + encryptedCookie(randomBytes(32), "203.0.113.7"),
                  "198.51.100.1///",
              });
  const std::vector<std::string> want = {"BLOCK2", "OK2", "OK2", "BLOCK2", "BLOCK2", "OK2"};
  EXPECT_EQ(got, want);
  EXPECT_NE(stderr_.find("[tarvel] cookie contains valid IP: 203.0.113.7"), std::string::npos);
  EXPECT_NE(stderr_.find(" has valid cookie!"), std::string::npos);
  EXPECT_NE(stderr_.find(" has no valid cookie!"), std::string::npos);
}

TEST_F(CookieFilterTest, ChecksumCookiePassesBlockedClient) {
  // A 16-byte key does not select AES-128: the checksum form is used.
  const auto got = answers(
      {"-cookie-key", base64(randomBytes(16))},
      {
          "203.0.113.7///",
          "203.0.113.7///kiv=" + checksumCookie("203.0.113.7", "1700000000"),
          "203.0.113.7/198.51.100.1//kiv=" + checksumCookie("203.0.113.7 198.51.100.1", "1"),
          "203.0.113.7/198.51.100.1//kiv=" + checksumCookie("198.51.100.1 203.0.113.7", "1"),
          "203.0.113.7/198.51.100.1//kiv=" + checksumCookie("203.0.113.7", "1"),
      });
  const std::vector<std::string> want = {"BLOCK2", "OK2", "OK2", "BLOCK2", "BLOCK2"};
  EXPECT_EQ(got, want);
}

}  // namespace
