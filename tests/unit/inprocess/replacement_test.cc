// Decisions on many threads while the service replaces the snapshot file every few
// milliseconds: every decision reads a whole, mapped snapshot (an address that every snapshot
// lists is always blocked), also on threads that come and go, each replacement is picked up,
// and the mappings that were swapped out are released once nobody reads them. Run under
// ThreadSanitizer and AddressSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "decider.h"
#include "shared_snapshot_files.h"
#include "temp_dir.h"
#include "text.h"

namespace blacklist {
namespace {

using namespace std::chrono_literals;
using testing_support::countOf;
using testing_support::kSecondNs;
using testing_support::readTextFile;
using testing_support::TempDir;
using testing_support::wallNowNs;
using testing_support::writeSnapshotFile;

constexpr char kAlways[] = "203.0.113.1";  // in every snapshot
constexpr char kEven[] = "203.0.113.2";    // in even generations
constexpr char kOdd[] = "2001:db8::3";     // in odd generations

std::vector<std::string> keysOf(uint64_t generation) {
  std::vector<std::string> keys = {kAlways, generation % 2 == 0 ? kEven : kOdd};
  // Other keys, so that each file has tables of some size.
  for (int i = 0; i < 1000; i++) {
    keys.push_back("198.51." + std::to_string(i / 250) + "." + std::to_string(i % 250));
  }
  return keys;
}

// Mappings of files in dir, from the process's memory map.
size_t mappingsIn(const TempDir& dir) {
  return countOf(readTextFile("/proc/self/maps"), dir.path() + "/");
}

TEST(Replacement, ConcurrentDecisionsWhileTheFileIsReplaced) {
  TempDir dir;
  const std::string path = dir / "snapshot";
  writeSnapshotFile(path, keysOf(1), wallNowNs(), 15 * kSecondNs, 1);
  DecideSettings s;
  s.sharedSnapshot = path;
  Decider d(s);
  ASSERT_NE(d.current(), nullptr);

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> decisions{0}, wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; t++) {
    readers.emplace_back([&, t] {
      const std::string xff = t % 2 == 0 ? std::string(kEven) : std::string(kOdd);
      uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (d.decide(kAlways, "", "") != "BLOCK") wrong.fetch_add(1);
        // Either answer is right while the generations alternate; the mapping is still read.
        (void)d.decide("198.51.100.200", xff, "");
        n += 2;
      }
      decisions.fetch_add(n);
    });
  }

  // Threads that decide a few times and end, so that slots are given back and claimed again
  // while replacements scan them.
  std::thread churn([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      std::thread brief([&] {
        for (int i = 0; i < 10; i++) {
          if (d.decide(kAlways, "", "") != "BLOCK") wrong.fetch_add(1);
        }
      });
      brief.join();
    }
  });

  uint64_t generation = 1;
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(3ms);
    generation++;
    writeSnapshotFile(path, keysOf(generation), wallNowNs(), 15 * kSecondNs, generation);
  }
  stop.store(true);
  for (auto& t : readers) t.join();
  churn.join();

  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_GT(generation, 20u);
  EXPECT_GT(decisions.load(), 1000u);
  // The last replacement is picked up by the next decision...
  EXPECT_EQ(d.decide(generation % 2 == 0 ? kEven : kOdd, "", ""), "BLOCK");
  EXPECT_EQ(d.decide(generation % 2 == 0 ? kOdd : kEven, "", ""), "OK");
  ASSERT_NE(d.current(), nullptr);
  EXPECT_EQ(d.current()->meta().generation, generation);
  // ...and with no decision under way, the next one releases every mapping but the current.
  (void)d.decide(kAlways, "", "");
  EXPECT_EQ(mappingsIn(dir), 1u);
}

}  // namespace
}  // namespace blacklist
