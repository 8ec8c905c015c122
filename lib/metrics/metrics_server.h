// The HTTP endpoint of a program's counters and health, on libmicrohttpd.
//
//   GET /metrics   the counters in the Prometheus text format
//   GET /healthz   200 with "enforcing" (or the program's own word), or 503 with the reason,
//                  one line
//   GET /minute    the same as /metrics, but each counter and histogram is its increase over
//                  the last minute (less until the endpoint has run a minute), after a first
//                  line "# window_seconds N": what `blacklistctl status` shows
//
// It listens where the operator asked (a loopback host:port or a Unix socket path: listen.h)
// on one thread of its own, apart from the request paths; a scrape sums the counters under the
// registry's lock, which no request ever takes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "result.h"

struct MHD_Daemon;

namespace blacklist {
struct ConnectionCounts;
}

namespace blacklist::metrics {

// Registers blacklist_connections_open and the counters of accepted and shed connections and
// of accept pauses, read from counts (which must outlive the process's scrapes).
void registerConnectionMetrics(const ConnectionCounts& counts);

// What /healthz answers: ok gives 200, else 503; text is the body's one line.
struct Health {
  bool ok = true;
  std::string text;
};

class MetricsServer {
 public:
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Serves at listen until destroyed; health is called for each /healthz, from the server's
  // thread. The error names the address.
  static Result<std::unique_ptr<MetricsServer>> start(std::string_view listen,
                                                      std::function<Health()> health);

  const std::function<Health()>& health() const { return health_; }
  // The /minute text.
  std::string lastMinute();

 private:
  MetricsServer() = default;
  void sample();  // the history thread's body

  MHD_Daemon* daemon_ = nullptr;
  int fd_ = -1;
  std::function<Health()> health_;

  // The totals once a second over the last minute, oldest first; historyMutex_ guards it and
  // stopping_. The history thread sleeps on stop_ between samples.
  struct Sample {
    std::chrono::steady_clock::time_point at;
    std::vector<uint64_t> totals;
  };
  std::mutex historyMutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::deque<Sample> history_;
  std::thread historyThread_;
};

}  // namespace blacklist::metrics
