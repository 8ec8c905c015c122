// The in-process decisions counted in the counters file beside the snapshot: each answer with
// its pass reason as the service counts it, the slot given back at bl_close, a decider that
// finds no usable counters file answering as ever, and exact sums from many threads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "blacklist_decide.h"
#include "shared_counters.h"
#include "shared_snapshot_files.h"
#include "temp_dir.h"
#include "test_cookies.h"

namespace {

using blacklist::SharedCount;
using blacklist::SharedCounters;
using blacklist::SharedTotals;
using testing_support::checksumCookieValue;
using testing_support::encryptedCookieValue;
using testing_support::kSecondNs;
using testing_support::StderrCapture;
using testing_support::TempDir;
using testing_support::wallNowNs;
using testing_support::writeSnapshotFile;
using testing_support::writeTextFile;

constexpr char kSecret[] = "s3cret";
const std::string kKey = "0123456789abcdef0123456789abcdef";
const std::string kKeyBase64 = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";

bl_decider* openDecider(const TempDir& dir, const std::string& lines = "") {
  const std::string settings = dir / "blacklist.env";
  writeTextFile(settings, "BLACKLIST_SHARED_SNAPSHOT=" + (dir / "snapshot") +
                              "\nCHECKSUM_SECRET=" + kSecret + "\n" + lines);
  char error[256] = "";
  bl_decider* d = bl_open(settings.c_str(), error, sizeof error);
  EXPECT_NE(d, nullptr) << error;
  return d;
}

std::string decide(bl_decider* d, const std::string& remote, const std::string& xff = "",
                   const std::string& cookies = "") {
  return bl_decide(d, remote.data(), remote.size(), xff.data(), xff.size(), cookies.data(),
                   cookies.size());
}

SharedTotals totals(const TempDir& dir) {
  auto c = SharedCounters::open(dir / "snapshot.counters", false);
  EXPECT_TRUE(c.ok()) << c.error();
  return c ? (*c)->totals() : SharedTotals{};
}

// ok, block, not_listed, cookie_checksum, cookie_encrypted, no_snapshot
SharedTotals counts(uint64_t ok, uint64_t block, uint64_t notListed, uint64_t checksum,
                    uint64_t encrypted, uint64_t noSnapshot) {
  return {ok, block, notListed, checksum, encrypted, noSnapshot};
}

TEST(Counting, EveryAnswerWithItsPassReason) {
  TempDir dir;
  ASSERT_TRUE(blacklist::ensureSharedCounters(dir / "snapshot.counters").ok());
  writeSnapshotFile(dir / "snapshot", {"203.0.113.7"});
  const std::string checksum =
      "kiv=" + checksumCookieValue(kSecret, "203.0.113.7 198.51.100.1", "1700000000");
  const std::string encrypted =
      "kiv=" + encryptedCookieValue(kKey, std::string(kSecret) + "|203.0.113.7|4102444800");

  bl_decider* d = openDecider(dir);
  EXPECT_EQ(decide(d, "198.51.100.1"), "OK");
  EXPECT_EQ(decide(d, "not an address"), "OK");  // nothing to look up: not listed
  EXPECT_EQ(decide(d, "203.0.113.7"), "BLOCK");
  EXPECT_EQ(decide(d, "203.0.113.7", "198.51.100.1", checksum), "OK");
  EXPECT_EQ(decide(d, "203.0.113.7", "198.51.100.1", "kiv=tampered"), "BLOCK");
  EXPECT_EQ(totals(dir), counts(3, 2, 2, 1, 0, 0));
  bl_close(d);

  d = openDecider(dir, "COOKIE_KEY=" + kKeyBase64 + "\n");
  EXPECT_EQ(decide(d, "203.0.113.7", "", encrypted), "OK");
  EXPECT_EQ(totals(dir), counts(4, 2, 2, 1, 1, 0));
  bl_close(d);

  // Stale, then missing: every request passes, as a fail-open.
  StderrCapture err(dir / "stderr");
  writeSnapshotFile(dir / "snapshot", {"203.0.113.7"}, wallNowNs() - 3600 * kSecondNs);
  d = openDecider(dir);
  EXPECT_EQ(decide(d, "203.0.113.7"), "OK");
  bl_close(d);
  ASSERT_EQ(unlink((dir / "snapshot").c_str()), 0);
  d = openDecider(dir);
  EXPECT_EQ(decide(d, "203.0.113.7"), "OK");
  EXPECT_EQ(decide(d, "198.51.100.1"), "OK");
  EXPECT_EQ(totals(dir), counts(7, 2, 2, 1, 1, 3));
  bl_close(d);
}

TEST(Counting, SlotGivenBackAtCloseAndTakenAgain) {
  TempDir dir;
  ASSERT_TRUE(blacklist::ensureSharedCounters(dir / "snapshot.counters").ok());
  writeSnapshotFile(dir / "snapshot", {"203.0.113.7"});
  auto view = SharedCounters::open(dir / "snapshot.counters", false);
  ASSERT_TRUE(view.ok()) << view.error();
  const auto owner = [&](uint32_t i) { return std::atomic_ref((*view)->slot(i)->owner).load(); };

  bl_decider* a = openDecider(dir);
  bl_decider* b = openDecider(dir);
  EXPECT_EQ(owner(0), static_cast<uint64_t>(getpid()));
  EXPECT_EQ(owner(1), static_cast<uint64_t>(getpid()));
  EXPECT_EQ(decide(a, "203.0.113.7"), "BLOCK");
  bl_close(a);
  EXPECT_EQ(owner(0), 0u);
  EXPECT_EQ((*view)->slot(0)->counts[static_cast<size_t>(SharedCount::kBlock)], 1u);
  a = openDecider(dir);
  EXPECT_EQ(owner(0), static_cast<uint64_t>(getpid()));
  EXPECT_EQ(decide(a, "203.0.113.7"), "BLOCK");
  EXPECT_EQ((*view)->slot(0)->counts[static_cast<size_t>(SharedCount::kBlock)], 2u);
  bl_close(a);
  bl_close(b);
}

// No counters file, or a damaged one: the answers are the same and nothing is said; a file
// made later is found when the decider next opens the snapshot file.
TEST(Counting, NoUsableCountersFileChangesNoAnswer) {
  TempDir dir;
  writeSnapshotFile(dir / "snapshot", {"203.0.113.7"});
  writeTextFile(dir / "snapshot.counters", "not counters");
  StderrCapture err(dir / "stderr");
  bl_decider* d = openDecider(dir);
  EXPECT_EQ(decide(d, "203.0.113.7"), "BLOCK");
  EXPECT_EQ(decide(d, "198.51.100.1"), "OK");
  EXPECT_EQ(err.text(), "");

  ASSERT_TRUE(blacklist::ensureSharedCounters(dir / "snapshot.counters").ok());
  EXPECT_EQ(decide(d, "203.0.113.7"), "BLOCK");
  EXPECT_EQ(totals(dir), SharedTotals{});
  writeSnapshotFile(dir / "snapshot", {"203.0.113.7"}, wallNowNs(), 15 * kSecondNs, 2);
  EXPECT_EQ(decide(d, "203.0.113.7"), "BLOCK");
  EXPECT_EQ(totals(dir), counts(0, 1, 0, 0, 0, 0));
  bl_close(d);
}

// The service's folder went away with it and it made the file anew: the decider moves to the new
// file with the next snapshot and gives its slot in the old one back.
TEST(Counting, CountersFileMadeAnewIsFollowed) {
  TempDir dir;
  const std::string path = dir / "snapshot.counters";
  ASSERT_TRUE(blacklist::ensureSharedCounters(path).ok());
  writeSnapshotFile(dir / "snapshot", {"203.0.113.7"});
  bl_decider* d = openDecider(dir);
  EXPECT_EQ(decide(d, "203.0.113.7"), "BLOCK");
  auto old = SharedCounters::open(path, false);
  ASSERT_TRUE(old.ok()) << old.error();
  const auto oldOwner = [&] { return std::atomic_ref((*old)->slot(0)->owner).load(); };
  EXPECT_EQ(oldOwner(), static_cast<uint64_t>(getpid()));

  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_TRUE(blacklist::ensureSharedCounters(path).ok());
  writeSnapshotFile(dir / "snapshot", {"203.0.113.7"}, wallNowNs(), 15 * kSecondNs, 2);
  EXPECT_EQ(decide(d, "203.0.113.7"), "BLOCK");
  EXPECT_EQ(decide(d, "198.51.100.1"), "OK");  // the upkeep that lets the old mapping go
  EXPECT_EQ(totals(dir), counts(1, 1, 1, 0, 0, 0));
  EXPECT_EQ((*old)->totals(), counts(0, 1, 0, 0, 0, 0));
  EXPECT_EQ(oldOwner(), 0u);
  bl_close(d);
}

TEST(Counting, ThreadsOfOneDeciderSumExactly) {
  TempDir dir;
  ASSERT_TRUE(blacklist::ensureSharedCounters(dir / "snapshot.counters").ok());
  writeSnapshotFile(dir / "snapshot", {"203.0.113.7"});
  bl_decider* d = openDecider(dir);
  constexpr int kThreads = 4;
  constexpr uint64_t kRounds = 5'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([d] {
      for (uint64_t i = 0; i < kRounds; i++) {
        decide(d, "203.0.113.7");
        decide(d, "198.51.100.1");
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(totals(dir),
            counts(kThreads * kRounds, kThreads * kRounds, kThreads * kRounds, 0, 0, 0));
  bl_close(d);
}

}  // namespace
