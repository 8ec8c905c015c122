// The socket service: the front-end for web servers that talk to us over a Unix-domain stream
// socket, one JSON object per line in, one verdict line out.
//
// Start-up runs the PID-file guard, clears a socket file left by an earlier run, creates the
// one store that all connections share and listens with the largest backlog the system allows.
// Every accepted connection then gets a thread of its own with a small stack: the handler
// blocks in recv() and in decide(), and a thread per connection keeps the lines of one
// connection strictly in order while connections run side by side, with nothing to schedule
// by hand. An idle connection costs the few pages of stack it has touched, its line buffer
// (grown on demand up to 64 KiB, the line limit) and its request record.
//
// Every connection holds a descriptor, and so do the store's Redis connections. The accept loop
// keeps a reserve of descriptors for the store (its direct-lookup connections, the refresher's
// and a margin) and stops accepting, with a back-off, while fewer than that are free: a crowd of
// clients can make new ones wait, but never starve the refresher into publishing an empty
// blacklist nor fail the lookups. Waiting clients are taken as connections end; when none has
// ended for a while, the waiting ones are accepted and closed at once, so that no client hangs
// for ever on a service that cannot take it. A connection whose thread cannot be started (the
// thread limit) is retried for about a second and then closed unanswered.
//
// The JSON lines are read with RapidJSON's SAX reader in its iterative mode, so that a line of
// tens of thousands of nested brackets cannot exhaust a small stack. Where the reader is stricter
// than our protocol (lone UTF-16 surrogates in escapes, numbers beyond the range of a double) the
// line is rewritten first into an equivalent that the reader accepts; where it is more lenient
// (invalid UTF-8 inside strings, NUL bytes) the decoder checks itself.
#include "socket.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <dirent.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>

#include "address.h"
#include "log.h"
#include "redis.h"
#include "redis_client.h"
#include "settings.h"
#include "verdict.h"

namespace blacklist {
namespace {

constexpr int64_t kRefreshIntervalNs = 15'000'000'000;

// Stack of a connection thread. The handler's own frames, decide() with its candidate list
// and the log formatting need a few KiB; the JSON reader keeps its state on the heap.
constexpr size_t kConnectionStack = 128 * 1024;

// A line may hold 65,535 bytes before its line feed: the buffer's last byte is for the feed.
constexpr size_t kMaxBuffer = 65536;
constexpr size_t kFirstBuffer = 1024;

// Nesting deeper than this is rejected as malformed, like an unbalanced bracket.
constexpr int kMaxDepth = 10000;

std::string errText(int e) {
  char buf[256];
  return strerror_r(e, buf, sizeof buf);  // the GNU form: returns the text
}

// --- JSON lines -------------------------------------------------------------------------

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

// --- PID file ---------------------------------------------------------------------------

namespace {

// Reads a whole file of at most 1 MiB; anything bigger is no PID file.
bool readWholeFile(const std::string& path, std::string& out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  bool ok = true;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || out.size() + static_cast<size_t>(n) > (1u << 20)) {
      ok = false;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return ok;
}

// An optional sign and decimal digits, within the signed 32-bit range.
bool parsePid(std::string_view s, int32_t& out) {
  int64_t v;
  if (!parseDecimal(s, v) || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int32_t>(v);
  return true;
}

}  // namespace

ProcessCheck processExists(int32_t pid) {
  if (pid <= 0) return {false, format("invalid process ID %d", {pid})};
  struct statfs fs;
  if (statfs("/proc", &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC) {
    std::string entry = "/proc/" + std::to_string(pid);
    struct stat st;
    if (stat(entry.c_str(), &st) == 0) return {true, {}};
    if (errno == ENOENT) return {false, {}};
    return {false, "stat " + entry + ": " + errText(errno)};
  }
  if (kill(pid, 0) == 0 || errno == EPERM) return {true, {}};
  if (errno == ESRCH) return {false, {}};
  return {false, format("signal 0 to %d: %s", {pid, errText(errno)})};
}

std::string writePidFile(const std::string& path) {
  std::string content;
  int32_t pid = 0;
  if (readWholeFile(path, content) && parsePid(trimUnicodeSpace(content), pid)) {
    ProcessCheck check = processExists(pid);
    if (check.error.empty() && check.exists) return format("pid already running: %d", {pid});
  }
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
  if (fd < 0) return "open " + path + ": " + errText(errno);
  std::string text = std::to_string(getpid());
  std::string error;
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = "write " + path + ": " + errText(errno);
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (close(fd) != 0 && error.empty()) error = "close " + path + ": " + errText(errno);
  return error;
}

// --- Connections ------------------------------------------------------------------------

namespace {

// Splits a connection's input into lines. The buffer starts small and doubles while a line
// does not fit, up to kMaxBuffer; a line that fills all of it without a line feed is too long.
class LineReader {
 public:
  enum Status { kLine, kEnd, kTooLong };

  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its line feed and without one carriage return before it. The view
  // stays valid until the next call.
  Status next(std::string_view& line) {
    for (;;) {
      if (end_ > scanned_) {  // before the first read the buffer is null
        if (char* nl = static_cast<char*>(memchr(buf_.get() + scanned_, '\n', end_ - scanned_))) {
          size_t lineEnd = static_cast<size_t>(nl - buf_.get());
          line = dropCR(start_, lineEnd);
          start_ = scanned_ = lineEnd + 1;
          return kLine;
        }
      }
      scanned_ = end_;
      if (eof_) {
        if (start_ == end_) return kEnd;
        line = dropCR(start_, end_);
        start_ = scanned_ = end_;
        return kLine;
      }
      if (!fill()) return end_ - start_ >= kMaxBuffer ? kTooLong : kEnd;
    }
  }

 private:
  std::string_view dropCR(size_t from, size_t to) const {
    if (to > from && buf_[to - 1] == '\r') to--;
    return {buf_.get() + from, to - from};
  }

  // Reads more input behind the pending partial line. False on a read error, and when the
  // partial line already fills the largest buffer.
  bool fill() {
    if (start_ > 0) {
      memmove(buf_.get(), buf_.get() + start_, end_ - start_);
      end_ -= start_;
      scanned_ -= start_;
      start_ = 0;
    }
    if (end_ == cap_) {
      if (cap_ >= kMaxBuffer) return false;
      size_t cap = cap_ == 0 ? kFirstBuffer : std::min(cap_ * 2, kMaxBuffer);
      std::unique_ptr<char[]> bigger(new char[cap]);
      if (end_ > 0) memcpy(bigger.get(), buf_.get(), end_);
      buf_ = std::move(bigger);
      cap_ = cap;
    }
    for (;;) {
      ssize_t n = recv(fd_, buf_.get() + end_, cap_ - end_, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) eof_ = true;
      end_ += static_cast<size_t>(n);
      return true;
    }
  }

  int fd_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0, start_ = 0, end_ = 0, scanned_ = 0;
  bool eof_ = false;
};

// One send per answer; a peer that is gone or does not read is not our concern, and
// MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
void sendAnswer(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

void kivServer(int fd, BlockedIPs& store) {
  logf("Client connected [%s]", {"unix"});
  RequestRecord rec;
  RequestDecoder decoder;
  LineReader reader(fd);
  std::string err;
  std::string_view line;
  while (reader.next(line) == LineReader::kLine) {
    traceLog("processing: %s", line);
    if (!decoder.decode(line, rec, err)) {
      sendAnswer(fd, "OK\n", 3);
      traceLog("%s isn't valid: %s!", line, err);
      continue;
    }
    std::string_view verdict = decide(rec.IP, rec.Xff, rec.Cookies, store);
    char answer[8];
    size_t n = std::min(verdict.size(), sizeof answer - 1);
    memcpy(answer, verdict.data(), n);
    answer[n++] = '\n';
    sendAnswer(fd, answer, n);
  }
  close(fd);
  logLine("connection closed");
}

// --- Start-up and the accept loop -------------------------------------------------------

namespace {

BlockedIPs* gStore;  // set before the first connection thread starts, never changed after

// Connections accepted and not yet closed, and connections closed so far.
std::atomic<int64_t> gOpenConnections{0};
std::atomic<uint64_t> gClosedConnections{0};

void connectionClosed() {
  gOpenConnections.fetch_sub(1, std::memory_order_relaxed);
  gClosedConnections.fetch_add(1, std::memory_order_relaxed);
}

void* connectionMain(void* arg) {
  kivServer(static_cast<int>(reinterpret_cast<intptr_t>(arg)), *gStore);
  connectionClosed();
  return nullptr;
}

// Starts the thread that serves fd; returns pthread_create's error number.
int startConnection(int fd) {
  static pthread_attr_t attr = [] {
    pthread_attr_t a;
    pthread_attr_init(&a);
    long minimum = sysconf(_SC_THREAD_STACK_MIN);
    size_t size = std::max(kConnectionStack, minimum > 0 ? static_cast<size_t>(minimum) : 0);
    pthread_attr_setstacksize(&a, size);
    pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
    return a;
  }();
  pthread_t thread;
  return pthread_create(&thread, &attr, connectionMain,
                        reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
}

// Pauses after a failure caused by exhausted resources, which other connections give back as
// they end: 5 ms, doubling up to 1 s.
class Backoff {
 public:
  void wait(std::string_view what, int e) { wait(format("%s: %s", {what, errText(e)})); }
  // Logs "<why>; retrying in <delay>" and sleeps that long.
  void wait(const std::string& why) {
    delayMs_ = delayMs_ == 0 ? 5 : std::min<int64_t>(delayMs_ * 2, 1000);
    sleptMs_ += delayMs_;
    logf("%s; retrying in %v", {why, Duration{delayMs_ * 1'000'000}});
    timespec ts{static_cast<time_t>(delayMs_ / 1000),
                static_cast<long>(delayMs_ % 1000) * 1'000'000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }
  void reset() { delayMs_ = sleptMs_ = 0; }
  int64_t sleptMs() const { return sleptMs_; }

 private:
  int64_t delayMs_ = 0;
  int64_t sleptMs_ = 0;  // since the last reset
};

// A connection whose thread cannot be started is retried this long, then closed.
constexpr int64_t kThreadRetryMs = 1000;
// Waiting clients are closed after this long without any connection ending.
constexpr std::chrono::seconds kShedAfter{5};

// Descriptors the store may need besides those open when the accept loop starts: one per
// direct-lookup connection, the refresher's, and a margin for the resolver and the like.
int64_t storeReserve(const BlockedIPs& store) {
  return static_cast<int64_t>(store.r->poolSize()) + 16;
}

int64_t softDescriptorLimit() {
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur > static_cast<rlim_t>(INT64_MAX)) {
    return INT64_MAX;
  }
  return static_cast<int64_t>(rl.rlim_cur);
}

int64_t openDescriptors() {
  int64_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    n--;  // the directory's own
  }
  return n;
}

// Accepts every connection waiting at the listener and closes it at once; returns how many.
int shedWaiting(int listener) {
  int shed = 0;
  for (;;) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return shed;
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return shed;
    close(fd);
    shed++;
  }
}

[[noreturn]] void acceptLoop(int listener, int64_t baseline, int64_t reserve) {
  using Clock = std::chrono::steady_clock;
  Backoff backoff;
  bool waiting = false;  // for free descriptors
  uint64_t closedSeen = 0;
  Clock::time_point lastClosed;
  for (;;) {
    const int64_t free =
        softDescriptorLimit() - baseline - gOpenConnections.load(std::memory_order_relaxed);
    if (free < reserve) {
      const uint64_t closed = gClosedConnections.load(std::memory_order_relaxed);
      if (!waiting || closed != closedSeen) {
        waiting = true;
        closedSeen = closed;
        lastClosed = Clock::now();
      } else if (Clock::now() - lastClosed >= kShedAfter) {
        if (int shed = shedWaiting(listener); shed > 0) {
          logf("closed %d waiting connections: no descriptor came free for %v",
               {shed, Duration{std::chrono::nanoseconds(kShedAfter).count()}});
        }
        lastClosed = Clock::now();
      }
      backoff.wait(format("accept paused: %d descriptors free, %d kept for Redis",
                          {std::max<int64_t>(free, 0), reserve}));
      continue;
    }
    if (waiting) {
      waiting = false;
      backoff.reset();
    }
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      // A connection that went away before we took it, or an interrupted call.
      if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      // Out of descriptors or memory: a busy service keeps serving the connections it has and
      // takes the next one when they give something back.
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        backoff.wait("accept failed", e);
        continue;
      }
      fatal("accept error:" + errText(e));
    }
    gOpenConnections.fetch_add(1, std::memory_order_relaxed);
    int e;
    while ((e = startConnection(fd)) == EAGAIN && backoff.sleptMs() < kThreadRetryMs) {
      backoff.wait("cannot start a connection thread", e);
    }
    backoff.reset();
    if (e != 0) {
      logf("cannot start a connection thread: %s; closing the connection", {errText(e)});
      close(fd);
      connectionClosed();
    }
  }
}

// The largest backlog the system grants; listen() cuts anything bigger down to it.
int listenBacklog() {
  std::string text;
  int32_t n = 0;
  if (readWholeFile("/proc/sys/net/core/somaxconn", text) && parsePid(trimUnicodeSpace(text), n) &&
      n > 0) {
    return n;
  }
  return SOMAXCONN;
}

// Binds and listens on a Unix-domain stream socket at path; returns the error text.
std::string listenUnix(const std::string& path, int& out) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return format("bind %s: socket path longer than %d bytes", {path, sizeof addr.sun_path - 1});
  }
  memcpy(addr.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "socket: " + errText(errno);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    std::string error = "bind " + path + ": " + errText(errno);
    close(fd);
    return error;
  }
  if (listen(fd, listenBacklog()) != 0) {
    std::string error = "listen " + path + ": " + errText(errno);
    close(fd);
    return error;
  }
  out = fd;
  return {};
}

// Removes what an earlier run left at the socket path. A directory there is reported rather
// than removed: it is more likely a mistyped setting than a leftover of ours.
std::string removeOldSocket(const std::string& path) {
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return "remove " + path + ": " + errText(errno);
}

// Below this many descriptors the limit is worth a line in the log.
constexpr int64_t kLowDescriptorLimit = 4096;

}  // namespace

void processSocket() {
  const Settings& s = settings();
  if (std::string error = writePidFile(s.pidfile); !error.empty()) fatal(error);
  if (std::string error = removeOldSocket(s.socket); !error.empty()) fatal(error);
  gStore = NewBlockedIPs(s.redisAddress, s.redisDatabase, kRefreshIntervalNs);
  int listener = -1;
  if (std::string error = listenUnix(s.socket, listener); !error.empty()) {
    fatal("listen error:" + error);
  }
  // Start-up has raised the soft limit as far as it goes.
  const int64_t baseline = openDescriptors();
  const int64_t reserve = storeReserve(*gStore);
  const int64_t limit = softDescriptorLimit();
  if (limit < kLowDescriptorLimit) {
    logf("open file limit is %d: at most %d connections at once",
         {limit, std::max<int64_t>(limit - baseline - reserve, 0)});
  }
  acceptLoop(listener, baseline, reserve);
}

}  // namespace blacklist
