// A private redis-server for tests: started in a temporary folder on a Unix socket (or on a
// free loopback port), ready when the constructor returns, stopped by PID in the destructor.
#pragma once

#include <hiredis/hiredis.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace testing_support {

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
  void stop();

 private:
  redisContext* connect();

  std::string dir_;
  std::string address_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool paused_ = false;
};

}  // namespace testing_support
