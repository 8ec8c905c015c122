#include "server.h"

#include <microhttpd.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

#include "log.h"
#include "service.h"

namespace blacklist::challenge {
namespace {

// One request while the library reads it.
struct Exchange {
  std::string uri;  // raw, query included
  std::string body;
  bool started = false;
  bool tooLarge = false;
};

void* onUri(void*, const char* uri, MHD_Connection*) {
  auto* x = new Exchange;
  x->uri = uri != nullptr ? uri : "";
  return x;
}

void onCompleted(void*, MHD_Connection*, void** cls, MHD_RequestTerminationCode) {
  delete static_cast<Exchange*>(*cls);
  *cls = nullptr;
}

// The library's own printf-style messages; its format strings are its own constants.
__attribute__((format(printf, 2, 0))) void onLibraryError(void*, const char* fmt, va_list ap) {
  char buf[512];
  vsnprintf(buf, sizeof buf, fmt, ap);
  logLine(std::string("http: ") + buf);
}

// All values of one header, joined with "," as HTTP joins a list header sent more than once.
struct Joined {
  std::string_view name;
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
  if (j->found) j->value += ',';
  j->value.append(value != nullptr ? value : "", value != nullptr ? valueSize : 0);
  j->found = true;
  return MHD_YES;
}

std::string header(MHD_Connection* c, std::string_view name) {
  Joined j{name, {}, false};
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
  Request req;
  req.method = method != nullptr ? method : "";
  req.path = uri.substr(0, q);
  req.query = q == std::string_view::npos ? std::string_view() : uri.substr(q + 1);
  req.remote = remote;
  req.xff = xff;
  req.body = x->body;
  return send(c, handleRequest(s, req, wallNowMs()));
}

}  // namespace

int listenOn(const std::string& where, std::string& err) {
  if (where.find('/') != std::string::npos) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (where.size() >= sizeof addr.sun_path) {
      err = "socket path too long: " + where;
      return -1;
    }
    memcpy(addr.sun_path, where.c_str(), where.size() + 1);
    // A socket left by an earlier run is replaced; any other file is not touched.
    struct stat st {};
    if (lstat(where.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(where.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd, SOMAXCONN) != 0) {
      err = "cannot listen on " + where + ": " + strerror(errno);
      if (fd >= 0) close(fd);
      return -1;
    }
    return fd;
  }
  size_t colon = where.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    err = "listen address is neither host:port nor a socket path: " + where;
    return -1;
  }
  std::string host = where.substr(0, colon), port = where.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    err = "cannot resolve " + where + ": " + gai_strerror(rc);
    return -1;
  }
  int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || bind(fd, res->ai_addr, res->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
    err = "cannot listen on " + where + ": " + strerror(errno);
    if (fd >= 0) close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  return fd;
}

Server::~Server() {
  // A running daemon owns the listening socket and closes it when it stops.
  if (daemon_ != nullptr) {
    MHD_stop_daemon(daemon_);
  } else if (fd_ >= 0) {
    close(fd_);
  }
}

std::unique_ptr<Server> Server::start(const ChallengeSettings& s, std::string& err) {
  std::unique_ptr<Server> srv(new Server(s));
  srv->fd_ = listenOn(s.listen, err);
  if (srv->fd_ < 0) return nullptr;
  unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  srv->daemon_ =
      MHD_start_daemon(MHD_USE_AUTO_INTERNAL_THREAD | MHD_USE_ERROR_LOG, 0, nullptr, nullptr,
                       &onRequest, const_cast<ChallengeSettings*>(&s), MHD_OPTION_EXTERNAL_LOGGER,
                       &onLibraryError, nullptr, MHD_OPTION_LISTEN_SOCKET, srv->fd_,
                       MHD_OPTION_THREAD_POOL_SIZE, threads, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
                       static_cast<size_t>(32 * 1024), MHD_OPTION_CONNECTION_LIMIT, 4096u,
                       MHD_OPTION_CONNECTION_TIMEOUT, 15u, MHD_OPTION_URI_LOG_CALLBACK, &onUri,
                       nullptr, MHD_OPTION_NOTIFY_COMPLETED, &onCompleted, nullptr, MHD_OPTION_END);
  if (srv->daemon_ == nullptr) {
    err = "cannot start the HTTP server on " + s.listen;
    return nullptr;
  }
  return srv;
}

}  // namespace blacklist::challenge
