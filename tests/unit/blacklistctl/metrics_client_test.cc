// The sample-line parser that `status` reads the metrics endpoint with: what the endpoint
// writes (labels, +Inf, exponents), what the text format also allows (escapes, timestamps,
// blanks), and lines that must be refused rather than read as some other series.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "metrics_client.h"

namespace {

using blacklistctl::parseLine;
using blacklistctl::parseSamples;
using blacklistctl::Sample;
using blacklistctl::sumOf;
using blacklistctl::windowSeconds;
using Labels = std::vector<std::pair<std::string, std::string>>;

// Covers lines that must yield a sample. Labels are compared as an ordered list of pairs, so the
// parser has to keep them in the order written, with escapes already undone. A trailing timestamp
// is accepted, but nothing here expects it in the sample.
TEST(MetricsClientTest, ReadsSampleLines) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string line, name;
    Labels labels;
    double value;
  } cases[] = {
      {"blacklist_snapshot_addresses 1234", "blacklist_snapshot_addresses", {}, 1234},
      {R"(blacklist_requests_total{path="socket",verdict="ok"} 17)",
       "blacklist_requests_total",
       {{"path", "socket"}, {"verdict", "ok"}},
       17},
      {"blacklist_snapshot_age_seconds +Inf", "blacklist_snapshot_age_seconds", {}, inf},
      {"x -Inf", "x", {}, -inf},
      {"x 2.5e-06", "x", {}, 2.5e-6},
      {"x 0.30000000000000004\r", "x", {}, 0.30000000000000004},
      {R"(h_bucket{le="+Inf"} 3)", "h_bucket", {{"le", "+Inf"}}, 3},
      {"x{} 1", "x", {}, 1},
      {R"(x{a="1",} 1)", "x", {{"a", "1"}}, 1},
      {R"(x{ a="1" , b="2" } 1)", "x", {{"a", "1"}, {"b", "2"}}, 1},
      {R"(x{a="q\"b\\c\nd"} 1)", "x", {{"a", "q\"b\\c\nd"}}, 1},
      {R"(x{a="} {,"} 1)", "x", {{"a", "} {,"}}, 1},
      {"ns:x_total\t5 1700000000000", "ns:x_total", {}, 5},
      {"  x   7  ", "x", {}, 7},
  };
  for (const Case& c : cases) {
    auto r = parseLine(c.line);
    // The result has two layers: the outer one tells whether the line was legal, the inner one
    // whether it held a sample. Both are asserted before the double dereference below.
    ASSERT_TRUE(r) << c.line << ": " << r.error();
    ASSERT_TRUE(r->has_value()) << c.line;
    const Sample& s = **r;
    EXPECT_EQ(s.name, c.name) << c.line;
    EXPECT_EQ(s.labels, c.labels) << c.line;
    // Exact equality is intended: a value like 0.30000000000000004 must come back as the very same
    // double, and infinities compare equal to themselves.
    EXPECT_EQ(s.value, c.value) << c.line;
  }

  // NaN is unequal even to itself, so it cannot be a row of the table above and is tested with
  // isnan.
  auto nan = parseLine("x NaN");
  ASSERT_TRUE(nan && nan->has_value());
  EXPECT_TRUE(std::isnan((*nan)->value));
}

TEST(MetricsClientTest, SkipsCommentsAndBlankLinesAndRefusesTheRest) {
  // Skipped lines succeed without a sample, unlike the refused ones below. The window line counts
  // as a comment here too; windowSeconds gets its number from the whole text instead.
  for (const char* skipped : {"", "   ", "\r", "# HELP x Some help.", "# TYPE x counter",
                              "# window_seconds 60.0", "#x 1"}) {
    auto r = parseLine(skipped);
    ASSERT_TRUE(r) << skipped << ": " << r.error();
    EXPECT_FALSE(r->has_value()) << skipped;
  }
  // Near misses of the grammar: no blank between the labels and the value, an unclosed quote or
  // brace, a missing comma, an unknown escape, a bare lower-case inf, hex, and 1e999, which is too
  // large for a double.
  for (const char* bad :
       {"x", "x ", "1x 2", "x{a=\"1\"}2", "x{a=\"1\"", "x{a=\"1} 2", "x{a=1} 2", "x{a} 2",
        "x{=\"1\"} 2", "x{a=\"1\" b=\"2\"} 3", "x{a=\"\\t\"} 1", "x one", "x 1 2 3", "x 1 now",
        "x inf", "x 0x10", "x 1e999", "{a=\"1\"} 2", "x{a=\"1\"} "}) {
    auto r = parseLine(bad);
    EXPECT_FALSE(r) << "accepted: " << bad;
  }
}

// A whole scrape, as /minute writes it: its window first, then samples added up by label.
TEST(MetricsClientTest, AddsUpAScrape) {
  const std::string text =
      "# window_seconds 59.9\n"
      "# HELP blacklist_requests_total Answers given, by path and verdict.\n"
      "# TYPE blacklist_requests_total counter\n"
      "blacklist_requests_total{path=\"filter\",verdict=\"ok\"} 3\n"
      "blacklist_requests_total{path=\"socket\",verdict=\"ok\"} 4\n"
      "blacklist_requests_total{path=\"socket\",verdict=\"block\"} 2\n"
      "blacklist_enforcing 1\n";
  auto samples = parseSamples(text);
  ASSERT_TRUE(samples) << samples.error();
  EXPECT_EQ(samples->size(), 4u);
  // Adds the filter and socket rows, 3 + 4 = 7. Without a label filter, as two lines below, the
  // block row joins in: 3 + 4 + 2 = 9.
  EXPECT_EQ(sumOf(*samples, "blacklist_requests_total", "verdict", "ok").value, 7);
  EXPECT_EQ(sumOf(*samples, "blacklist_requests_total", "verdict", "block").value, 2);
  EXPECT_EQ(sumOf(*samples, "blacklist_requests_total").value, 9);
  // The found flag tells a series that is absent from one whose samples add up to zero.
  EXPECT_FALSE(sumOf(*samples, "blacklist_requests_total", "verdict", "maybe").found);
  EXPECT_FALSE(sumOf(*samples, "blacklist_requests").found);  // a prefix is another series
  EXPECT_EQ(windowSeconds(text), 59.9);

  // A scrape without a window line and one with a negative window both give no value, so a caller
  // has one case to handle.
  EXPECT_EQ(windowSeconds("blacklist_enforcing 1\n"), std::nullopt);
  EXPECT_EQ(windowSeconds("# window_seconds -1\n"), std::nullopt);

  auto broken = parseSamples("# ok\nx 1\n<html>\n");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().rfind("line 3: ", 0), 0u) << broken.error();
}

}  // namespace
