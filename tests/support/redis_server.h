// A private redis-server for tests: started in a temporary folder on a Unix socket (or on a
// free loopback port below the ephemeral range), ready when the constructor returns, stopped by PID
// in the destructor.
#pragma once

#include <hiredis/hiredis.h>
#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace testing_support {

// A free loopback port below the kernel's ephemeral range. A port from that range can be
// taken while the server is down: a client that keeps reconnecting to 127.0.0.1:P may be
// given P as its own local port and connect to itself, and the restarted server then cannot
// bind. Falls back to a kernel-chosen port when the range leaves no room below it.
int freeLoopbackPort();

class RedisServer {
 public:
  enum class Transport { kUnix, kTcp };
  explicit RedisServer(Transport t = Transport::kUnix, std::vector<std::string> extraArgs = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // The address in the store's syntax: the socket path, or "127.0.0.1:<port>".
  const std::string& address() const { return address_; }
  int port() const { return port_; }
  const std::string& dir() const { return dir_; }

  // Runs one command (argv form) on database db and returns the reply as text: the string
  // value, the integer in decimal, "(nil)", "ERR: <text>" for an error, or the element count.
  std::string command(const std::vector<std::string>& argv, int db = 0);
  void set(const std::string& key, const std::string& value, int db = 0) {
    command({"SET", key, value}, db);
  }
  void del(const std::string& key, int db = 0) { command({"DEL", key}, db); }
  void flushAll() { command({"FLUSHALL"}); }

  // Suspends (SIGSTOP) and resumes (SIGCONT) the server, to make it answer too slowly.
  void pause();
  void resume();
  // Ends the server with sig (SIGKILL: no chance to close its connections) and reaps it.
  void stop(int sig = SIGTERM);
  // Starts it again on the same address, with the same arguments, empty, and waits until it
  // answers. Throws when it does not become ready.
  void start();
  bool running() const { return pid_ > 0; }

  // The password that command() authenticates with; empty for none. Set it after giving the
  // server one (CONFIG SET requirepass), clear it after taking it away.
  void setPassword(std::string password) { password_ = std::move(password); }

 private:
  redisContext* connect();
  void spawn();

  std::string dir_;
  std::string address_;
  int port_ = 0;
  std::vector<std::string> args_;
  std::string password_;
  pid_t pid_ = -1;
  bool paused_ = false;
};

}  // namespace testing_support
