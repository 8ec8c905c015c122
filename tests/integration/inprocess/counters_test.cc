// The in-process decisions in the service's counters: a real redis-server, a store that shares
// its snapshot (and so makes the counters file beside it), deciders deciding from that file,
// and the service's rendered metrics adding their counts to the path="inprocess" series. The
// counts live in the file, so a second store at the same path (the service restarted) still
// shows them.
#include <gtest/gtest.h>

#include <string>

#include "blacklist_decide.h"
#include "endpoint.h"
#include "metrics.h"
#include "redis_server.h"
#include "shared_snapshot_files.h"
#include "store.h"
#include "temp_dir.h"
#include "test_cookies.h"

namespace {

using testing_support::checksumCookieValue;
using testing_support::RedisServer;
using testing_support::TempDir;
using testing_support::writeTextFile;

constexpr int64_t kHourNs = 3600LL * 1'000'000'000;
constexpr char kSecret[] = "counters-secret";

std::string decide(bl_decider* d, const std::string& remote, const std::string& cookies = "") {
  return bl_decide(d, remote.data(), remote.size(), nullptr, 0, cookies.data(), cookies.size());
}

// The value of one series line in text, or -1 when it is not there.
long long seriesValue(const std::string& text, const std::string& series) {
  const size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stoll(text.substr(at + series.size() + 2));
}

TEST(InprocessCounters, ServiceExportsWhatTheLibraryDecided) {
  RedisServer redis;
  redis.set("bl:203.0.113.7", "1");
  TempDir dir;
  const std::string snapshot = dir / "snapshot";

  blacklist::BlockedIPs store(redis.address(), 0, kHourNs, {}, snapshot);
  store.refreshOnce();
  auto endpoint = blacklist::startDecisionEndpoint(dir / "metrics.sock", store, true);
  ASSERT_NE(endpoint, nullptr);

  const std::string settings = dir / "blacklist.env";
  writeTextFile(settings,
                "BLACKLIST_SHARED_SNAPSHOT=" + snapshot + "\nCHECKSUM_SECRET=" + kSecret + "\n");
  char error[256] = "";
  bl_decider* d = bl_open(settings.c_str(), error, sizeof error);
  ASSERT_NE(d, nullptr) << error;
  EXPECT_EQ(decide(d, "203.0.113.7"), "BLOCK");
  EXPECT_EQ(decide(d, "198.51.100.1"), "OK");
  EXPECT_EQ(
      decide(d, "203.0.113.7", "kiv=" + checksumCookieValue(kSecret, "203.0.113.7", "1700000000")),
      "OK");
  bl_close(d);

  const std::string text = blacklist::metrics::render();
  const struct {
    const char* series;
    long long value;
  } want[] = {
      {R"(blacklist_requests_total{path="inprocess",verdict="block"})", 1},
      {R"(blacklist_requests_total{path="inprocess",verdict="ok"})", 2},
      {R"(blacklist_passes_total{reason="not_listed"})", 1},
      {R"(blacklist_passes_total{reason="cookie_checksum"})", 1},
      {R"(blacklist_passes_total{reason="cookie_encrypted"})", 0},
      {R"(blacklist_passes_total{reason="no_snapshot"})", 0},
      {R"(blacklist_requests_total{path="socket",verdict="block"})", 0},
  };
  for (const auto& w : want)
    EXPECT_EQ(seriesValue(text, w.series), w.value) << w.series << "\n" << text;

  // The service restarted: a new store at the same path keeps the file and its counts.
  blacklist::BlockedIPs restarted(redis.address(), 0, kHourNs, {}, snapshot);
  restarted.refreshOnce();
  d = bl_open(settings.c_str(), error, sizeof error);
  ASSERT_NE(d, nullptr) << error;
  EXPECT_EQ(decide(d, "203.0.113.7"), "BLOCK");
  bl_close(d);
  EXPECT_EQ(seriesValue(blacklist::metrics::render(),
                        R"(blacklist_requests_total{path="inprocess",verdict="block"})"),
            2);
}

}  // namespace
