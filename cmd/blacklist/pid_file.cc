/*
 * Claims a PID file for the calling process unless the number already in it belongs to a living
 * one. writePidFile reads and parses the old content, puts the number to processExists, and only
 * then truncates the file and writes its own ID. A file that is missing, unreadable or not a
 * number blocks nothing and is overwritten.
 */
#include "pid_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "address.h"
#include "format.h"
#include "io.h"
#include "values.h"

namespace blacklist {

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
    // The n < 0 test comes first, so a failed read's -1 is never cast to a huge size.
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
  // The range is checked in 64 bits: 2147483648 is refused here instead of turning negative in the
  // cast.
  if (!parseDecimal(s, v) || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int32_t>(v);
  return true;
}

}  // namespace

Result<bool> processExists(int32_t pid) {
  if (pid <= 0) return Error{format("invalid process ID %d", {pid})};
  struct statfs fs;
  // A missing entry proves a process gone only if /proc really is procfs; otherwise signal 0
  // decides.
  if (statfs("/proc", &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC) {
    std::string entry = "/proc/" + std::to_string(pid);
    struct stat st;
    if (stat(entry.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return Error{"stat " + entry + ": " + errText(errno)};
  }
  // Signal 0 delivers nothing; EPERM means the process exists but may not be signalled.
  if (kill(pid, 0) == 0 || errno == EPERM) return true;
  if (errno == ESRCH) return false;
  return Error{format("signal 0 to %d: %s", {pid, errText(errno)})};
}

Status writePidFile(const std::string& path) {
  std::string content;
  int32_t pid = 0;
  if (readWholeFile(path, content) && parsePid(trimUnicodeSpace(content), pid)) {
    // A process that cannot be asked about counts as gone: the file is taken over.
    Result<bool> exists = processExists(pid);
    if (exists.ok() && *exists) return Error{format("pid already running: %d", {pid})};
  }
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
  if (fd < 0) return Error{"open " + path + ": " + errText(errno)};
  std::string text = std::to_string(getpid());
  std::string error;
  if (int e = writeAll(fd, text); e != 0) error = "write " + path + ": " + errText(e);
  // The descriptor is closed even after a failed write, whose error is then the one kept.
  if (close(fd) != 0 && error.empty()) error = "close " + path + ": " + errText(errno);
  if (!error.empty()) return Error{error};
  return {};
}

}  // namespace blacklist
