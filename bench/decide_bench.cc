// The per-request path: candidate collection and cached lookups against a snapshot of 100,000
// keys, as the front-ends call it.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>
#include <string>

#include "address.h"
#include "bench_support.h"
#include "redis.h"
#include "redis_server.h"
#include "settings.h"
#include "snapshot.h"
#include "verdict.h"

namespace {

using namespace blacklist;

constexpr size_t kKeys = 100000;

// One private Redis and one store for all benchmarks of the run.
BlockedIPs& store() {
  static testing_support::RedisServer* redis = [] {
    auto* r = new testing_support::RedisServer;
    bench::loadBlacklist(r->address(), kKeys);
    return r;
  }();
  static BlockedIPs* s = [] {
    buildPrivateRanges();
    auto* st = new BlockedIPs(redis->address(), 0, 3'600'000'000'000);
    st->refreshOnce();
    return st;
  }();
  return *s;
}

void BM_DecideCleanRequest(benchmark::State& state) {
  BlockedIPs& s = store();
  for (auto _ : state) {
    auto v = decide("198.51.100.23", "203.0.113.1, 10.0.0.1, 2001:db8:ffff::1", "kiv=abc", s);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_DecideCleanRequest);

void BM_DecideBlockedRequestNoCookie(benchmark::State& state) {
  BlockedIPs& s = store();
  std::string xff = "203.0.113.1, " + bench::blacklistedAddress(4242);
  for (auto _ : state) {
    auto v = decide("198.51.100.23", xff, "", s);
    if (v != kBLOCK) state.SkipWithError("the address was not blocked");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_DecideBlockedRequestNoCookie);

// A blocked request that carries a valid captcha cookie: the lookups, then the cookie check.
const std::string kBlockedXff = "203.0.113.1, " + bench::blacklistedAddress(4242);

std::string hexDigest(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  std::string out;
  for (unsigned char c : d) {
    out += "0123456789abcdef"[c >> 4];
    out += "0123456789abcdef"[c & 15];
  }
  return out;
}

std::string encryptedCookieValue(const std::string& key, const std::string& plain) {
  unsigned char iv[16];
  RAND_bytes(iv, sizeof iv);
  std::string out(reinterpret_cast<char*>(iv), sizeof iv);
  out.resize(16 + plain.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()), iv);
  int n1 = 0, n2 = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + 16);
  EVP_EncryptUpdate(ctx, dst, &n1, reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, dst + n1, &n2);  // PKCS#7 padding
  EVP_CIPHER_CTX_free(ctx);
  out.resize(16 + static_cast<size_t>(n1 + n2));
  std::string b64(4 * ((out.size() + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                            reinterpret_cast<const unsigned char*>(out.data()),
                            static_cast<int>(out.size()));
  b64.resize(static_cast<size_t>(len));
  std::string escaped;  // as a URL query component: "+", "/" and "=" percent-encoded
  for (char c : b64) {
    escaped += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
  }
  return escaped;
}

void BM_DecideBlockedRequestChecksumCookie(benchmark::State& state) {
  BlockedIPs& s = store();
  Settings& cfg = mutableSettings();
  cfg.checksumSecret = "bench-secret";
  cfg.cookieKeyBytes.clear();
  std::string list = "[198.51.100.23 203.0.113.1 " + bench::blacklistedAddress(4242) + "]";
  std::string cookie = "a=b; kiv=1700000000." + hexDigest("bench-secret|" + list + "|1700000000");
  for (auto _ : state) {
    auto v = decide("198.51.100.23", kBlockedXff, cookie, s);
    if (v != kOK) state.SkipWithError("the cookie was not accepted");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_DecideBlockedRequestChecksumCookie);

void BM_DecideBlockedRequestEncryptedCookie(benchmark::State& state) {
  BlockedIPs& s = store();
  Settings& cfg = mutableSettings();
  cfg.checksumSecret = "bench-secret";
  cfg.cookieKeyBytes = std::string(32, 'k');
  std::string cookie =
      "a=b; kiv=" +
      encryptedCookieValue(cfg.cookieKeyBytes, "bench-secret|198.51.100.23, " +
                                                   bench::blacklistedAddress(4242) + "|4102444800");
  for (auto _ : state) {
    auto v = decide("198.51.100.23", kBlockedXff, cookie, s);
    if (v != kOK) state.SkipWithError("the cookie was not accepted");
    benchmark::DoNotOptimize(v);
  }
  cfg.cookieKeyBytes.clear();
}
BENCHMARK(BM_DecideBlockedRequestEncryptedCookie);

void BM_ParseIPv4(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(parseIP("203.0.113.77"));
}
BENCHMARK(BM_ParseIPv4);

void BM_ParseIPv6(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(parseIP("2001:db8:85a3::8a2e:370:7334"));
}
BENCHMARK(BM_ParseIPv6);

void BM_CanonicalTextIPv6(benchmark::State& state) {
  Addr a = *parseIP("2001:db8:85a3::8a2e:370:7334");
  char buf[kMaxAddrText + 1];
  for (auto _ : state) benchmark::DoNotOptimize(canonicalText(a, buf));
}
BENCHMARK(BM_CanonicalTextIPv6);

void BM_CachedLookupMiss(benchmark::State& state) {
  BlockedIPs& s = store();
  Addr a = *parseIP("198.51.100.23");
  for (auto _ : state) benchmark::DoNotOptimize(s.isBlockedCached(a));
}
BENCHMARK(BM_CachedLookupMiss);

void BM_CachedLookupHit(benchmark::State& state) {
  BlockedIPs& s = store();
  Addr a = *parseIP(bench::blacklistedAddress(77));
  for (auto _ : state) benchmark::DoNotOptimize(s.isBlockedCached(a));
}
BENCHMARK(BM_CachedLookupHit);

}  // namespace
