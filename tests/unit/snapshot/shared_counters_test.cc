// The counters file beside the shared snapshot: making it without losing counts, refusing and
// replacing what is not one, claiming slots (free, a dead owner's, the shared last one), and
// exact sums under concurrent adds from several mappings.
#include "shared_counters.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "shared_snapshot_files.h"
#include "temp_dir.h"

namespace {

using blacklist::ensureSharedCounters;
using blacklist::kSharedCounterSlots;
using blacklist::kSharedCountersSize;
using blacklist::SharedCount;
using blacklist::SharedCounters;
using blacklist::SharedCounterSlot;
using testing_support::readTextFile;
using testing_support::TempDir;
using testing_support::writeTextFile;

std::unique_ptr<SharedCounters> mapped(const std::string& path, bool writable = true) {
  auto r = SharedCounters::open(path, writable);
  EXPECT_TRUE(r.ok()) << r.error();
  return r ? std::move(*r) : nullptr;
}

// A PID that no process has: a child's, once it is reaped.
pid_t deadPid() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

uint64_t ownerOf(const SharedCounterSlot* s) { return std::atomic_ref(s->owner).load(); }
void setOwner(SharedCounterSlot* s, uint64_t pid) { std::atomic_ref(s->owner).store(pid); }

TEST(SharedCounters, MadeOnceWithMode0660AndKeptWithItsCounts) {
  TempDir dir;
  const std::string path = blacklist::sharedCountersPath(dir / "snapshot");
  EXPECT_EQ(path, dir / "snapshot.counters");
  ASSERT_TRUE(ensureSharedCounters(path).ok());
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(static_cast<size_t>(st.st_size), kSharedCountersSize);

  {
    auto c = mapped(path);
    SharedCounterSlot* s = c->claim(getpid());
    SharedCounters::add(s, SharedCount::kBlock);
    SharedCounters::add(s, SharedCount::kNoSnapshot);
  }
  const ino_t inode = st.st_ino;
  // A restart of the service finds the file valid and leaves it as it is.
  ASSERT_TRUE(ensureSharedCounters(path).ok());
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode);
  const blacklist::SharedTotals t = mapped(path, false)->totals();
  EXPECT_EQ(t[static_cast<size_t>(SharedCount::kBlock)], 1u);
  EXPECT_EQ(t[static_cast<size_t>(SharedCount::kNoSnapshot)], 1u);
  EXPECT_EQ(t[static_cast<size_t>(SharedCount::kOk)], 0u);
}

TEST(SharedCounters, WhatIsNoCountersFileIsRefusedThenReplaced) {
  TempDir dir;
  ASSERT_TRUE(ensureSharedCounters(dir / "valid").ok());
  const std::string valid = readTextFile(dir / "valid");
  auto patched = [&](size_t at, uint32_t value) {
    std::string bytes = valid;
    memcpy(bytes.data() + at, &value, sizeof value);
    return bytes;
  };
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"empty", [](const std::string& p) { writeTextFile(p, ""); }},
      {"short", [&](const std::string& p) { writeTextFile(p, valid.substr(0, 4096)); }},
      {"too long", [&](const std::string& p) { writeTextFile(p, valid + "x"); }},
      {"bad magic", [&](const std::string& p) { writeTextFile(p, patched(0, 0x12345678)); }},
      {"other version", [&](const std::string& p) { writeTextFile(p, patched(8, 2)); }},
      {"other slot count", [&](const std::string& p) { writeTextFile(p, patched(12, 8)); }},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"a symbolic link to a valid file",
       [&](const std::string& p) { std::filesystem::create_symlink(dir / "valid", p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir / "counters";
    std::filesystem::remove(path);
    c.make(path);
    auto refused = SharedCounters::open(path, true);
    EXPECT_FALSE(refused.ok());
    ASSERT_TRUE(ensureSharedCounters(path).ok());
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(static_cast<size_t>(st.st_size), kSharedCountersSize);
    EXPECT_TRUE(mapped(path) != nullptr);
  }
  // The link was replaced, not followed: its target is untouched.
  EXPECT_EQ(readTextFile(dir / "valid"), valid);
  // Nothing left beside them.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.exists();
  EXPECT_EQ(files, 2u);
  auto missing = SharedCounters::open(dir / "none", false);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("missing"), std::string::npos) << missing.error();
}

TEST(SharedCounters, SlotsClaimedReleasedAndTakenOverFromTheDead) {
  TempDir dir;
  const std::string path = dir / "counters";
  ASSERT_TRUE(ensureSharedCounters(path).ok());
  auto c = mapped(path);
  const pid_t self = getpid();
  const pid_t alive = getppid();

  SharedCounterSlot* first = c->claim(self);
  SharedCounterSlot* second = c->claim(self);
  EXPECT_EQ(first, c->slot(0));
  EXPECT_EQ(second, c->slot(1));  // two deciders of one process: a slot each
  EXPECT_EQ(ownerOf(first), static_cast<uint64_t>(self));
  SharedCounters::add(first, SharedCount::kOk);

  // Released only by its owner; the counts stay, and the next claim takes the slot back.
  SharedCounters::release(first, alive);
  EXPECT_EQ(ownerOf(first), static_cast<uint64_t>(self));
  SharedCounters::release(first, self);
  EXPECT_EQ(ownerOf(first), 0u);
  EXPECT_EQ(c->claim(self), first);
  EXPECT_EQ(first->counts[0], 1u);

  // Every slot taken by live processes but one whose owner is gone: that one, with its counts.
  const pid_t dead = deadPid();
  for (uint32_t i = 0; i + 1 < kSharedCounterSlots; i++) setOwner(c->slot(i), alive);
  SharedCounterSlot* orphan = c->slot(700);
  setOwner(orphan, static_cast<uint64_t>(dead));
  orphan->counts[static_cast<size_t>(SharedCount::kBlock)] = 42;
  SharedCounterSlot* taken = c->claim(self);
  EXPECT_EQ(taken, orphan);
  EXPECT_EQ(ownerOf(taken), static_cast<uint64_t>(self));
  EXPECT_EQ(taken->counts[static_cast<size_t>(SharedCount::kBlock)], 42u);

  // None left: the last slot, shared and never owned.
  SharedCounterSlot* overflow = c->claim(self);
  EXPECT_EQ(overflow, c->slot(kSharedCounterSlots - 1));
  EXPECT_EQ(c->claim(alive), overflow);
  EXPECT_EQ(ownerOf(overflow), 0u);
}

// Deciders in several mappings, each on a slot of its own, and several on the shared last slot,
// add at once; the sums are exact.
TEST(SharedCounters, ConcurrentAddsSumExactly) {
  TempDir dir;
  const std::string path = dir / "counters";
  ASSERT_TRUE(ensureSharedCounters(path).ok());
  auto c = mapped(path);
  for (uint32_t i = 0; i + 1 < kSharedCounterSlots; i++) {
    if (i >= 2) setOwner(c->slot(i), static_cast<uint64_t>(getppid()));
  }
  constexpr int kThreads = 6;
  constexpr uint64_t kAdds = 20'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&path] {
      auto own = mapped(path);  // a mapping per thread, as per process
      // The first two find a free slot; the others share the last one.
      SharedCounterSlot* s = own->claim(getpid());
      for (uint64_t i = 0; i < kAdds; i++) {
        SharedCounters::add(s, SharedCount::kOk);
        SharedCounters::add(s, i % 2 == 0 ? SharedCount::kNotListed : SharedCount::kCookieChecksum);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const blacklist::SharedTotals sum = mapped(path, false)->totals();
  EXPECT_EQ(sum[static_cast<size_t>(SharedCount::kOk)], kThreads * kAdds);
  EXPECT_EQ(sum[static_cast<size_t>(SharedCount::kNotListed)], kThreads * kAdds / 2);
  EXPECT_EQ(sum[static_cast<size_t>(SharedCount::kCookieChecksum)], kThreads * kAdds / 2);
  EXPECT_EQ(sum[static_cast<size_t>(SharedCount::kBlock)], 0u);
  EXPECT_EQ(c->slot(kSharedCounterSlots - 1)->counts[0], (kThreads - 2) * kAdds);
}

}  // namespace
