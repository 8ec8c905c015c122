/*
 * Serves the process's metrics over HTTP with libmicrohttpd, next to a health answer and a view of
 * the last minute. The library's own thread runs the request handler, while a second thread stores
 * the totals about once a second in a short history. The last-minute page subtracts the oldest
 * stored totals from the current ones and renders the differences. Both threads use the server
 * object, so its destructor stops them before the members go away.
 */
#include "metrics_server.h"

#include <microhttpd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "listen.h"
#include "listener.h"
#include "metrics.h"

namespace blacklist::metrics {

namespace {

MHD_Result reply(MHD_Connection* c, unsigned status, std::string body, const char* type) {
  // The library must copy the body, because the string ends with this function while the response
  // may be sent later. Destroying the response afterwards gives up only this function's reference;
  // a queued one keeps its own.
  MHD_Response* r =
      MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
  if (r == nullptr) return MHD_NO;
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  MHD_Result queued = MHD_queue_response(c, status, r);
  MHD_destroy_response(r);
  return queued;
}

MHD_Result onRequest(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                     const char*, size_t* uploadSize, void** state) {
  // The first call only announces the request; a body (there should be none) is read and
  // dropped before the answer.
  if (*state == nullptr) {
    *state = c;
    // The state is null on a request's first call, and any non-null value marks it as seen for the
    // calls that follow.
    return MHD_YES;
  }
  if (*uploadSize != 0) {
    *uploadSize = 0;
    // A size of 0 tells the library that the whole chunk was consumed; it calls again, and the
    // answer goes out once no data is left.
    return MHD_YES;
  }
  if (std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0)
    return reply(c, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET\n", "text/plain; charset=utf-8");
  if (std::strcmp(url, "/metrics") == 0)
    return reply(c, MHD_HTTP_OK, render(), "text/plain; version=0.0.4; charset=utf-8");
  if (std::strcmp(url, "/minute") == 0)
    return reply(c, MHD_HTTP_OK, static_cast<MetricsServer*>(cls)->lastMinute(),
                 "text/plain; version=0.0.4; charset=utf-8");
  if (std::strcmp(url, "/healthz") == 0) {
    const auto* server = static_cast<const MetricsServer*>(cls);
    // Without a health callback the server reports itself healthy.
    Health h = server->health() ? server->health()() : Health{true, "ok"};
    return reply(c, h.ok ? MHD_HTTP_OK : MHD_HTTP_SERVICE_UNAVAILABLE, h.text + "\n",
                 "text/plain; charset=utf-8");
  }
  return reply(c, MHD_HTTP_NOT_FOUND, "/metrics, /minute or /healthz\n",
               "text/plain; charset=utf-8");
}

void onLibraryError(void*, const char*, va_list) {}  // a scraper's broken request is its own

}  // namespace

// The callbacks keep a pointer to counts and are not removed from the registry, so counts must
// outlive every later scrape. Calling this again with another object redirects the series to it.
void registerConnectionMetrics(const ConnectionCounts& counts) {
  const ConnectionCounts* c = &counts;
  gauge("blacklist_connections_open", "Client connections open now.", {},
        [c] { return static_cast<double>(c->open.load(std::memory_order_relaxed)); });
  counterFrom("blacklist_connections_accepted_total", "Client connections accepted.", {},
              [c] { return static_cast<double>(c->accepted.load(std::memory_order_relaxed)); });
  counterFrom("blacklist_connections_shed_total",
              "Waiting client connections closed unserved because no descriptor came free.", {},
              [c] { return static_cast<double>(c->shed.load(std::memory_order_relaxed)); });
  counterFrom("blacklist_accept_pauses_total",
              "Times accepting paused (descriptors or memory short).", {},
              [c] { return static_cast<double>(c->pauses.load(std::memory_order_relaxed)); });
}

MetricsServer::~MetricsServer() {
  {
    // The flag changes under the mutex so that the sampling thread cannot miss the wake-up between
    // testing it and going to sleep.
    std::lock_guard<std::mutex> lock(historyMutex_);
    stopping_ = true;
  }
  stop_.notify_all();
  // After a failed start there is no thread to join, and the daemon may be null as well.
  if (historyThread_.joinable()) historyThread_.join();
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<MetricsServer>> MetricsServer::start(std::string_view listen,
                                                            std::function<Health()> health) {
  Result<int> fd = openListener(listen);
  if (!fd) return Error{std::string("metrics endpoint ") + std::string(listen) + ": " + fd.error()};
  std::unique_ptr<MetricsServer> s(new MetricsServer);
  s->fd_ = *fd;
  // Set before the daemon starts, since a request may arrive on its thread at once.
  s->health_ = std::move(health);
  s->daemon_ = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG, 0, nullptr, nullptr, &onRequest, s.get(),
      MHD_OPTION_EXTERNAL_LOGGER, &onLibraryError, nullptr, MHD_OPTION_LISTEN_SOCKET, s->fd_,
      MHD_OPTION_CONNECTION_LIMIT, 16u, MHD_OPTION_CONNECTION_TIMEOUT, 10u,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(16 * 1024), MHD_OPTION_END);
  if (s->daemon_ == nullptr)
    return Error{"metrics endpoint " + std::string(listen) + ": cannot start the HTTP server"};
  s->historyThread_ = std::thread([p = s.get()] { p->sample(); });
  return s;
}

void MetricsServer::sample() {
  std::unique_lock<std::mutex> lock(historyMutex_);
  while (!stopping_) {
    const auto now = std::chrono::steady_clock::now();
    // Summing the shards takes the registry's lock and some time, so the history is left free for
    // lastMinute meanwhile. A stop requested in this gap is seen by the wait below, which tests
    // the flag before sleeping.
    lock.unlock();
    std::vector<uint64_t> t = totals();
    lock.lock();
    history_.push_back(Sample{now, std::move(t)});
    while (history_.size() > 61) history_.pop_front();
    // The deadline counts from the start of the sample, so the time spent summing does not stretch
    // the period. 61 samples span 60 intervals, about a minute.
    stop_.wait_until(lock, now + std::chrono::seconds(1), [this] { return stopping_; });
  }
}

std::string MetricsServer::lastMinute() {
  std::vector<uint64_t> now = totals();
  const auto at = std::chrono::steady_clock::now();
  double window = 0;
  {
    std::lock_guard<std::mutex> lock(historyMutex_);
    if (!history_.empty()) {
      const Sample& oldest = history_.front();
      // A total that went from 100 to 120 leaves 20; one that fell from 100 to 5 gives 0 instead
      // of wrapping around.
      for (size_t i = 0; i < now.size() && i < oldest.totals.size(); i++)
        now[i] -= std::min(now[i], oldest.totals[i]);
      window = std::chrono::duration<double>(at - oldest.at).count();
    }
  }
  // The window is shorter than a minute soon after the start, and 0.0 with no sample yet, when the
  // figures are the full totals.
  char head[64];
  std::snprintf(head, sizeof head, "# window_seconds %.1f\n", window);
  return head + renderTotals(now);
}

}  // namespace blacklist::metrics
