// The standard-input filter. The web front-end writes one request line per HTTP request,
// "remote/xff/ignored/cookie", and reads one answer line back: the verdict and "2", or "OK1"
// for a line of three fields or fewer. Each answer leaves in one write with no buffering so
// that the front-end, which waits for it, gets it at once.
#include "filter.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "io.h"
#include "log.h"
#include "redis.h"
#include "verdict.h"

namespace blacklist {
namespace {

// A request line may hold 65,535 bytes (a dropped carriage return included); the buffer holds
// exactly one byte more, so a full buffer without a line feed is a line over the limit.
constexpr size_t kMaxLine = 65535;
constexpr size_t kBufferSize = kMaxLine + 1;

void writeAnswer(int fd, const char* data, size_t len) {
  if (writeAll(fd, data, len) == EPIPE) {
    // SIGPIPE is ignored for the sake of the Redis connections; a vanished reader of the
    // answers still ends the process, as the signal would have.
    signal(SIGPIPE, SIG_DFL);
    raise(SIGPIPE);
  }
  // any other failure: the answer is lost and the next line is read
}

void handleLine(std::string_view line, int out, BlockedIPs& store, const Settings& s) {
  traceLog("processing IP: %s", line);
  size_t s1 = line.find('/');
  size_t s2 = s1 == std::string_view::npos ? s1 : line.find('/', s1 + 1);
  size_t s3 = s2 == std::string_view::npos ? s2 : line.find('/', s2 + 1);
  if (s3 == std::string_view::npos) {
    traceLog("invalid input: %s. Letting it pass.", line);
    writeAnswer(out, "OK1\n", 4);
    return;
  }
  // Fields 4 onwards are the cookie header, slashes and all.
  std::string_view verdict =
      decide(line.substr(0, s1), line.substr(s1 + 1, s2 - s1 - 1), line.substr(s3 + 1), store, s);
  char answer[16];
  memcpy(answer, verdict.data(), verdict.size());
  memcpy(answer + verdict.size(), "2\n", 2);
  writeAnswer(out, answer, verdict.size() + 2);
}

std::string_view dropCR(const char* begin, size_t len) {
  if (len > 0 && begin[len - 1] == '\r') len--;
  return {begin, len};
}

}  // namespace

void serveLines(int in, int out, BlockedIPs& store, const Settings& s) {
  std::unique_ptr<char[]> buf(new char[kBufferSize]);
  size_t start = 0, end = 0, scanned = 0;
  for (;;) {
    char* nl = static_cast<char*>(memchr(buf.get() + scanned, '\n', end - scanned));
    if (nl != nullptr) {
      size_t len = static_cast<size_t>(nl - (buf.get() + start));
      handleLine(dropCR(buf.get() + start, len), out, store, s);
      start = scanned = static_cast<size_t>(nl - buf.get()) + 1;
      continue;
    }
    if (end - start >= kBufferSize) return;  // a line over the limit: stop without an answer
    if (start > 0) {
      memmove(buf.get(), buf.get() + start, end - start);
      end -= start;
      start = 0;
    }
    scanned = end;
    ssize_t n = read(in, buf.get() + end, kBufferSize - end);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of input or a read failure
    end += static_cast<size_t>(n);
  }
  if (end > start) handleLine(dropCR(buf.get() + start, end - start), out, store, s);
}

void processStdin() {
  const Settings& s = settings();
  BlockedIPs* store = NewBlockedIPs(s.redisAddress, s.redisDatabase, 15'000'000'000);
  serveLines(STDIN_FILENO, STDOUT_FILENO, *store, s);
}

}  // namespace blacklist
