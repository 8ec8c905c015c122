#include "io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace blacklist {

int writeAll(int fd, const char* p, size_t n) {
  bool socket = true;  // send() until the descriptor proves not to be a socket
  while (n > 0) {
    ssize_t w = socket ? send(fd, p, n, MSG_NOSIGNAL) : write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (socket && errno == ENOTSOCK) {
        socket = false;
        continue;
      }
      return errno;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

std::string errText(int e) {
  char buf[256];
  return strerror_r(e, buf, sizeof buf);  // the GNU form: returns the text
}

}  // namespace blacklist
