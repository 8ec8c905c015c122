// Replies to KEYS from a Redis that sends anything at all: one refresh cycle of the store reads
// them as they stream in and ends in a snapshot or a logged failure, never a crash. A peer on a
// private Unix socket answers the cycle's PING and then sends the input as the KEYS reply.
//
// Oracle: when the input begins with a complete array reply, as hiredis's own reader sees it,
// every top-level string element that is "bl:" and a canonical address text is in the snapshot.
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "address.h"
#include "log.h"
#include "store.h"

namespace {

using namespace blacklist;

// The peer: accepts one connection per input, answers "+PONG" to the PING, sends the input once
// the KEYS command has arrived, and closes the connection.
class Peer {
 public:
  Peer() {
    dir_ = (std::filesystem::temp_directory_path() / "keys-fuzz.XXXXXX").string();
    if (mkdtemp(dir_.data()) == nullptr) abort();
    path_ = dir_ + "/redis.sock";
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (listener_ < 0 || path_.size() >= sizeof sa.sun_path) abort();
    path_.copy(sa.sun_path, path_.size());
    if (bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(listener_, 4) != 0) {
      abort();
    }
    std::thread([this] { serve(); }).detach();
  }

  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_; }

  // Serves one connection with reply as the KEYS reply; returns once that connection is closed.
  void expect(std::string_view reply) {
    std::unique_lock<std::mutex> lock(mu_);
    reply_ = reply;
    pending_ = true;
    cv_.notify_all();
  }
  void waitServed() {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(30), [this] { return !pending_; })) abort();
  }

 private:
  // Reads until the client's bytes so far end with tail; false when the client went away.
  static bool readUntil(int fd, std::string& seen, std::string_view tail) {
    char buf[512];
    while (!std::string_view(seen).ends_with(tail)) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  void serve() {
    for (;;) {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string reply;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return pending_; });
        reply = reply_;
      }
      std::string seen;
      if (readUntil(fd, seen, "ping\r\n") && send(fd, "+PONG\r\n", 7, MSG_NOSIGNAL) == 7 &&
          readUntil(fd, seen, "bl:*\r\n")) {
        // The client stops reading once its reply is complete: the rest may not go.
        for (size_t off = 0; off < reply.size();) {
          ssize_t n = send(fd, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
          if (n <= 0) break;
          off += static_cast<size_t>(n);
        }
      }
      close(fd);
      std::unique_lock<std::mutex> lock(mu_);
      pending_ = false;
      cv_.notify_all();
    }
  }

  std::string dir_;
  std::string path_;
  int listener_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string reply_;
  bool pending_ = false;
};

Peer* peer;

void removeSocket() {
  unlink(peer->path().c_str());
  rmdir(peer->dir().c_str());
}

struct ReplyFree {
  void operator()(void* r) const { freeReplyObject(r); }
};

// True when some "*N" in the input announces more elements than the input has bytes: hiredis's
// reader would allocate room for all of them before reading any.
bool announcesTooMany(std::string_view input) {
  for (size_t star = input.find('*'); star != std::string_view::npos;
       star = input.find('*', star + 1)) {
    uint64_t n = 0;
    for (size_t i = star + 1; i < input.size() && input[i] >= '0' && input[i] <= '9'; i++) {
      n = n * 10 + static_cast<uint64_t>(input[i] - '0');
      if (n > input.size()) return true;
    }
  }
  return false;
}

// Every top-level string element that names a canonical address must be in the snapshot.
void checkSnapshot(std::string_view input, BlockedIPs& store) {
  if (announcesTooMany(input)) return;
  redisReader* reader = redisReaderCreate();
  if (reader == nullptr) abort();
  void* raw = nullptr;
  if (redisReaderFeed(reader, input.data(), input.size()) == REDIS_OK &&
      redisReaderGetReply(reader, &raw) == REDIS_OK && raw != nullptr) {
    std::unique_ptr<void, ReplyFree> owned(raw);
    const auto* reply = static_cast<const redisReply*>(raw);
    for (size_t i = 0; reply->type == REDIS_REPLY_ARRAY && i < reply->elements; i++) {
      const redisReply* e = reply->element[i];
      if (e->type != REDIS_REPLY_STRING || e->len < 3 || e->len > 3 + kMaxAddrText) continue;
      const std::string_view key(e->str, e->len);
      if (!key.starts_with("bl:")) continue;
      const std::optional<Addr> a = parseIP(key.substr(3));
      char buf[kMaxAddrText + 1];
      if (!a || std::string_view(buf, canonicalText(*a, buf)) != key.substr(3)) continue;
      if (!store.isBlockedCached(*a)) {
        fprintf(stderr, "key %.*s is missing from the snapshot\n", static_cast<int>(key.size()),
                key.data());
        abort();
      }
    }
  }
  redisReaderFree(reader);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static BlockedIPs* store = [] {
    signal(SIGPIPE, SIG_IGN);
    setTrace(true);
    setLogFd(open("/dev/null", O_WRONLY | O_CLOEXEC));
    peer = new Peer;
    atexit(removeSocket);
    return new BlockedIPs(peer->path(), 0, 3'600'000'000'000);
  }();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  peer->expect(input);
  store->refreshOnce();
  peer->waitServed();
  checkSnapshot(input, *store);
  return 0;
}
