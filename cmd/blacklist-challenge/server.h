// The HTTP side of the challenge service, on libmicrohttpd.
//
// The listening socket is opened here (a loopback host:port, or a Unix socket path: listen.h)
// and handed to the library, which runs its own event loop on a small pool of threads. Each request
// is read into a small record (the raw URI through the URI callback, so that the query reaches our
// own strict reader; the body up to kMaxBody), answered by handleRequest and freed when the library
// is done with the connection. Headers and URI are bounded by the library's per-connection memory
// limit, which answers an oversized request with a 4xx by itself.
//
// Slow clients: the library holds at most -max-connections at once (more wait in the listen
// queue), and its own time-out counts only silence, so a client that sends a byte a second
// would hold its connection for ever. A watchdog thread therefore closes every connection whose
// current request has not been answered within -request-timeout of the connection's start or
// of its previous answer, or within a tenth of that while every place is taken: a held
// connection frees its place after that time whatever its client does. The watchdog only shuts the
// socket down; the library sees the end of the stream and closes the connection itself, with its
// usual clean-up.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "challenge_settings.h"
#include "result.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace blacklist::challenge {

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts serving s.listen with s. s must outlive the server.
  static Result<std::unique_ptr<Server>> start(const ChallengeSettings& s);

  // One connection while the library holds it.
  struct Watched;
  // The library's notifications, which keep watched_.
  void connectionStarted(MHD_Connection* c, void** socketContext);
  void connectionClosed(void** socketContext);

 private:
  explicit Server(const ChallengeSettings& s) : settings_(s) {}
  void watch();

  const ChallengeSettings& settings_;
  MHD_Daemon* daemon_ = nullptr;
  int fd_ = -1;

  // watchMutex_ guards watched_, each entry's index and cut, and stopping_. The library adds an
  // entry when a connection starts and removes it when it reports the connection closed, which
  // it does before it closes the descriptor: so a descriptor in watched_ is still that
  // connection's while the lock is held, and the watchdog never shuts down a reused one.
  std::mutex watchMutex_;
  std::vector<Watched*> watched_;
  bool stopping_ = false;
  std::condition_variable wake_;
  std::thread watchdog_;
};

}  // namespace blacklist::challenge
