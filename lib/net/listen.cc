/*
 * Turns an address setting into a listening descriptor, which the caller then owns, or an error
 * text. openListener picks the TCP or Unix path by looking for a slash, and both end in
 * bindAndListen. For a Unix path, removeOldSocket has to run before the bind.
 */
#include "listen.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "format.h"
#include "io.h"
#include "listener.h"

namespace blacklist {
namespace {

// Binds fd to addr and listens; closes fd on failure. `where` names the address in the error.
Result<int> bindAndListen(int fd, const sockaddr* addr, socklen_t len, std::string_view where) {
  std::string error;
  // The error text is built before close(), which could change errno; an empty text means both
  // calls succeeded.
  if (bind(fd, addr, len) != 0) {
    error = format("bind %s: %s", {where, errText(errno)});
  } else if (listen(fd, listenBacklog()) != 0) {
    error = format("listen %s: %s", {where, errText(errno)});
  }
  if (error.empty()) return fd;
  close(fd);
  return Error{error};
}

Result<int> listenTcp(std::string_view where) {
  // Splitting at the last colon keeps an IPv6 host whole: "[::1]:8080" gives "[::1]" and "8080",
  // and the brackets are then stripped for getaddrinfo. Without a colon the host stays empty and
  // is refused below.
  const size_t colon = where.rfind(':');
  std::string host(where.substr(0, colon == std::string_view::npos ? 0 : colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    host.clear();  // an IPv6 address without brackets: where would its port start?
  }
  if (colon == std::string_view::npos || host.empty() || colon + 1 == where.size()) {
    return Error{format("want host:port or a socket path: %s", {where})};
  }
  const std::string port(where.substr(colon + 1));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port must be digits: a service name such as "http" fails to resolve.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int e = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); e != 0) {
    return Error{format("resolve %s: %s", {where, gai_strerror(e)})};
  }
  // Both outcomes are stored here so that res is freed once, after bind has used its address.
  Result<int> out = Error{};
  const int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    out = Error{"socket: " + errText(errno)};
  } else {
    const int one = 1;  // a restart need not wait for the old connections' TIME_WAIT
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    out = bindAndListen(fd, res->ai_addr, res->ai_addrlen, where);
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace

Status removeOldSocket(std::string_view path) {
  const std::string p(path);
  // lstat looks at a link itself, so even a link to a socket is refused.
  struct stat st {};
  if (lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Error{format("remove %s: %s", {path, errText(errno)})};
  }
  if (S_ISDIR(st.st_mode)) return Error{format("remove %s: %s", {path, errText(EISDIR)})};
  if (!S_ISSOCK(st.st_mode)) return Error{format("remove %s: not a socket", {path})};
  // A file that vanished since the lstat counts as removed.
  if (unlink(p.c_str()) != 0 && errno != ENOENT) {
    return Error{format("remove %s: %s", {path, errText(errno)})};
  }
  return {};
}

Result<int> listenUnix(std::string_view path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for a terminating NUL, which the zeroed addr supplies.
  if (path.size() >= sizeof addr.sun_path) {
    return Error{
        format("bind %s: socket path longer than %d bytes", {path, sizeof addr.sun_path - 1})};
  }
  memcpy(addr.sun_path, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error{"socket: " + errText(errno)};
  return bindAndListen(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr, path);
}

Result<int> openListener(std::string_view where) {
  if (where.find('/') == std::string_view::npos) return listenTcp(where);
  // bind fails if the path exists, even when no process listens on it any more.
  if (Status removed = removeOldSocket(where); !removed) return Error{removed.error()};
  return listenUnix(where);
}

}  // namespace blacklist
