#include "crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "test_cookies.h"

namespace blacklist {
namespace {

using testing_support::randomBytes;

// IV followed by the AES-CBC ciphertext of plain, with libcrypto's PKCS#7 padding when pad is
// set, else of plain as given (a whole number of blocks).
std::string encrypt(const std::string& key, const std::string& iv, const std::string& plain,
                    bool pad = true) {
  return testing_support::encryptCbc(key, iv, plain, pad);
}

TEST(Base64DecodeTest, AcceptsPaddedStandardBase64) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYmFy", "foobar"},
      {"Zm9v\r\nYmFy\n", "foobar"},  // CR and LF are skipped anywhere
      {"Z\ng=\r\n=", "f"},
      {"\r\n", ""},
      {"+/+/", "\xfb\xff\xbf"},
      {"Zh==", "f"},  // leftover bits are not checked
  };
  for (const auto& [in, want] : cases) {
    std::string out, err;
    EXPECT_TRUE(base64Decode(in, out, err)) << in << ": " << err;
    EXPECT_EQ(out, want) << in;
  }
}

TEST(Base64DecodeTest, RejectsWithOffsetOfOffendingByte) {
  const std::pair<std::string, size_t> cases[] = {
      {"Zg", 0},        // padding missing: the unfinished group
      {"Zm9vYg", 4},    //
      {"Zg=", 3},       // second "=" missing
      {"Zg=A", 2},      //
      {"Z===", 1},      // padding too early in the group
      {"====", 0},      //
      {"Zm9v!", 4},     // outside the alphabet
      {"Zm 9v", 2},     // a blank is not skipped
      {"Zm-v", 2},      // URL-safe alphabet is not accepted
      {"Zg==Zg==", 4},  // nothing may follow the padding
      {"Zm9=\nx", 5},   //
  };
  for (const auto& [in, offset] : cases) {
    std::string out, err;
    EXPECT_FALSE(base64Decode(in, out, err)) << in;
    EXPECT_EQ(err, "illegal base64 data at input byte " + std::to_string(offset)) << in;
  }
}

TEST(UnpadTest, RemovesOnlyWellFormedPadding) {
  const std::string block16(16, '\x10');
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"abc\x01", "abc"},
      {std::string("abc\x03\x03\x03"), "abc"},
      {block16, ""},
      {"x" + block16, "x"},
      {std::string("abc\0", 4), ""},  // 0 is no padding length
      {"abc" + std::string(17, '\x11'), ""},
      {std::string("\x05\x05\x05\x05", 4), ""},  // longer than the input
      {std::string("abc\x02\x03\x03", 6), ""},   // not every byte holds the length
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(unpad(in), want) << testing::PrintToString(in);
}

TEST(DecryptTest, RoundTripsForEachKeyLength) {
  for (size_t keyLen : {16u, 24u, 32u}) {
    const std::string key = randomBytes(keyLen);
    for (const std::string& plain : std::initializer_list<std::string>{
             "", "secret|1.2.3.4|99", std::string(16, 'a'), std::string(100, 'b')}) {
      std::string out, err;
      ASSERT_TRUE(decrypt(encrypt(key, randomBytes(16), plain), key, out, err)) << err;
      EXPECT_EQ(out, plain) << keyLen;
    }
  }
}

TEST(DecryptTest, SwitchingKeysAndIVsOnOneThread) {
  // The thread's context keeps the last key schedule; each call must still use its own IV and
  // a changed key must not be mistaken for the cached one.
  const std::string a = randomBytes(32), b = randomBytes(32);
  std::string b2 = b;
  b2[31] = static_cast<char>(b2[31] ^ 1);
  const std::string keys[] = {a, a, b, a, b2, b};
  for (int i = 0; i < 6; i++) {
    const std::string& key = keys[i];
    const std::string plain = std::to_string(i) + " message";
    std::string out, err;
    ASSERT_TRUE(decrypt(encrypt(key, randomBytes(16), plain), key, out, err)) << err;
    EXPECT_EQ(out, plain) << i;
  }
}

TEST(DecryptTest, ThreadsDecryptWithTheirOwnKeys) {
  auto work = [](std::string key, bool* ok) {
    for (int i = 0; i < 200; i++) {
      const std::string plain = std::to_string(i) + "x";
      std::string out, err;
      if (!decrypt(encrypt(key, randomBytes(16), plain), key, out, err) || out != plain) return;
    }
    *ok = true;
  };
  bool ok1 = false, ok2 = false;
  std::thread t1(work, randomBytes(32), &ok1);
  std::thread t2(work, randomBytes(32), &ok2);
  t1.join();
  t2.join();
  EXPECT_TRUE(ok1);
  EXPECT_TRUE(ok2);
}

TEST(DecryptTest, BadPaddingGivesEmptyPlaintext) {
  const std::string key = randomBytes(32);
  std::string out = "stale", err;
  // Only the IV: nothing to decrypt.
  ASSERT_TRUE(decrypt(randomBytes(16), key, out, err)) << err;
  EXPECT_EQ(out, "");
  // A block whose last byte is not a valid padding length.
  out = "stale";
  ASSERT_TRUE(decrypt(encrypt(key, randomBytes(16), "0123456789abcde\x11", false), key, out, err));
  EXPECT_EQ(out, "");
}

TEST(DecryptTest, Failures) {
  const std::string key = randomBytes(32);
  const std::pair<std::string, std::string> cases[] = {
      {"", "ciphertext too short"},
      {randomBytes(10), "ciphertext too short"},
      {randomBytes(40), "ciphertext is not a multiple of the block size"},
  };
  for (const auto& [data, want] : cases) {
    std::string out, err;
    EXPECT_FALSE(decrypt(data, key, out, err)) << data.size();
    EXPECT_EQ(err, want);
  }
  for (size_t keyLen : {0u, 7u, 31u, 33u}) {
    std::string out, err;
    EXPECT_FALSE(decrypt(randomBytes(32), randomBytes(keyLen), out, err));
    EXPECT_EQ(err, "invalid key size " + std::to_string(keyLen));
  }
}

std::string hex(const uint8_t (&d)[kSha256Size]) {
  char out[2 * kSha256Size];
  hexLower(d, kSha256Size, out);
  return std::string(out, sizeof out);
}

TEST(Sha256Test, PiecesHashAsTheirConcatenation) {
  uint8_t d[kSha256Size];
  {
    Sha256 h;
    ASSERT_TRUE(h.finish(d));
    EXPECT_EQ(hex(d), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  }
  {
    Sha256 h;
    h.update("a");
    h.update("");
    h.update("bc");
    ASSERT_TRUE(h.finish(d));
    EXPECT_EQ(hex(d), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  }
}

TEST(Sha256Test, TwoLiveHashesOnOneThreadStayApart) {
  Sha256 outer;
  outer.update("a");
  {
    Sha256 inner;
    inner.update("xyz");
    uint8_t d[kSha256Size];
    ASSERT_TRUE(inner.finish(d));
    EXPECT_EQ(hex(d), "3608bca1e44ea6c4d268eb6db02260269892c0b42b86bbf1e77a6fa16c3c9282");
  }
  outer.update("bc");
  uint8_t d[kSha256Size];
  ASSERT_TRUE(outer.finish(d));
  EXPECT_EQ(hex(d), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace blacklist
