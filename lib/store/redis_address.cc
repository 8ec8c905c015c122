/*
 * Turns the address text into an endpoint and the environment into credentials, without opening a
 * connection itself. The two parsers are independent and report failure differently:
 * parseRedisAddress returns an endpoint even for a bad address, with the reason in its error
 * field, while loadRedisAuth returns an Error in place of the credentials. loadRedisAuth does not
 * touch the object behind processRedisAuth, which stays empty until a caller assigns to it.
 */
#include "redis_address.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

namespace blacklist {
namespace {

constexpr int kDefaultPort = 6379;

// Reads the file at path into out; false with errno set when it cannot.
bool readWholeFile(const char* path, std::string& out) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, and loadRedisAuth builds its message from the read's errno.
      const int saved = errno;
      ::close(fd);
      errno = saved;
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

}  // namespace

RedisEndpoint parseRedisAddress(std::string_view address) {
  RedisEndpoint ep;
  if (!address.empty() && address.front() == '/') {
    ep.isUnix = true;
    ep.host = address;
    return ep;
  }
  std::string_view host = address;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    std::string_view rest = close == std::string_view::npos ? "" : address.substr(close + 1);
    // After the bracket only a port may follow: "[::1]:7000" leaves ":7000" and "[::1]" leaves
    // nothing, but "[::1]7000" is refused.
    if (close == std::string_view::npos || (!rest.empty() && rest.front() != ':')) {
      ep.error = "address " + std::string(address) + ": bad brackets";
      return ep;
    }
    host = address.substr(1, close - 1);
    if (!rest.empty()) port = rest.substr(1);
  } else {
    size_t colon = address.rfind(':');
    // Splits only when the first colon is also the last: "db:7000" gives host and port, while
    // "::1" stays whole.
    if (colon != std::string_view::npos && address.find(':') == colon) {
      host = address.substr(0, colon);
      port = address.substr(colon + 1);
    }
  }
  ep.host = host.empty() ? "127.0.0.1" : std::string(host);
  if (!port.empty()) {
    int value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first non-digit, so the end check is what refuses "63x".
    if (ec != std::errc() || end != port.data() + port.size() || value <= 0 || value > 65535) {
      ep.error = "address " + std::string(address) + ": invalid port";
      return ep;
    }
    ep.port = value;
  } else {
    ep.port = kDefaultPort;
  }
  return ep;
}

// The first call is thread-safe, but the reference is mutable and has no lock, so writes must be
// finished before other threads read.
RedisAuth& processRedisAuth() {
  static auto* auth = new RedisAuth;  // never destroyed: stores read it until the process ends
  return *auth;
}

Result<RedisAuth> loadRedisAuth(const char* const* envp) {
  const char* password = nullptr;
  const char* file = nullptr;
  const char* username = nullptr;
  for (const char* const* p = envp; p != nullptr && *p != nullptr; p++) {
    std::string_view entry = *p;
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = entry.substr(0, eq);
    // Points into envp's own string, so it is null-terminated and nothing is copied yet. If a name
    // occurs twice, the last entry wins.
    const char* value = *p + eq + 1;
    if (name == "REDIS_PASSWORD") password = value;
    if (name == "REDIS_PASSWORD_FILE") file = value;
    if (name == "REDIS_USERNAME") username = value;
  }
  // An empty variable counts as unset, so it cannot clash with the other source.
  if (password != nullptr && *password == '\0') password = nullptr;
  if (file != nullptr && *file == '\0') file = nullptr;
  if (password != nullptr && file != nullptr) {
    return Error{"both REDIS_PASSWORD and REDIS_PASSWORD_FILE are set: set only one of them"};
  }
  RedisAuth auth;
  if (username != nullptr) auth.username = username;
  if (password != nullptr) auth.password = password;
  if (file != nullptr) {
    if (!readWholeFile(file, auth.password)) {
      return Error{std::string("cannot read the Redis password file named by "
                               "REDIS_PASSWORD_FILE (") +
                   file + "): " + strerror(errno)};
    }
    // Only line ends at the very end go: "pw\r\n" becomes "pw", while spaces and inner line breaks
    // stay.
    while (!auth.password.empty() &&
           (auth.password.back() == '\n' || auth.password.back() == '\r')) {
      auth.password.pop_back();
    }
    if (auth.password.empty()) {
      return Error{std::string("the Redis password file named by REDIS_PASSWORD_FILE (") + file +
                   ") is empty"};
    }
  }
  if (auth.password.empty() && !auth.username.empty()) {
    return Error{
        "REDIS_USERNAME is set but no password: set REDIS_PASSWORD or REDIS_PASSWORD_FILE"};
  }
  return auth;
}

}  // namespace blacklist
