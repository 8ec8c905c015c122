// blacklistctl against a real redis-server, and against the real service for its cookies and
// its probe.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cookie_mint.h"
#include "eventually.h"
#include "flags.h"
#include "process.h"
#include "redis_server.h"
#include "service_waits.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ctlProgramPath;
using testing_support::Process;
using testing_support::programPath;
using testing_support::RedisServer;
using testing_support::TempDir;
using Clock = std::chrono::steady_clock;

struct Ran {
  int status;
  std::string out, err;
};

Ran runCtl(std::vector<std::string> args, std::vector<std::string> env,
           std::chrono::milliseconds limit = 30s) {
  Process p(ctlProgramPath(), std::move(args), std::move(env));
  p.closeStdin();
  std::string out = p.readAll(limit);
  int status = p.wait(limit);
  return {status, out, p.stderrAfterExit()};
}

class CtlTest : public ::testing::Test {
 protected:
  // The tool's own tests run on a server without KEYS, so that only SCAN can list.
  explicit CtlTest(std::vector<std::string> serverArgs = {"--rename-command", "KEYS", ""})
      : redis_(RedisServer::Transport::kUnix, std::move(serverArgs)) {}

  Ran ctl(std::vector<std::string> args, std::vector<std::string> extraEnv = {}) {
    extraEnv.push_back("REDIS_ADDRESS=" + redis_.address());
    return runCtl(std::move(args), std::move(extraEnv));
  }
  RedisServer redis_;
};

// However the operator types an address, the key is the one the service asks for.
TEST_F(CtlTest, BlockWritesTheCanonicalKey) {
  struct Case {
    std::string typed, key;
  };
  const Case cases[] = {
      {"2001:DB8:0:0::7", "bl:2001:db8::7"},      {"::ffff:203.0.113.7", "bl:203.0.113.7"},
      {"198.51.100.1", "bl:198.51.100.1"},        {"010.000.000.001", "bl:10.0.0.1"},
      {"FD12:00AB:0:0:0:0:0:1", "bl:fd12:ab::1"}, {"::10.0.0.1", "bl:::a00:1"},
  };
  std::vector<std::string> args = {"block"};
  for (const auto& c : cases) args.push_back(c.typed);
  Ran r = ctl(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("within 15s"), std::string::npos) << r.out;
  for (const auto& c : cases) {
    EXPECT_EQ(redis_.command({"GET", c.key}), "1") << c.typed;
    EXPECT_EQ(redis_.command({"PTTL", c.key}), "-1") << c.typed;
  }

  // Listed all the same, with a note on standard error for each private address only.
  EXPECT_EQ(r.err,
            "note: 10.0.0.1 is private: the service with its default settings never looks it up, "
            "so this key blocks only where it runs with -ignore-private-ips=false\n"
            "note: fd12:ab::1 is private: the service with its default settings never looks it "
            "up, so this key blocks only where it runs with -ignore-private-ips=false\n");

  r = ctl({"block", "-for", "1h", "203.0.113.9"});
  ASSERT_EQ(r.status, 0) << r.err;
  const long ttl = std::stol(redis_.command({"PTTL", "bl:203.0.113.9"}));
  EXPECT_GT(ttl, 3'590'000);
  EXPECT_LE(ttl, 3'600'000);
}

// Nothing is written when any argument is wrong; the error says what to do.
TEST_F(CtlTest, BlockRefusesWhatIsNoAddress) {
  const std::vector<std::vector<std::string>> cases = {
      {"block", "203.0.113.7:80"},
      {"block", "[2001:db8::1]"},
      {"block", "fe80::1%eth0"},
      {"block", "203.0.113.7", "nonsense"},
      {"block"},
      {"block", "-for", "5", "203.0.113.7"},
      {"block", "-for=-1s", "203.0.113.7"},
      {"unblock", "1.2.3"},
  };
  for (const auto& args : cases) {
    Ran r = ctl(args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args);
    EXPECT_NE(r.err.find("-h\" for"), std::string::npos) << r.err;
  }
  EXPECT_EQ(redis_.command({"DBSIZE"}), "0");
  EXPECT_NE(ctl({"block", "nonsense"}).err.find("\"nonsense\" is not an IP address"),
            std::string::npos);
}

TEST_F(CtlTest, UnblockDeletesTheKey) {
  ASSERT_EQ(ctl({"block", "203.0.113.7", "2001:db8::7"}).status, 0);
  Ran r = ctl({"unblock", "::FFFF:203.0.113.7", "198.51.100.1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(redis_.command({"EXISTS", "bl:203.0.113.7"}), "0");  // gone, never "0"
  EXPECT_EQ(redis_.command({"GET", "bl:2001:db8::7"}), "1");
  EXPECT_NE(r.out.find("unlisted 203.0.113.7"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("198.51.100.1 was not listed"), std::string::npos) << r.out;
}

// Many pages of SCAN (the server here has no KEYS at all), time to live, and keys that no
// lookup can match.
TEST_F(CtlTest, ListStreamsEveryKeyWithItsTimeToLive) {
  redis_.command({"EVAL",
                  "for i = 1, 2500 do redis.call('set', 'bl:10.9.' .. math.floor(i / 256) .. "
                  "'.' .. (i % 256), '1') end",
                  "0"});
  redis_.set("other:1.2.3.4", "1");
  redis_.set("bl:2001:DB8::1", "1");
  redis_.set("bl:junk", "1");
  ASSERT_EQ(ctl({"block", "-for", "90m", "203.0.113.7"}).status, 0);

  Ran r = ctl({"list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("2503 listed"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("10.9.9.196\tno expiry\n"), std::string::npos);
  EXPECT_TRUE(r.out.find("203.0.113.7\t1h30m0s\n") != std::string::npos ||
              r.out.find("203.0.113.7\t1h29m59s\n") != std::string::npos)
      << r.out.substr(0, 200);
  EXPECT_NE(r.out.find("2001:DB8::1\tno expiry\t(not canonical: the service asks for "
                       "2001:db8::1)\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("junk\tno expiry\t(not an address"), std::string::npos);
  EXPECT_EQ(r.out.find("other:"), std::string::npos);
}

// The service's settings, names, grammar and environment: the command line wins.
TEST_F(CtlTest, SettingsAsTheServiceReadsThem) {
  Ran r = runCtl({"-redis-address", redis_.address(), "--redis-database=3", "block", "192.0.2.9"},
                 {"REDIS_ADDRESS=/nonexistent/redis.sock", "REDIS_DATABASE=x"});
  // REDIS_DATABASE is not read at all once the command line gave the database.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(redis_.command({"GET", "bl:192.0.2.9"}, 3), "1");

  r = runCtl({"block", "192.0.2.9"}, {"REDIS_ADDRESS=" + redis_.address(), "REDIS_DATABASE=2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(redis_.command({"GET", "bl:192.0.2.9"}, 2), "1");

  // A negative database number, which the service would take for database 0, is refused in
  // the style of the service's own settings errors, and nothing is written.
  r = ctl({"-redis-database", "-1", "block", "192.0.2.9"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
            "blacklistctl: invalid value -1 for flag -redis-database: not a database number (0 "
            "or more)");
  r = ctl({"block", "192.0.2.9"}, {"REDIS_DATABASE=-1"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
            "blacklistctl: invalid value -1 for environment variable redis-database: not a "
            "database number (0 or more)");
  EXPECT_EQ(redis_.command({"EXISTS", "bl:192.0.2.9"}), "0");

  r = ctl({"-nope", "list"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
            "blacklistctl: flag provided but not defined: -nope");

  // -version stops before the command, and before Redis.
  r = runCtl({"-version", "list"}, {"REDIS_ADDRESS=/nonexistent/redis.sock"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "blacklistctl version " + std::string(blacklist::kVersion) + "\n");
  EXPECT_EQ(r.err, "");

  r = ctl({"-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("  -version=false: Show the program version\n"), std::string::npos);
  EXPECT_NE(r.out.find("  -redis-address=\"127.0.0.1:6379\": The address of the redis server\n"),
            std::string::npos);

  r = runCtl({"list"}, {"REDIS_ADDRESS=/nonexistent/redis.sock"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Redis at /nonexistent/redis.sock: "), std::string::npos) << r.err;
}

// --- Cookies ---------------------------------------------------------------------------------

const std::string kSecret = "s3cret";
const std::string kKeyB64 = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";  // 32 bytes
const std::string kKey = "0123456789abcdef0123456789abcdef";

// The real service, with 203.0.113.7 listed, answers a request from 203.0.113.7 behind
// 2001:db8::1 carrying the cookie.
std::string serviceAnswer(const RedisServer& redis, const std::string& cookieValue,
                          bool encrypted) {
  std::vector<std::string> args = {"-redis-address", redis.address(),    "-cached=false",
                                   "-timeout=1m",    "-checksum-secret", kSecret};
  if (encrypted) args.insert(args.end(), {"-cookie-key", kKeyB64});
  Process p(programPath(), args);
  p.write("203.0.113.7/2001:db8::1/x/a=b; kiv=" + cookieValue + "\n");
  p.closeStdin();
  return p.readLine(20s).value_or("(no answer)");
}

TEST_F(CtlTest, MintedCookiesAreWhatTheServiceAccepts) {
  redis_.set("bl:203.0.113.7", "1");
  const std::vector<std::string> list = {"203.0.113.7", "2001:db8::1"};
  const std::vector<std::string> secretEnv = {"CHECKSUM_SECRET=" + kSecret};

  Ran checksum = ctl({"cookie", "-addresses", "::ffff:203.0.113.7, 2001:DB8::1"}, secretEnv);
  ASSERT_EQ(checksum.status, 0) << checksum.err;
  const std::string value = checksum.out.substr(0, checksum.out.find('\n'));
  const std::string timestamp = value.substr(0, value.find('.'));
  EXPECT_EQ(value, blacklist::checksumCookieValue(kSecret, list, timestamp));
  const long expiry = std::stol(timestamp);
  EXPECT_NEAR(expiry, static_cast<long>(time(nullptr)) + 86400, 5);
  EXPECT_EQ(serviceAnswer(redis_, value, false), "OK2");
  EXPECT_EQ(serviceAnswer(redis_, value + "0", false), "BLOCK2");

  Ran encrypted = ctl(
      {"-cookie-key", kKeyB64, "cookie", "-for", "10m", "-addresses", "2001:db8::1"}, secretEnv);
  ASSERT_EQ(encrypted.status, 0) << encrypted.err;
  const std::string sealed = encrypted.out.substr(0, encrypted.out.find('\n'));
  EXPECT_EQ(sealed.find_first_of("+/="), std::string::npos) << sealed;  // percent-encoded
  EXPECT_EQ(serviceAnswer(redis_, sealed, true), "OK2");
  EXPECT_EQ(ctl({"-cookie-key", kKeyB64, "cookie", "-check", sealed, "-addresses",
                 "203.0.113.7,2001:db8::1"},
                secretEnv)
                .status,
            0);
}

// -check: exit status 0 only for a cookie the service takes, and the reason otherwise.
TEST_F(CtlTest, CheckSaysWhyACookieIsRefused) {
  const std::vector<std::string> list = {"203.0.113.7"};
  const int64_t now = time(nullptr);
  const std::string good = *blacklist::encryptedCookieValue(kKey, kSecret, list, now + 600);
  const std::string sum = blacklist::checksumCookieValue(kSecret, list, "1700000000");
  std::string upper = sum;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  std::string barePlus = *blacklist::encryptedCookieValue(kKey, kSecret, list, now + 600);
  for (int i = 0; barePlus.find("%2B") == std::string::npos && i < 200; i++) {
    barePlus = *blacklist::encryptedCookieValue(kKey, kSecret, list, now + 600);
  }
  ASSERT_NE(barePlus.find("%2B"), std::string::npos);
  barePlus.replace(barePlus.find("%2B"), 3, "+");

  struct Case {
    std::string value, key, secret, addresses;
    int status;
    std::string says;
  };
  const Case cases[] = {
      {good, kKeyB64, kSecret, "203.0.113.7", 0, "valid: "},
      {good, kKeyB64, kSecret, "198.51.100.1, ::ffff:203.0.113.7", 0, "valid: "},
      {*blacklist::encryptedCookieValue(kKey, kSecret, list, now - 10), kKeyB64, kSecret,
       "203.0.113.7", 1, "not valid: expired at "},
      {good, kKeyB64, kSecret, "203.0.113.8", 1, "not valid: wrong address list"},
      {good, kKeyB64, "other", "203.0.113.7", 1, "not valid: wrong secret"},
      {good, "ZmVkY2JhOTg3NjU0MzIxMGZlZGNiYTk4NzY1NDMyMTA=", kSecret, "203.0.113.7", 1,
       "not valid: wrong cookie key"},
      {barePlus, kKeyB64, kSecret, "203.0.113.7", 1, "must be sent as %2B"},
      {"%zz" + good, kKeyB64, kSecret, "203.0.113.7", 1, "not valid: bad encoding"},
      {"AAAA", kKeyB64, kSecret, "203.0.113.7", 1, "not valid: bad encoding"},
      {sum, "", kSecret, "203.0.113.7", 0, "valid: "},
      {sum, "", kSecret, "203.0.113.7,198.51.100.1", 1, "not valid: wrong secret or wrong"},
      {sum, "", "other", "203.0.113.7", 1, "not valid: wrong secret or wrong"},
      {upper, "", kSecret, "203.0.113.7", 1, "lower-case"},
      {"1700000000", "", kSecret, "203.0.113.7", 1, "not valid: bad encoding"},
  };
  for (const auto& c : cases) {
    Ran r = ctl({"-cookie-key", c.key, "-checksum-secret", c.secret, "cookie", "-check", c.value,
                 "-addresses", c.addresses});
    EXPECT_EQ(r.status, c.status) << c.says << ": " << r.out << r.err;
    EXPECT_EQ(r.out.rfind(c.says, 0) == 0 || r.out.find(c.says) != std::string::npos, true)
        << c.says << ": " << r.out;
  }

  EXPECT_EQ(ctl({"cookie"}).status, 2);
  EXPECT_EQ(ctl({"cookie", "-addresses", "203.0.113.7,x"}).status, 2);
  EXPECT_EQ(ctl({"-cookie-key", "!!", "cookie", "-addresses", "203.0.113.7"}).status, 1);
}

// --- probe -----------------------------------------------------------------------------------

class ProbeTest : public CtlTest {
 protected:
  ProbeTest() : CtlTest({}) {}  // the service's refresh needs KEYS

  // The service in socket mode, in its default snapshot mode, on redis_.
  void startService() {
    service_ = std::make_unique<Process>(
        programPath(), std::vector<std::string>{"-socket", socket_, "-pidfile", dir_ / "pid",
                                                "-redis-address", redis_.address(), "-trace"});
    ASSERT_TRUE(testing_support::acceptsConnections(*service_, socket_));
    // The first refresh has published: a canary listed from now on waits for the next one.
    ASSERT_TRUE(testing_support::firstRefresh(*service_)) << service_->stderrText();
  }
  Ran probe(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"probe", "-socket", socket_};
    args.insert(args.end(), extra.begin(), extra.end());
    return ctl(args);
  }

  TempDir dir_;
  std::string socket_ = dir_ / "s.sock";
  std::unique_ptr<Process> service_;
};

// The service blocks a newly listed canary only after its next refresh (up to 15s later): the
// probe waits for that, also when the probe that listed the canary was cut short, and a probe
// that fails leaves no canary behind that would make the next one judge too early.
TEST_F(ProbeTest, JudgesTheCanaryOnlyOnceTheServiceCanHaveIt) {
  startService();
  const std::vector<std::string> probeArgs = {"probe", "-socket", socket_};
  auto canaryListed = [&] { return redis_.command({"EXISTS", "bl:192.0.2.1"}) == "1"; };

  Ran r = probe({"-socket", dir_ / "nothing.sock"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot connect to the service"), std::string::npos) << r.err;
  EXPECT_FALSE(canaryListed());

  // A probe killed while it waits for the refresh (a monitor's time limit, say).
  {
    Process cut(ctlProgramPath(), probeArgs, {"REDIS_ADDRESS=" + redis_.address()});
    ASSERT_TRUE(testing_support::eventually(canaryListed, 10s));
    cut.kill(SIGKILL);
    cut.wait();
  }
  // Listed now, but not yet in the service's snapshot: this probe waits for the refresh.
  r = probe();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "ok: the service at " + socket_ +
                       " blocks the canary 192.0.2.1 and passes 192.0.2.2\n");
  EXPECT_EQ(redis_.command({"GET", "bl:192.0.2.1"}), "1");

  // Blocked now: the next probe passes at once, whatever it allows.
  r = probe({"-wait", "0s"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(probe({"-canary", "192.0.2.1:80"}).status, 2);
}

// A service that reads another Redis never blocks the canary: the probe that listed it says so
// once its allowance has run out, and takes it away again.
TEST_F(ProbeTest, TakesAwayTheCanaryItListedWhenItFails) {
  startService();
  RedisServer other;
  Ran r =
      runCtl({"probe", "-socket", socket_, "-wait", "600ms"}, {"REDIS_ADDRESS=" + other.address()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("answers \"OK\" for the listed canary 192.0.2.1: it no longer blocks"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(other.command({"DBSIZE"}), "0");
}

TEST_F(ProbeTest, FailsWithOneLineSayingWhy) {
  startService();
  // A service that reads another Redis than the canary's: it no longer blocks.
  RedisServer other;
  other.set("bl:192.0.2.1", "1");
  Ran r = runCtl({"probe", "-socket", socket_}, {"REDIS_ADDRESS=" + other.address()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("answers \"OK\" for the listed canary 192.0.2.1: it no longer blocks"),
            std::string::npos)
      << r.err;

  // A hung service: it accepts, but never answers.
  service_->kill(SIGSTOP);
  r = runCtl({"probe", "-socket", socket_}, {"REDIS_ADDRESS=" + other.address()});
  service_->kill(SIGCONT);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("did not answer within 1s"), std::string::npos) << r.err;

  // A stopped service.
  service_.reset();
  r = runCtl({"probe", "-socket", socket_}, {"REDIS_ADDRESS=" + other.address()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot connect to the service at " + socket_), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;

  r = runCtl({"probe"}, {"REDIS_ADDRESS=" + other.address()});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("give -socket PATH or set SOCKET"), std::string::npos) << r.err;
}

}  // namespace
