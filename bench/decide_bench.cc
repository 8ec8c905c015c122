// The per-request path: candidate collection and cached lookups against a snapshot of 100,000
// keys, as the front-ends call it. The Ranges cases decide a clean request over a million
// addresses, with networks and the allowlist on and range(0) networks of 25 prefix lengths, or
// with them off (range(0) -1); BM_SnapshotMemoryRanges reports what networks add to a snapshot.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include "address.h"
#include "bench_support.h"
#include "network.h"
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

// The i-th network of a synthetic list: 25 prefix lengths in turn, IPv4 /16 to /32 and IPv6 /32
// to /60, at bases of a hash of i, away from the addresses that the benchmarks ask as clean.
std::string benchNetwork(size_t i) {
  uint64_t h = (i + 1) * 0x9e3779b97f4a7c15ULL;
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 32;
  const size_t kind = i % 25;
  Addr a{};
  int length;
  if (kind < 17) {
    length = 96 + 16 + static_cast<int>(kind);
    const uint32_t v = static_cast<uint32_t>((20 + h % 170) << 24 | ((h >> 8) & 0xffffff));
    a = *parseIP("::ffff:0.0.0.0");
    for (int k = 0; k < 4; ++k) a.bytes[12 + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
  } else {
    length = 32 + 4 * static_cast<int>(kind - 17);
    a.bytes[0] = 0x2a;
    for (int k = 1; k < 8; ++k) a.bytes[k] = static_cast<uint8_t>(h >> (8 * k));
  }
  return networkText(IPNetwork{maskAddr(a, length), static_cast<uint8_t>(length)});
}

constexpr size_t kRangesAddresses = 1000000;

// A store over a million addresses and networks of the list (in Redis from the first call on);
// ranges: the switch.
BlockedIPs& rangesStore(size_t networks, bool ranges) {
  static testing_support::RedisServer redis;
  static size_t loaded = [] {
    bench::loadBlacklist(redis.address(), kRangesAddresses);
    buildPrivateRanges();
    return size_t{0};
  }();
  if (networks > loaded) {
    bench::loadKeys(redis.address(), loaded, networks - loaded,
                    [](size_t i) { return "bl:" + benchNetwork(i); });
    loaded = networks;
  }
  static BlockedIPs* last = nullptr;
  delete last;
  last = new BlockedIPs(redis.address(), 0, 3'600'000'000'000, {}, {}, ranges);
  last->refreshOnce();
  return *last;
}

// range(0): the networks listed (-1: the switch off, so addresses alone count).
void BM_DecideCleanRequestRanges(benchmark::State& state) {
  const bool ranges = state.range(0) >= 0;
  BlockedIPs& s = rangesStore(ranges ? static_cast<size_t>(state.range(0)) : 0, ranges);
  const Settings cfg;
  for (auto _ : state) {
    auto v = decide("198.51.100.23", "203.0.113.1, 10.0.0.1, 2001:db8:ffff::1", "kiv=abc", s, cfg);
    if (v != kOK) state.SkipWithError("the clean request was blocked");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_DecideCleanRequestRanges)->Arg(-1)->Arg(0)->Arg(100000);

// The snapshot's memory at range(0) addresses, and with range(1) networks of the list besides.
void BM_SnapshotMemoryRanges(benchmark::State& state) {
  const size_t addresses = static_cast<size_t>(state.range(0));
  const size_t networks = static_cast<size_t>(state.range(1));
  size_t bytes = 0;
  for (auto _ : state) {
    Snapshot::Builder b;
    for (size_t i = 0; i < addresses; i++) b.addRangesKey("bl:" + bench::blacklistedAddress(i));
    for (size_t i = 0; i < networks; i++) b.addRangesKey("bl:" + benchNetwork(i));
    std::unique_ptr<Snapshot> snap(b.build());
    bytes = snap->memoryBytes();
  }
  state.counters["MiB"] = static_cast<double>(bytes) / (1 << 20);
  state.counters["networkBytes"] =
      networks == 0 ? 0.0 : static_cast<double>(bytes) / static_cast<double>(networks);
}
BENCHMARK(BM_SnapshotMemoryRanges)
    ->Args({0, 1000000})
    ->Args({10000000, 0})
    ->Args({10000000, 1000000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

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
