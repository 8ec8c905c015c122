// The program under Redis faults, as a table: every fault against cached and direct lookups,
// each through the line filter and the socket service, all against a real redis-server.
//
// Each fault gets one Redis and four programs (cached/direct x filter/socket), each with one
// client that sends a listed and an unlisted address in turn. For every cell: every request is
// answered; the slowest answer stays within the lookup deadline plus a margin; the unlisted
// address is never blocked, and the listed one is blocked whenever Redis is well; the log lines
// that the fault calls for appear, and no other kind of line; after the fault the listed
// address is blocked again (within one refresh for cached lookups); and the program's threads
// and descriptors come back to their level before the fault.
//
// The faults run side by side, so that the waits for the 15-second refresh overlap: the whole
// table takes about as long as its slowest row. FAULT_MATRIX_PARALLEL=n runs n rows at a time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "process.h"
#include "redis_server.h"
#include "unix_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::eventually;
using testing_support::Process;
using testing_support::processFigures;
using testing_support::ProcessFigures;
using testing_support::programPath;
using testing_support::RedisServer;
using testing_support::UnixClient;

constexpr const char* kListed = "203.0.113.7";
constexpr const char* kUnlisted = "198.51.100.1";
constexpr auto kTimeout = 500ms;         // the lookups' deadline (-timeout)
constexpr auto kLatencyMargin = 2500ms;  // for a loaded machine and sanitizer builds
constexpr auto kRefresh = 15s;           // the store's refresh interval
constexpr auto kRefreshMargin = 10s;
constexpr auto kPoll = 50ms;  // how often a bounded wait checks again

size_t processors() {
  cpu_set_t set;
  sched_getaffinity(0, sizeof set, &set);
  return static_cast<size_t>(CPU_COUNT(&set));
}

// A TCP listener that never accepts, its one-slot accept queue full: a connect to it hangs.
class Blackhole {
 public:
  explicit Blackhole(int port) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ok_ = bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
          listen(listener_, 0) == 0;
    for (int& fd : fill_) {
      fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    std::this_thread::sleep_for(100ms);  // let the handshakes fill the queue
  }
  ~Blackhole() { close(); }
  void close() {
    for (int& fd : fill_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }
  bool ok() const { return ok_; }

 private:
  int listener_ = -1;
  int fill_[2] = {-1, -1};
  bool ok_ = false;
};

// What the fault's row shares: its Redis and, for the hanging connect, the listener.
struct Row {
  std::unique_ptr<RedisServer> redis;
  std::unique_ptr<Blackhole> blackhole;
  void seed() { redis->set(std::string("bl:") + kListed, "1"); }
};

struct Fault {
  const char* name = "";
  RedisServer::Transport transport = RedisServer::Transport::kUnix;
  std::vector<std::string> redisArgs;
  int database = 0;
  std::vector<std::string> env;  // the programs' environment
  // Runs before the programs start; the fault may begin here.
  std::function<void(Row&)> prepare = [](Row&) {};
  std::function<void(Row&)> begin = [](Row&) {};
  std::function<void(Row&)> end = [](Row&) {};
  // The fault lasts at least this long, and until every cell has written its log lines.
  Clock::duration hold = 0s;
  // Log lines (a part of each) that the fault must produce, for cached and direct lookups; the
  // refresher runs in both ways, so its failures show in both.
  std::vector<std::string> cachedLines, directLines;
  bool recovers = true;       // whether the listed address is blocked again afterwards
  bool listedVisible = true;  // false: the listed key is where the program cannot see it
};

// kFault also covers the warm-up; kAfter lasts from the end of the fault until the listed
// address is blocked again; in kSteady it must be blocked.
enum class Phase { kBefore, kFault, kAfter, kSteady, kStop };

// One cell: a program and the client that drives it.
struct Cell {
  const Fault* fault;
  bool cached;
  bool socket;
  std::string name() const {
    return std::string(fault->name) + (cached ? " / cached" : " / direct") +
           (socket ? " / socket" : " / filter");
  }

  std::string dir;
  std::unique_ptr<Process> program;
  std::unique_ptr<UnixClient> client;

  std::thread driver;
  std::atomic<Phase> phase{Phase::kFault};
  std::atomic<long> requests{0}, unanswered{0}, wrong{0}, blockedAfter{0}, missed{0};
  std::atomic<long> worstMs{0};
  std::atomic<bool> stuck{false};
  std::mutex mu;
  std::string firstWrong;

  ProcessFigures before, after;
  bool linesSeen = false, recovered = false, settled = false;
  std::string unexpectedLine;

  bool start(const Row& row) {
    static std::atomic<int> serial{0};
    dir = std::filesystem::temp_directory_path() /
          ("bltest-matrix-" + std::to_string(getpid()) + "-" + std::to_string(serial++));
    std::filesystem::create_directories(dir);
    std::vector<std::string> args = {"-redis-address",
                                     row.redis->address(),
                                     "-redis-database",
                                     std::to_string(fault->database),
                                     std::string("-cached=") + (cached ? "true" : "false"),
                                     "-timeout=" + std::to_string(kTimeout.count()) + "ms"};
    if (socket) args.insert(args.end(), {"-socket", dir + "/s.sock", "-pidfile", dir + "/pid"});
    program = std::make_unique<Process>(programPath(), args, fault->env);
    if (!socket) return true;
    return eventually(
        [&] {
          client = std::make_unique<UnixClient>(dir + "/s.sock");
          return client->connected();
        },
        20s, kPoll);
  }

  std::optional<std::string> ask(const char* ip) {
    if (socket) {
      if (!client->send(std::string("{\"ip\":\"") + ip + "\",\"xff\":\"\",\"cookies\":\"\"}\n")) {
        return std::nullopt;
      }
      return client->readLine(20s);
    }
    if (!program->write(std::string(ip) + "///\n")) return std::nullopt;
    auto line = program->readLine(20s);
    if (line && !line->empty() && line->back() == '2') line->pop_back();
    return line;
  }

  void drive() {
    for (long i = 0; phase != Phase::kStop; i++) {
      const bool listed = i % 2 == 0;
      const Phase at = phase;
      const auto start = Clock::now();
      std::optional<std::string> answer = ask(listed ? kListed : kUnlisted);
      const long ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      requests++;
      worstMs = std::max(worstMs.load(), ms);
      if (!answer) {
        unanswered++;
        stuck = true;
        return;  // the stream is out of step now
      }
      const bool blockable = listed && fault->listedVisible;
      // Listed: blocked whenever Redis is well; during the fault and until it has come back,
      // failing open is right. Unlisted: never blocked. A request under way when the phase
      // changed (the fault began while it waited) may have met the fault.
      const bool mustBlock =
          blockable && at == phase && (at == Phase::kBefore || at == Phase::kSteady);
      const bool ok =
          blockable ? (*answer == "BLOCK" || (*answer == "OK" && !mustBlock)) : *answer == "OK";
      // A listed address that passes because its lookup missed the deadline fails open as it
      // should: a loaded machine may delay a healthy Redis's answer past it. The service logs
      // each such pass, so it is told apart from a wrong answer by its log line, which the
      // reader of the program's output may take a moment to collect.
      if (!ok && blockable && *answer == "OK" &&
          eventually([&] { return deadlineMisses() > missed.load(); }, 2s, kPoll)) {
        missed++;
        continue;
      }
      if (!ok) {
        wrong++;
        std::lock_guard<std::mutex> l(mu);
        if (firstWrong.empty())
          firstWrong = std::string(listed ? kListed : kUnlisted) + " -> " + *answer;
      }
      if (at == Phase::kAfter && listed && *answer == "BLOCK") blockedAfter++;
      std::this_thread::sleep_for(20ms);
    }
  }

  // How often the program has let the listed address pass at a missed deadline.
  long deadlineMisses() const {
    const std::string err = program->stderrText();
    const std::string line = std::string("timeout received: letting ") + kListed + " pass\n";
    long n = 0;
    for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) n++;
    return n;
  }

  bool hasLines() const {
    const std::string err = program->stderrText();
    for (const std::string& line : cached ? fault->cachedLines : fault->directLines) {
      if (err.find(line) == std::string::npos) return false;
    }
    return true;
  }

  // Every log line is one that the program is meant to write.
  std::string checkLines() const {
    static const char* const kKnown[] = {"Client connected [unix]",
                                         "connection closed",
                                         "timeout received: letting ",
                                         "Failed to connect to Redis at ",
                                         "failed to pull blacklist from redis: ",
                                         "open file limit is "};
    std::istringstream in(program->stderrText());
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;  // the blank line after "...pass\n" and "...%s\n"
      bool dated = line.size() > 20 && line[4] == '/' && line[7] == '/' && line[13] == ':' &&
                   line[16] == ':' && line[19] == ' ';
      bool known = false;
      for (const char* k : kKnown) known = known || (dated && line.compare(20, strlen(k), k) == 0);
      if (!known) return line;
    }
    return {};
  }
};

std::vector<Fault> faults() {
  std::vector<Fault> f;
  const std::string failed = "Failed to connect to Redis at ";
  const std::string timeoutLine = std::string("timeout received: letting ") + kListed + " pass";
  {
    Fault x;
    x.name = "down at start";
    x.prepare = [](Row& r) { r.redis->stop(); };
    x.end = [](Row& r) {
      r.redis->start();
      r.seed();
    };
    x.hold = 1s;
    x.cachedLines = x.directLines = {failed};
    f.push_back(x);
  }
  {
    Fault x;
    x.name = "killed and restarted";
    x.begin = [](Row& r) { r.redis->stop(SIGKILL); };
    x.end = [](Row& r) {
      r.redis->start();
      r.seed();
    };
    x.hold = 1s;
    f.push_back(x);
  }
  {
    Fault x;
    x.name = "CLIENT PAUSE ALL 2s";
    x.begin = [](Row& r) { r.redis->command({"CLIENT", "PAUSE", "2000", "ALL"}); };
    x.end = [](Row&) { std::this_thread::sleep_for(300ms); };  // the pause ends by itself
    x.hold = 2s;
    x.directLines = {timeoutLine};
    f.push_back(x);
  }
  {
    Fault x;
    x.name = "SIGSTOP 2s";
    x.begin = [](Row& r) { r.redis->pause(); };
    x.end = [](Row& r) { r.redis->resume(); };
    x.hold = 2s;
    x.directLines = {timeoutLine};
    f.push_back(x);
  }
  {
    Fault x;
    x.name = "connect hangs";
    x.transport = RedisServer::Transport::kTcp;
    x.prepare = [](Row& r) {
      r.redis->stop();
      r.blackhole = std::make_unique<Blackhole>(r.redis->port());
    };
    x.end = [](Row& r) {
      r.blackhole->close();
      r.redis->start();
      r.seed();
    };
    x.cachedLines = {failed};
    x.directLines = {failed, timeoutLine};
    f.push_back(x);
  }
  {
    Fault x;
    x.name = "requirepass";
    x.begin = [](Row& r) {
      r.redis->command({"CONFIG", "SET", "requirepass", "fault-matrix"});
      r.redis->setPassword("fault-matrix");
    };
    x.end = [](Row& r) {
      r.redis->command({"CONFIG", "SET", "requirepass", ""});
      r.redis->setPassword("");
    };
    x.cachedLines = x.directLines = {failed, "NOAUTH Authentication required."};
    f.push_back(x);
  }
  {
    // The server's password is rotated under running programs: their pooled connections stay
    // logged in, every new one (each refresh opens one) is refused.
    Fault x;
    x.name = "wrong password";
    x.env = {"REDIS_PASSWORD=fault-matrix"};
    x.prepare = [](Row& r) {
      r.redis->command({"CONFIG", "SET", "requirepass", "fault-matrix"});
      r.redis->setPassword("fault-matrix");
    };
    x.begin = [](Row& r) {
      r.redis->command({"CONFIG", "SET", "requirepass", "rotated"});
      r.redis->setPassword("rotated");
    };
    x.end = [](Row& r) {
      r.redis->command({"CONFIG", "SET", "requirepass", "fault-matrix"});
      r.redis->setPassword("fault-matrix");
    };
    x.cachedLines = x.directLines = {failed, "WRONGPASS"};
    f.push_back(x);
  }
  {
    Fault x;
    x.name = "database out of range";
    x.redisArgs = {"--databases", "4"};
    x.database = 7;
    x.cachedLines = x.directLines = {failed, "ERR DB index is out of range"};
    x.recovers = false;
    x.listedVisible = false;  // the key is in database 0
    x.hold = 1s;
    f.push_back(x);
  }
  {
    Fault x;
    x.name = "KEYS denied by ACL";
    x.begin = [](Row& r) { r.redis->command({"ACL", "SETUSER", "default", "-keys"}); };
    x.end = [](Row& r) { r.redis->command({"ACL", "SETUSER", "default", "+keys"}); };
    x.cachedLines = x.directLines = {"failed to pull blacklist from redis: NOPERM"};
    f.push_back(x);
  }
  return f;
}

struct RowResult {
  std::vector<std::unique_ptr<Cell>> cells;
  std::string error;
};

void runRow(const Fault& fault, RowResult& out) {
  Row row;
  row.redis = std::make_unique<RedisServer>(fault.transport, fault.redisArgs);
  row.seed();
  fault.prepare(row);
  for (bool cached : {true, false}) {
    for (bool socket : {false, true}) {
      auto c = std::make_unique<Cell>();
      c->fault = &fault;
      c->cached = cached;
      c->socket = socket;
      out.cells.push_back(std::move(c));
    }
  }
  const bool faultFromStart = !row.redis->running() || !fault.listedVisible;
  for (auto& c : out.cells) {
    if (!c->start(row)) return;
  }
  // A warm-up, in which cached lookups get their first refresh; then the well state.
  for (auto& c : out.cells) {
    c->driver = std::thread([cell = c.get()] { cell->drive(); });
  }
  std::this_thread::sleep_for(1500ms);
  if (!faultFromStart) {
    for (auto& c : out.cells) c->phase = Phase::kBefore;
  }
  std::this_thread::sleep_for(1000ms);
  for (auto& c : out.cells) c->before = processFigures(c->program->pid());

  // The phase changes first: a request sent after the fault began must not count as before.
  for (auto& c : out.cells) c->phase = Phase::kFault;
  fault.begin(row);
  const auto began = Clock::now();
  std::this_thread::sleep_for(fault.hold);
  for (auto& c : out.cells) {
    c->linesSeen = eventually([&] { return c->hasLines(); },
                              kRefresh + kRefreshMargin - (Clock::now() - began), kPoll);
  }
  try {
    fault.end(row);
  } catch (const std::exception&) {
    std::ifstream log(row.redis->dir() + "/redis.log");
    std::stringstream text;
    text << log.rdbuf();
    ADD_FAILURE() << "Redis log:\n" << text.str();
    throw;
  }
  for (auto& c : out.cells) c->phase = Phase::kAfter;

  const auto ended = Clock::now();
  for (auto& c : out.cells) {
    if (!fault.recovers) {
      c->recovered = true;
      continue;
    }
    const auto limit =
        (c->cached ? kRefresh + kRefreshMargin : kRefreshMargin) - (Clock::now() - ended);
    c->recovered = eventually([&] { return c->blockedAfter > 0 || c->stuck; }, limit, kPoll);
  }
  for (auto& c : out.cells) c->phase = Phase::kSteady;
  // Workers retire after 10 s of idleness; idle Redis connections may stay (5 minutes).
  const long connections = static_cast<long>(10 * processors()) + 1;
  for (auto& c : out.cells) {
    c->settled = eventually(
        [&] {
          c->after = processFigures(c->program->pid());
          return c->after.threads <= c->before.threads + 1 &&
                 c->after.descriptors <= c->before.descriptors + connections;
        },
        25s, kPoll);
  }
  std::this_thread::sleep_for(500ms);  // a few requests in the final phase
  for (auto& c : out.cells) {
    c->phase = Phase::kStop;
    c->driver.join();
  }
  for (auto& c : out.cells) {
    c->unexpectedLine = c->checkLines();
    c->program->kill(SIGKILL);
    std::error_code ec;
    std::filesystem::remove_all(c->dir, ec);
  }
}

TEST(FaultMatrix, EveryRequestAnsweredAndTheServiceRecovers) {
  std::vector<Fault> table = faults();
  // FAULT_MATRIX_ONLY=text keeps the rows whose name contains the text.
  if (const char* only = getenv("FAULT_MATRIX_ONLY"); only != nullptr) {
    std::erase_if(table, [only](const Fault& f) { return !strstr(f.name, only); });
  }
  std::vector<RowResult> results(table.size());
  size_t parallel = table.size();
  if (const char* p = getenv("FAULT_MATRIX_PARALLEL"); p != nullptr && atoi(p) > 0) {
    parallel = static_cast<size_t>(atoi(p));
  }
  const auto started = Clock::now();
  for (size_t first = 0; first < table.size(); first += parallel) {
    std::vector<std::thread> rows;
    for (size_t i = first; i < std::min(table.size(), first + parallel); i++) {
      rows.emplace_back([&, i] {
        try {
          runRow(table[i], results[i]);
        } catch (const std::exception& e) {
          results[i].error = e.what();
        }
      });
    }
    for (auto& t : rows) t.join();
  }

  const long bound =
      std::chrono::duration_cast<std::chrono::milliseconds>(kTimeout + kLatencyMargin).count();
  std::printf("%-24s %-7s %-7s %9s %9s %8s %6s %6s %6s %9s %12s\n", "fault", "lookups", "front",
              "requests", "answered", "worst ms", "missed", "lines", "back", "threads",
              "descriptors");
  for (size_t i = 0; i < table.size(); i++) {
    EXPECT_EQ(results[i].error, "") << table[i].name;
    if (!results[i].error.empty()) continue;
    ASSERT_EQ(results[i].cells.size(), 4u) << table[i].name << ": programs did not start";
    for (auto& c : results[i].cells) {
      SCOPED_TRACE(c->name());
      std::printf("%-24s %-7s %-7s %9ld %9ld %8ld %6ld %6s %6s %4ld->%-4ld %5ld->%-5ld\n",
                  table[i].name, c->cached ? "cached" : "direct", c->socket ? "socket" : "filter",
                  c->requests.load(), c->requests.load() - c->unanswered.load(), c->worstMs.load(),
                  c->missed.load(), c->linesSeen ? "yes" : "NO", c->recovered ? "yes" : "NO",
                  c->before.threads, c->after.threads, c->before.descriptors, c->after.descriptors);
      EXPECT_EQ(c->unanswered.load(), 0);
      EXPECT_GT(c->requests.load(), 10);
      EXPECT_EQ(c->wrong.load(), 0) << c->firstWrong;
      EXPECT_LE(c->worstMs.load(), bound);
      EXPECT_TRUE(c->linesSeen) << c->program->stderrText().substr(0, 3000);
      EXPECT_TRUE(c->recovered);
      EXPECT_TRUE(c->settled) << "threads " << c->before.threads << " -> " << c->after.threads
                              << ", descriptors " << c->before.descriptors << " -> "
                              << c->after.descriptors;
      EXPECT_EQ(c->unexpectedLine, "");
    }
  }
  std::printf(
      "matrix finished in %lds\n",
      static_cast<long>(
          std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count()));
}

}  // namespace
