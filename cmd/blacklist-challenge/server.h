// The HTTP side of the challenge service, on libmicrohttpd.
//
// The listening socket is made here (a loopback host:port, or a Unix socket path) and handed
// to the library, which runs its own event loop on a small pool of threads. Each request is
// read into a small record (the raw URI through the URI callback, so that the query reaches
// our own strict reader; the body up to kMaxBody), answered by handleRequest and freed when
// the library is done with the connection. Headers and URI are bounded by the library's
// per-connection memory limit, which answers an oversized request with a 4xx by itself.
#pragma once

#include <memory>
#include <string>

#include "challenge_settings.h"

struct MHD_Daemon;

namespace blacklist::challenge {

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts serving s.listen with s; nullptr and err set on failure. s must outlive the server.
  static std::unique_ptr<Server> start(const ChallengeSettings& s, std::string& err);

 private:
  explicit Server(const ChallengeSettings& s) : settings_(s) {}
  const ChallengeSettings& settings_;
  MHD_Daemon* daemon_ = nullptr;
  int fd_ = -1;
};

// Opens the listening socket for "host:port", "[v6]:port" or a path (anything with a "/").
// -1 and err set on failure.
int listenOn(const std::string& where, std::string& err);

}  // namespace blacklist::challenge
