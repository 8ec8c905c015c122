/*
 * Talks to the service's stream sockets from a test and reads figures about a running process. The
 * reads that wait share fill, which adds at most one chunk to the buffer and marks the end of the
 * connection. Each turns its time-out into one deadline up front, so many small chunks cannot
 * stretch it. The HTTP GET is built on the same client.
 */
#include "unix_client.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace testing_support {

using Clock = std::chrono::steady_clock;

int connectUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An equal length is refused too: it would leave no room for the closing zero byte, which the
  // zeroed addr supplies.
  if (path.size() >= sizeof addr.sun_path) return -1;
  memcpy(addr.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

UnixClient::~UnixClient() {
  if (fd_ >= 0) close(fd_);
}

bool UnixClient::send(const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // With MSG_NOSIGNAL a closed peer gives an error here and not a SIGPIPE, which would end the
    // test process.
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

void UnixClient::shutdownWrite() { shutdown(fd_, SHUT_WR); }

std::optional<std::string> UnixClient::readLine(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // The buffer is searched first, since one chunk may hold several lines; whole lines are still
    // handed out after the connection has ended.
    size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

bool UnixClient::closedByPeer(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!closed_) {
    // fill returns false both on time-out and at the end of the connection; closed_ tells them
    // apart.
    if (!fill(deadline) && !closed_) return false;
    buf_.clear();
  }
  return true;
}

std::optional<std::string> UnixClient::readToEnd(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!closed_) {
    if (!fill(deadline) && !closed_) return std::nullopt;
  }
  std::string rest;
  rest.swap(buf_);
  return rest;
}

bool UnixClient::fill(Clock::time_point deadline) {
  if (closed_) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  int r = poll(&p, 1, static_cast<int>(left.count()));
  // True without new data: the caller loops, and the time left is worked out afresh.
  if (r < 0 && errno == EINTR) return true;
  if (r <= 0) return false;
  char buf[4096];
  ssize_t n = recv(fd_, buf, sizeof buf, 0);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) {  // the end, or a reset because the service closed with input unread
    closed_ = true;
    return false;
  }
  buf_.append(buf, static_cast<size_t>(n));
  return true;
}

ProcessFigures processFigures(int pid) {
  ProcessFigures f;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream status(dir + "/status");
  std::string key;
  while (status >> key) {
    if (key == "Threads:") status >> f.threads;
    if (key == "VmRSS:") status >> f.residentKb;
  }
  if (DIR* d = opendir((dir + "/fd").c_str())) {
    // Counting starts only once the directory opens, so -1 still means unknown.
    f.descriptors = 0;
    while (dirent* e = readdir(d)) f.descriptors += e->d_name[0] != '.';
    closedir(d);
  }
  return f;
}

std::optional<HttpAnswer> httpGetUnix(const std::string& path, const std::string& target) {
  UnixClient c(path);
  if (!c.connected() || !c.send("GET " + target + " HTTP/1.0\r\nHost: localhost\r\n\r\n"))
    return std::nullopt;
  std::optional<std::string> all = c.readToEnd(std::chrono::seconds(5));
  // "HTTP/1.0 200" has 12 characters, with the status digits at offsets 9 to 11.
  if (!all || all->size() < 12 || all->compare(0, 5, "HTTP/") != 0) return std::nullopt;
  const size_t bodyAt = all->find("\r\n\r\n");
  if (bodyAt == std::string::npos) return std::nullopt;
  return HttpAnswer{std::stoi(all->substr(9, 3)), all->substr(bodyAt + 4)};
}

std::map<std::string, double> scrapeSamples(const std::string& text) {
  std::map<std::string, double> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line[0] == '#') continue;
    // Label values may hold blanks, so the last one splits: x{a="b c"} 3 gives the series x{a="b
    // c"} and 3.
    const size_t blank = line.rfind(' ');
    if (blank == std::string::npos) continue;
    out[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
  }
  return out;
}

}  // namespace testing_support
