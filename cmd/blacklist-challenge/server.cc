#include "server.h"

#include <microhttpd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "challenge_metrics.h"
#include "format.h"
#include "listen.h"
#include "log.h"
#include "service.h"

namespace blacklist::challenge {

struct Server::Watched {
  int fd = -1;
  // When the current request's time began (the monotonic clock, ns): the connection's start,
  // then each answer's end. Written by the connection's thread, read by the watchdog.
  std::atomic<int64_t> sinceNs{0};
  // Answered, and no next request line seen yet: most likely a front-end's idle pooled
  // connection, which is closed at the same time but not counted in the log.
  std::atomic<bool> betweenRequests{false};
  size_t index = 0;  // in watched_
  bool cut = false;  // shut down by the watchdog; the library has yet to notice
};

namespace {

int64_t monoNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void logCut(int64_t count, int64_t limitNs, int64_t crowdedNs) {
  logf("http: closed %d connections whose request took longer than %s (%s with every place taken)",
       {count, formatDuration(limitNs), formatDuration(crowdedNs)});
}

void onConnection(void* cls, MHD_Connection* c, void** socketContext,
                  MHD_ConnectionNotificationCode code) {
  auto* srv = static_cast<Server*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    srv->connectionStarted(c, socketContext);
  } else {
    srv->connectionClosed(socketContext);
  }
}

// One request while the library reads it.
struct Exchange {
  std::string uri;  // raw, query included
  std::string body;
  bool started = false;
  bool tooLarge = false;
};

Server::Watched* watchedOf(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info != nullptr ? static_cast<Server::Watched*>(info->socket_context) : nullptr;
}

void* onUri(void*, const char* uri, MHD_Connection* c) {
  if (Server::Watched* w = watchedOf(c)) w->betweenRequests.store(false, std::memory_order_relaxed);
  auto* x = new Exchange;
  x->uri = uri != nullptr ? uri : "";
  return x;
}

void onCompleted(void*, MHD_Connection* c, void** cls, MHD_RequestTerminationCode) {
  delete static_cast<Exchange*>(*cls);
  *cls = nullptr;
  // The next request on this connection gets a time of its own.
  if (Server::Watched* w = watchedOf(c)) {
    w->sinceNs.store(monoNowNs(), std::memory_order_relaxed);
    w->betweenRequests.store(true, std::memory_order_relaxed);
  }
}

// The library's own printf-style messages; its format strings are its own constants. It writes
// one per connection that ends badly, so a flood of slow clients that the watchdog cuts would
// flood the log: at most kLibraryLines lines go out per ten seconds, and the next line after a
// quiet spell says how many were left out.
constexpr int kLibraryLines = 20;

__attribute__((format(printf, 2, 0))) void onLibraryError(void*, const char* fmt, va_list ap) {
  static std::mutex mutex;
  static int64_t windowStart = 0;
  static int written = 0, dropped = 0;
  constexpr int64_t kWindowNs = 10'000'000'000;
  char buf[512];
  vsnprintf(buf, sizeof buf, fmt, ap);
  std::string summary;
  {
    std::lock_guard<std::mutex> lock(mutex);
    int64_t now = monoNowNs();
    if (now - windowStart >= kWindowNs) {
      if (dropped > 0) {
        summary = format("http: %d more messages of the library not logged", {dropped});
      }
      windowStart = now;
      written = dropped = 0;
    }
    if (written == kLibraryLines) {
      dropped++;
      return;
    }
    written++;
  }
  if (!summary.empty()) logLine(summary);
  logLine(std::string("http: ") + buf);
}

// All values of one header, joined with sep ("," as HTTP joins a list header sent more than
// once, "; " for Cookie).
struct Joined {
  std::string_view name;
  std::string_view sep;
  std::string value;
  bool found = false;
};

MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, size_t keySize,
                         const char* value, size_t valueSize) {
  auto* j = static_cast<Joined*>(cls);
  if (key == nullptr || keySize != j->name.size() ||
      strncasecmp(key, j->name.data(), keySize) != 0) {
    return MHD_YES;
  }
  if (j->found) j->value += j->sep;
  j->value.append(value != nullptr ? value : "", value != nullptr ? valueSize : 0);
  j->found = true;
  return MHD_YES;
}

std::string header(MHD_Connection* c, std::string_view name, std::string_view sep = ",") {
  Joined j{name, sep, {}, false};
  MHD_get_connection_values_n(c, MHD_HEADER_KIND, &collectHeader, &j);
  return j.value;
}

MHD_Result send(MHD_Connection* c, const Response& res) {
  MHD_Response* r = MHD_create_response_from_buffer(
      res.body.size(), const_cast<char*>(res.body.data()), MHD_RESPMEM_MUST_COPY);
  if (r == nullptr) return MHD_NO;
  MHD_add_response_header(r, "Content-Type", res.contentType.c_str());
  MHD_add_response_header(r, "Cache-Control", "no-store");
  MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
  MHD_add_response_header(r, "Content-Security-Policy",
                          "default-src 'none'; script-src 'unsafe-inline'; worker-src blob:; "
                          "style-src 'unsafe-inline'; form-action 'self'; base-uri 'none'; "
                          "frame-ancestors 'none'");
  if (!res.location.empty()) MHD_add_response_header(r, "Location", res.location.c_str());
  if (!res.setCookie.empty()) MHD_add_response_header(r, "Set-Cookie", res.setCookie.c_str());
  if (!res.allow.empty()) MHD_add_response_header(r, "Allow", res.allow.c_str());
  MHD_Result ok = MHD_queue_response(c, static_cast<unsigned>(res.status), r);
  MHD_destroy_response(r);
  return ok;
}

MHD_Result onRequest(void* cls, MHD_Connection* c, const char*, const char* method, const char*,
                     const char* upload, size_t* uploadSize, void** con) {
  const auto& s = *static_cast<const ChallengeSettings*>(cls);
  auto* x = static_cast<Exchange*>(*con);
  if (x == nullptr) return MHD_NO;
  if (!x->started) {
    x->started = true;
    // Refuse a declared oversized body before reading any of it.
    const char* length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Content-Length");
    if (length != nullptr && strtoull(length, nullptr, 10) > kMaxBody) {
      return send(
          c, Response{413, "text/plain; charset=utf-8", "request body too large\n", {}, {}, {}});
    }
    return MHD_YES;
  }
  if (*uploadSize > 0) {
    if (x->body.size() + *uploadSize > kMaxBody) {
      x->tooLarge = true;  // read on, keep nothing
    } else {
      x->body.append(upload, *uploadSize);
    }
    *uploadSize = 0;
    return MHD_YES;
  }
  if (x->tooLarge) {
    return send(c,
                Response{413, "text/plain; charset=utf-8", "request body too large\n", {}, {}, {}});
  }

  std::string_view uri = x->uri;
  size_t q = uri.find('?');
  std::string remote = header(c, s.remoteHeader);
  std::string xff = header(c, "X-Forwarded-For");
  std::string proto = header(c, s.protoHeader);
  std::string cookies = header(c, "Cookie", "; ");
  Request req;
  req.method = method != nullptr ? method : "";
  req.path = uri.substr(0, q);
  req.query = q == std::string_view::npos ? std::string_view() : uri.substr(q + 1);
  req.remote = remote;
  req.xff = xff;
  req.body = x->body;
  req.proto = proto;
  req.cookies = cookies;
  return send(c, handleRequest(s, req, wallNowMs()));
}

}  // namespace

Server::~Server() {
  if (watchdog_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(watchMutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    watchdog_.join();
  }
  // A running daemon owns the listening socket and closes it when it stops; it reports every
  // connection closed on the way.
  if (daemon_ != nullptr) {
    MHD_stop_daemon(daemon_);
  } else if (fd_ >= 0) {
    close(fd_);
  }
}

void Server::connectionStarted(MHD_Connection* c, void** socketContext) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info == nullptr) return;
  auto* w = new Watched;
  w->fd = info->connect_fd;
  w->sinceNs.store(monoNowNs(), std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(watchMutex_);
  w->index = watched_.size();
  watched_.push_back(w);
  *socketContext = w;
}

void Server::connectionClosed(void** socketContext) {
  auto* w = static_cast<Watched*>(*socketContext);
  if (w == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(watchMutex_);
    watched_[w->index] = watched_.back();
    watched_[w->index]->index = w->index;
    watched_.pop_back();
  }
  *socketContext = nullptr;
  delete w;
}

void Server::watch() {
  using namespace std::chrono;
  const int64_t limit = settings_.requestTimeoutNs;
  // With every place taken, the clients queued behind would each wait a whole time-out per
  // round of slow ones; then a tenth of it is enough (a front-end sends a request in far less).
  const int64_t crowdedLimit = limit / 10;
  const auto places = static_cast<size_t>(settings_.maxConnections);
  // A connection is closed at most a quarter of the shorter time late.
  const nanoseconds tick(std::clamp<int64_t>(crowdedLimit / 4, 10'000'000, 250'000'000));
  // Under a flood of slow clients one line every ten seconds, not one per connection.
  constexpr int64_t kLogEveryNs = 10'000'000'000;
  int64_t cutSinceLine = 0, lastLine = monoNowNs() - kLogEveryNs;
  std::unique_lock<std::mutex> lock(watchMutex_);
  while (!stopping_) {
    wake_.wait_for(lock, tick);
    if (stopping_) break;
    const int64_t now = monoNowNs();
    const int64_t allowed = watched_.size() >= places ? crowdedLimit : limit;
    for (Watched* w : watched_) {
      if (!w->cut && now - w->sinceNs.load(std::memory_order_relaxed) > allowed) {
        shutdown(w->fd, SHUT_RDWR);
        w->cut = true;
        if (!w->betweenRequests.load(std::memory_order_relaxed)) cutSinceLine++;
      }
    }
    if (cutSinceLine > 0 && now - lastLine >= kLogEveryNs) {
      lock.unlock();
      logCut(cutSinceLine, limit, crowdedLimit);
      lock.lock();
      cutSinceLine = 0;
      lastLine = now;
    }
  }
  lock.unlock();
  if (cutSinceLine > 0) logCut(cutSinceLine, limit, crowdedLimit);
}

Result<std::unique_ptr<Server>> Server::start(const ChallengeSettings& s) {
  challengeCounters();  // registered here, under the registry's lock, not by a first request
  std::unique_ptr<Server> srv(new Server(s));
  Result<int> listener = openListener(s.listen);
  if (!listener) return Error{"listen error:" + listener.error()};
  srv->fd_ = *listener;
  const auto limit = static_cast<unsigned>(s.maxConnections);
  // The library splits the limit between its threads; each needs a share.
  const unsigned threads = std::min(std::max(2u, std::thread::hardware_concurrency()), limit);
  // Its own time-out counts silence only; the watchdog's deadline is the one that bounds a
  // request, this one is never later.
  const auto idle = static_cast<unsigned>((s.requestTimeoutNs + 999'999'999) / 1'000'000'000);
  srv->daemon_ = MHD_start_daemon(
      MHD_USE_AUTO_INTERNAL_THREAD | MHD_USE_ERROR_LOG, 0, nullptr, nullptr, &onRequest,
      const_cast<ChallengeSettings*>(&s), MHD_OPTION_EXTERNAL_LOGGER, &onLibraryError, nullptr,
      MHD_OPTION_LISTEN_SOCKET, srv->fd_, MHD_OPTION_THREAD_POOL_SIZE, threads,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(32 * 1024),
      MHD_OPTION_CONNECTION_LIMIT, limit, MHD_OPTION_CONNECTION_TIMEOUT, idle,
      MHD_OPTION_URI_LOG_CALLBACK, &onUri, nullptr, MHD_OPTION_NOTIFY_COMPLETED, &onCompleted,
      nullptr, MHD_OPTION_NOTIFY_CONNECTION, &onConnection, srv.get(), MHD_OPTION_END);
  if (srv->daemon_ == nullptr) return Error{"cannot start the HTTP server on " + s.listen};
  srv->watchdog_ = std::thread([p = srv.get()] { p->watch(); });
  return srv;
}

}  // namespace blacklist::challenge
