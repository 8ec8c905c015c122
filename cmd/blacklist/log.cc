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

std::atomic<int> gLogFd{STDERR_FILENO};

// Never destroyed: workers may still log while the process exits.
std::mutex& logMutex() {
  static auto* m = new std::mutex;
  return *m;
}

void appendPrefix(std::string& line) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char buf[32];
  int n = snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  line.append(buf, static_cast<size_t>(n));
}

void writeWhole(const std::string& line) {
  std::lock_guard<std::mutex> lock(logMutex());
  int fd = gLogFd.load(std::memory_order_relaxed);
  writeAll(fd, line);  // a log that cannot be written must not stop the service
}

void finish(std::string& line) {
  if (line.empty() || line.back() != '\n') line += '\n';
  writeWhole(line);
}

}  // namespace

// Under the lock: once this returns, no line is being written to the previous descriptor, so
// the caller may close it.
void setLogFd(int fd) {
  std::lock_guard<std::mutex> lock(logMutex());
  gLogFd.store(fd);
}

void logLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 24);
  appendPrefix(line);
  line += text;
  finish(line);
}

void logf(std::string_view fmt, std::initializer_list<FormatArg> args) {
  std::string line;
  appendPrefix(line);
  formatInto(line, fmt, std::span<const FormatArg>(args.begin(), args.size()));
  finish(line);
}

void fatal(std::string_view text) {
  logLine(text);
  _exit(1);
}

void traceWrite(std::string_view fmt, std::span<const FormatArg> args) {
  std::string line;
  line.reserve(fmt.size() + 64);
  appendPrefix(line);
  line += "[tarvel] ";
  formatInto(line, fmt, args);
  finish(line);
}

}  // namespace blacklist
