/*
 * Turns values into text and expands Go-style format strings, with every appending helper adding
 * to the end of a string the caller owns. formatInto walks the format once, copies literal runs,
 * and hands each verb's argument to the integer, duration or quoting routine that suits its kind.
 * A verb that does not suit its argument, lacks one or leaves some over yields a marker in the
 * output, so no error is returned. There is no shared mutable state, so calls on different output
 * strings are independent.
 */
#include "format.h"

#include <charconv>
#include <cstring>

namespace blacklist {
namespace {

// The longest int64_t text, INT64_MIN, has 20 characters, so the buffer always suffices and the
// result's error code needs no check.
void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Writes v / 10^prec with its fraction, trailing zeros (and a bare point) dropped.
void appendFrac(std::string& out, uint64_t v, int prec) {
  // Digits come out lowest first, so the fraction is built backwards from the end of the buffer.
  // With v = 1500 and prec = 3 the two zeros are skipped, '5' and then '.' are stored, and the
  // remaining v = 1 gives "1.5". prec must stay below 32 to leave room for the point.
  char buf[32];
  int w = sizeof buf;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    unsigned digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  char ibuf[24];
  auto r = std::to_chars(ibuf, ibuf + sizeof ibuf, v);
  out.append(ibuf, r.ptr);
  out.append(buf + w, sizeof buf - w);
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the bytes are not valid
// UTF-8 (overlong forms, surrogates and values past U+10FFFF included).
size_t utf8Length(std::string_view s, size_t i, uint32_t& cp) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  uint8_t c = b(0);
  size_t n;
  uint32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this test also keeps the loop below
  // inside s.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // min catches overlong forms that the lead byte lets through: E0 80 80 decodes to 0, which is
  // below 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

const char kHex[] = "0123456789abcdef";

void badVerb(std::string& out, char verb, const FormatArg& a) {
  out += "%!";
  out += verb;
  out += '(';
  switch (a.kind()) {
    case FormatArg::Kind::kText:
      out += "string=";
      out += a.text();
      break;
    case FormatArg::Kind::kInt:
      out += "int=";
      appendInt(out, a.integer());
      break;
    case FormatArg::Kind::kDuration:
      out += "time.Duration=";
      appendDuration(out, a.integer());
      break;
  }
  out += ')';
}

}  // namespace

void appendDuration(std::string& out, int64_t ns) {
  if (ns == 0) {
    out += "0s";
    return;
  }
  // Work on the magnitude as unsigned so that INT64_MIN prints correctly.
  uint64_t u = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  if (ns < 0) out += '-';
  if (u < 1000) {
    appendInt(out, static_cast<int64_t>(u));
    out += "ns";
    return;
  }
  if (u < 1000000) {
    appendFrac(out, u, 3);
    out += "µs";
    return;
  }
  if (u < 1000000000) {
    appendFrac(out, u, 6);
    out += "ms";
    return;
  }
  // 3603250000000 ns splits into 3603 s and 250000000 ns, then into 1 h, 0 min and 3 s, and prints
  // as "1h0m3.25s".
  uint64_t secTotal = u / 1000000000;
  uint64_t frac = u % 1000000000;
  uint64_t hours = secTotal / 3600;
  uint64_t mins = (secTotal / 60) % 60;
  uint64_t secs = secTotal % 60;
  if (hours > 0) {
    appendInt(out, static_cast<int64_t>(hours));
    out += 'h';
  }
  // Zero minutes are still printed once hours are, which gives "1h0m0s".
  if (hours > 0 || mins > 0) {
    appendInt(out, static_cast<int64_t>(mins));
    out += 'm';
  }
  appendFrac(out, secs * 1000000000 + frac, 9);
  out += 's';
}

std::string formatDuration(int64_t ns) {
  std::string s;
  appendDuration(s, ns);
  return s;
}

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = utf8Length(s, i, cp);
    // Only the one bad byte is escaped and skipped, so decoding resumes at the very next byte and
    // a valid character after it survives.
    if (n == 0) {
      uint8_t c = static_cast<uint8_t>(s[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      i++;
      continue;
    }
    if (n > 1) {
      if (cp >= 0x80 && cp <= 0x9F) {  // C1 controls are not printable
        out += "\\u00";
        out += kHex[cp >> 4];
        out += kHex[cp & 15];
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    char c = s[i++];
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (static_cast<uint8_t>(c) < 0x20 || c == 0x7F) {
          out += "\\x";
          out += kHex[static_cast<uint8_t>(c) >> 4];
          out += kHex[c & 15];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

std::string quote(std::string_view s) {
  std::string out;
  appendQuoted(out, s);
  return out;
}

void formatInto(std::string& out, std::string_view fmt, std::span<const FormatArg> args) {
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); i++) {
    char c = fmt[i];
    if (c != '%') {
      // Copy the literal run up to the next verb in one go.
      size_t end = fmt.find('%', i);
      if (end == std::string_view::npos) end = fmt.size();
      out.append(fmt.substr(i, end - i));
      // The loop's own increment then lands on the '%', or on the end of fmt.
      i = end - 1;
      continue;
    }
    if (i + 1 == fmt.size()) {
      out += "%!(NOVERB)";
      // Leaves the loop, not the function, so unused arguments are still reported below.
      break;
    }
    char verb = fmt[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    // The argument is used up even when the verb turns out not to fit, so later verbs keep their
    // own arguments.
    const FormatArg& a = args[next++];
    switch (verb) {
      case 's':
      case 'v':
        if (a.kind() == FormatArg::Kind::kText) {
          out += a.text();
        } else if (a.kind() == FormatArg::Kind::kDuration) {
          appendDuration(out, a.integer());
        } else if (verb == 'v') {
          appendInt(out, a.integer());
        } else {
          badVerb(out, verb, a);
        }
        break;
      case 'd':
        if (a.kind() == FormatArg::Kind::kText) {
          badVerb(out, verb, a);
        } else {
          // A duration under %d prints as its bare nanosecond count, while %s and %v give the
          // short form.
          appendInt(out, a.integer());
        }
        break;
      case 'q':
        if (a.kind() == FormatArg::Kind::kText) {
          appendQuoted(out, a.text());
        } else {
          badVerb(out, verb, a);
        }
        break;
      default:
        badVerb(out, verb, a);
    }
  }
  if (next < args.size()) {
    // Arguments that no verb consumed are appended, so that nothing passed is lost.
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); k++) {
      if (k > next) out += ", ";
      if (args[k].kind() == FormatArg::Kind::kText) {
        out += args[k].text();
      } else if (args[k].kind() == FormatArg::Kind::kDuration) {
        appendDuration(out, args[k].integer());
      } else {
        appendInt(out, args[k].integer());
      }
    }
    out += ')';
  }
}

}  // namespace blacklist
