// The socket service at its descriptor limit: clients holding every connection it can take must
// not starve the store (the refresher's connection, the direct lookups' connections), and
// clients beyond the limit are closed rather than left waiting for ever.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "process.h"
#include "redis_server.h"
#include "service_waits.h"
#include "temp_dir.h"
#include "text.h"
#include "unix_client.h"

namespace {

using namespace std::chrono_literals;
using testing_support::countOf;
using testing_support::eventually;
using testing_support::Process;
using testing_support::programPath;
using testing_support::RedisServer;
using testing_support::TempDir;
using testing_support::UnixClient;

bool waitForCount(Process& p, const std::string& needle, size_t n, std::chrono::seconds limit) {
  return eventually([&] { return countOf(p.stderrText(), needle) >= n; }, limit);
}

const std::string kBlockedLine = "{\"ip\":\"203.0.113.7\",\"xff\":\"\",\"cookies\":\"\"}\n";

// One service with a descriptor limit that leaves room for some 60 connections besides the
// store's reserve, and one client more than the limit itself.
void holdEveryConnection(const RedisServer& redis, bool cached) {
  SCOPED_TRACE(cached ? "cached" : "direct");
  const TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::string& dir = tmp.path();
  const std::string socketPath = dir + "/s.sock";
  cpu_set_t cpus;
  sched_getaffinity(0, sizeof cpus, &cpus);
  const int limit = 10 * CPU_COUNT(&cpus) + 80;
  Process p(programPath(),
            {"-socket", socketPath, "-pidfile", dir + "/pid", "-redis-address", redis.address(),
             std::string("-cached=") + (cached ? "true" : "false"), "-timeout=1m", "-trace"},
            {}, limit);
  ASSERT_TRUE(p.waitForStderr("open file limit is " + std::to_string(limit), 20s))
      << p.stderrText();
  if (cached) {
    ASSERT_TRUE(testing_support::firstRefresh(p, 20s));
  }

  std::vector<std::unique_ptr<UnixClient>> clients;
  for (int i = 0; i < limit; i++) {
    clients.push_back(std::make_unique<UnixClient>(socketPath));
    ASSERT_TRUE(clients.back()->connected()) << i;
    ASSERT_TRUE(clients.back()->send(kBlockedLine));
  }
  // The service takes clients in order while it has room; those get their answer.
  size_t served = 0;
  while (served < clients.size() && clients[served]->readLine(3s).value_or("") == "BLOCK") {
    served++;
  }
  EXPECT_GE(served, 40u);
  EXPECT_LT(served, clients.size());
  EXPECT_TRUE(p.waitForStderr("accept paused: ", 5s));
  // The rest are closed unanswered once no connection has ended for a while.
  for (size_t i = served; i < clients.size(); i++) {
    EXPECT_TRUE(clients[i]->closedByPeer(30s)) << "client " << i << " left waiting";
  }
  EXPECT_TRUE(p.waitForStderr("waiting connections: no descriptor came free", 5s));

  // With every connection held, the store still works: the next refresh still loads the
  // blacklist, and direct lookups still get connections to Redis.
  if (cached) {
    EXPECT_TRUE(waitForCount(p, "pulled blacklist fron redis", 2, 30s));
  }
  for (size_t i = 0; i < served; i++) {
    ASSERT_TRUE(clients[i]->send(kBlockedLine));
    EXPECT_EQ(clients[i]->readLine(10s).value_or("<none>"), "BLOCK") << "client " << i;
  }
  EXPECT_EQ(countOf(p.stderrText(), "Failed to connect"), 0u) << p.stderrText().substr(0, 2000);
  EXPECT_EQ(countOf(p.stderrText(), "timeout received"), 0u);

  // Once clients leave, new ones are taken again. Until the service has seen them go, a new
  // client may still meet the pause and be closed as one that waited in vain: try again then.
  clients.clear();
  std::string answer;
  EXPECT_TRUE(eventually(
      [&] {
        UnixClient late(socketPath);
        answer = late.send(kBlockedLine) ? late.readLine(5s).value_or("<none>") : "<closed>";
        return answer == "BLOCK";
      },
      30s, 200ms))
      << answer;
}

// Both ways of looking up at once, so that the cached one's wait for a refresh is shared.
TEST(DescriptorLimit, StoreKeepsBlockingWhileClientsHoldEveryConnection) {
  RedisServer redis;
  redis.set("bl:203.0.113.7", "1");
  std::thread cached([&] { holdEveryConnection(redis, true); });
  holdEveryConnection(redis, false);
  cached.join();
}

}  // namespace
