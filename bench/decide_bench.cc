// The per-request path: candidate collection and cached lookups against a snapshot of 100,000
// keys, as the front-ends call it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include "address.h"
#include "bench_support.h"
#include "redis_server.h"
#include "settings.h"
#include "snapshot.h"
#include "store.h"
#include "test_cookies.h"
#include "verdict.h"

namespace {

using namespace blacklist;
using testing_support::checksumCookieValue;
using testing_support::encryptedCookieValue;

constexpr size_t kKeys = 100000;

// One private Redis and one store for all benchmarks of the run; the Redis is stopped when
// the benchmark program exits.
BlockedIPs& store() {
  static testing_support::RedisServer redis;
  static BlockedIPs* s = [] {
    bench::loadBlacklist(redis.address(), kKeys);
    buildPrivateRanges();
    auto* st = new BlockedIPs(redis.address(), 0, 3'600'000'000'000);
    st->refreshOnce();
    return st;
  }();
  return *s;
}

void BM_DecideCleanRequest(benchmark::State& state) {
  BlockedIPs& s = store();
  const Settings cfg;
  for (auto _ : state) {
    auto v = decide("198.51.100.23", "203.0.113.1, 10.0.0.1, 2001:db8:ffff::1", "kiv=abc", s, cfg);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_DecideCleanRequest);

void BM_DecideBlockedRequestNoCookie(benchmark::State& state) {
  BlockedIPs& s = store();
  const Settings cfg;
  std::string xff = "203.0.113.1, " + bench::blacklistedAddress(4242);
  for (auto _ : state) {
    auto v = decide("198.51.100.23", xff, "", s, cfg);
    if (v != kBLOCK) state.SkipWithError("the address was not blocked");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_DecideBlockedRequestNoCookie);

// A blocked request that carries a valid captcha cookie: the lookups, then the cookie check.
const std::string kBlockedXff = "203.0.113.1, " + bench::blacklistedAddress(4242);

void BM_DecideBlockedRequestChecksumCookie(benchmark::State& state) {
  BlockedIPs& s = store();
  Settings cfg;
  cfg.checksumSecret = "bench-secret";
  std::string list = "198.51.100.23 203.0.113.1 " + bench::blacklistedAddress(4242);
  std::string cookie = "a=b; kiv=" + checksumCookieValue("bench-secret", list, "1700000000");
  for (auto _ : state) {
    auto v = decide("198.51.100.23", kBlockedXff, cookie, s, cfg);
    if (v != kOK) state.SkipWithError("the cookie was not accepted");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_DecideBlockedRequestChecksumCookie);

void BM_DecideBlockedRequestEncryptedCookie(benchmark::State& state) {
  BlockedIPs& s = store();
  Settings cfg;
  cfg.checksumSecret = "bench-secret";
  cfg.cookieKeyBytes = std::string(32, 'k');
  std::string cookie =
      "a=b; kiv=" +
      encryptedCookieValue(cfg.cookieKeyBytes, "bench-secret|198.51.100.23, " +
                                                   bench::blacklistedAddress(4242) + "|4102444800");
  for (auto _ : state) {
    auto v = decide("198.51.100.23", kBlockedXff, cookie, s, cfg);
    if (v != kOK) state.SkipWithError("the cookie was not accepted");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_DecideBlockedRequestEncryptedCookie);

// Hostile requests from a blacklisted client: an X-Forwarded-For list of range(0) bytes of
// "::," (each item one more candidate) and a Cookie header of range(1) bytes of same-named
// cookies, none of them valid, so that every cookie is examined against the whole list.
std::string repeated(std::string_view unit, size_t bytes) {
  std::string out;
  out.reserve(bytes + unit.size());
  while (out.size() + unit.size() <= bytes) out += unit;
  return out;
}

void BM_DecideChecksumAmplifier(benchmark::State& state) {
  BlockedIPs& s = store();
  Settings cfg;
  cfg.checksumSecret = "bench-secret";
  const std::string remote = bench::blacklistedAddress(4242);
  const std::string xff = repeated("::,", static_cast<size_t>(state.range(0)));
  const std::string cookie = repeated("kiv=1.a;", static_cast<size_t>(state.range(1)));
  for (auto _ : state) {
    auto v = decide(remote, xff, cookie, s, cfg);
    if (v != kBLOCK) state.SkipWithError("the request was not blocked");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_DecideChecksumAmplifier)
    ->Args({8192, 8192})
    ->Args({32768, 32768})
    ->Unit(benchmark::kMillisecond);

// The same with the encrypted form: cookies that decrypt and are in date but were minted for
// range(2) other addresses each (a replayed cookie of another client), so that every one is
// matched against the whole list and the check goes on to the next.
void BM_DecideEncryptedAmplifier(benchmark::State& state) {
  BlockedIPs& s = store();
  Settings cfg;
  cfg.checksumSecret = "bench-secret";
  cfg.cookieKeyBytes = std::string(32, 'k');
  std::string addresses;
  for (int64_t i = 0; i < state.range(2); i++) {
    addresses += (i ? "," : "") + bench::blacklistedAddress(static_cast<size_t>(900000 + i));
  }
  const std::string one =
      "kiv=" +
      encryptedCookieValue(cfg.cookieKeyBytes, "bench-secret|" + addresses + "|4102444800") + ";";
  const std::string remote = bench::blacklistedAddress(4242);
  const std::string xff = repeated("::,", static_cast<size_t>(state.range(0)));
  const std::string cookie = repeated(one, std::max(one.size(), size_t(state.range(1))));
  for (auto _ : state) {
    auto v = decide(remote, xff, cookie, s, cfg);
    if (v != kBLOCK) state.SkipWithError("the request was not blocked");
    benchmark::DoNotOptimize(v);
  }
  state.counters["cookies"] = static_cast<double>(cookie.size() / one.size());
}
BENCHMARK(BM_DecideEncryptedAmplifier)
    ->Args({8192, 8192, 1})
    ->Args({32768, 32768, 1})
    ->Args({32768, 32768, 1000})
    ->Unit(benchmark::kMillisecond);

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
