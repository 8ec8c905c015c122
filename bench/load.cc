// Load generator for both front-ends, and the helpers that the bench script needs around it.
//
//   load fill   -redis ADDRESS [-keys N]          puts the synthetic blacklist into Redis
//   load probe  -socket PATH [-wait SECONDS]      waits until a blacklisted address is blocked
//   load socket -socket PATH [-pid PID] [options] drives the socket service (or ok_server)
//   load filter [options] -- PROGRAM [ARGS...]    drives a filter, started here with pipes
//
// Options of the two load modes:
//   -connections C  connections to the socket (default 1; the filter is always one)
//   -depth D        request lines in flight per connection (default 16); 1 is lockstep
//   -lockstep       the same as -depth 1
//   -reconnect      lockstep over a new connection per request: connect, one line, close
//   -requests N     stop issuing after N requests in all (default 1,000,000)
//   -duration S     or after S seconds (default 5), whichever comes first
//   -threads T      client threads, each with its own epoll set (default 1)
//   -keys K         size of the loaded blacklist (default 100,000)
//   -expect E       "verdicts" (default): every answer must match the request's address;
//                   "ok": every answer must be OK (for the protocol-only server)
//   -allow-pass     an OK where BLOCK was due is counted (passed=) instead of failing the run:
//                   a lookup that misses its deadline lets the address pass, as it should
//   -one-address    each request names one public address (the remote address is private),
//                   so that a direct lookup makes one GET per request instead of two
//   -memory         with -pid: the service's VmRSS and threads before the connections open
//                   and once they are all open and idle after the run (rss_*, threads_*)
//   -log FILE       standard error of the filter child (default: inherited)
//   -label TEXT     copied into the result line
//
// One in ten requests carries a blacklisted address in X-Forwarded-For; the rest are clean. The
// remote address is a clean public one (two lookups per request) or, with -one-address, a
// private one that is never looked up.
// Each connection keeps up to D lines in flight: whenever answers arrive it sends as many new
// lines as it got answers, in one write. Every request is stamped with the time just before the
// write that carried it, and its latency runs until the read that returned its answer; with
// D = 1 that is one round trip, with D > 1 it includes the wait behind the earlier lines of the
// same connection, as a front-end that pipelines would see it. Both times come from the client,
// so they include the client's own delay in getting to a ready connection.
//
// A run ends when its requests are answered; one that has not finished 10 seconds after its
// duration counts the missing answers as lost. A wrong answer, a lost one or a connection that
// closes fails the run (exit status 1). The result is one line of name=value pairs on standard
// output; the service's CPU time per request comes from /proc/<pid>/stat (all of its threads),
// and others_cpu_pct is the share of the machine that other processes took during the run.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.h"

extern char** environ;

namespace {

constexpr int64_t kDrainNs = 10'000'000'000;
constexpr size_t kWorkloadLines = 10000;

int64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

[[noreturn]] void die(const std::string& text) {
  fprintf(stderr, "load: %s\n", text.c_str());
  exit(2);
}

std::string errText(int e) {
  char buf[256];
  return strerror_r(e, buf, sizeof buf);
}

// User plus system CPU seconds of a process and all its threads, from /proc; -1 when unknown.
double cpuSeconds(pid_t pid) {
  if (pid <= 0) return -1;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream rest(stat.substr(paren + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds that the whole machine has spent busy (all cores), from /proc/stat.
double machineBusySeconds() {
  std::ifstream f("/proc/stat");
  std::string cpu;
  unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0,
                     steal = 0;
  f >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
  return static_cast<double>(user + nice + system + irq + softirq + steal) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

double ownCpuSeconds() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// Each client connection holds a descriptor: take all that the hard limit allows.
void raiseDescriptorLimit() {
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// --- Requests -----------------------------------------------------------------------------

// A fixed set of request lines, walked round by every connection from its own starting point.
struct Workload {
  std::string text;               // all lines back to back, each with its line feed
  std::vector<uint32_t> offsets;  // line i is text[offsets[i], offsets[i + 1])
  std::vector<uint8_t> blocked;   // whether line i names a blacklisted address

  size_t size() const { return blocked.size(); }
  std::string_view line(size_t i) const {
    return std::string_view(text).substr(offsets[i], offsets[i + 1] - offsets[i]);
  }
};

std::string requestLine(bool json, const std::string& remote, const std::string& xff) {
  if (json)
    return R"({"ip":")" + remote + R"(","xff":")" + xff +
           R"(","cookies":"kiv=abc"})"
           "\n";
  return remote + "/" + xff + "/-/kiv=abc\n";
}

Workload makeWorkload(bool json, size_t keys, bool oneAddress) {
  Workload w;
  for (size_t i = 0; i < kWorkloadLines; i++) {
    std::string remote = (oneAddress ? "10.51." : "198.51.") + std::to_string((i >> 8) & 255) +
                         "." + std::to_string(i & 255);
    bool blocked = i % 10 == 0;
    // Spread over the whole blacklist, IPv6 entries included.
    std::string xff =
        blocked ? bench::blacklistedAddress(i / 10 * 7919 % keys) : std::string("203.0.113.9");
    w.offsets.push_back(static_cast<uint32_t>(w.text.size()));
    w.text += requestLine(json, remote, xff + ", 10.0.0.1");
    w.blocked.push_back(blocked);
  }
  w.offsets.push_back(static_cast<uint32_t>(w.text.size()));
  return w;
}

// --- Connections --------------------------------------------------------------------------

struct Pending {
  int64_t sentNs;
  bool blocked;
};

struct Conn {
  int rfd = -1, wfd = -1;  // the same socket, or the filter's standard output and input
  size_t index = 0;        // in its client's list, for the epoll tags
  size_t next = 0;         // the next workload line
  std::vector<Pending> ring;
  size_t head = 0, inFlight = 0;
  std::string out;
  size_t outDone = 0;
  bool writeArmed = false;
  char in[8192];
  size_t inLen = 0;
  bool closed = false;
};

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

int connectUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) die("socket path too long: " + path);
  memcpy(addr.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket: " + errText(errno));
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Blocking helpers over the non-blocking descriptors, for the probes before a run.
bool writeAll(int fd, std::string_view data, int64_t deadlineNs) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    if (nowNs() > deadlineNs) return false;
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, 100);
  }
  return true;
}

bool readLine(Conn& c, std::string& line, int64_t deadlineNs) {
  for (;;) {
    if (void* nl = memchr(c.in, '\n', c.inLen); nl != nullptr) {
      size_t len = static_cast<size_t>(static_cast<char*>(nl) - c.in);
      line.assign(c.in, len);
      memmove(c.in, c.in + len + 1, c.inLen - len - 1);
      c.inLen -= len + 1;
      return true;
    }
    if (c.inLen == sizeof c.in) return false;
    ssize_t n = read(c.rfd, c.in + c.inLen, sizeof c.in - c.inLen);
    if (n > 0) {
      c.inLen += static_cast<size_t>(n);
      continue;
    }
    if (n == 0 || (errno != EINTR && errno != EAGAIN)) return false;
    if (nowNs() > deadlineNs) return false;
    pollfd p{c.rfd, POLLIN, 0};
    poll(&p, 1, 100);
  }
}

bool roundTrip(Conn& c, std::string_view request, std::string& answer, int64_t timeoutNs) {
  int64_t deadline = nowNs() + timeoutNs;
  return writeAll(c.wfd, request, deadline) && readLine(c, answer, deadline);
}

// Asks about a blacklisted address until the answer is a block: the service's first refresh
// has then published its snapshot.
bool waitForBlock(Conn& c, bool json, const std::string& blocked, int64_t timeoutNs) {
  std::string probe = requestLine(json, "198.51.100.1", bench::blacklistedAddress(1));
  int64_t deadline = nowNs() + timeoutNs;
  std::string answer;
  while (nowNs() < deadline) {
    if (!roundTrip(c, probe, answer, deadline - nowNs())) return false;
    if (answer == blocked) return true;
    usleep(50'000);
  }
  return false;
}

// --- The load loop ------------------------------------------------------------------------

struct Options {
  std::string mode;
  std::string socketPath, redis, logFile, label;
  std::vector<std::string> program;
  pid_t pid = 0;
  size_t connections = 1, depth = 16, requests = 1'000'000, threads = 1, keys = 100'000;
  double duration = 5, wait = 60;
  bool expectOk = false, allowPass = false, oneAddress = false, memory = false;
  bool reconnect = false;
};

struct Shared {
  const Workload* work;
  std::string_view okAnswer, blockAnswer;
  bool expectOk, allowPass;
  size_t depth;
  std::string socketPath;  // set with -reconnect: each answer ends its connection
  int64_t deadlineNs;
  std::atomic<int64_t> budget;
  std::atomic<bool> go{false};
};

struct ThreadResult {
  std::vector<uint64_t> latencyNs;
  size_t answered = 0, blocked = 0, passed = 0, mismatches = 0, lost = 0, closedEarly = 0;
  int64_t lastAnswerNs = 0;
};

class Client {
 public:
  Client(Shared& shared, std::vector<Conn*> conns)
      : s_(shared), conns_(std::move(conns)), open_(conns_.size()) {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) die("epoll_create1: " + errText(errno));
    for (size_t i = 0; i < conns_.size(); i++) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i * 2;
      conns_[i]->index = i;
      if (epoll_ctl(ep_, EPOLL_CTL_ADD, conns_[i]->rfd, &ev) != 0) {
        die("epoll_ctl: " + errText(errno));
      }
    }
  }
  ~Client() { close(ep_); }

  void run() {
    while (!s_.go.load(std::memory_order_acquire)) std::this_thread::yield();
    for (Conn* c : conns_) refill(*c);
    std::vector<epoll_event> events(512);
    int64_t hardStop = s_.deadlineNs + kDrainNs;
    for (;;) {
      if (inFlight_ == 0 && (issueOver() || open_ == 0)) break;
      if (nowNs() > hardStop) {
        r_.lost += inFlight_;
        break;
      }
      int n = epoll_wait(ep_, events.data(), static_cast<int>(events.size()), 100);
      if (n < 0 && errno != EINTR) die("epoll_wait: " + errText(errno));
      for (int k = 0; k < n; k++) {
        Conn& c = *conns_[events[k].data.u64 / 2];
        if (c.closed) continue;
        uint32_t e = events[k].events;
        bool writeSide = events[k].data.u64 % 2 == 1 || c.rfd == c.wfd;
        if (writeSide && (e & (EPOLLOUT | EPOLLERR))) flush(c);
        if (events[k].data.u64 % 2 == 0 && (e & (EPOLLIN | EPOLLHUP | EPOLLERR))) readAnswers(c);
        refill(c);
      }
    }
  }

  ThreadResult& result() { return r_; }

 private:
  bool issueOver() const {
    return s_.budget.load(std::memory_order_relaxed) <= 0 || nowNs() >= s_.deadlineNs;
  }

  size_t take(size_t want) {
    int64_t left = s_.budget.fetch_sub(static_cast<int64_t>(want), std::memory_order_relaxed);
    if (left <= 0) return 0;
    return std::min(want, static_cast<size_t>(left));
  }

  void refill(Conn& c) {
    if (c.closed || c.outDone < c.out.size() || c.inFlight >= s_.depth) return;
    if (nowNs() >= s_.deadlineNs) return;
    size_t k = take(s_.depth - c.inFlight);
    if (k == 0) return;
    c.out.clear();
    c.outDone = 0;
    int64_t t = nowNs();
    for (size_t i = 0; i < k; i++) {
      c.out.append(s_.work->line(c.next));
      c.ring[(c.head + c.inFlight) % c.ring.size()] = {t, s_.work->blocked[c.next] != 0};
      c.inFlight++;
      inFlight_++;
      c.next = (c.next + 1) % s_.work->size();
    }
    flush(c);
  }

  void flush(Conn& c) {
    while (c.outDone < c.out.size()) {
      ssize_t n = write(c.wfd, c.out.data() + c.outDone, c.out.size() - c.outDone);
      if (n > 0) {
        c.outDone += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        armWrite(c, true);
        return;
      }
      closeConn(c);
      return;
    }
    armWrite(c, false);
  }

  void armWrite(Conn& c, bool on) {
    if (c.writeArmed == on) return;
    c.writeArmed = on;
    size_t i = c.index;
    epoll_event ev{};
    if (c.rfd == c.wfd) {
      ev.events = EPOLLIN | (on ? EPOLLOUT : 0u);
      ev.data.u64 = i * 2;
      epoll_ctl(ep_, EPOLL_CTL_MOD, c.rfd, &ev);
    } else {
      ev.events = EPOLLOUT;
      ev.data.u64 = i * 2 + 1;
      epoll_ctl(ep_, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, c.wfd, &ev);
    }
  }

  void readAnswers(Conn& c) {
    ssize_t n = read(c.rfd, c.in + c.inLen, sizeof c.in - c.inLen);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      closeConn(c);
      return;
    }
    int64_t t = nowNs();
    c.inLen += static_cast<size_t>(n);
    size_t start = 0;
    for (;;) {
      void* nl = memchr(c.in + start, '\n', c.inLen - start);
      if (nl == nullptr) break;
      size_t end = static_cast<size_t>(static_cast<char*>(nl) - c.in);
      answer(c, std::string_view(c.in + start, end - start), t);
      start = end + 1;
    }
    memmove(c.in, c.in + start, c.inLen - start);
    c.inLen -= start;
    if (c.inLen == sizeof c.in) closeConn(c);  // no answer is that long
    if (!s_.socketPath.empty() && c.inFlight == 0 && !c.closed) reconnect(c);
  }

  void answer(Conn& c, std::string_view text, int64_t t) {
    if (c.inFlight == 0) {
      r_.mismatches++;  // an answer to no request
      return;
    }
    Pending p = c.ring[c.head];
    c.head = (c.head + 1) % c.ring.size();
    c.inFlight--;
    inFlight_--;
    int64_t lat = t - p.sentNs;
    r_.latencyNs.push_back(static_cast<uint64_t>(std::max<int64_t>(lat, 0)));
    r_.answered++;
    r_.lastAnswerNs = t;
    bool blocked = text == s_.blockAnswer;
    r_.blocked += blocked;
    bool want = p.blocked && !s_.expectOk;
    if (text == (want ? s_.blockAnswer : s_.okAnswer)) {
    } else if (want && s_.allowPass && text == s_.okAnswer) {
      r_.passed++;
    } else {
      r_.mismatches++;
    }
  }

  // Closes the connection and opens a new one in its place, as a client does that cannot keep
  // connections across requests.
  void reconnect(Conn& c) {
    epoll_ctl(ep_, EPOLL_CTL_DEL, c.rfd, nullptr);
    close(c.rfd);
    int fd = connectUnix(s_.socketPath);
    if (fd < 0) die("connect " + s_.socketPath + ": " + errText(errno));
    setNonBlocking(fd);
    c.rfd = c.wfd = fd;
    c.writeArmed = false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = c.index * 2;
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) die("epoll_ctl: " + errText(errno));
  }

  void closeConn(Conn& c) {
    if (c.closed) return;
    c.closed = true;
    r_.closedEarly++;
    r_.lost += c.inFlight;
    inFlight_ -= c.inFlight;
    c.inFlight = 0;
    open_--;
    epoll_ctl(ep_, EPOLL_CTL_DEL, c.rfd, nullptr);
    if (c.writeArmed && c.wfd != c.rfd) epoll_ctl(ep_, EPOLL_CTL_DEL, c.wfd, nullptr);
  }

  Shared& s_;
  std::vector<Conn*> conns_;
  int ep_ = -1;
  size_t inFlight_ = 0;  // over all connections of this client
  size_t open_;
  ThreadResult r_;
};

double percentileUs(std::vector<uint64_t>& v, double q) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(k), v.end());
  return static_cast<double>(v[k]) / 1000.0;
}

// Runs the measured part over ready connections; returns the process exit status.
int measure(const Options& o, std::vector<std::unique_ptr<Conn>>& conns, pid_t servicePid,
            bool json) {
  Workload work = makeWorkload(json, o.keys, o.oneAddress);
  size_t depth = std::max<size_t>(o.depth, 1);
  for (size_t i = 0; i < conns.size(); i++) {
    conns[i]->ring.resize(depth);
    conns[i]->next = (i * 7 + 3) % work.size();
  }
  size_t nThreads = std::clamp<size_t>(o.threads, 1, conns.size());
  Shared s;
  s.work = &work;
  s.okAnswer = json ? "OK" : "OK2";
  s.blockAnswer = json ? "BLOCK" : "BLOCK2";
  s.expectOk = o.expectOk;
  s.allowPass = o.allowPass;
  s.depth = depth;
  if (o.reconnect) s.socketPath = o.socketPath;
  s.budget = static_cast<int64_t>(o.requests);

  std::vector<std::unique_ptr<Client>> clients;
  for (size_t t = 0; t < nThreads; t++) {
    std::vector<Conn*> mine;
    for (size_t i = t; i < conns.size(); i += nThreads) mine.push_back(conns[i].get());
    clients.push_back(std::make_unique<Client>(s, std::move(mine)));
  }
  std::vector<std::thread> threads;
  for (auto& c : clients) threads.emplace_back([&c] { c->run(); });

  double serviceBefore = cpuSeconds(servicePid);
  double clientBefore = ownCpuSeconds();
  double machineBefore = machineBusySeconds();
  int64_t start = nowNs();
  s.deadlineNs = start + static_cast<int64_t>(o.duration * 1e9);
  s.go.store(true, std::memory_order_release);
  for (auto& t : threads) t.join();
  double serviceCpu = cpuSeconds(servicePid) - serviceBefore;
  double clientCpu = ownCpuSeconds() - clientBefore;
  double machineCpu = machineBusySeconds() - machineBefore;

  ThreadResult all;
  for (auto& c : clients) {
    ThreadResult& r = c->result();
    all.latencyNs.insert(all.latencyNs.end(), r.latencyNs.begin(), r.latencyNs.end());
    all.answered += r.answered;
    all.blocked += r.blocked;
    all.passed += r.passed;
    all.mismatches += r.mismatches;
    all.lost += r.lost;
    all.closedEarly += r.closedEarly;
    all.lastAnswerNs = std::max(all.lastAnswerNs, r.lastAnswerNs);
  }
  double seconds = static_cast<double>(std::max(all.lastAnswerNs, start + 1) - start) / 1e9;
  double answered = static_cast<double>(std::max<size_t>(all.answered, 1));
  double p50 = percentileUs(all.latencyNs, 0.50);
  double p99 = percentileUs(all.latencyNs, 0.99);
  // What the rest of the machine took meanwhile, in percent of all its cores: a run beside
  // other busy processes is not comparable with a quiet one.
  double others = (machineCpu - clientCpu - std::max(serviceCpu, 0.0)) * 100 /
                  (seconds * static_cast<double>(std::max(sysconf(_SC_NPROCESSORS_ONLN), 1L)));
  printf(
      "label=%s mode=%s connections=%zu depth=%zu threads=%zu answered=%zu blocked=%zu "
      "passed=%zu mismatches=%zu lost=%zu closed=%zu seconds=%.3f rps=%.0f p50_us=%.1f "
      "p99_us=%.1f service_cpu_us=%.2f client_cpu_us=%.2f others_cpu_pct=%.0f",
      o.label.empty() ? "-" : o.label.c_str(), o.mode.c_str(), conns.size(), depth, nThreads,
      all.answered, all.blocked, all.passed, all.mismatches, all.lost, all.closedEarly, seconds,
      static_cast<double>(all.answered) / seconds, p50, p99,
      serviceCpu < 0 ? -1.0 : serviceCpu * 1e6 / answered, clientCpu * 1e6 / answered,
      std::max(others, 0.0));
  fflush(stdout);  // the caller may add to the line
  bool ok = all.mismatches == 0 && all.lost == 0 && all.closedEarly == 0 && all.answered > 0;
  if (!ok) {
    fprintf(stderr, "load: run failed: %zu wrong answers, %zu lost, %zu connections closed\n",
            all.mismatches, all.lost, all.closedEarly);
  }
  return ok ? 0 : 1;
}

// --- Modes --------------------------------------------------------------------------------

// VmRSS (kB) and thread count of a process, from /proc/<pid>/status; -1 when unknown.
struct ProcessFigures {
  long rssKb = -1, threads = -1;
};

ProcessFigures processFigures(pid_t pid) {
  ProcessFigures f;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string name;
  while (in >> name) {
    if (name == "VmRSS:") in >> f.rssKb;
    if (name == "Threads:") in >> f.threads;
    in.ignore(1 << 20, '\n');
  }
  return f;
}

int runSocket(const Options& o) {
  if (o.socketPath.empty()) die("socket mode needs -socket PATH");
  bool memory = o.memory && o.pid > 0;
  ProcessFigures before;
  if (memory) before = processFigures(o.pid);
  int64_t connectStart = nowNs();
  std::vector<std::unique_ptr<Conn>> conns;
  for (size_t i = 0; i < o.connections; i++) {
    int fd = connectUnix(o.socketPath);
    if (fd < 0) {
      die("connect " + o.socketPath + " (connection " + std::to_string(i + 1) +
          "): " + errText(errno));
    }
    setNonBlocking(fd);
    auto c = std::make_unique<Conn>();
    c->rfd = c->wfd = fd;
    conns.push_back(std::move(c));
  }
  int64_t connected = nowNs();
  // One round trip on every connection before the clock starts: each has its handler running.
  if (!o.expectOk && !waitForBlock(*conns[0], true, "BLOCK", static_cast<int64_t>(o.wait * 1e9))) {
    die("the service never blocked a blacklisted address");
  }
  std::string warm = requestLine(true, "198.51.100.2", "203.0.113.9"), answer;
  for (size_t i = 0; i < conns.size(); i++) {
    if (!roundTrip(*conns[i], warm, answer, 10'000'000'000) || answer != "OK") {
      die("warm-up failed on connection " + std::to_string(i + 1));
    }
  }
  int64_t ready = nowNs();
  int status = measure(o, conns, o.pid, true);
  // connect_s: until every connect() returned; ready_s: until every connection had answered.
  printf(" connect_s=%.3f ready_s=%.3f", static_cast<double>(connected - connectStart) / 1e9,
         static_cast<double>(ready - connectStart) / 1e9);
  if (memory) {
    // Every connection open and idle, its handler waiting for the next line.
    usleep(1'000'000);
    ProcessFigures open = processFigures(o.pid);
    printf(
        " rss_before_kb=%ld rss_open_kb=%ld rss_per_conn_kb=%.1f threads_before=%ld "
        "threads_open=%ld",
        before.rssKb, open.rssKb,
        static_cast<double>(open.rssKb - before.rssKb) / static_cast<double>(conns.size()),
        before.threads, open.threads);
  }
  printf("\n");
  for (auto& c : conns) close(c->rfd);
  return status;
}

int runFilter(const Options& o) {
  if (o.program.empty()) die("filter mode needs -- PROGRAM [ARGS...]");
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) die("pipe: " + errText(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (!o.logFile.empty()) {
    posix_spawn_file_actions_addopen(&fa, 2, o.logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
  }
  std::vector<char*> argv;
  std::vector<std::string> args = o.program;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  if (rc != 0) die("cannot start " + args[0] + ": " + errText(rc));
  setNonBlocking(in[1]);
  setNonBlocking(out[0]);

  std::vector<std::unique_ptr<Conn>> conns;
  conns.push_back(std::make_unique<Conn>());
  conns[0]->rfd = out[0];
  conns[0]->wfd = in[1];
  std::string warm = requestLine(false, "198.51.100.2", "203.0.113.9"), answer;
  if (!o.expectOk &&
      !waitForBlock(*conns[0], false, "BLOCK2", static_cast<int64_t>(o.wait * 1e9))) {
    kill(pid, SIGKILL);
    die("the filter never blocked a blacklisted address");
  }
  if (!roundTrip(*conns[0], warm, answer, 10'000'000'000) || answer != "OK2") {
    kill(pid, SIGKILL);
    die("warm-up failed");
  }
  int status = measure(o, conns, pid, false);
  printf("\n");

  // The filter ends with its input.
  close(in[1]);
  int childStatus = 0;
  bool reaped = false;
  for (int i = 0; i < 1000 && !reaped; i++) {
    reaped = waitpid(pid, &childStatus, WNOHANG) == pid;
    if (!reaped) usleep(10'000);
  }
  if (!reaped) {
    kill(pid, SIGKILL);
    waitpid(pid, &childStatus, 0);
  }
  close(out[0]);
  if (!reaped || !WIFEXITED(childStatus) || WEXITSTATUS(childStatus) != 0) {
    fprintf(stderr, "load: the filter did not end cleanly (status %d)\n", childStatus);
    return 1;
  }
  return status;
}

int runProbe(const Options& o) {
  int64_t deadline = nowNs() + static_cast<int64_t>(o.wait * 1e9);
  int fd = -1;
  while ((fd = connectUnix(o.socketPath)) < 0) {
    if (nowNs() > deadline) die("connect " + o.socketPath + ": " + errText(errno));
    usleep(20'000);
  }
  setNonBlocking(fd);
  Conn c;
  c.rfd = c.wfd = fd;
  bool ok = waitForBlock(c, true, "BLOCK", std::max<int64_t>(deadline - nowNs(), 0));
  close(fd);
  if (!ok) die("no BLOCK answer for a blacklisted address");
  return 0;
}

Options parseOptions(int argc, char** argv) {
  if (argc < 2) {
    die("usage: load fill|probe|socket|filter [options] [-- PROGRAM ARGS...]");
  }
  Options o;
  o.mode = argv[1];
  auto number = [](const char* text, const char* name) {
    char* end;
    double v = strtod(text, &end);
    if (*end != '\0' || v < 0) die(std::string("bad value for ") + name + ": " + text);
    return v;
  };
  for (int i = 2; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--") {
      o.program.assign(argv + i + 1, argv + argc);
      break;
    }
    if (a == "-reconnect") {
      o.reconnect = true;
      o.depth = 1;
      continue;
    }
    if (a == "-lockstep") {
      o.depth = 1;
      continue;
    }
    if (a == "-allow-pass" || a == "-one-address" || a == "-memory") {
      (a == "-allow-pass" ? o.allowPass : a == "-one-address" ? o.oneAddress : o.memory) = true;
      continue;
    }
    if (i + 1 >= argc) die("missing value for " + a);
    const char* v = argv[++i];
    if (a == "-socket") {
      o.socketPath = v;
    } else if (a == "-redis") {
      o.redis = v;
    } else if (a == "-log") {
      o.logFile = v;
    } else if (a == "-label") {
      o.label = v;
    } else if (a == "-expect") {
      if (std::string_view(v) != "ok" && std::string_view(v) != "verdicts") {
        die("-expect takes ok or verdicts");
      }
      o.expectOk = std::string_view(v) == "ok";
    } else if (a == "-pid") {
      o.pid = static_cast<pid_t>(number(v, "-pid"));
    } else if (a == "-connections") {
      o.connections = static_cast<size_t>(number(v, "-connections"));
    } else if (a == "-depth") {
      o.depth = static_cast<size_t>(number(v, "-depth"));
    } else if (a == "-requests") {
      o.requests = static_cast<size_t>(number(v, "-requests"));
    } else if (a == "-threads") {
      o.threads = static_cast<size_t>(number(v, "-threads"));
    } else if (a == "-keys") {
      o.keys = static_cast<size_t>(number(v, "-keys"));
    } else if (a == "-duration") {
      o.duration = number(v, "-duration");
    } else if (a == "-wait") {
      o.wait = number(v, "-wait");
    } else {
      die("unknown option " + a);
    }
  }
  if (o.connections == 0 || o.depth == 0 || o.keys == 0) die("counts must be positive");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();
  Options o = parseOptions(argc, argv);
  if (o.mode == "fill") {
    if (o.redis.empty()) die("fill needs -redis ADDRESS");
    bench::loadBlacklist(o.redis, o.keys);
    return 0;
  }
  if (o.mode == "probe") return runProbe(o);
  if (o.mode == "socket") return runSocket(o);
  if (o.mode == "filter") return runFilter(o);
  die("unknown mode " + o.mode);
}
