// Request lines from the front-end: any bytes reach a verdict through the filter's line rules,
// with every trace formatted, and never crash.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "address.h"
#include "filter.h"
#include "log.h"
#include "settings.h"
#include "store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace blacklist;
  static BlockedIPs* store = [] {
    buildPrivateRanges();
    setTrace(true);  // the trace switch is process-wide
    setLogFd(open("/dev/null", O_WRONLY | O_CLOEXEC));
    return new BlockedIPs("/nonexistent/redis.sock", 0, 3'600'000'000'000);
  }();
  static const Settings* cfg = [] {
    auto* s = new Settings;
    s->checksumSecret = "secret";
    return s;
  }();
  // The input goes through a pipe as the filter reads it; answers go to /dev/null.
  static int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  int fds[2];
  if (pipe(fds) != 0) abort();
  if (size > 60000) size = 60000;  // within one pipe buffer, so the write cannot block
  fcntl(fds[1], F_SETPIPE_SZ, 1 << 16);
  if (write(fds[1], data, size) != static_cast<ssize_t>(size)) abort();
  close(fds[1]);
  serveLines(fds[0], devNull, *store, *cfg);
  close(fds[0]);
  return 0;
}
