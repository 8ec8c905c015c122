// The counters and health endpoint of a process that decides (the service, the agent).
//
// Opt-in: started only when the operator names an address. It never stops the process: an
// endpoint that cannot listen is one log line, and the answers go on without it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "metrics_server.h"

namespace blacklist {

class BlockedIPs;

// The address in BLACKLIST_METRICS_LISTEN; empty when unset.
std::string metricsListenFromEnvironment();

// Adds the counts of the web servers deciding in-process from store's shared snapshot (its
// counters file) into the path="inprocess" series at each scrape; nothing when the store shares
// no snapshot. startDecisionEndpoint calls it.
void registerInprocessCounts(const BlockedIPs& store);

// Registers the decision, store and Redis counters of a process deciding from store in mode
// cached, and serves them with the store's health at listen. Null (after the log line
// "metrics endpoint ADDRESS: ...") when listen is empty or cannot be served.
std::unique_ptr<metrics::MetricsServer> startDecisionEndpoint(std::string_view listen,
                                                              const BlockedIPs& store, bool cached);

}  // namespace blacklist
