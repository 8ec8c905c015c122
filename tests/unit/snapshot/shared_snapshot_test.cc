// The shared snapshot file: what a reader maps answers as the snapshot that was written, a file
// that is not one the writer made is refused with the check that failed, and a reader learns
// through its mapping that the path holds a newer file.
#include "shared_snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace blacklist {
namespace {

// Builds snapshots in memory, writes them to a temporary directory and maps them back, comparing
// the mapping with the snapshot it came from. The malformed-file test starts from one valid file
// and damages a single aspect per case, so the error text shows which check refused it. The last
// two tests follow replacement: a mapping keeps answering from its old file, reports that it was
// replaced, and the reader then opens the path again. This helper records a failure for an
// unparsable text and goes on with a zero address.
Addr addr(std::string_view text) {
  std::optional<Addr> a = parseIP(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(Addr{});
}

// Takes bare address texts without a list prefix. The builder returns a raw pointer, which the
// unique_ptr takes over.
std::unique_ptr<Snapshot> snapshotOf(const std::vector<std::string>& keys) {
  Snapshot::Builder b;
  for (const std::string& k : keys) b.addKeyText(k);
  return std::unique_ptr<Snapshot>(b.build());
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// a caller opens the path.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(SharedSnapshotTest, MappedFileAnswersAsTheSnapshot) {
  testing_support::TempDir dir;
  const std::string path = dir / "snapshot";
  std::vector<std::string> keys = {"203.0.113.7", "2001:db8::7", "0.0.0.0", "::",
                                   // Not canonical: never held, in memory or in the file.
                                   "010.0.0.1", "::ffff:192.0.2.7", "2001:DB8::8"};
  for (int i = 0; i < 5000; ++i) {
    keys.push_back("10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1");
    if (i % 4 == 0) keys.push_back("2001:db8:1::" + std::to_string(i));
  }
  auto s = snapshotOf(keys);
  // The three numbers are the generation, the refresh time and the refresh interval in
  // nanoseconds, here 15 seconds; they are read back one by one below.
  ASSERT_TRUE(writeSharedSnapshot(*s, {7, 1'700'000'000'000'000'000, 15'000'000'000}, path));

  auto m = MappedSnapshot::open(path);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ((*m)->size(), s->size());
  EXPECT_EQ((*m)->meta().generation, 7u);
  EXPECT_EQ((*m)->meta().refreshedAtNs, 1'700'000'000'000'000'000);
  EXPECT_EQ((*m)->meta().refreshIntervalNs, 15'000'000'000);
  EXPECT_FALSE((*m)->replaced());
  // Listed and unlisted of both families; an IPv4-mapped query is its IPv4 address, as the
  // service treats it.
  for (const char* q :
       {"203.0.113.7", "::ffff:203.0.113.7", "2001:db8::7", "0.0.0.0", "::", "10.0.0.1",
        "10.19.135.1", "2001:db8:1::4", "10.0.0.2", "203.0.113.8", "2001:db8::8", "10.0.0.1",
        "192.0.2.7", "2001:db8:1::5", "::1", "::ffff:0.0.0.1", "10.20.0.1"}) {
    // The snapshot in memory is the reference, so this proves agreement only; the two fixed
    // expectations after the loop make sure that both are not wrong in the same way.
    EXPECT_EQ((*m)->contains(addr(q)), s->contains(addr(q))) << q;
  }
  EXPECT_TRUE((*m)->contains(addr("::ffff:10.19.135.1")));
  EXPECT_FALSE((*m)->contains(addr("10.20.0.1")));

  // Empty tables, one family or both.
  for (const std::vector<std::string>& only :
       {std::vector<std::string>{}, {"192.0.2.1"}, {"2001:db8::1"}}) {
    auto e = snapshotOf(only);
    ASSERT_TRUE(writeSharedSnapshot(*e, {}, path));
    auto me = MappedSnapshot::open(path);
    ASSERT_TRUE(me) << me.error();
    EXPECT_EQ((*me)->size(), only.size());
    // The all-zero addresses are listed in none of these snapshots; a lookup that took zeroed
    // memory for an entry would report them.
    for (const char* q : {"192.0.2.1", "2001:db8::1", "0.0.0.0", "::"}) {
      EXPECT_EQ((*me)->contains(addr(q)), e->contains(addr(q))) << q;
    }
  }
}

// Each hostile file is refused with the check that failed; none crashes the reader.
TEST(SharedSnapshotTest, RefusesMalformedFiles) {
  testing_support::TempDir dir;
  const std::string good = dir / "good";
  std::vector<std::string> keys;
  // Exactly 40 IPv4 keys, a count the cases rely on: the last bucket offset must be 40, and the
  // case that sets it to 39 names both numbers in its error.
  for (int i = 0; i < 40; ++i) keys.push_back("192.0.2." + std::to_string(i));
  keys.push_back("2001:db8::1");
  keys.push_back("2001:db8::2");
  ASSERT_TRUE(writeSharedSnapshot(*snapshotOf(keys), {}, good));
  const std::string bytes = readFile(good);
  SharedSnapshotHeader h;
  std::memcpy(&h, bytes.data(), sizeof h);
  // One case lowers the bucket bits by one. Starting above 1 keeps the lowered value at 1 or more,
  // so that the offsets size is found wrong and not the range of the bits.
  ASSERT_GT(h.v4Bits, 1u);

  // Works on copies of the header and the bytes, so each case differs from the valid file only by
  // its own change and cases cannot affect one another.
  auto withHeader = [&](const std::function<void(SharedSnapshotHeader&)>& change) {
    SharedSnapshotHeader c = h;
    change(c);
    std::string b = bytes;
    std::memcpy(b.data(), &c, sizeof c);
    return b;
  };
  // Overwrites the i-th 32-bit bucket offset and leaves the header intact, which gets the file
  // past the header checks to the check of the table's contents.
  auto withV4Offset = [&](size_t i, uint32_t value) {
    std::string b = bytes;
    std::memcpy(b.data() + h.v4OffsetsAt + i * 4, &value, 4);
    return b;
  };
  // The table has one offset more than it has buckets, so this number is also the index of the
  // closing offset, which must equal the entry count.
  const uint32_t v4Buckets = 1u << h.v4Bits;
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  const Case cases[] = {
      {"empty", "", "malformed: truncated, 0 bytes"},
      {"half a header", bytes.substr(0, 100), "malformed: truncated, 100 bytes"},
      {"cut short", bytes.substr(0, bytes.size() - 4), "malformed: file size"},
      {"grown", bytes + std::string(64, '\0'), "malformed: file size"},
      {"magic", withHeader([](auto& c) { c.magic ^= 1; }), "malformed: bad magic"},
      {"version", withHeader([](auto& c) { c.version = 2; }),
       "malformed: format version 2, expected 1"},
      {"header size", withHeader([](auto& c) { c.headerSize = 128; }),
       "malformed: header size 128, expected 144"},
      {"hash", withHeader([](auto& c) { c.hashId = 9; }), "malformed: hash 9, expected 1"},
      {"size says more", withHeader([](auto& c) { c.fileSize += 64; }), "malformed: file size"},
      {"entries beyond the file", withHeader([](auto& c) { c.v6EntriesAt = c.fileSize; }),
       "malformed: v6 entries outside the file"},
      {"offsets far beyond", withHeader([](auto& c) { c.v4OffsetsAt = ~uint64_t{63}; }),
       "malformed: v4 offsets outside the file"},
      {"offsets inside the header", withHeader([](auto& c) { c.v4OffsetsAt = 64; }),
       "malformed: v4 offsets outside the file"},
      {"count beyond the entries", withHeader([](auto& c) { c.v4Count += 1000; }),
       "malformed: v4 entries size"},
      {"count and entries beyond", withHeader([](auto& c) {
         // Count and size grow together, 1000 entries of 4 bytes each making 4000, so the size
         // check still agrees and the refusal has to come from the bounds check.
         c.v4Count += 1000;
         c.v4EntriesSize += 4000;
       }),
       "malformed: v4 entries outside the file"},
      {"count beyond 32 bits", withHeader([](auto& c) { c.v6Count = uint64_t{1} << 40; }),
       "malformed: v6 count"},
      {"misaligned", withHeader([](auto& c) { c.v4EntriesAt += 4; }),
       "malformed: v4 section not aligned"},
      {"bits out of range", withHeader([](auto& c) { c.v4Bits = 40; }),
       "malformed: v4 bucket bits 40 out of range"},
      {"bits disagree with offsets", withHeader([](auto& c) { c.v4Bits -= 1; }),
       "malformed: v4 offsets size"},
      {"empty table with sections", withHeader([](auto& c) { c.v6Count = 0; }),
       "malformed: v6 table is empty but has sections"},
      {"offsets not monotonic", withV4Offset(1, 1000), "malformed: v4 offsets not monotonic"},
      {"offsets start late", withV4Offset(0, 1), "malformed: v4 offsets do not start at 0"},
      {"offsets end short", withV4Offset(v4Buckets, 39),
       "malformed: v4 offsets end at 39, not at the count 40"},
  };
  for (const Case& c : cases) {
    const std::string path = dir / "hostile";
    writeFile(path, c.bytes);
    auto m = MappedSnapshot::open(path);
    ASSERT_FALSE(m) << c.name;
    // rfind from position 0 is a test for a prefix: the message must start with the path and the
    // expected reason, and may go on with more detail.
    EXPECT_EQ(m.error().rfind("shared snapshot " + path + ": " + c.error, 0), 0u)
        << c.name << ": " << m.error();
  }

  // An absent file is reported as missing, not as malformed, so the two can be told apart by the
  // message.
  auto missing = MappedSnapshot::open(dir / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "shared snapshot " + (dir / "absent") + ": missing");
  // A directory can be opened for reading like a file, so the reader has to look at the file type
  // itself.
  auto directory = MappedSnapshot::open(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), "shared snapshot " + dir.path() + ": malformed: not a regular file");
  if (geteuid() != 0) {  // root reads any file
    const std::string locked = dir / "locked";
    writeFile(locked, bytes);
    // Permissions are taken away only after the bytes are written; the contents are valid, so only
    // the access can cause the refusal.
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    auto m = MappedSnapshot::open(locked);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), "shared snapshot " + locked + ": unreadable: Permission denied");
  }
}

TEST(SharedSnapshotTest, ReplacingMarksTheOldFile) {
  testing_support::TempDir dir;
  const std::string path = dir / "snapshot";
  // The writer's mode, whatever the process's umask.
  const mode_t umaskWas = umask(0);
  // With a umask of 0 no permission bits are masked out, so the 0640 found below is what the
  // writer itself sets.
  ASSERT_TRUE(writeSharedSnapshot(*snapshotOf({"192.0.2.1"}), {1, 0, 0}, path));
  // The umask belongs to the whole process, so it is put back before anything else creates files.
  umask(umaskWas);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  auto first = MappedSnapshot::open(path);
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE((*first)->replaced());
  ASSERT_TRUE(writeSharedSnapshot(*snapshotOf({"192.0.2.2"}), {2, 0, 0}, path));
  // The question is put to the old mapping, without opening the path again; this is how a reader
  // learns that it should reopen.
  EXPECT_TRUE((*first)->replaced());
  // The old mapping still answers from the old file; the path holds the new one.
  EXPECT_TRUE((*first)->contains(addr("192.0.2.1")));
  auto second = MappedSnapshot::open(path);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE((*second)->replaced());
  EXPECT_EQ((*second)->meta().generation, 2u);
  EXPECT_TRUE((*second)->contains(addr("192.0.2.2")));
  EXPECT_FALSE((*second)->contains(addr("192.0.2.1")));

  // Nothing is left beside the path but the file itself.
  size_t files = 0;
  // Counting the directory entries would reveal a temporary file left behind by either write.
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1u);

  // A file at the path that is not a snapshot is replaced but never written to.
  writeFile(path,
            "not a snapshot, long enough to hold a header ................................"
            "..............................................................................");
  const std::string before = readFile(path);
  // This descriptor stays bound to the old file after the path is replaced. Reading the old bytes
  // through it afterwards shows that the writer put a new file in place and did not overwrite the
  // existing one.
  const int keep = ::open(path.c_str(), O_RDONLY);
  ASSERT_TRUE(writeSharedSnapshot(*snapshotOf({}), {3, 0, 0}, path));
  std::string old(before.size(), '\0');
  EXPECT_EQ(pread(keep, old.data(), old.size(), 0), static_cast<ssize_t>(old.size()));
  EXPECT_EQ(old, before);
  ::close(keep);

  // A path the writer cannot create beside fails with the reason and leaves nothing.
  auto failed = writeSharedSnapshot(*snapshotOf({}), {}, dir / "absent/snapshot");
  // The directory "absent" does not exist, so no file can be created there and the system's reason
  // must reach the caller.
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("No such file or directory"), std::string::npos) << failed.error();
}

// Readers open, look up and watch the mark while a writer replaces the file every few
// milliseconds: every file a reader opens is whole, and every mapping it holds is eventually
// marked. Run under the thread and address sanitizers.
TEST(SharedSnapshotTest, ReadersWhileTheWriterReplaces) {
  testing_support::TempDir dir;
  const std::string path = dir / "snapshot";
  std::vector<std::unique_ptr<Snapshot>> snapshots;
  // Each of the four snapshots has its own second octet and its own IPv6 address, so a lookup
  // tells which snapshot a mapping came from.
  for (int g = 0; g < 4; ++g) {
    std::vector<std::string> keys;
    for (int i = 0; i < 2000; ++i)
      keys.push_back("10." + std::to_string(g) + "." + std::to_string(i / 256) + "." +
                     std::to_string(i % 256));
    keys.push_back("2001:db8::" + std::to_string(g + 1));
    snapshots.push_back(snapshotOf(keys));
  }
  // The first file is in place before any thread starts, so a reader's first open cannot find the
  // path missing.
  ASSERT_TRUE(writeSharedSnapshot(*snapshots[0], {0, 0, 0}, path));

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> published{0};
  std::thread writer([&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    for (uint64_t g = 1; std::chrono::steady_clock::now() < end; ++g) {
      // A fatal assertion inside the lambda returns from the lambda only: it ends the writer
      // thread, and the main thread still joins it and stops the readers.
      ASSERT_TRUE(writeSharedSnapshot(*snapshots[g % 4], {g, 0, 0}, path));
      // Stored only after the write has returned, with release order, so a reader that loads g
      // knows that file g is already in place and the file before it was replaced.
      published.store(g, std::memory_order_release);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::atomic<int> failures{0};
  std::atomic<uint64_t> opens{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      std::unique_ptr<MappedSnapshot> m;
      while (!stop.load(std::memory_order_acquire)) {
        // A reader keeps its mapping until it is marked, so lookups also run on files that are
        // being replaced at that moment.
        if (m == nullptr || m->replaced()) {
          auto next = MappedSnapshot::open(path);
          if (!next) {
            ADD_FAILURE() << next.error();
            ++failures;
            break;
          }
          m = std::move(*next);
          ++opens;
        }
        // The writer publishes snapshot g % 4 as generation g, so the generation in the mapping
        // predicts its contents: generation 6 must list the addresses of snapshot 2 and of no
        // other.
        const uint64_t g = m->meta().generation % 4;
        for (uint64_t k = 0; k < 4; ++k) {
          // Present in snapshot k because i = 7 * 256 + 1 = 1793 is below the 2000 keys generated
          // for it.
          const std::string v4 = "10." + std::to_string(k) + ".7.1";
          const std::string v6 = "2001:db8::" + std::to_string(k + 1);
          if (m->contains(addr(v4)) != (k == g) || m->contains(addr(v6)) != (k == g)) {
            ++failures;
          }
        }
      }
      // The last mapping is marked as soon as a newer file follows it.
      const uint64_t seen = m->meta().generation;
      // Only a mapping older than the last published generation must carry the mark; one that
      // holds the newest file is rightly unmarked.
      const uint64_t last = published.load(std::memory_order_acquire);
      if (seen < last && !m->replaced()) ++failures;
    });
  }
  // The writer is joined before the readers are told to stop, so they run for the whole writing
  // period and then compare against the final generation.
  writer.join();
  stop.store(true, std::memory_order_release);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  // With a sleep of 2 ms at most about 750 rounds fit into 1500 ms. The low bound leaves room for
  // slow sanitizer runs, yet proves that replacing and reopening really took place.
  EXPECT_GT(published.load(), 20u);
  EXPECT_GT(opens.load(), 20u);
}

}  // namespace
}  // namespace blacklist
