// What sharing the snapshot through a file costs: writing the file for a blacklist of a given
// size against building the snapshot itself (the refresh's own work after KEYS), opening it as
// a reader does, and a lookup in the mapped file against one in memory.
//
//   shared_snapshot_bench [keys=1000000] [folder=/dev/shm]
//
// The blacklist is one eighth IPv6, as the figures in docs/benchmarks.md assume. The folder should
// be a tmpfs, as /run is where the service writes the file. Each figure is the best of three runs.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "shared_snapshot.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace blacklist;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string keyText(size_t i) {
  if (i % 8 == 7) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "2001:db8:%zx:%zx::1", (i >> 16) & 0xffff, i & 0xffff);
    return buf;
  }
  return std::to_string(10 + (i >> 24) % 100) + "." + std::to_string((i >> 16) & 255) + "." +
         std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t keys = argc > 1 ? std::stoul(argv[1]) : 1'000'000;
  const std::string folder = argc > 2 ? argv[2] : "/dev/shm";
  const std::string path = folder + "/shared-snapshot-bench." + std::to_string(getpid());
  std::vector<std::string> texts;
  texts.reserve(keys);
  for (size_t i = 0; i < keys; ++i) texts.push_back(keyText(i));

  constexpr int kRuns = 3;
  double build = 1e9;
  double write = 1e9;
  double open = 1e9;
  std::unique_ptr<Snapshot> s;
  for (int run = 0; run < kRuns; ++run) {
    Clock::time_point start = Clock::now();
    Snapshot::Builder b;
    b.reserve(keys);
    for (const std::string& t : texts) b.addKeyText(t);
    s.reset(b.build());
    build = std::min(build, secondsSince(start));

    start = Clock::now();
    Status written = writeSharedSnapshot(*s, {static_cast<uint64_t>(run + 1), 0, 0}, path);
    write = std::min(write, secondsSince(start));
    if (!written) {
      std::fprintf(stderr, "%s\n", written.error().c_str());
      return 1;
    }
    start = Clock::now();
    auto m = MappedSnapshot::open(path);
    open = std::min(open, secondsSince(start));
    if (!m || (*m)->size() != s->size()) {
      std::fprintf(stderr, "open: %s\n", m ? "wrong size" : m.error().c_str());
      return 1;
    }
  }

  // Lookups in an order no prefetcher follows, half of them listed.
  auto m = MappedSnapshot::open(path);
  if (!m) return 1;
  std::vector<Addr> queries;
  for (size_t i = 0; i < 2'000'000 && keys > 0; ++i) {
    const size_t k = (i * 2654435761u) % keys;
    queries.push_back(*parseIP(i % 2 ? keyText(k) : "198.18." + std::to_string(k % 256) + ".1"));
  }
  auto time = [&](auto&& contains) {
    size_t hits = 0;
    Clock::time_point start = Clock::now();
    for (const Addr& a : queries) hits += contains(a);
    const double ns = secondsSince(start) * 1e9 / static_cast<double>(queries.size());
    return std::make_pair(ns, hits);
  };
  const auto [memoryNs, memoryHits] = time([&](const Addr& a) { return s->contains(a); });
  const auto [mappedNs, mappedHits] = time([&](const Addr& a) { return (*m)->contains(a); });
  struct stat st {};
  stat(path.c_str(), &st);
  unlink(path.c_str());

  std::printf("keys                        %zu (%zu held)\n", keys, s->size());
  std::printf("file size                   %.1f MiB\n",
              static_cast<double>(st.st_size) / (1024.0 * 1024.0));
  std::printf("build snapshot (best of %d)  %.3f s\n", kRuns, build);
  std::printf("write file (best of %d)      %.3f s (%.1f%% of the build)\n", kRuns, write,
              100.0 * write / build);
  std::printf("open file (best of %d)       %.4f s\n", kRuns, open);
  std::printf("lookup in memory            %.1f ns (%zu hits)\n", memoryNs, memoryHits);
  std::printf("lookup in the mapped file   %.1f ns (%zu hits)\n", mappedNs, mappedHits);
  return memoryHits == mappedHits ? 0 : 1;
}
