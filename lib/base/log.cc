#include "log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "io.h"

namespace blacklist {
namespace {

// A held buffer this large is written at once, so that holding never costs much memory.
constexpr size_t kHeldLimit = 64 * 1024;

std::atomic<int> gLogFd{STDERR_FILENO};

// Never destroyed: workers may still log while the process exits.
std::mutex& logMutex() {
  static auto* m = new std::mutex;
  return *m;
}

// What one thread keeps for its lines: the line being built when lines go out at once, the
// held lines otherwise, and the date prefix of the last second it wrote in (a log line per
// missed deadline must not cost a conversion to local time each).
struct ThreadLog {
  bool holding = false;
  std::string line;
  std::string held;
  time_t prefixSecond = -1;
  char prefix[32];
  size_t prefixLen = 0;
};

ThreadLog& threadLog() {
  thread_local ThreadLog t;
  return t;
}

void appendPrefix(ThreadLog& t, std::string& out) {
  time_t now = time(nullptr);
  if (now != t.prefixSecond) {
    struct tm tm;
    localtime_r(&now, &tm);
    int n = snprintf(t.prefix, sizeof t.prefix, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    t.prefixLen = static_cast<size_t>(n);
    t.prefixSecond = now;
  }
  out.append(t.prefix, t.prefixLen);
}

void writeWhole(std::string_view text) {
  std::lock_guard<std::mutex> lock(logMutex());
  int fd = gLogFd.load(std::memory_order_relaxed);
  writeAll(fd, text);  // a log that cannot be written must not stop the service
}

void writeHeld(ThreadLog& t) {
  if (t.held.empty()) return;
  writeWhole(t.held);
  t.held.clear();
}

// Starts a line with its date prefix, in the held buffer or in the thread's line buffer.
std::string& startLine(ThreadLog& t) {
  std::string& out = t.holding ? t.held : t.line;
  if (!t.holding) out.clear();
  appendPrefix(t, out);
  return out;
}

void finishLine(ThreadLog& t, std::string& out) {
  if (out.back() != '\n') out += '\n';  // never empty: the prefix is in it
  if (!t.holding) {
    writeWhole(out);
  } else if (out.size() >= kHeldLimit) {
    writeHeld(t);
  }
}

}  // namespace

// Under the lock: once this returns, no line is being written to the previous descriptor, so
// the caller may close it.
void setLogFd(int fd) {
  std::lock_guard<std::mutex> lock(logMutex());
  gLogFd.store(fd);
}

void holdLogLines() { threadLog().holding = true; }

void flushLog() { writeHeld(threadLog()); }

void logLine(std::string_view text) {
  ThreadLog& t = threadLog();
  std::string& out = startLine(t);
  out += text;
  finishLine(t, out);
}

void logf(std::string_view fmt, std::initializer_list<FormatArg> args) {
  ThreadLog& t = threadLog();
  std::string& out = startLine(t);
  formatInto(out, fmt, std::span<const FormatArg>(args.begin(), args.size()));
  finishLine(t, out);
}

void fatal(std::string_view text) {
  ThreadLog& t = threadLog();
  t.holding = false;  // what the thread holds goes first, then this line, at once
  writeHeld(t);
  logLine(text);
  _exit(1);
}

void traceWrite(std::string_view fmt, std::span<const FormatArg> args) {
  ThreadLog& t = threadLog();
  std::string& out = startLine(t);
  out += "[tarvel] ";
  formatInto(out, fmt, args);
  finishLine(t, out);
}

}  // namespace blacklist
