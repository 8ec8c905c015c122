// decide() against a real Redis: the lookups stop at the first blacklisted candidate, and the
// cookie check still sees every candidate of the request.
#include <gtest/gtest.h>

#include <string>

#include "address.h"
#include "log_capture.h"
#include "redis_server.h"
#include "scoped_trace.h"
#include "settings.h"
#include "store.h"
#include "test_cookies.h"
#include "verdict.h"

namespace blacklist {
namespace {

using testing_support::sha256Hex;

class DecideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    buildPrivateRanges();
    redis_.set("bl:198.51.100.2", "1");
    store_ = new BlockedIPs(redis_.address(), 0, 3'600'000'000'000);
    store_->refreshOnce();
  }
  void TearDown() override { delete store_; }

  testing_support::RedisServer redis_;
  BlockedIPs* store_ = nullptr;
  Settings s_;
  testing_support::ScopedTrace trace_{false};  // the trace switch is process-wide
};

TEST_F(DecideTest, FirstBlockEndsTheLookupsButTheCookieSeesAll) {
  trace_.set(true);
  s_.checksumSecret = "s3cret";
  const std::string xff = "198.51.100.2, 198.51.100.3";
  {
    testing_support::LogCapture log;
    EXPECT_EQ(decide("198.51.100.1", xff, "", *store_, s_), kBLOCK);
    std::string lines = log.withoutDates();
    EXPECT_NE(lines.find("[tarvel] [1] ip: 198.51.100.2\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("[tarvel] lookup decision for 198.51.100.2: BLOCK\n"), std::string::npos);
    EXPECT_EQ(lines.find("[2] ip:"), std::string::npos) << "C must not be looked up";
    EXPECT_NE(lines.find("has no valid cookie!"), std::string::npos);
  }
  // The checksum covers all three candidates, the unvisited third one included.
  std::string all = sha256Hex("s3cret|[198.51.100.1 198.51.100.2 198.51.100.3]|1700000000");
  std::string two = sha256Hex("s3cret|[198.51.100.1 198.51.100.2]|1700000000");
  EXPECT_EQ(decide("198.51.100.1", xff, "kiv=1700000000." + all, *store_, s_), kOK);
  EXPECT_EQ(decide("198.51.100.1", xff, "kiv=1700000000." + two, *store_, s_), kBLOCK);
}

TEST_F(DecideTest, DirectAndCachedLookupsAgree) {
  for (bool cached : {true, false}) {
    s_.cached = cached;
    s_.timeoutNs = 2'000'000'000;
    EXPECT_EQ(decide("198.51.100.2", "", "", *store_, s_), kBLOCK) << cached;
    EXPECT_EQ(decide("::ffff:198.51.100.2", "", "", *store_, s_), kBLOCK) << cached;
    EXPECT_EQ(decide("198.51.100.1", "10.0.0.1, 198.51.100.3", "", *store_, s_), kOK) << cached;
  }
}

// The caller's `cached` chooses the lookup: a key set after the snapshot was taken is seen only
// by a direct GET.
TEST_F(DecideTest, CachedSettingChoosesSnapshotOrRedis) {
  redis_.set("bl:198.51.100.9", "1");
  s_.timeoutNs = 2'000'000'000;
  s_.cached = true;
  EXPECT_EQ(decide("198.51.100.9", "", "", *store_, s_), kOK);
  s_.cached = false;
  EXPECT_EQ(decide("198.51.100.9", "", "", *store_, s_), kBLOCK);
}

}  // namespace
}  // namespace blacklist
