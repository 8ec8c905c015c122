// The socket service, end to end: the real program in socket mode, a private redis-server and
// real Unix-socket clients.
//
// Lookups run with -cached=false against keys set to "1", so a verdict reflects Redis at once,
// and with a deadline long enough that no verdict depends on how busy the machine is.
// Every service gets its own temporary folder for the socket and the PID file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "log_capture.h"
#include "process.h"
#include "redis_server.h"
#include "service_waits.h"
#include "temp_dir.h"
#include "text.h"
#include "unix_client.h"

namespace {

using testing_support::acceptsConnections;
using testing_support::countOf;
using testing_support::eventually;
using testing_support::Process;
using testing_support::programPath;
using testing_support::RedisServer;
using testing_support::TempDir;
using testing_support::UnixClient;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kBlocked = "203.0.113.7";
constexpr const char* kBlockedToo = "203.0.113.8";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// True while the process runs (a zombie does not count).
bool alive(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// Waits until the process has written a text at least n times to standard error.
bool waitForCount(Process& p, const std::string& needle, size_t n) {
  return eventually([&] { return countOf(p.stderrText(), needle) >= n; }, 30s);
}

class SocketTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    redis_ = new RedisServer();
    redis_->set(std::string("bl:") + kBlocked, "1");
    redis_->set(std::string("bl:") + kBlockedToo, "1");
  }
  static void TearDownTestSuite() {
    delete redis_;
    redis_ = nullptr;
  }

  std::vector<std::string> args(const std::string& socketPath, const std::string& pidPath) {
    return {"-socket",        socketPath,        "-pidfile",      pidPath,
            "-redis-address", redis_->address(), "-cached=false", "-timeout=1m"};
  }

  // Starts the service on dir_/s.sock with dir_/pid unless told otherwise.
  std::unique_ptr<Process> start(const std::string& socketPath = "",
                                 const std::string& pidPath = "") {
    return std::make_unique<Process>(programPath(), args(socketPath.empty() ? socket_ : socketPath,
                                                         pidPath.empty() ? pid_ : pidPath));
  }

  // Starts the service with settings added to (and overriding) the usual ones.
  std::unique_ptr<Process> startWith(const std::vector<std::string>& extra,
                                     const std::string& redisAddress = "") {
    std::vector<std::string> a = args(socket_, pid_);
    a.insert(a.end(), extra.begin(), extra.end());
    if (!redisAddress.empty()) a.insert(a.end(), {"-redis-address", redisAddress});
    return std::make_unique<Process>(programPath(), a);
  }

  // Runs the service to its end, which must come with status 1.
  static std::string failedStart(Process& p) {
    EXPECT_EQ(p.wait(20s), 1);
    return p.stderrAfterExit();
  }

  static RedisServer* redis_;
  TempDir dir_;
  std::string socket_ = dir_ / "s.sock";
  std::string pid_ = dir_ / "pid";
};

RedisServer* SocketTest::redis_ = nullptr;

// One connection, lines sent in one burst: member rules, carry-over between lines, lines that
// do not decode, and the answers in order.
TEST_F(SocketTest, JsonLinesAnsweredInOrder) {
  struct Step {
    std::string line;
    std::string answer;
  };
  const Step steps[] = {
      {R"({"ip":"198.51.100.1","xff":"203.0.113.7","cookies":""})", "BLOCK"},
      {R"({"ip":"198.51.100.2"})", "BLOCK"},  // xff and cookies carried over
      {R"({"IP":"198.51.100.3","XFF":"198.51.100.4"})", "OK"},
      {R"({"Xff":"203.0.113.8"})", "BLOCK"},
      {R"({"ip":"198.51.100.5","xff":null})", "BLOCK"},  // null keeps the blocked xff
      {R"({"ip":"198.51.100.6","xff":""})", "OK"},
      // A number-typed ip fails the line, yet its xff is stored: null then decides on it.
      {R"({"ip":203,"xff":"203.0.113.7"})", "OK"},
      {"null", "BLOCK"},
      {"", "OK"},
      {"null", "BLOCK"},
      {"not json at all", "OK"},
      {R"([{"ip":"198.51.100.7","xff":""}])", "OK"},
      {R"({"ip":"198.51.100.7","xff":{"a":"b"}})", "OK"},
      {"null", "BLOCK"},  // neither line above cleared the blocked xff
      {R"({"xff":"198.51.100.8"})", "OK"},
      {"{\"ip\":\"203.0.113.7\"}\r", "BLOCK"},  // CR before the LF is dropped
      {R"({"ip":"198.51.100.9"} trailing)", "OK"},
      {R"({"ip":"198.51.100.9","ip":"203.0.113.8"})", "BLOCK"},
  };
  auto p = start();
  ASSERT_TRUE(acceptsConnections(*p, socket_));
  UnixClient c(socket_);
  ASSERT_TRUE(c.connected());
  std::string burst;
  for (const Step& s : steps) burst += s.line + "\n";
  burst += R"({"ip":"198.51.100.10","xff":""})";  // a last line without a line feed
  ASSERT_TRUE(c.send(burst));
  c.shutdownWrite();
  for (const Step& s : steps) {
    EXPECT_EQ(c.readLine().value_or("<none>"), s.answer) << s.line;
  }
  EXPECT_EQ(c.readLine().value_or("<none>"), "OK") << "last line without a line feed";
  EXPECT_EQ(c.readToEnd().value_or("<open>"), "");
  EXPECT_TRUE(p->waitForStderr("connection closed"));
  EXPECT_NE(p->stderrText().find("Client connected [unix]"), std::string::npos);
}

TEST_F(SocketTest, TraceLinesNameTheLineAndTheReason) {
  auto p = std::make_unique<Process>(programPath(), [&] {
    auto a = args(socket_, pid_);
    a.push_back("-trace");
    return a;
  }());
  ASSERT_TRUE(acceptsConnections(*p, socket_));
  UnixClient c(socket_);
  ASSERT_TRUE(c.send("{\"ip\":1}\n{\"ip\":\"203.0.113.7\"}\n"));
  EXPECT_EQ(c.readLine().value_or(""), "OK");
  EXPECT_EQ(c.readLine().value_or(""), "BLOCK");
  EXPECT_TRUE(p->waitForStderr("[tarvel] processing: {\"ip\":\"203.0.113.7\"}"));
  std::string err = p->stderrText();
  EXPECT_NE(err.find("[tarvel] processing: {\"ip\":1}\n"), std::string::npos) << err;
  size_t invalid = err.find("[tarvel] {\"ip\":1} isn't valid: ");
  ASSERT_NE(invalid, std::string::npos) << err;
  size_t end = err.find('\n', invalid);
  EXPECT_EQ(err[end - 1], '!') << err;
}

// A connection whose last line does not decode: the line's trace follows its answer, and it is
// in the log by the time the client sees the connection closed. The log goes to a file, read at
// once when the close is seen, with and without a line feed after the last line.
TEST_F(SocketTest, LastLineTraceLoggedBeforeTheClose) {
  const std::string log = dir_ / "log";
  std::vector<std::string> a = {"-c", "exec \"$0\" \"$@\" 2>\"$LOG\"", programPath()};
  for (const std::string& arg : args(socket_, pid_)) a.push_back(arg);
  a.push_back("-trace");
  Process p("/bin/sh", a, {"LOG=" + log, "BLACKLIST_LOOPS=1"});
  ASSERT_TRUE(acceptsConnections(p, socket_));
  constexpr int kConnections = 200;
  int missing = 0;
  for (int i = 0; i < kConnections; i++) {
    UnixClient c(socket_);
    ASSERT_TRUE(c.connected());
    const std::string line = "not-json-" + std::to_string(i);
    ASSERT_TRUE(c.send(line + (i % 2 ? "\n" : "")));
    c.shutdownWrite();
    ASSERT_EQ(c.readToEnd().value_or("<not closed>"), "OK\n") << line;
    if (readFile(log).find("[tarvel] " + line + " isn't valid: ") == std::string::npos) missing++;
  }
  EXPECT_EQ(missing, 0) << "of " << kConnections << " connections";
}

// A line may hold 65,535 bytes before its line feed, a dropped carriage return included.
TEST_F(SocketTest, LineLengthLimit) {
  struct Case {
    size_t length;  // bytes before the line feed
    bool cr;        // whether the last of them is a carriage return
    bool lineFeed;  // false: the line is the last, ended by closing the writing side
    bool answered;
  };
  const Case cases[] = {
      {65535, false, true, true},   {65535, true, true, true},   {65536, false, true, false},
      {65536, true, true, false},   {65535, false, false, true}, {65536, false, false, false},
      {200000, false, true, false},
  };
  auto p = start();
  ASSERT_TRUE(acceptsConnections(*p, socket_));
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.length << (c.cr ? " with CR" : "") << (c.lineFeed ? "" : " at the end"));
    std::string line = std::string(R"({"ip":"203.0.113.7","cookies":")");
    size_t tail = c.cr ? 3 : 2;  // "} and the CR
    line.append(c.length - line.size() - tail, 'x');
    line += "\"}";
    if (c.cr) line += '\r';
    ASSERT_EQ(line.size(), c.length);
    UnixClient client(socket_);
    client.send(line + (c.lineFeed ? "\n" : ""));  // fails once the service has closed
    if (!c.lineFeed) client.shutdownWrite();
    if (c.answered) {
      EXPECT_EQ(client.readLine().value_or("<none>"), "BLOCK");
      if (c.lineFeed) {  // the connection goes on
        client.send("{\"ip\":\"198.51.100.1\"}\n");
        EXPECT_EQ(client.readLine().value_or("<none>"), "OK");
      }
    } else {
      EXPECT_EQ(client.readToEnd().value_or("<open>"), "");
    }
  }
  // Every connection ended with its log line, the refused ones included (and the probe that
  // waited for the service to listen).
  EXPECT_TRUE(waitForCount(*p, "connection closed", std::size(cases) + 1));
  EXPECT_EQ(countOf(p->stderrText(), "connection closed"), std::size(cases) + 1);
}

TEST_F(SocketTest, ConnectionsServedInParallel) {
  auto p = start();
  ASSERT_TRUE(acceptsConnections(*p, socket_));
  UnixClient a(socket_), b(socket_);
  ASSERT_TRUE(a.connected() && b.connected());
  ASSERT_TRUE(a.send(R"({"ip":"203.0.)"));  // a's handler now waits for the rest of the line
  ASSERT_TRUE(b.send("{\"ip\":\"198.51.100.1\"}\n{\"ip\":\"203.0.113.8\"}\n"));
  EXPECT_EQ(b.readLine().value_or("<none>"), "OK");
  EXPECT_EQ(b.readLine().value_or("<none>"), "BLOCK");
  ASSERT_TRUE(a.send("113.7\"}\n"));
  EXPECT_EQ(a.readLine().value_or("<none>"), "BLOCK");
}

// Clients that break off, send garbage, send no line feed or never read their answers cost
// only their own connections.
TEST_F(SocketTest, MisbehavingClientsDoNotDisturbOthers) {
  auto p = start();
  ASSERT_TRUE(acceptsConnections(*p, socket_));

  UnixClient midLine(socket_);
  ASSERT_TRUE(midLine.send(R"({"ip":"203.0)"));

  UnixClient garbage(socket_);
  std::string junk;
  unsigned seed = 7;
  for (int i = 0; i < 8192; i++) junk += static_cast<char>(rand_r(&seed) & 0xFF);
  ASSERT_TRUE(garbage.send(junk));

  UnixClient endless(socket_);
  endless.send(std::string(70000, 'x'));

  // Sends lines without reading an answer until both directions of the connection are full.
  UnixClient deaf(socket_);
  ASSERT_TRUE(deaf.connected());
  fcntl(deaf.fd(), F_SETFL, fcntl(deaf.fd(), F_GETFL) | O_NONBLOCK);
  const std::string lines = [] {
    std::string s;
    for (int i = 0; i < 1000; i++) s += "x\n";
    return s;
  }();
  size_t sent = 0;
  auto deadline = Clock::now() + 30s;
  while (sent < (64u << 20) && Clock::now() < deadline) {
    ssize_t n = send(deaf.fd(), lines.data(), lines.size(), MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    pollfd pfd{deaf.fd(), POLLOUT, 0};
    if (poll(&pfd, 1, 500) == 0) break;  // the service has stopped reading
  }
  EXPECT_GT(sent, 0u);

  {
    UnixClient good(socket_);
    ASSERT_TRUE(good.send("{\"ip\":\"203.0.113.7\"}\n{\"ip\":\"198.51.100.1\"}\n"));
    EXPECT_EQ(good.readLine().value_or("<none>"), "BLOCK");
    EXPECT_EQ(good.readLine().value_or("<none>"), "OK");
  }
  EXPECT_EQ(endless.readToEnd().value_or("<open>"), "");

  // Now they all go away, mid-line, mid-answer and all.
  {
    UnixClient* gone[] = {&midLine, &garbage, &deaf};
    for (UnixClient* c : gone) shutdown(c->fd(), SHUT_RDWR);
  }
  UnixClient after(socket_);
  ASSERT_TRUE(after.send("{\"ip\":\"203.0.113.8\"}\n"));
  EXPECT_EQ(after.readLine().value_or("<none>"), "BLOCK");
  EXPECT_TRUE(alive(p->pid())) << "the service died";
}

// A thousand connections open at once, each answered, twice, in its own order.
TEST_F(SocketTest, ThousandConcurrentConnections) {
  constexpr int kClients = 1000;
  rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (rl.rlim_cur < kClients + 64) GTEST_SKIP() << "descriptor limit too low: " << rl.rlim_cur;

  auto p = start();
  ASSERT_TRUE(acceptsConnections(*p, socket_));
  std::vector<std::unique_ptr<UnixClient>> clients;
  for (int i = 0; i < kClients; i++) {
    clients.push_back(std::make_unique<UnixClient>(socket_));
    ASSERT_TRUE(clients.back()->connected()) << "connection " << i << " refused";
  }
  auto lineFor = [](int i, int round) {
    bool blocked = (i + round) % 2 == 0;
    return std::string("{\"ip\":\"") + (blocked ? kBlocked : "198.51.100.1") + "\"}\n";
  };
  auto answerFor = [](int i, int round) { return (i + round) % 2 == 0 ? "BLOCK" : "OK"; };
  for (int round = 0; round < 2; round++) {
    for (int i = 0; i < kClients; i++) ASSERT_TRUE(clients[i]->send(lineFor(i, round)));
    for (int i = 0; i < kClients; i++) {
      ASSERT_EQ(clients[i]->readLine(30s).value_or("<none>"), answerFor(i, round))
          << "connection " << i << ", round " << round;
    }
  }
  EXPECT_TRUE(waitForCount(*p, "Client connected [unix]", kClients));
  clients.clear();
}

// Out of descriptors, the service keeps what it serves and takes waiting connections as
// descriptors come back, instead of ending.
TEST_F(SocketTest, RunningOutOfDescriptorsDelaysNewConnections) {
  constexpr int kClients = 100;
  auto p = start();
  ASSERT_TRUE(acceptsConnections(*p, socket_));
  rlimit tight{64, 64};
  ASSERT_EQ(prlimit(p->pid(), RLIMIT_NOFILE, &tight, nullptr), 0) << strerror(errno);
  std::vector<std::unique_ptr<UnixClient>> clients;
  for (int i = 0; i < kClients; i++) {
    clients.push_back(std::make_unique<UnixClient>(socket_));
    ASSERT_TRUE(clients.back()->connected()) << "connection " << i << " refused";
    ASSERT_TRUE(clients.back()->send("not json\n"));  // answered without asking Redis
  }
  EXPECT_TRUE(p->waitForStderr("accept paused: "));
  // Connections are taken in the order they came; each one closed makes room for the next.
  for (int i = 0; i < kClients; i++) {
    ASSERT_EQ(clients[i]->readLine(30s).value_or("<none>"), "OK") << "connection " << i;
    clients[i].reset();
  }
  EXPECT_TRUE(alive(p->pid()));
}

// --- Start-up: the PID file and the socket path ---------------------------------------------

TEST_F(SocketTest, PidFileWrittenWithoutLineEnd) {
  auto p = start();
  ASSERT_TRUE(acceptsConnections(*p, socket_));
  EXPECT_EQ(readFile(pid_), std::to_string(p->pid()));
}

TEST_F(SocketTest, PidFileModeFollowsTheUmask) {
  const std::pair<mode_t, mode_t> cases[] = {{0, 0664}, {022, 0644}, {077, 0600}};
  for (auto [mask, mode] : cases) {
    SCOPED_TRACE(::testing::Message() << "umask " << std::oct << mask);
    std::filesystem::remove(pid_);
    mode_t old = umask(mask);  // the child inherits it
    auto p = start();
    umask(old);
    ASSERT_TRUE(acceptsConnections(*p, socket_));
    struct stat st;
    ASSERT_EQ(stat(pid_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode);
  }
}

// Contents that name no living process are overwritten with the new PID.
TEST_F(SocketTest, PidFileOverwrittenUnlessItNamesALivingProcess) {
  long pidMax = std::atol(readFile("/proc/sys/kernel/pid_max").c_str());
  ASSERT_GT(pidMax, 0);
  const std::string stale = std::to_string(pidMax);  // above every ID the kernel hands out
  const std::string cases[] = {
      stale, " " + stale + "\n", "",           "  \n", "abc",      "12abc", "0x10", "0", "-1",
      "-0",  "99999999999",      "2147483648", "1 2",  "\xC2\xA0", "+0",
  };
  for (const std::string& content : cases) {
    SCOPED_TRACE("content \"" + content + "\"");
    writeFile(pid_, content);
    auto p = start();
    ASSERT_TRUE(acceptsConnections(*p, socket_));
    EXPECT_EQ(readFile(pid_), std::to_string(p->pid()));
  }
}

TEST_F(SocketTest, PidFileNamingALivingProcessRefusesTheStart) {
  const std::string self = std::to_string(getpid());  // this test program is alive
  const std::string cases[] = {self, " " + self + "\n", "\t+" + self + " \r\n",
                               "\xC2\xA0" + self + "\xE2\x80\x83"};
  for (const std::string& content : cases) {
    SCOPED_TRACE("content \"" + content + "\"");
    writeFile(pid_, content);
    auto p = start();
    std::string err = failedStart(*p);
    EXPECT_NE(err.find("pid already running: " + self + "\n"), std::string::npos) << err;
    EXPECT_EQ(readFile(pid_), content);
    EXPECT_FALSE(std::filesystem::exists(socket_));
  }
}

TEST_F(SocketTest, SecondInstanceRefusedByThePidFile) {
  auto first = start();
  ASSERT_TRUE(acceptsConnections(*first, socket_));
  auto second = start(dir_ / "other.sock");
  std::string err = failedStart(*second);
  EXPECT_NE(err.find("pid already running: " + std::to_string(first->pid())), std::string::npos)
      << err;
  EXPECT_EQ(readFile(pid_), std::to_string(first->pid()));
  UnixClient c(socket_);
  ASSERT_TRUE(c.send("{\"ip\":\"203.0.113.7\"}\n"));
  EXPECT_EQ(c.readLine().value_or("<none>"), "BLOCK");
}

// A second instance with its own PID file takes the socket path over; the first one keeps
// running but gets no new clients.
TEST_F(SocketTest, SecondInstanceTakesTheSocketPathOver) {
  auto first = start();
  ASSERT_TRUE(acceptsConnections(*first, socket_));
  UnixClient old(socket_);
  ASSERT_TRUE(old.connected());
  auto second = start(socket_, dir_ / "pid2");
  auto deadline = Clock::now() + 20s;
  bool taken = false;
  while (!taken && Clock::now() < deadline) {
    UnixClient probe(socket_);
    taken = probe.connected() && second->waitForStderr("Client connected [unix]", 100ms);
  }
  ASSERT_TRUE(taken) << second->stderrText();
  ASSERT_TRUE(old.send("{\"ip\":\"203.0.113.7\"}\n"));
  EXPECT_EQ(old.readLine().value_or("<none>"), "BLOCK") << "the first instance stopped serving";
  EXPECT_TRUE(alive(first->pid()));
}

TEST_F(SocketTest, LeftoverSocketFileRemoved) {
  {  // a socket file bound by an earlier run, no longer listened on
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, socket_.data(), socket_.size());
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
  }
  auto p = start();
  ASSERT_TRUE(acceptsConnections(*p, socket_));
  p.reset();  // killed: its socket file stays behind
  p = start();
  ASSERT_TRUE(acceptsConnections(*p, socket_));
  UnixClient c(socket_);
  ASSERT_TRUE(c.send("{\"ip\":\"203.0.113.7\"}\n"));
  EXPECT_EQ(c.readLine().value_or("<none>"), "BLOCK");
}

TEST_F(SocketTest, StartFailuresAreFatal) {
  std::filesystem::create_directory(dir_ / "dir");
  writeFile(dir_ / "plain", "a plain file in the way");
  struct Case {
    std::string name, socketPath, pidPath, message;
  };
  const Case cases[] = {
      {"empty pidfile", socket_, "", "open : "},
      {"pidfile is a directory", socket_, dir_ / "dir", "open " + dir_ / "dir"},
      {"socket path is a directory", dir_ / "dir", pid_, "remove " + dir_ / "dir"},
      // Only a socket is taken for a leftover: a plain file is more likely a mistyped path.
      {"socket path is a plain file", dir_ / "plain", pid_,
       "remove " + dir_ / "plain" + ": not a socket\n"},
      {"socket folder missing", dir_ / "none/s.sock", pid_, "listen error:"},
      {"socket path too long", dir_ / std::string(120, 's'), pid_, "listen error:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Process p(programPath(), args(c.socketPath, c.pidPath));
    std::string err = failedStart(p);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
  EXPECT_EQ(readFile(dir_ / "plain"), "a plain file in the way");
}

}  // namespace

// --- Parked requests and the shared Redis connections ---------------------------------------

// A client that half-closes still gets every answer, the last line's without a line feed too,
// and the lines behind a request that waits for Redis wait with it.
TEST_F(SocketTest, HalfClosedClientGetsEveryAnswerInOrder) {
  auto p = start();
  ASSERT_TRUE(acceptsConnections(*p, socket_));
  UnixClient c(socket_);
  ASSERT_TRUE(c.connected());
  std::string many = "198.51.100.1";
  for (int i = 2; i < 200; i++) many += ", 198.51.100." + std::to_string(i % 250);
  ASSERT_TRUE(c.send("{\"ip\":\"198.51.100.1\",\"xff\":\"" + many + ", " + kBlocked +
                     "\"}\nnot json\n{\"xff\":\"\"}\n\n{\"ip\":\"" + kBlockedToo + "\"}"));
  c.shutdownWrite();
  EXPECT_EQ(c.readToEnd().value_or("<not closed>"), "BLOCK\nOK\nOK\nOK\nBLOCK\n");
}

// Direct lookups go out together but are decided and traced one by one, in candidate order,
// stopping at the first listed address.
TEST_F(SocketTest, LookupsTracedInCandidateOrder) {
  auto p = startWith({"-trace"});
  ASSERT_TRUE(acceptsConnections(*p, socket_));
  UnixClient c(socket_);
  ASSERT_TRUE(c.send(std::string("{\"ip\":\"198.51.100.9\",\"xff\":\"") + kBlocked + ", " +
                     kBlockedToo + "\"}\n"));
  ASSERT_EQ(c.readLine().value_or("<none>"), "BLOCK");
  ASSERT_TRUE(p->waitForStderr("decision for "));
  std::string err = p->stderrText();
  std::vector<std::string> order = {"[0] ip: 198.51.100.9", "lookup decision for 198.51.100.9: OK",
                                    std::string("[1] ip: ") + kBlocked,
                                    std::string("lookup decision for ") + kBlocked + ": BLOCK",
                                    "decision for 198.51.100.9 - "};
  size_t at = 0;
  for (const std::string& line : order) {
    size_t found = err.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << err;
    at = found;
  }
  EXPECT_EQ(err.find("[2] ip:"), std::string::npos) << err;
}

// The loops' shared Redis connections log in before anything else, the "select" included:
// with the password alone and as an ACL user. A refused login fails the lookups, which pass.
TEST_F(SocketTest, SharedRedisConnectionsLogInFirst) {
  RedisServer redis;
  redis.set(std::string("bl:") + kBlocked, "1", 1);
  redis.command({"ACL", "SETUSER", "blacklist", "on", ">user-pw", "~bl:*", "+get", "+ping", "+keys",
                 "+select"});
  ASSERT_EQ(redis.command({"CONFIG", "SET", "requirepass", "pw"}), "OK");
  redis.setPassword("pw");
  struct Case {
    std::vector<std::string> env;
    const char* answer;
  };
  const Case cases[] = {
      {{"REDIS_PASSWORD=pw"}, "BLOCK"},
      {{"REDIS_USERNAME=blacklist", "REDIS_PASSWORD=user-pw"}, "BLOCK"},
      {{"REDIS_PASSWORD=wrong"}, "OK"},
      {{}, "OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env));
    std::vector<std::string> a = args(socket_, pid_);
    a.insert(a.end(), {"-redis-address", redis.address(), "-redis-database", "1"});
    Process p(programPath(), a, c.env);
    ASSERT_TRUE(acceptsConnections(p, socket_));
    UnixClient client(socket_);
    for (int i = 0; i < 3; i++) {  // the same connection serves every request
      ASSERT_TRUE(client.send(std::string("{\"ip\":\"") + kBlocked +
                              "\",\"xff\":\"\",\"cookies\":\"\"}\n"));
      EXPECT_EQ(client.readLine().value_or("<none>"), c.answer);
    }
    p.kill(SIGKILL);
    p.wait(10s);
  }
}

// A stalled Redis costs a request about one deadline however many candidates it has; the
// replies that come late are dropped and never answer a later request; a Redis connection that
// is closed under the service is replaced.
TEST_F(SocketTest, StalledAndDroppedRedisConnections) {
  RedisServer redis;
  redis.set(std::string("bl:") + kBlocked, "1");
  auto p = startWith({"-timeout=200ms"}, redis.address());
  ASSERT_TRUE(acceptsConnections(*p, socket_));
  UnixClient c(socket_);
  ASSERT_TRUE(c.send(std::string("{\"ip\":\"") + kBlocked + "\",\"xff\":\"\"}\n"));
  ASSERT_EQ(c.readLine().value_or("<none>"), "BLOCK");  // the connection to Redis is open

  std::string many;
  for (int i = 0; i < 300; i++) many += std::string(i ? "," : "") + kBlocked;
  redis.pause();
  auto started = Clock::now();
  ASSERT_TRUE(c.send("{\"xff\":\"" + many + "\"}\n"));
  auto answer = c.readLine(30s);
  auto took = Clock::now() - started;
  redis.resume();
  EXPECT_EQ(answer.value_or("<none>"), "OK");
  // One after another, 300 deadlines would take a minute.
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(waitForCount(*p, "timeout received: letting", 301));

  // The 301 late replies (all "1") arrive now: none of them may answer these requests.
  for (int i = 0; i < 20; i++) {
    ASSERT_TRUE(c.send("{\"ip\":\"198.51.100.1\",\"xff\":\"\"}\n"));
    ASSERT_EQ(c.readLine().value_or("<none>"), "OK") << i;
  }
  redis.command({"CLIENT", "KILL", "TYPE", "normal"});
  // The first request after the kill may pass on the failed connection; a new one follows.
  EXPECT_TRUE(eventually([&] {
    c.send(std::string("{\"ip\":\"") + kBlocked + "\"}\n");
    return c.readLine().value_or("<none>") == "BLOCK";
  }));
  EXPECT_TRUE(alive(p->pid()));
}

// A request whose lookups all miss their deadline logs every line of them, whole, dated and in
// candidate order, while other connections on both loops log lines of their own meanwhile.
TEST_F(SocketTest, ManyMissedDeadlinesLogEveryLineWholeAndInOrder) {
  RedisServer redis;
  std::vector<std::string> a = args(socket_, pid_);
  a.insert(a.end(), {"-redis-address", redis.address(), "-timeout=100ms", "-trace"});
  Process p(programPath(), a, {"BLACKLIST_LOOPS=2"});
  ASSERT_TRUE(acceptsConnections(p, socket_));

  constexpr int kItems = 3000;
  const auto [addresses, xff] = testing_support::forwardedList(kItems);
  UnixClient request(socket_);
  ASSERT_TRUE(request.connected());
  redis.pause();
  ASSERT_TRUE(request.send(R"({"ip":"10.0.0.1","xff":")" + xff + R"(","cookies":""})" + "\n"));

  // Other clients send lines that do not decode, one at a time, until the request is answered.
  constexpr int kOthers = 4, kMaxLines = 5000;
  std::atomic<bool> answered{false};
  std::vector<int> sent(kOthers, 0);
  std::vector<std::thread> others;
  for (int k = 0; k < kOthers; k++) {
    others.emplace_back([&, k] {
      UnixClient c(socket_);
      for (int j = 0; j < kMaxLines && !answered; j++) {
        if (!c.send("bad-" + std::to_string(k) + "-" + std::to_string(j) + "\n") ||
            c.readLine().value_or("<none>") != "OK") {
          return;
        }
        sent[k]++;
      }
    });
  }
  EXPECT_EQ(request.readLine(30s).value_or("<none>"), "OK");
  answered = true;
  for (std::thread& t : others) t.join();
  redis.resume();
  ASSERT_TRUE(p.waitForStderr("[tarvel] decision for 10.0.0.1 - "));
  for (int k = 0; k < kOthers; k++) {
    EXPECT_GT(sent[k], 0) << k;
    ASSERT_TRUE(p.waitForStderr("[tarvel] bad-" + std::to_string(k) + "-" +
                                std::to_string(sent[k] - 1) + " isn't valid: "));
  }

  // Every line begins with its date and holds no other; the request's lookup lines come in
  // candidate order, three per lookup; each client's lines come in the order it sent them.
  const std::string err = p.stderrText();
  std::vector<std::string> lookupLines;
  std::vector<int> nextOther(kOthers, 0);
  size_t start = 0;
  while (start < err.size()) {
    size_t nl = err.find('\n', start);
    ASSERT_NE(nl, std::string::npos) << "unfinished last line";
    const std::string line = err.substr(start, nl - start);
    start = nl + 1;
    ASSERT_TRUE(testing_support::oneDatedLine(line)) << "not one whole line: " << line;
    const std::string text = line.substr(20);
    if (text.rfind("[tarvel] [", 0) == 0 || text.find("timeout received") != std::string::npos) {
      lookupLines.push_back(text);
    }
    int k, j;
    if (sscanf(text.c_str(), "[tarvel] processing: bad-%d-%d", &k, &j) == 2) {
      ASSERT_TRUE(k >= 0 && k < kOthers) << line;
      ASSERT_EQ(j, nextOther[k]++) << line;
    }
  }
  for (int k = 0; k < kOthers; k++) EXPECT_EQ(nextOther[k], sent[k]) << k;
  ASSERT_EQ(lookupLines.size(), 3u * kItems);
  for (int i = 0; i < kItems; i++) {
    const std::string& addr = addresses[i];
    ASSERT_EQ(lookupLines[3 * i], "[tarvel] [" + std::to_string(i) + "] ip: " + addr);
    ASSERT_EQ(lookupLines[3 * i + 1], "timeout received: letting " + addr + " pass");
    ASSERT_EQ(lookupLines[3 * i + 2], "[tarvel] timeout received: letting " + addr + " pass");
  }
}

// Many connections with mixed requests while Redis is paused, resumed and its connections
// killed: every line is answered, in order, no unlisted address is ever blocked, and once the
// clients are gone the service holds no more threads and descriptors than before.
TEST_F(SocketTest, StressWithRedisFaultsLeavesNothingBehind) {
  RedisServer redis;
  redis.set(std::string("bl:") + kBlocked, "1");
  for (const char* mode : {"-random-sleep=false", "-cached=true"}) {
    auto p = startWith({"-timeout=30ms", "-random-sleep", mode}, redis.address());
    ASSERT_TRUE(acceptsConnections(*p, socket_));
    auto entries = [&](const std::string& what) {
      std::error_code ec;
      size_t n = 0;
      for (auto it = std::filesystem::directory_iterator(
               "/proc/" + std::to_string(p->pid()) + "/" + what, ec);
           !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        n++;
      }
      return n;
    };
    // The loops and the store have started and opened what they keep.
    {
      UnixClient warm(socket_);
      warm.send(std::string("{\"ip\":\"") + kBlocked + "\"}\n");
      ASSERT_TRUE(warm.readLine(30s));
    }
    ASSERT_TRUE(waitForCount(*p, "connection closed", 2));
    const size_t threads = entries("task"), fds = entries("fd");

    constexpr int kClients = 40, kLines = 30;
    std::vector<std::unique_ptr<UnixClient>> clients;
    for (int i = 0; i < kClients; i++) clients.push_back(std::make_unique<UnixClient>(socket_));
    auto lineFor = [](int i, int k) {
      switch ((i + k) % 4) {
        case 0:
          return std::string("{\"ip\":\"") + kBlocked + "\",\"xff\":\"198.51.100.1\"}\n";
        case 1:
          return std::string("{\"ip\":\"198.51.100.2\",\"xff\":\"198.51.100.3, 10.0.0.1\"}\n");
        case 2:
          return std::string("broken\n");
        default:
          return std::string("{\"ip\":\"10.1.1.1\",\"xff\":\"\"}\n");
      }
    };
    std::string sent[kClients];
    for (int k = 0; k < kLines; k++) {
      if (k == 10) redis.pause();
      if (k == 15) redis.resume();
      if (k == 20) redis.command({"CLIENT", "KILL", "TYPE", "normal"});
      for (int i = 0; i < kClients; i++) ASSERT_TRUE(clients[i]->send(lineFor(i, k)));
      std::this_thread::sleep_for(5ms);
    }
    for (int i = 0; i < kClients; i++) {
      for (int k = 0; k < kLines; k++) {
        std::string got = clients[i]->readLine(30s).value_or("<none>");
        if ((i + k) % 4 == 0) {
          EXPECT_TRUE(got == "OK" || got == "BLOCK") << mode << " " << i << "/" << k << ": " << got;
        } else {
          ASSERT_EQ(got, "OK") << mode << " client " << i << ", line " << k;
        }
      }
    }
    clients.clear();
    EXPECT_TRUE(waitForCount(*p, "connection closed", 2 + kClients)) << mode;
    // Each loop may keep one Redis connection open.
    const size_t loops = std::thread::hardware_concurrency();
    EXPECT_TRUE(eventually([&] {
      return entries("task") <= threads && entries("fd") <= fds + loops;
    })) << mode
        << ": threads " << entries("task") << " (were " << threads << "), descriptors "
        << entries("fd") << " (were " << fds << ")";
    p->kill(SIGTERM);
    p->wait();
  }
}
