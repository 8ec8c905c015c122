// Value syntaxes of settings and flags: integers, durations and booleans in the forms that
// operators type, with the parsers' exact error texts; and the plain decimal numbers that come
// from outside (the cookie's expiry, the PID file).
#include "values.h"

#include <algorithm>
#include <cstdint>

#include "format.h"

namespace blacklist {
namespace {

std::string syntaxError(std::string_view fn, std::string_view s) {
  return format("strconv.%s: parsing %q: invalid syntax", {fn, s});
}

std::string rangeError(std::string_view fn, std::string_view s) {
  return format("strconv.%s: parsing %q: value out of range", {fn, s});
}

char lower(char c) { return static_cast<char>(c | 0x20); }

// Whether the underscores in s (sign and base prefix included) each stand between two digits,
// or between the base prefix and the first digit.
bool underscoresOK(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

constexpr uint64_t kHalf = uint64_t{1} << 63;  // |INT64_MIN|

// Parses a decimal run of digits at the front of s; false when it exceeds 1<<63.
bool leadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
    if (x > kHalf / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kHalf) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Parses the digits after a decimal point; digits beyond 63 bits of precision are dropped.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
    if (overflow) continue;
    if (x > (kHalf - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kHalf) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

uint64_t unitNs(std::string_view u) {
  struct Unit {
    std::string_view name;
    uint64_t ns;
  };
  static constexpr Unit kUnits[] = {
      {"ns", 1},          {"us", 1'000},        {"\u00b5s", 1'000},  // micro sign
      {"\u03bcs", 1'000},                                            // Greek small letter mu
      {"ms", 1'000'000},  {"s", 1'000'000'000}, {"m", 60'000'000'000}, {"h", 3'600'000'000'000},
  };
  for (const auto& unit : kUnits) {
    if (unit.name == u) return unit.ns;
  }
  return 0;
}

}  // namespace

Result<bool> parseBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), s) != std::end(kTrue)) {
    return true;
  }
  if (std::find(std::begin(kFalse), std::end(kFalse), s) != std::end(kFalse)) {
    return false;
  }
  return Error{syntaxError("ParseBool", s)};
}

Result<int64_t> parseInt64(std::string_view s) {
  const std::string_view orig = s;
  if (s.empty()) return Error{syntaxError("ParseInt", orig)};
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return Error{syntaxError("ParseInt", orig)};

  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }

  // Accumulate the magnitude in 64 unsigned bits, then check it against the signed range.
  const uint64_t cutoff = UINT64_MAX / base + 1;  // the smallest n for which n*base overflows
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return Error{syntaxError("ParseInt", orig)};
    }
    if (d >= base) return Error{syntaxError("ParseInt", orig)};
    if (n >= cutoff) return Error{rangeError("ParseInt", orig)};
    uint64_t n1 = n * base + d;
    if (n1 < n) return Error{rangeError("ParseInt", orig)};
    n = n1;
  }
  if (underscores && !underscoresOK(orig)) return Error{syntaxError("ParseInt", orig)};
  if (n > (neg ? kHalf : kHalf - 1)) return Error{rangeError("ParseInt", orig)};
  return neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

Result<int64_t> parseDurationNs(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return Error{format("time: invalid duration %q", {orig})}; };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    return 0;
  }
  if (s.empty()) return invalid();

  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    size_t before = s.size();
    uint64_t v;
    if (!leadingInt(s, v)) return invalid();
    bool pre = s.size() != before;

    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t afterPoint = s.size();
      leadingFraction(s, f, scale);
      post = s.size() != afterPoint;
    }
    if (!pre && !post) return invalid();  // a lone point, as in ".s"

    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) i++;
    if (i == 0) return Error{format("time: missing unit in duration %q", {orig})};
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = unitNs(u);
    if (unit == 0) return Error{format("time: unknown unit %q in duration %q", {u, orig})};

    if (v > kHalf / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kHalf) return invalid();
    }
    d += v;
    if (d > kHalf) return invalid();
  }
  if (neg) {
    return static_cast<int64_t>(0 - d);
  }
  if (d > kHalf - 1) return invalid();
  return static_cast<int64_t>(d);
}

bool parseDecimal(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const auto d = static_cast<uint64_t>(c - '0');
    if (n > (limit - d) / 10) return false;
    n = n * 10 + d;
  }
  out = neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
  return true;
}

}  // namespace blacklist
