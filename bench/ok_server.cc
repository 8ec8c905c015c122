// A stand-in for the service that speaks its protocols and decides nothing: every line is
// answered with a pass. Against it the load generator measures what the protocol alone costs,
// so that the service's figures can be read as a ratio to it.
//
//   ok_server -socket PATH   "OK\n" per line on a Unix-domain socket
//   ok_server -filter        "OK2\n" per line of standard input, on standard output
//
// The socket side copies the service's model: one detached thread per connection with a
// 128 KiB stack, blocking reads, one write per answer. The filter side reads standard input in
// large chunks and writes each answer on its own, as the service's filter does.
#include <pthread.h>
#include <signal.h>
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

namespace {

constexpr size_t kStack = 128 * 1024;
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

void* connectionMain(void* arg) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  serve(fd, fd, true, "OK\n");
  close(fd);
  return nullptr;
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
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) die("socket");
  if (bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) die("bind");
  if (listen(listener, 4096) != 0) die("listen");
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      die("accept");
    }
    pthread_t thread;
    if (pthread_create(&thread, &attr, connectionMain,
                       reinterpret_cast<void*>(static_cast<intptr_t>(fd))) != 0) {
      close(fd);
    }
  }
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
