// Redis with a password: the credentials from the environment, AUTH on every new connection of
// the refresher and of the pool, a refused AUTH as a failed connection, and no line anywhere
// that shows the password. Against a real redis-server with requirepass and an ACL user.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "process.h"
#include "redis_client.h"
#include "redis_server.h"
#include "service_waits.h"
#include "store.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using blacklist::BlockedIPs;
using blacklist::RedisAuth;
using testing_support::LogCapture;
using testing_support::Process;
using testing_support::RedisServer;
using testing_support::TempDir;

// Distinctive enough that finding either password in captured text can only mean a leak, and
// neither contains the other, so a failed search tells which one got out.
const std::string kPassword = "pw-Xq9-never-shown";
const std::string kUserPassword = "user-pw-Zt4-never-shown";

// A server whose default user needs kPassword, with an ACL user "blacklist" (kUserPassword)
// that may only touch the blacklist's keys, and 203.0.113.7 listed.
class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key and the ACL user go in before requirepass is set: redis_ is never given the password
    // here, so commands sent through it afterwards cannot count on being accepted.
    redis_.set("bl:203.0.113.7", "1");
    // A user new to Redis starts disabled, with no keys and no commands, so "on", the key pattern
    // and each command have to be granted by name.
    redis_.command({"ACL", "SETUSER", "blacklist", "on", ">" + kUserPassword, "~bl:*", "+ping",
                    "+keys", "+get", "+set", "+del", "+scan", "+pttl", "+exists", "+select"});
    // requirepass changes the default user only; "blacklist" keeps its own password. A failure
    // here is fatal, so no test body runs against an open server.
    ASSERT_EQ(redis_.command({"CONFIG", "SET", "requirepass", kPassword}), "OK");
  }
  RedisServer redis_;
};

TEST_F(AuthTest, BothKindsOfConnectionAuthenticateFirst) {
  struct Case {
    RedisAuth auth;
    bool blocks;
    std::string logged;  // part of the refresh failure line; empty for none
  };
  // The fourth case pairs the ACL user with the default user's password, which is refused only if
  // the username really goes out with AUTH. The last has no credentials, so the server's complaint
  // is NOAUTH rather than WRONGPASS.
  const Case cases[] = {
      {{"", kPassword}, true, ""},
      {{"blacklist", kUserPassword}, true, ""},
      {{"", "wrong"}, false, "AUTH refused: WRONGPASS"},
      {{"blacklist", kPassword}, false, "AUTH refused: WRONGPASS"},
      {{"", ""}, false, "NOAUTH"},
  };
  for (const auto& c : cases) {
    // Capturing starts before the store exists, so a line logged while it is built counts too.
    LogCapture log;
    BlockedIPs store(redis_.address(), 0, 3'600'000'000'000, c.auth);
    store.refreshOnce();
    // With true the answer comes from the snapshot that refreshOnce() has just published; with
    // false Redis is asked at lookup time. A refused connection must leave the address unblocked
    // both ways.
    EXPECT_EQ(store.IsBlocked("203.0.113.7", true), c.blocks) << c.auth.username;
    EXPECT_EQ(store.IsBlocked("203.0.113.7", false), c.blocks) << c.auth.username;
    const std::string text = log.withoutDates();
    if (c.logged.empty()) {
      EXPECT_EQ(text, "");
    } else {
      // rfind with position 0 can match only at the start, so this requires the failure to be the
      // first thing logged.
      EXPECT_EQ(text.rfind("Failed to connect to Redis at " + redis_.address() + ": ", 0), 0u)
          << text;
      EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    }
    EXPECT_EQ(text.find(kPassword), std::string::npos);
    EXPECT_EQ(text.find(kUserPassword), std::string::npos);
  }
}

TEST_F(AuthTest, CredentialsComeFromTheEnvironment) {
  const TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::string& dir = tmp.path();
  // Each temporary stream closes at the end of its statement, so the files are complete before
  // loadRedisAuth() reads them.
  std::ofstream(dir + "/pw") << kPassword << "\n";
  std::ofstream(dir + "/empty") << "\n";
  struct Case {
    std::vector<std::string> env;
    RedisAuth want;
    std::string error;  // a part of the error; empty for success
  };
  // Naming the directory itself covers a path that exists but cannot be read as a file. "/empty"
  // holds just a line end, so nothing is left once that is dropped.
  const Case cases[] = {
      {{}, {}, ""},
      {{"REDIS_PASSWORD=" + kPassword}, {"", kPassword}, ""},
      {{"REDIS_USERNAME=blacklist", "REDIS_PASSWORD=" + kUserPassword},
       {"blacklist", kUserPassword},
       ""},
      {{"REDIS_PASSWORD_FILE=" + dir + "/pw"}, {"", kPassword}, ""},  // its line end dropped
      {{"REDIS_PASSWORD_FILE=" + dir + "/none"}, {}, "cannot read the Redis password file"},
      {{"REDIS_PASSWORD_FILE=" + dir}, {}, "cannot read the Redis password file"},
      {{"REDIS_PASSWORD_FILE=" + dir + "/empty"}, {}, "is empty"},
      {{"REDIS_PASSWORD=a", "REDIS_PASSWORD_FILE=" + dir + "/pw"}, {}, "set only one"},
      {{"REDIS_USERNAME=blacklist"}, {}, "REDIS_USERNAME is set but no password"},
  };
  for (const auto& c : cases) {
    // The pointers borrow from c.env, which outlives the call, and the list ends in a null pointer
    // as environ does. The test's own environment stays untouched.
    std::vector<const char*> envp;
    for (const auto& e : c.env) envp.push_back(e.c_str());
    envp.push_back(nullptr);
    const blacklist::Result<RedisAuth> got = blacklist::loadRedisAuth(envp.data());
    const std::string where = ::testing::PrintToString(c.env);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << where << ": " << got.error();
      EXPECT_EQ(got->username, c.want.username) << where;
      EXPECT_EQ(got->password, c.want.password) << where;
    } else {
      ASSERT_FALSE(got.ok()) << where;
      EXPECT_NE(got.error().find(c.error), std::string::npos) << where << ": " << got.error();
      // The "set only one" case names a file that holds kPassword, so an error quoting the file's
      // contents would be caught.
      EXPECT_EQ(got.error().find(kPassword), std::string::npos) << where;
    }
  }
}

// The programs themselves: the service blocks through an authenticated Redis, a bad password
// file stops its start, and neither it nor the tool shows the password in any line.
TEST_F(AuthTest, NoLineOfTheProgramsShowsThePassword) {
  const std::string line = "203.0.113.7///\n";
  std::string everything;
  struct Case {
    std::vector<std::string> env;
    std::string answer;
  };
  // The wrong password is kPassword plus "x", so it still contains kPassword and the search at the
  // end finds a leak of the refused one as well.
  const Case cases[] = {
      {{"REDIS_PASSWORD=" + kPassword}, "BLOCK2"},
      {{"REDIS_USERNAME=blacklist", "REDIS_PASSWORD=" + kUserPassword}, "BLOCK2"},
      {{"REDIS_PASSWORD=" + kPassword + "x"}, "OK2"},  // refused: the request passes
  };
  for (const auto& c : cases) {
    for (const char* cached : {"-cached=true", "-cached=false"}) {
      std::vector<std::string> env = c.env;
      Process p(testing_support::programPath(),
                {"-redis-address", redis_.address(), cached, "-timeout=1m", "-trace"}, env);
      // Cached answers depend on the first refresh, so the request waits until that has succeeded
      // or its failure is logged. Uncached requests need no such wait.
      if (std::string(cached) == "-cached=true") {
        ASSERT_TRUE(c.answer == "OK2" ? p.waitForStderr("Failed to connect")
                                      : testing_support::firstRefresh(p));
      }
      p.write(line);
      // End of input lets the service finish by itself, which the exit status 0 below confirms.
      p.closeStdin();
      EXPECT_EQ(p.readLine(20s).value_or("(none)"), c.answer) << cached;
      EXPECT_EQ(p.wait(20s), 0);
      everything += p.stderrAfterExit();
    }
  }

  // The password is set while the usage text is printed, so a flag default taken from the
  // environment would show up.
  Process help(testing_support::programPath(), {"-h"}, {"REDIS_PASSWORD=" + kPassword});
  EXPECT_EQ(help.wait(), 2);
  everything += help.stderrAfterExit();

  Process missing(testing_support::programPath(), {}, {"REDIS_PASSWORD_FILE=/nonexistent/pw"});
  EXPECT_EQ(missing.wait(), 1);
  const std::string why = missing.stderrAfterExit();
  EXPECT_NE(why.find("cannot read the Redis password file named by REDIS_PASSWORD_FILE "
                     "(/nonexistent/pw): No such file or directory"),
            std::string::npos)
      << why;

  for (const auto& env : std::vector<std::vector<std::string>>{
           {"REDIS_PASSWORD=" + kPassword},
           {"REDIS_USERNAME=blacklist", "REDIS_PASSWORD=" + kUserPassword},
           {"REDIS_PASSWORD=" + kPassword + "x"}}) {
    std::vector<std::string> withAddress = env;
    withAddress.push_back("REDIS_ADDRESS=" + redis_.address());
    Process ctl(testing_support::ctlProgramPath(), {"block", "198.51.100.7"}, withAddress);
    const int status = ctl.wait();
    // Only the wrong password ends in "x": the first entries of the other two end in "n" and "t",
    // so they expect 0.
    EXPECT_EQ(status, env[0].ends_with("x") ? 1 : 0);
    everything += ctl.readAll() + ctl.stderrAfterExit();
    Process list(testing_support::ctlProgramPath(), {"-h"}, withAddress);
    list.wait();
    everything += list.readAll();
  }
  // Proves that the collected text really includes a refused login; without it the two searches
  // below would also pass on empty output.
  EXPECT_NE(everything.find("AUTH refused: WRONGPASS"), std::string::npos);
  EXPECT_EQ(everything.find(kPassword), std::string::npos) << everything;
  EXPECT_EQ(everything.find(kUserPassword), std::string::npos) << everything;
}

}  // namespace
