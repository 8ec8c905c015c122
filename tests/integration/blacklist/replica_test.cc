// One Redis replica per front-end host: the service reads a local replica over a Unix socket
// while blacklistctl writes to the primary, and the service blocks the address after the
// replica has it and its next refresh has run.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "eventually.h"
#include "process.h"
#include "redis_server.h"
#include "service_waits.h"

namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::firstRefresh;
using testing_support::Process;
using testing_support::RedisServer;

TEST(ReplicaTest, ServiceOnTheReplicaBlocksWhatTheToolWroteToThePrimary) {
  RedisServer primary(RedisServer::Transport::kTcp);
  RedisServer replica(RedisServer::Transport::kUnix,
                      {"--replicaof", "127.0.0.1", std::to_string(primary.port())});
  ASSERT_TRUE(eventually(
      [&] {
        return replica.command({"INFO", "replication"}).find("master_link_status:up") !=
               std::string::npos;
      },
      20s, 20ms));

  // The filter, in its default snapshot mode, reading the replica.
  Process service(testing_support::programPath(), {"-redis-address", replica.address(), "-trace"});
  // A replica still loading its first copy fails a refresh: the next one comes 15s later.
  ASSERT_TRUE(firstRefresh(service, 40s)) << service.stderrText();
  service.write("203.0.113.7///\n");
  EXPECT_EQ(service.readLine(), "OK2");

  Process ctl(testing_support::ctlProgramPath(), {"block", "203.0.113.7"},
              {"REDIS_ADDRESS=" + primary.address()});
  ASSERT_EQ(ctl.wait(), 0) << ctl.stderrAfterExit();
  EXPECT_EQ(primary.command({"GET", "bl:203.0.113.7"}), "1");
  // A replica refuses writes: the tool must be pointed at the primary.
  EXPECT_EQ(replica.command({"SET", "bl:x", "1"}).rfind("ERR: READONLY", 0), 0u);

  // The next refresh (within 15s) publishes the replica's copy.
  std::string answer;
  eventually(
      [&] {
        service.write("203.0.113.7///\n");
        answer = service.readLine().value_or("(none)");
        return answer == "BLOCK2";
      },
      25s, 250ms);
  EXPECT_EQ(answer, "BLOCK2");
  EXPECT_EQ(replica.command({"GET", "bl:203.0.113.7"}), "1");
  service.closeStdin();
  EXPECT_EQ(service.wait(), 0);
}

}  // namespace
