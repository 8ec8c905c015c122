// The captcha cookie through the standard-input filter: a blacklisted client is answered
// "BLOCK2" without the cookie and "OK2" with it, in the encrypted and in the checksum form.
// Lookups go straight to a private redis-server (-cached=false), so no refresh is waited for.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "process.h"
#include "redis_server.h"
#include "test_cookies.h"

namespace {

using testing_support::base64;
using testing_support::checksumCookieValue;
using testing_support::encryptedCookieValue;
using testing_support::Process;
using testing_support::programPath;
using testing_support::randomBytes;
using testing_support::RedisServer;

const std::string kSecret = "s3cr3t-Pa55";

// An encrypted cookie value for the addresses, valid for the next hour.
std::string encryptedCookie(const std::string& key, const std::string& addrs) {
  return encryptedCookieValue(key,
                              kSecret + "|" + addrs + "|" + std::to_string(time(nullptr) + 3600));
}

std::string checksumCookie(const std::string& list, const std::string& timestamp) {
  return checksumCookieValue(kSecret, list, timestamp);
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
