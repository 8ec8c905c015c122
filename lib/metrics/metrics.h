// Counters, histograms and gauges in the Prometheus text format.
//
// Every series lives at a fixed slot. A thread that counts owns a shard of slots on its own
// cache lines and adds to it with a relaxed load and store (no read-modify-write, no shared
// line); a scrape sums the shards of every thread that ever counted, so a count never goes
// backwards. Shards are never freed: the programs' counting threads live as long as the process.
//
// Families and series are registered once, at start-up or by the first use of a static; the
// registry's lock guards registration and rendering only, never an increment. Gauges are
// callbacks evaluated at the scrape. A source adds totals kept elsewhere (the in-process
// library's counters in shared memory) into the slots of this process's series.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace blacklist::metrics {

inline constexpr size_t kMaxSlots = 256;

struct alignas(64) Shard {
  std::atomic<uint64_t> v[kMaxSlots];
};

// This thread's shard, made and registered on its first use. An inline variable with a constant
// initializer: every unit sees that it needs no dynamic initialization, so it is read directly,
// without the wrapper function of an extern thread_local.
Shard* newShard();
inline thread_local Shard* tShard = nullptr;
inline Shard& localShard() {
  if (tShard == nullptr) [[unlikely]]
    tShard = newShard();
  return *tShard;
}

inline void addTo(uint32_t slot, uint64_t n) {
  std::atomic<uint64_t>& a = localShard().v[slot];
  a.store(a.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// One counter series, e.g. blacklist_requests_total{path="socket",verdict="ok"}.
class Counter {
 public:
  // labels: the text between the braces, e.g. `path="socket",verdict="ok"`; empty for none.
  Counter(std::string_view name, std::string_view help, std::string_view labels = {});
  void add(uint64_t n = 1) const { addTo(slot_, n); }
  uint32_t slot() const { return slot_; }

 private:
  uint32_t slot_;
};

// One histogram series over bounds given in seconds, observed in nanoseconds.
class Histogram {
 public:
  Histogram(std::string_view name, std::string_view help, std::span<const double> boundsSeconds,
            std::string_view labels = {});
  void observeNs(uint64_t ns) const {
    size_t i = 0;
    while (i < count_ && ns > boundsNs_[i]) i++;
    addTo(first_ + static_cast<uint32_t>(i), 1);  // i == count_: the +Inf bucket
    addTo(first_ + static_cast<uint32_t>(count_) + 1, ns);
  }

 private:
  static constexpr size_t kMaxBounds = 20;
  uint64_t boundsNs_[kMaxBounds] = {};
  size_t count_ = 0;
  uint32_t first_ = 0;  // count_ + 1 bucket slots, then the sum in nanoseconds
};

// Buckets of the decision time: 1 µs to 100 ms, at 1, 2.5 and 5 per decade.
inline constexpr double kDecisionBounds[] = {1e-6, 2.5e-6, 5e-6, 1e-5, 2.5e-5, 5e-5,
                                             1e-4, 2.5e-4, 5e-4, 1e-3, 2.5e-3, 5e-3,
                                             1e-2, 2.5e-2, 5e-2, 1e-1};

// A gauge whose value value() gives at each scrape.
void gauge(std::string_view name, std::string_view help, std::string_view labels,
           std::function<double()> value);

// A counter whose value value() gives at each scrape (a count kept elsewhere).
void counterFrom(std::string_view name, std::string_view help, std::string_view labels,
                 std::function<double()> value);

// Adds totals kept elsewhere into the summed slots at each scrape (indexed by Counter::slot()).
void addSource(std::function<void(std::span<uint64_t> totals)> source);

// The summed value of a counter series now; for tests and for the status of a program.
uint64_t valueOf(const Counter& c);

// Every family registered so far, in the Prometheus text format (version 0.0.4).
std::string render();

// The totals of every slot now (every thread's shard, then the sources).
std::vector<uint64_t> totals();
// As render(), with the counters and histograms taken from totals (e.g. the differences of two
// totals() over a window); gauges and counters read through callbacks are read now.
std::string renderTotals(std::span<const uint64_t> totals);

// blacklist_build_info{version="..."} 1
void registerBuildInfo();

}  // namespace blacklist::metrics
