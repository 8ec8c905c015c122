// Captures the process logger's output (log and trace lines) in memory for one test.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "log.h"

namespace testing_support {

// Whether text holds a date prefix ("YYYY/MM/DD hh:mm:ss ", 20 bytes) at position at.
inline bool datePrefixAt(std::string_view text, size_t at) {
  static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (at > text.size() || text.size() - at < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); i++) {
    char c = text[at + i];
    if (kShape[i] == 'd' ? (c < '0' || c > '9') : c != kShape[i]) return false;
  }
  return true;
}

// Whether line is one whole log line: a date prefix at its start and at no other place.
inline bool oneDatedLine(std::string_view line) {
  if (!datePrefixAt(line, 0)) return false;
  for (size_t i = 1; i < line.size(); i++) {
    if (datePrefixAt(line, i)) return false;
  }
  return true;
}

class LogCapture {
 public:
  LogCapture() : fd_(memfd_create("log", 0)) { blacklist::setLogFd(fd_); }
  ~LogCapture() {
    blacklist::setLogFd(STDERR_FILENO);
    close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far.
  std::string text() const {
    std::string out;
    char buf[4096];
    for (off_t off = 0;;) {
      ssize_t n = pread(fd_, buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }

  // The logged lines without their date prefix ("YYYY/MM/DD hh:mm:ss ").
  std::string withoutDates() const {
    std::string all = text(), out;
    size_t start = 0;
    while (start < all.size()) {
      size_t nl = all.find('\n', start);
      if (nl == std::string::npos) nl = all.size() - 1;
      std::string line = all.substr(start, nl + 1 - start);
      out += line.size() > 20 ? line.substr(20) : line;
      start = nl + 1;
    }
    return out;
  }

 private:
  int fd_;
};

}  // namespace testing_support
