// The JSON request decoder of the socket service: one line, one JSON object with the string
// members "ip", "xff" and "cookies", decoded into the connection's request record.
//
// The lines are read with RapidJSON's SAX reader in its iterative mode, so that a line of
// tens of thousands of nested brackets cannot exhaust a small stack. Where the reader is stricter
// than our protocol (lone UTF-16 surrogates in escapes, numbers beyond the range of a double) the
// line is rewritten first into an equivalent that the reader accepts; where it is more lenient
// (invalid UTF-8 inside strings, NUL bytes) the decoder checks itself.
#include "request_json.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>

#include <cstring>

#include "format.h"

namespace blacklist {
namespace {

// Nesting deeper than this is rejected as malformed, like an unbalanced bracket.
constexpr int kMaxDepth = 10000;

constexpr int kFields = 3;
constexpr std::string_view kFieldNames[kFields] = {"ip", "xff", "cookies"};

// Compares a member name with a field name (lower-case ASCII letters) under Unicode simple
// case folding. Besides the ASCII pairs, only two characters fold onto these letters: the
// Kelvin sign (onto k) and the long s (onto s).
bool foldEquals(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (char want : name) {
    if (i >= key.size()) return false;
    auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      if ((c | 0x20) != static_cast<unsigned char>(want)) return false;
      i++;
    } else if (want == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else if (want == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else {
      return false;
    }
  }
  return i == key.size();
}

int matchField(std::string_view key) {
  for (int f = 0; f < kFields; f++) {
    if (foldEquals(key, kFieldNames[f])) return f;
  }
  return -1;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does not start one.
size_t utf8SequenceAt(const unsigned char* s, size_t n, size_t i) {
  unsigned char c = s[i];
  if (c < 0x80) return 1;
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing beyond U+10FFFF
  } else {
    return 0;
  }
  if (n - i < len) return 0;
  if (s[i + 1] < lo || s[i + 1] > hi) return 0;
  for (size_t k = 2; k < len; k++) {
    if (s[i + k] < 0x80 || s[i + k] > 0xBF) return 0;
  }
  return len;
}

// Stores a decoded string, each byte that does not belong to valid UTF-8 replaced by U+FFFD.
void assignValidUTF8(std::string& out, const char* text, size_t n) {
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  out.clear();
  size_t done = 0, i = 0;
  while (i < n) {
    size_t len = utf8SequenceAt(s, n, i);
    if (len > 0) {
      i += len;
      continue;
    }
    out.append(text + done, i - done);
    out.append("\xEF\xBF\xBD");
    done = ++i;
  }
  out.append(text + done, n - done);
}

int hex4(std::string_view s, size_t at) {
  if (s.size() < at + 4) return -1;
  int v = 0;
  for (size_t k = at; k < at + 4; k++) {
    char c = s[k];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return -1;
    }
    v = v * 16 + d;
  }
  return v;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isNumberChar(char c) {
  return isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// True when s is exactly one JSON number.
bool validNumber(std::string_view s) {
  size_t i = 0, n = s.size();
  if (i < n && s[i] == '-') i++;
  if (i >= n) return false;
  if (s[i] == '0') {
    i++;
  } else if (isDigit(s[i])) {
    while (i < n && isDigit(s[i])) i++;
  } else {
    return false;
  }
  if (i < n && s[i] == '.') {
    if (++i >= n || !isDigit(s[i])) return false;
    while (i < n && isDigit(s[i])) i++;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < n && (s[i] == '+' || s[i] == '-')) i++;
    if (i >= n || !isDigit(s[i])) return false;
    while (i < n && isDigit(s[i])) i++;
  }
  return i == n;
}

// The reader rejects numbers whose value overflows a double: exponents beyond 308 and
// integer parts of over 308 digits. We never need a number's value, only that it is one.
bool mayOverflow(std::string_view num) {
  return num.size() > 300 || num.find_first_of("eE") != std::string_view::npos;
}

// Receives the reader's events for one line. Members of the top-level object go to the staged
// strings; nothing touches the record before the whole line has proved to be valid JSON.
class RecordHandler {
 public:
  explicit RecordHandler(std::string* staged) : staged_(staged) {}

  bool Null() { return true; }  // null anywhere leaves things as they are
  bool Bool(bool) { return scalar("a boolean"); }
  bool Int(int) { return scalar("a number"); }
  bool Uint(unsigned) { return scalar("a number"); }
  bool Int64(int64_t) { return scalar("a number"); }
  bool Uint64(uint64_t) { return scalar("a number"); }
  bool Double(double) { return scalar("a number"); }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return scalar("a number"); }

  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (depth_ == 0) {
      typeError("the line is a string, not an object");
    } else if (isMemberValue() && field_ >= 0) {
      assignValidUTF8(staged_[field_], s, n);
      set[field_] = true;
    }
    return true;
  }

  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (depth_ == 1 && topObject_) field_ = matchField(std::string_view(s, n));
    return true;
  }

  bool StartObject() {
    if (depth_ == 0) {
      topObject_ = true;
    } else {
      nestedValue("an object");
    }
    return enter();
  }
  bool StartArray() {
    if (depth_ == 0) {
      typeError("the line is an array, not an object");
    } else {
      nestedValue("an array");
    }
    return enter();
  }
  bool EndObject(rapidjson::SizeType) { return leave(); }
  bool EndArray(rapidjson::SizeType) { return leave(); }

  bool set[kFields] = {};
  bool tooDeep = false;
  std::string error;  // the first value of the wrong type

 private:
  bool isMemberValue() const { return depth_ == 1 && topObject_; }

  bool scalar(const char* kind) {
    if (depth_ == 0) {
      typeError(format("the line is %s, not an object", {kind}));
    } else {
      nestedValue(kind);
    }
    return true;
  }

  // A value of the given kind where a member's string may stand.
  void nestedValue(const char* kind) {
    if (isMemberValue() && field_ >= 0) {
      typeError(format("member %q is %s, not a string", {kFieldNames[field_], kind}));
    }
  }

  void typeError(std::string text) {
    if (error.empty()) error = std::move(text);
  }

  bool enter() {
    if (++depth_ > kMaxDepth) {
      tooDeep = true;
      return false;
    }
    return true;
  }
  bool leave() {
    --depth_;
    return true;
  }

  std::string* staged_;
  int depth_ = 0;
  bool topObject_ = false;
  int field_ = -1;  // the field that the next member value belongs to; -1 for other names
};

}  // namespace

// Returns the text the reader is to parse: the line itself, or a copy in fixed_ where a lone
// surrogate escape is replaced by \uFFFD (what it decodes to) and a number that the reader
// would refuse as too big by 0 (a number is never stored, so its value does not matter). The
// rewrites change no valid line into an invalid one nor the reverse.
std::string_view RequestDecoder::prepare(std::string_view line) {
  bool rewritten = false;
  size_t copied = 0;
  auto replace = [&](size_t from, size_t to, std::string_view with) {
    if (!rewritten) fixed_.clear();
    rewritten = true;
    fixed_.append(line.substr(copied, from - copied));
    fixed_.append(with);
    copied = to;
  };
  bool inString = false;
  size_t i = 0, n = line.size();
  while (i < n) {
    char c = line[i];
    if (inString) {
      if (c == '"') {
        inString = false;
        i++;
      } else if (c != '\\') {
        i++;
      } else if (i + 1 < n && line[i + 1] == 'u') {
        int u = hex4(line, i + 2);
        if (u < 0xD800 || u > 0xDFFF) {  // also a broken escape, which the reader reports
          i += 2;
          continue;
        }
        if (u <= 0xDBFF && line.substr(i + 6, 2) == "\\u") {
          int low = hex4(line, i + 8);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            i += 12;
            continue;
          }
        }
        replace(i, i + 6, "\\uFFFD");
        i += 6;
      } else {
        i += 2;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
      i++;
    } else if (c == '-' || isDigit(c)) {
      size_t j = i;
      while (j < n && isNumberChar(line[j])) j++;
      std::string_view num = line.substr(i, j - i);
      if (mayOverflow(num) && validNumber(num)) replace(i, j, "0");
      i = j;
    } else {
      i++;
    }
  }
  if (!rewritten) return line;
  fixed_.append(line.substr(copied));
  return fixed_;
}

bool RequestDecoder::decode(std::string_view line, RequestRecord& rec, std::string& err) {
  // JSON allows no raw NUL anywhere, and the reader would take one for the end of the text.
  if (const void* nul = memchr(line.data(), '\0', line.size()); nul != nullptr) {
    err =
        format("invalid character NUL at offset %d", {static_cast<const char*>(nul) - line.data()});
    return false;
  }
  std::string_view text = prepare(line);
  RecordHandler handler(staged_);
  rapidjson::MemoryStream stream(text.data(), text.size());
  rapidjson::ParseResult result =
      reader_.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag>(
          stream, handler);
  if (handler.tooDeep) {
    err = format("nesting deeper than %d levels", {kMaxDepth});
    return false;
  }
  if (result.IsError()) {
    std::string_view why = rapidjson::GetParseError_En(result.Code());
    if (!why.empty() && why.back() == '.') why.remove_suffix(1);
    err = format("invalid JSON at offset %d: %s", {result.Offset(), why});
    return false;
  }
  std::string* fields[kFields] = {&rec.IP, &rec.Xff, &rec.Cookies};
  for (int f = 0; f < kFields; f++) {
    if (handler.set[f]) fields[f]->swap(staged_[f]);  // the old value's buffer is reused
  }
  if (!handler.error.empty()) {
    err = std::move(handler.error);
    return false;
  }
  return true;
}

bool decodeRequestLine(std::string_view line, RequestRecord& rec, std::string& err) {
  RequestDecoder decoder;
  return decoder.decode(line, rec, err);
}

}  // namespace blacklist
