#include "agent.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "event_loop.h"
#include "log.h"
#include "spop.h"
#include "verdict.h"

namespace blacklist {
namespace {

using spop::FrameType;
using spop::Status;

std::string errText(int e) {
  char buf[256];
  return strerror_r(e, buf, sizeof buf);
}

// One read: enough for several pipelined frames at once.
constexpr size_t kReadChunk = 64 * 1024;

class Connection final : public IoHandler {
 public:
  Connection(int fd, EventLoop& loop, BlockedIPs& store, const Settings& settings)
      : fd_(fd), loop_(loop), store_(store), settings_(settings) {}

  bool start() { return loop_.add(fd_, EPOLLIN | EPOLLRDHUP, this); }

  void onEvents(uint32_t events) override {
    if ((events & EPOLLOUT) != 0 && !flush()) return;
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0 && !closing_) {
      if (!readAndServe()) return;
      if (!flush()) return;
    }
  }

 private:
  // Reads what is there and answers every whole frame. False when the connection was closed.
  bool readAndServe() {
    for (;;) {
      const size_t have = in_.size();
      in_.resize(have + kReadChunk);
      const ssize_t n = recv(fd_, in_.data() + have, kReadChunk, 0);
      in_.resize(have + (n > 0 ? static_cast<size_t>(n) : 0));
      if (n == 0) {
        // HAProxy is done sending: what it sent before still gets its answers.
        closing_ = true;
        break;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return close();
      }
      serveFrames();
      if (closing_ || static_cast<size_t>(n) < kReadChunk) break;
    }
    return true;
  }

  // Answers the whole frames at the front of the input and keeps a partial one.
  void serveFrames() {
    size_t pos = 0;
    while (!closing_ && in_.size() - pos >= 4) {
      uint32_t len;
      std::memcpy(&len, in_.data() + pos, 4);
      len = ntohl(len);
      if (len > maxFrame_) {
        disconnect(Status::kTooBig);
        break;
      }
      if (in_.size() - pos - 4 < len) break;
      serveFrame(std::string_view(in_.data() + pos + 4, len));
      pos += 4 + static_cast<size_t>(len);
    }
    in_.erase(0, pos);
  }

  void serveFrame(std::string_view body) {
    spop::Frame f;
    if (Status s = spop::parseFrame(body, f); s != Status::kNormal) return disconnect(s);
    if (!helloDone_) {
      if (f.type != FrameType::kHaproxyHello) return disconnect(Status::kInvalid);
      if ((f.flags & spop::kFlagFin) == 0) return disconnect(Status::kNoFragmentation);
      spop::Hello h;
      if (Status s = spop::parseHello(f.payload, h); s != Status::kNormal) return disconnect(s);
      maxFrame_ = std::min(spop::kMaxFrameSize, h.maxFrameSize);
      spop::appendAgentHello(out_, maxFrame_, h.pipelining);
      helloDone_ = true;
      // A health check ends with our HELLO.
      if (h.healthcheck) closing_ = true;
      return;
    }
    switch (f.type) {
      case FrameType::kNotify: {
        if ((f.flags & spop::kFlagFin) == 0) return disconnect(Status::kNoFragmentation);
        spop::CheckArgs args;
        if (Status s = spop::parseNotify(f.payload, args); s != Status::kNormal) {
          return disconnect(s);
        }
        std::string_view verdict;
        if (args.found) verdict = decide(args.ip, args.xff, args.cookies, store_, settings_);
        spop::appendAck(out_, f.streamId, f.frameId, verdict);
        return;
      }
      case FrameType::kHaproxyDisconnect:
        spop::appendAgentDisconnect(out_, Status::kNormal, spop::statusText(Status::kNormal));
        closing_ = true;
        return;
      case FrameType::kUnset:  // a later fragment: we never offered fragmentation
        return disconnect(Status::kNoFragmentation);
      case FrameType::kHaproxyHello:
        return disconnect(Status::kInvalid);
      default:  // unknown frames may be skipped
        return;
    }
  }

  void disconnect(Status s) {
    logf("spoe connection closed: %s", {spop::statusText(s)});
    spop::appendAgentDisconnect(out_, s, spop::statusText(s));
    closing_ = true;
  }

  // Writes what is pending; closes once a closing connection has written everything. False
  // when the connection was closed.
  bool flush() {
    while (!out_.empty()) {
      const ssize_t n = send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (!wantWrite_) {
            wantWrite_ = true;
            loop_.modify(fd_, EPOLLIN | EPOLLOUT | EPOLLRDHUP, this);
          }
          return true;
        }
        return close();
      }
      out_.erase(0, static_cast<size_t>(n));
    }
    if (closing_) return close();
    if (wantWrite_) {
      wantWrite_ = false;
      loop_.modify(fd_, EPOLLIN | EPOLLRDHUP, this);
    }
    return true;
  }

  bool close() {
    loop_.remove(fd_);
    ::close(fd_);
    delete this;
    return false;
  }

  int fd_;
  EventLoop& loop_;
  BlockedIPs& store_;
  const Settings& settings_;
  std::string in_, out_;
  uint32_t maxFrame_ = spop::kMaxFrameSize;
  bool helloDone_ = false;
  bool closing_ = false;
  bool wantWrite_ = false;
};

class Acceptor final : public IoHandler {
 public:
  Acceptor(int fd, EventLoop& loop, BlockedIPs& store, const Settings& settings)
      : fd_(fd), loop_(loop), store_(store), settings_(settings) {}

  // EPOLLEXCLUSIVE: a new connection wakes one loop, and stays with the loop that took it.
  bool start() { return loop_.add(fd_, EPOLLIN | EPOLLEXCLUSIVE, this); }

  void onEvents(uint32_t) override {
    for (;;) {
      const int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) logf("accept: %s", {errText(errno)});
        return;
      }
      auto* c = new Connection(fd, loop_, store_, settings_);
      if (!c->start()) {
        logf("cannot serve a connection: %s", {errText(errno)});
        ::close(fd);
        delete c;
      }
    }
  }

 private:
  int fd_;
  EventLoop& loop_;
  BlockedIPs& store_;
  const Settings& settings_;
};

[[noreturn]] void runLoop(int listener, BlockedIPs& store, const Settings& settings) {
  EventLoop loop;
  Acceptor acceptor(listener, loop, store, settings);
  if (!acceptor.start()) fatal("listen error:" + errText(errno));
  loop.run();
}

int listenOn(int fd, const sockaddr* addr, socklen_t len, std::string& error) {
  if (bind(fd, addr, len) != 0 || listen(fd, SOMAXCONN) != 0) {
    error = errText(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int openAgentListener(const std::string& listen, std::string& error) {
  if (listen.find('/') != std::string::npos) {
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    if (listen.size() >= sizeof sun.sun_path) {
      error = "socket path too long: " + listen;
      return -1;
    }
    std::memcpy(sun.sun_path, listen.data(), listen.size());
    if (unlink(listen.c_str()) != 0 && errno != ENOENT) {
      error = "remove " + listen + ": " + errText(errno);
      return -1;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      error = errText(errno);
      return -1;
    }
    return listenOn(fd, reinterpret_cast<const sockaddr*>(&sun), sizeof sun, error);
  }
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos) {
    error = "want host:port or a socket path: " + listen;
    return -1;
  }
  std::string host = listen.substr(0, colon);
  const std::string port = listen.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int e = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
      e != 0) {
    error = listen + ": " + gai_strerror(e);
    return -1;
  }
  const int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = errText(errno);
    freeaddrinfo(res);
    return -1;
  }
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const int result = listenOn(fd, res->ai_addr, res->ai_addrlen, error);
  freeaddrinfo(res);
  return result;
}

void serveAgent(int listener, BlockedIPs& store, const Settings& settings, int loops) {
  for (int i = 1; i < loops; i++) {
    std::thread([listener, &store, &settings] { runLoop(listener, store, settings); }).detach();
  }
  runLoop(listener, store, settings);
}

}  // namespace blacklist
