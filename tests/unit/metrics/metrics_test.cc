// The counters' registry: the text format of each kind of series, sums over every thread that
// counted (exact, and never going backwards), sources and windows of totals.
#include "metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace blacklist::metrics;

bool has(const std::string& text, const std::string& line) {
  return text.find(line + "\n") != std::string::npos;
}

TEST(MetricsTest, TextFormatOfEachKind) {
  static const Counter hits("test_hits_total", "Hits.", "kind=\"a\"");
  static const Counter other("test_hits_total", "Hits.", "kind=\"b\"");
  static constexpr double kBounds[] = {1e-6, 1e-3};
  static const Histogram took("test_took_seconds", "Time taken.", kBounds);
  gauge("test_level", "A level.", {}, [] { return 2.5; });
  counterFrom("test_kept_total", "Kept elsewhere.", {}, [] { return 7; });
  hits.add(3);
  took.observeNs(1'000);      // on the first bound: in its bucket
  took.observeNs(5'000);      // the second
  took.observeNs(2'000'000);  // above every bound
  const std::string text = render();
  EXPECT_TRUE(has(text, "# HELP test_hits_total Hits.\n# TYPE test_hits_total counter"));
  EXPECT_EQ(text.find("# TYPE test_hits_total"), text.rfind("# TYPE test_hits_total"))
      << "one header per family";
  EXPECT_TRUE(has(text, "test_hits_total{kind=\"a\"} 3"));
  EXPECT_TRUE(has(text, "test_hits_total{kind=\"b\"} 0"));
  EXPECT_TRUE(has(text, "# TYPE test_took_seconds histogram"));
  EXPECT_TRUE(has(text, "test_took_seconds_bucket{le=\"1e-06\"} 1"));
  EXPECT_TRUE(has(text, "test_took_seconds_bucket{le=\"0.001\"} 2"));
  EXPECT_TRUE(has(text, "test_took_seconds_bucket{le=\"+Inf\"} 3"));
  EXPECT_TRUE(has(text, "test_took_seconds_sum 0.002006"));
  EXPECT_TRUE(has(text, "test_took_seconds_count 3"));
  EXPECT_TRUE(has(text, "# TYPE test_level gauge"));
  EXPECT_TRUE(has(text, "test_level 2.5"));
  EXPECT_TRUE(has(text, "# TYPE test_kept_total counter"));
  EXPECT_TRUE(has(text, "test_kept_total 7"));
}

TEST(MetricsTest, SameSeriesTwiceIsOneSlot) {
  const Counter a("test_twice_total", "Twice.", "x=\"1\"");
  const Counter b("test_twice_total", "Twice.", "x=\"1\"");
  EXPECT_EQ(a.slot(), b.slot());
}

// Every thread adds to its own shard; the sum is exact, and stays so after the threads end.
TEST(MetricsTest, ThreadsSumExactly) {
  static const Counter c("test_threads_total", "From threads.");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([] {
      for (int i = 0; i < 100'000; i++) c.add();
    });
  // A scrape while they count never sees more than was added.
  uint64_t seen = 0;
  for (int i = 0; i < 50; i++) {
    const uint64_t now = valueOf(c);
    EXPECT_GE(now, seen);
    seen = now;
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(valueOf(c), 800'000u);
}

TEST(MetricsTest, SourcesAndWindows) {
  static const Counter c("test_sourced_total", "Sourced.");
  addSource([](std::span<uint64_t> totals) { totals[c.slot()] += 40; });
  c.add(2);
  EXPECT_EQ(valueOf(c), 42u);
  const std::vector<uint64_t> before = totals();
  c.add(5);
  std::vector<uint64_t> window = totals();
  for (size_t i = 0; i < window.size(); i++) window[i] -= before[i];
  EXPECT_TRUE(has(renderTotals(window), "test_sourced_total 5"));
}

}  // namespace
