// Printf-style formatting for the service's log and trace texts.
//
// The log and trace texts are written with Go-style verbs (%s, %d, %q, %v), and operators' log
// filters match their output, so the verbs must print exactly as those texts expect. No library
// formats Go verbs, so this small formatter is written by hand. A verb without an argument
// prints a marker ("%!s(MISSING)") instead of failing: a trace must never crash the service.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace blacklist {

// A signed count of nanoseconds that prints in Go's short form (10ms, 1.5s, 1m0s).
struct Duration {
  int64_t ns = 0;
};

// One argument of a format: a text, an integer or a duration. Holds views only, so building
// an argument list costs nothing; the referenced text must outlive the formatting call.
class FormatArg {
 public:
  enum class Kind { kText, kInt, kDuration };

  FormatArg(std::string_view s) : kind_(Kind::kText), text_(s) {}    // NOLINT: implicit on purpose
  FormatArg(const char* s) : kind_(Kind::kText), text_(s) {}         // NOLINT
  FormatArg(const std::string& s) : kind_(Kind::kText), text_(s) {}  // NOLINT
  FormatArg(int v) : kind_(Kind::kInt), int_(v) {}                   // NOLINT
  FormatArg(long v) : kind_(Kind::kInt), int_(v) {}                  // NOLINT
  FormatArg(long long v) : kind_(Kind::kInt), int_(v) {}             // NOLINT
  FormatArg(unsigned v) : kind_(Kind::kInt), int_(v) {}              // NOLINT
  FormatArg(unsigned long v) : kind_(Kind::kInt), int_(static_cast<int64_t>(v)) {}  // NOLINT
  FormatArg(Duration d) : kind_(Kind::kDuration), int_(d.ns) {}                     // NOLINT

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  int64_t integer() const { return int_; }

 private:
  Kind kind_;
  std::string_view text_;
  int64_t int_ = 0;
};

// Appends fmt with its verbs replaced by args to out.
void formatInto(std::string& out, std::string_view fmt, std::span<const FormatArg> args);

inline std::string format(std::string_view fmt, std::initializer_list<FormatArg> args = {}) {
  std::string out;
  formatInto(out, fmt, std::span<const FormatArg>(args.begin(), args.size()));
  return out;
}

// Appends the Go short form of a duration: "0s", "250µs", "1.5ms", "2.5s", "1m0s", "1h0m3.25s".
void appendDuration(std::string& out, int64_t ns);
std::string formatDuration(int64_t ns);

// Appends s between double quotes with Go's escapes: \" \\ \a \b \f \n \r \t \v, other control
// characters as \xNN (C1 controls as \u00NN), invalid UTF-8 bytes as \xNN; printable
// characters, also beyond ASCII, stand unchanged.
void appendQuoted(std::string& out, std::string_view s);
std::string quote(std::string_view s);

}  // namespace blacklist
