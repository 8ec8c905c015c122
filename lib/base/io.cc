#include "io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace blacklist
