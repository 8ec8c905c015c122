// The in-process decision as a web server module calls it: libblacklist_decide.so itself, over
// a snapshot file of 1,000,000 keys, for a clean request with one X-Forwarded-For item and for
// a blocked request that a valid cookie (of either form) lets pass, each counted in the
// counters file beside the snapshot as under the service.
//
// Every call to malloc, calloc and realloc in the process is counted (this program's
// definitions stand in front of the C library's), and each benchmark reports the calls per
// decision after a warm-up: the decision path must not allocate.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench_support.h"
#include "blacklist_decide.h"
#include "shared_counters.h"
#include "shared_snapshot.h"
#include "snapshot.h"
#include "temp_dir.h"
#include "test_cookies.h"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
}

namespace {
std::atomic<uint64_t> gAllocations{0};
}

extern "C" void* malloc(size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}

namespace {

constexpr size_t kKeys = 1'000'000;
constexpr char kSecret[] = "bench-secret";

constexpr char kKey[] = "0123456789abcdef0123456789abcdef";
constexpr char kKeyBase64[] = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";

struct Setup {
  testing_support::TempDir dir;
  bl_decider* checksum = nullptr;   // checksum cookies
  bl_decider* encrypted = nullptr;  // encrypted cookies
};

bl_decider* openWith(const Setup& s, const std::string& name, const std::string& lines) {
  const std::string settings = s.dir / name;
  FILE* f = fopen(settings.c_str(), "w");
  // A day's bound: a long benchmark run must not see the snapshot go stale.
  fprintf(f, "BLACKLIST_SHARED_SNAPSHOT=%s\nCHECKSUM_SECRET=%s\nBLACKLIST_STALE_AFTER=24h\n%s",
          (s.dir / "snapshot").c_str(), kSecret, lines.c_str());
  fclose(f);
  char error[256];
  bl_decider* d = bl_open(settings.c_str(), error, sizeof error);
  if (d == nullptr) {
    fprintf(stderr, "bl_open: %s\n", error);
    abort();
  }
  return d;
}

const Setup& setup() {
  static const Setup* setup = [] {
    auto* s = new Setup;
    blacklist::Snapshot::Builder b;
    b.reserve(kKeys);
    for (size_t i = 0; i < kKeys; i++) b.addKeyText(bench::blacklistedAddress(i));
    std::unique_ptr<blacklist::Snapshot> snap(b.build());
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    blacklist::SharedSnapshotMeta meta;
    meta.generation = 1;
    meta.refreshedAtNs = static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    meta.refreshIntervalNs = 15'000'000'000;
    if (!blacklist::writeSharedSnapshot(*snap, meta, s->dir / "snapshot").ok()) abort();
    // As the service makes it: every decision is counted in the decider's slot.
    if (!blacklist::ensureSharedCounters(s->dir / "snapshot.counters").ok()) abort();
    s->checksum = openWith(*s, "checksum.env", "");
    s->encrypted = openWith(*s, "encrypted.env", std::string("COOKIE_KEY=") + kKeyBase64 + "\n");
    return s;
  }();
  return *setup;
}

// Runs the decision loop and reports the allocations per decision, after one warm-up call.
void run(benchmark::State& state, bl_decider* d, const std::string& remote, const std::string& xff,
         const std::string& cookies, const char* expected) {
  if (std::string(bl_decide(d, remote.data(), remote.size(), xff.data(), xff.size(), cookies.data(),
                            cookies.size())) != expected) {
    state.SkipWithError("unexpected verdict");
    return;
  }
  const uint64_t before = gAllocations.load();
  for (auto _ : state) {
    const char* v = bl_decide(d, remote.data(), remote.size(), xff.data(), xff.size(),
                              cookies.data(), cookies.size());
    benchmark::DoNotOptimize(v);
  }
  state.counters["allocs/decision"] =
      static_cast<double>(gAllocations.load() - before) / static_cast<double>(state.iterations());
}

void BM_InProcessClean(benchmark::State& state) {
  run(state, setup().checksum, "198.51.100.23", "203.0.113.1", "", "OK");
}
BENCHMARK(BM_InProcessClean);

void BM_InProcessBlockedWithValidCookie(benchmark::State& state) {
  const std::string listed = bench::blacklistedAddress(4242);
  const std::string cookie = "kiv=" + testing_support::checksumCookieValue(
                                          kSecret, "198.51.100.23 " + listed, "1700000000");
  run(state, setup().checksum, "198.51.100.23", listed, cookie, "OK");
}
BENCHMARK(BM_InProcessBlockedWithValidCookie);

void BM_InProcessBlocked(benchmark::State& state) {
  run(state, setup().checksum, "198.51.100.23", bench::blacklistedAddress(4242), "", "BLOCK");
}
BENCHMARK(BM_InProcessBlocked);

void BM_InProcessBlockedWithValidEncryptedCookie(benchmark::State& state) {
  const std::string listed = bench::blacklistedAddress(4242);
  const std::string cookie =
      "kiv=" + testing_support::encryptedCookieValue(
                   kKey, std::string(kSecret) + "|" + listed + "|4102444800");
  run(state, setup().encrypted, "198.51.100.23", listed, cookie, "OK");
}
BENCHMARK(BM_InProcessBlockedWithValidEncryptedCookie);

}  // namespace

BENCHMARK_MAIN();
