#include "endpoint.h"

#include <cstdlib>

#include "decision_metrics.h"
#include "log.h"
#include "metrics.h"
#include "redis_watch.h"
#include "store.h"

namespace blacklist {

std::string metricsListenFromEnvironment() {
  const char* v = getenv("BLACKLIST_METRICS_LISTEN");
  return v != nullptr ? v : "";
}

std::unique_ptr<metrics::MetricsServer> startDecisionEndpoint(std::string_view listen,
                                                              const BlockedIPs& store,
                                                              bool cached) {
  if (listen.empty()) return nullptr;
  metrics::registerBuildInfo();
  decisionCounters();  // every series shows from the first scrape, at zero
  registerRedisMetrics();
  store.registerMetrics(cached);
  auto server =
      metrics::MetricsServer::start(listen, [&store, cached] { return store.enforcing(cached); });
  if (!server) {
    logf("%s", {server.error()});
    return nullptr;
  }
  return std::move(*server);
}

}  // namespace blacklist
