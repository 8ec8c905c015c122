// A stand-in for the service that speaks its protocols and decides nothing: every line is
// answered with a pass. Against it the load generator measures what the protocol alone costs,
// so that the service's figures can be read as a ratio to it.
//
//   ok_server -socket PATH   "OK\n" per line on a Unix-domain socket
//   ok_server -filter        "OK2\n" per line of standard input, on standard output
//
// The socket side runs on the service's own event loop, with as many loops as the service
// (one per processor, or BLACKLIST_LOOPS), one write per answer: against it, the service's
// figures show what deciding costs, not how connections are scheduled. The filter side reads
// standard input in large chunks and writes each answer on its own, as the service's filter does.
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "event_loop.h"
#include "redis_client.h"

namespace {

constexpr size_t kBuffer = 65536;  // the service's line limit

[[noreturn]] void die(const char* what) {
  fprintf(stderr, "ok_server: %s: %s\n", what, strerror(errno));
  exit(1);
}

void writeAll(int fd, bool isSocket, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = isSocket ? send(fd, p, n, MSG_NOSIGNAL) : write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Answers every line read from in with one write of answer to out, until the input ends, a
// read fails or a line outgrows the buffer.
void serve(int in, int out, bool isSocket, const char* answer) {
  std::unique_ptr<char[]> buf(new char[kBuffer]);
  size_t answerLen = strlen(answer), start = 0, end = 0;
  for (;;) {
    ssize_t n = read(in, buf.get() + end, kBuffer - end);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    size_t scan = end;
    end += static_cast<size_t>(n);
    while (void* nl = memchr(buf.get() + scan, '\n', end - scan)) {
      writeAll(out, isSocket, answer, answerLen);
      start = scan = static_cast<size_t>(static_cast<char*>(nl) - buf.get()) + 1;
    }
    memmove(buf.get(), buf.get() + start, end - start);
    end -= start;
    start = 0;
    if (end == kBuffer) return;
  }
}

// One connection on a loop: the bytes of a partial line, nothing else.
class OkConnection final : blacklist::IoHandler {
 public:
  OkConnection(blacklist::EventLoop& loop, char* scratch, int fd)
      : loop_(loop), scratch_(scratch), fd_(fd) {
    loop_.add(fd_, EPOLLIN | EPOLLRDHUP | EPOLLET, this);
  }

 private:
  void onEvents(uint32_t) override {
    for (;;) {
      ssize_t n = recv(fd_, scratch_, kBuffer - partial_.size(), MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) break;
      size_t got = static_cast<size_t>(n), start = 0;
      if (!partial_.empty()) {
        partial_.append(scratch_, got);
        answerLines(partial_.data(), partial_.size(), start);
        partial_.erase(0, start);
      } else {
        answerLines(scratch_, got, start);
        partial_.assign(scratch_ + start, got - start);
      }
      if (partial_.size() >= kBuffer) break;
    }
    loop_.remove(fd_);
    close(fd_);
    delete this;
  }

  void answerLines(const char* p, size_t n, size_t& start) {
    while (const void* nl = memchr(p + start, '\n', n - start)) {
      writeAll(fd_, true, "OK\n", 3);
      start = static_cast<size_t>(static_cast<const char*>(nl) - p) + 1;
    }
  }

  blacklist::EventLoop& loop_;
  char* scratch_;
  int fd_;
  std::string partial_;
};

class OkListener final : blacklist::IoHandler {
 public:
  OkListener(blacklist::EventLoop& loop, int fd)
      : loop_(loop), fd_(fd), scratch_(new char[kBuffer]) {
    loop_.add(fd_, EPOLLIN | EPOLLEXCLUSIVE, this);
  }

 private:
  void onEvents(uint32_t) override {
    for (int i = 0; i < 64; i++) {
      int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN) return;
        die("accept");
      }
      new OkConnection(loop_, scratch_.get(), fd);
    }
  }

  blacklist::EventLoop& loop_;
  int fd_;
  std::unique_ptr<char[]> scratch_;
};

[[noreturn]] void serveLoop(int listener) {
  auto* loop = new blacklist::EventLoop;
  new OkListener(*loop, listener);
  loop->run();
}

[[noreturn]] void serveSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    die("bind");
  }
  memcpy(addr.sun_path, path.data(), path.size());
  unlink(path.c_str());
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener < 0) die("socket");
  if (bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) die("bind");
  if (listen(listener, 4096) != 0) die("listen");
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  // As many loops as the service runs: BLACKLIST_LOOPS, else one per processor.
  long loops = static_cast<long>(blacklist::availableProcessors());
  if (const char* v = getenv("BLACKLIST_LOOPS"); v != nullptr && atol(v) > 0) loops = atol(v);
  for (long i = 1; i < loops; i++) std::thread([listener] { serveLoop(listener); }).detach();
  serveLoop(listener);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string a = argc > 1 ? argv[1] : "";
  if (a == "-filter" && argc == 2) {
    serve(STDIN_FILENO, STDOUT_FILENO, false, "OK2\n");
    return 0;
  }
  if (a == "-socket" && argc == 3) serveSocket(argv[2]);
  fprintf(stderr, "usage: ok_server -socket PATH | ok_server -filter\n");
  return 2;
}
