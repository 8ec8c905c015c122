/*
 * Pins the exact text of the formatter from tables of input and wanted output: the verbs with
 * their quoting, the marks left for missing, extra or mismatched arguments, and durations in short
 * form.
 */
#include "format.h"

#include <gtest/gtest.h>

#include <climits>

namespace blacklist {
namespace {

std::string formatVec(const std::string& fmt, const std::vector<FormatArg>& args) {
  std::string out;
  formatInto(out, fmt, args);
  return out;
}

TEST(FormatTest, Verbs) {
  struct Case {
    std::string fmt;
    std::vector<FormatArg> args;
    std::string want;
  };
  const Case cases[] = {
      {"remote ip: %s", {"1.2.3.4"}, "remote ip: 1.2.3.4"},
      {"[%d] ip: %s", {3, "::1"}, "[3] ip: ::1"},
      {"%d", {-42}, "-42"},
      {"%q", {"a\"b\\c\n"}, R"("a\"b\\c\n")"},
      {"%q", {std::string_view("\x01\x7f\xff", 3)}, R"("\x01\x7f\xff")"},
      {"%q", {"µs é"}, "\"µs é\""},
      {"%q", {"\xc2\x85"}, R"("\u0085")"},
      {"%v", {Duration{10'000'000}}, "10ms"},
      {"%v", {7}, "7"},
      {"100%%", {}, "100%"},
      {"missing %s and %d", {"x"}, "missing x and %!d(MISSING)"},
      {"%d", {"text"}, "%!d(string=text)"},
      {"trailing %", {}, "trailing %!(NOVERB)"},
      {"extra", {"a", 1}, "extra%!(EXTRA a, 1)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatVec(c.fmt, c.args), c.want) << c.fmt;
  }
}

TEST(FormatTest, DurationsInShortForm) {
  // 3'603'250'000'000 ns is 3603.25 s, so 1h0m3.25s: a zero unit in the middle is kept. INT64_MIN
  // has no positive counterpart in int64_t.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1µs"},
      {250'000, "250µs"},
      {1'500'000, "1.5ms"},
      {10'000'000, "10ms"},
      {2'500'000'000, "2.5s"},
      {60'000'000'000, "1m0s"},
      {3'603'250'000'000, "1h0m3.25s"},
      {-1'500'000'000, "-1.5s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
      {INT64_MAX, "2562047h47m16.854775807s"},
  };
  for (const auto& [ns, want] : cases) EXPECT_EQ(formatDuration(ns), want) << ns;
}

}  // namespace
}  // namespace blacklist
