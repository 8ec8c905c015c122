/*
 * Runs a redis-server child in its own temporary folder and talks to it through hiredis. The
 * constructor fixes the address and the argument list once; start() spawns from them and polls
 * with PING until the server answers, so a stop() followed by start() returns to the same address.
 * pid_ above 0 means a child that still has to be reaped, and start(), stop(), pause() and
 * resume() all decide by it. command() opens a fresh connection for each call, so it keeps working
 * across restarts.
 */
#include "redis_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testing_support {
namespace {

// Tests the port by binding and closing at once, so the answer holds only for that moment.
// SO_REUSEADDR keeps old connections in TIME_WAIT from making a port look taken.
bool bindable(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

std::string fileTail(const std::string& path, size_t bytes) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

}  // namespace

int freeLoopbackPort() {
  // Stands when the range file cannot be opened. The draw below is then from 1024 to 32767.
  int low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  std::mt19937 rng(std::random_device{}());
  if (low > 2048) {
    std::uniform_int_distribution<int> pick(1024, low - 1);
    for (int i = 0; i < 200; i++) {
      int port = pick(rng);
      if (bindable(port)) return port;
    }
  }
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel choose a free port at bind; getsockname then reads back which one.
  sa.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  int port = ntohs(sa.sin_port);
  close(fd);
  return port;
}

RedisServer::RedisServer(Transport t, std::vector<std::string> extraArgs) {
  // mkdtemp replaces the X characters in place, so this must be a writable array.
  char tmpl[] = "/tmp/bltest-redis-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  // The empty --save value and --appendonly no turn persistence off, which is why a restarted
  // server comes up empty.
  std::vector<std::string> args = {"redis-server", "--save",     "",       "--appendonly",
                                   "no",           "--dir",      dir_,     "--daemonize",
                                   "no",           "--loglevel", "warning"};
  if (t == Transport::kUnix) {
    address_ = dir_ + "/redis.sock";
    args.insert(args.end(), {"--port", "0", "--unixsocket", address_, "--unixsocketperm", "700"});
  } else {
    port_ = freeLoopbackPort();
    address_ = "127.0.0.1:" + std::to_string(port_);
    args.insert(args.end(), {"--port", std::to_string(port_), "--bind", "127.0.0.1"});
  }
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  args_ = std::move(args);
  start();
}

void RedisServer::spawn() {
  std::vector<char*> argv;
  for (auto& a : args_) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string logPath = dir_ + "/redis.log";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Appending keeps the output of earlier starts in the same log, so the tail quoted by start()
  // can cover several attempts.
  posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  int rc = posix_spawnp(&pid_, "redis-server", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start redis-server");
  }
}

void RedisServer::start() {
  if (pid_ > 0) return;
  spawn();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (redisContext* c = connect()) {
      redisReply* r = static_cast<redisReply*>(redisCommand(c, "PING"));
      // Only a status reply such as PONG counts as ready. An error reply, for example while a
      // password is required and not given, keeps the loop trying until the deadline.
      bool ok = r && r->type == REDIS_REPLY_STATUS;
      if (r) freeReplyObject(r);
      redisFree(c);
      if (ok) return;
    }
    // A server that could not take its address (still held by a closing socket) has exited:
    // start it again until the deadline.
    int status;
    // With WNOHANG, waitpid returns 0 while the server is still running, so this branch is taken
    // only after an exit, which it also reaps.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      spawn();
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The child is ended here because a throw out of the constructor means the destructor does not
  // run.
  stop();
  throw std::runtime_error("redis-server did not become ready on " + address_ +
                           "; its log ends:\n" + fileTail(dir_ + "/redis.log", 2000));
}

RedisServer::~RedisServer() {
  // The server goes first, so that it cannot write into the folder while it is being removed.
  stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Returns a context that the caller must free with redisFree, or null when connecting fails. A
// port_ of 0 selects the Unix socket. The reply to AUTH is dropped, so a wrong password shows only
// as an error on the next command.
redisContext* RedisServer::connect() {
  timeval tv{2, 0};
  redisContext* c = port_ ? redisConnectWithTimeout("127.0.0.1", port_, tv)
                          : redisConnectUnixWithTimeout(address_.c_str(), tv);
  if (c && c->err) {
    redisFree(c);
    return nullptr;
  }
  if (c && !password_.empty()) {
    auto* r = static_cast<redisReply*>(redisCommand(c, "AUTH %s", password_.c_str()));
    if (r) freeReplyObject(r);
  }
  return c;
}

std::string RedisServer::command(const std::vector<std::string>& argv, int db) {
  redisContext* c = connect();
  if (!c) throw std::runtime_error("cannot connect to the test redis");
  // A new connection starts on database 0, so the choice is made again on each call and does not
  // carry over to the next.
  if (db != 0) {
    auto* r = static_cast<redisReply*>(redisCommand(c, "SELECT %d", db));
    if (r) freeReplyObject(r);
  }
  std::vector<const char*> av;
  std::vector<size_t> lens;
  for (auto& a : argv) {
    av.push_back(a.data());
    lens.push_back(a.size());
  }
  // Passing lengths keeps spaces and zero bytes in keys and values intact, and nothing is parsed
  // as a format string.
  auto* r = static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(av.size()), av.data(), lens.data()));
  std::string out;
  // hiredis returns null when the connection fails, with the reason in the context. It gets the
  // same "ERR: " prefix as an error sent by the server.
  if (!r) {
    out = "ERR: " + std::string(c->errstr);
  } else {
    switch (r->type) {
      case REDIS_REPLY_STRING:
      case REDIS_REPLY_STATUS:
        out.assign(r->str, r->len);
        break;
      case REDIS_REPLY_ERROR:
        out = "ERR: " + std::string(r->str, r->len);
        break;
      case REDIS_REPLY_INTEGER:
        out = std::to_string(r->integer);
        break;
      case REDIS_REPLY_NIL:
        out = "(nil)";
        break;
      case REDIS_REPLY_ARRAY:
        // Only the count is kept: KEYS matching three keys gives "3". Reply types not listed here
        // give an empty string.
        out = std::to_string(r->elements);
        break;
    }
    freeReplyObject(r);
  }
  redisFree(c);
  return out;
}

void RedisServer::pause() {
  if (pid_ > 0 && !paused_) {
    kill(pid_, SIGSTOP);
    paused_ = true;
  }
}

void RedisServer::resume() {
  if (pid_ > 0 && paused_) {
    kill(pid_, SIGCONT);
    paused_ = false;
  }
}

void RedisServer::stop(int sig) {
  if (pid_ <= 0) return;
  // A suspended process does not act on SIGTERM until it is continued, so the waitpid below would
  // hang. SIGKILL works on a suspended process, and skipping the resume gives it no chance to run
  // again.
  if (sig != SIGKILL) resume();
  kill(pid_, sig);
  int status;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  // Needed after SIGKILL, where resume() was skipped; otherwise pause() would do nothing on the
  // next server.
  paused_ = false;
}

}  // namespace testing_support
