#include "endpoint.h"

#include <cstdlib>
#include <memory>
#include <span>

#include "decision_metrics.h"
#include "log.h"
#include "metrics.h"
#include "redis_watch.h"
#include "shared_counters.h"
#include "store.h"

namespace blacklist {

std::string metricsListenFromEnvironment() {
  const char* v = getenv("BLACKLIST_METRICS_LISTEN");
  return v != nullptr ? v : "";
}

namespace {

// Adds the in-process deciders' counts, summed over the counters file's slots, into the
// path="inprocess" series. The file is mapped at the first scrape that finds it and kept: the
// store made it before, and only a start of the service replaces it.
void addInprocessCounts(const std::string& snapshotPath) {
  auto counters = std::make_shared<std::unique_ptr<SharedCounters>>();
  metrics::addSource([counters,
                      path = sharedCountersPath(snapshotPath)](std::span<uint64_t> totals) {
    if (*counters == nullptr) {
      Result<std::unique_ptr<SharedCounters>> opened = SharedCounters::open(path, false);
      if (!opened) return;
      *counters = std::move(*opened);
    }
    const SharedTotals sum = (*counters)->totals();
    const DecisionCounters& c = decisionCounters();
    const auto inprocess = static_cast<int>(DecisionPath::kInprocess);
    auto add = [&](const metrics::Counter& to, SharedCount from) {
      totals[to.slot()] += sum[static_cast<size_t>(from)];
    };
    add(c.ok[inprocess], SharedCount::kOk);
    add(c.block[inprocess], SharedCount::kBlock);
    add(c.passes[static_cast<int>(PassReason::kNotListed)], SharedCount::kNotListed);
    add(c.passes[static_cast<int>(PassReason::kCookieChecksum)], SharedCount::kCookieChecksum);
    add(c.passes[static_cast<int>(PassReason::kCookieEncrypted)], SharedCount::kCookieEncrypted);
    add(c.passes[static_cast<int>(PassReason::kNoSnapshot)], SharedCount::kNoSnapshot);
  });
}

}  // namespace

void registerInprocessCounts(const BlockedIPs& store) {
  if (!store.sharedSnapshotPath().empty()) addInprocessCounts(store.sharedSnapshotPath());
}

std::unique_ptr<metrics::MetricsServer> startDecisionEndpoint(std::string_view listen,
                                                              const BlockedIPs& store,
                                                              bool cached) {
  if (listen.empty()) return nullptr;
  metrics::registerBuildInfo();
  decisionCounters();  // every series shows from the first scrape, at zero
  registerRedisMetrics();
  store.registerMetrics(cached);
  registerInprocessCounts(store);
  auto server =
      metrics::MetricsServer::start(listen, [&store, cached] { return store.enforcing(cached); });
  if (!server) {
    logf("%s", {server.error()});
    return nullptr;
  }
  return std::move(*server);
}

}  // namespace blacklist
