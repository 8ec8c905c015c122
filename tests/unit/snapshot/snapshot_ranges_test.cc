// Networks and allowed addresses in the snapshot: which keys the builder takes, the intervals
// a list of networks makes (merged, with the edges and the families kept apart), the allowlist
// over the blacklist, and the shared file's version 2 next to an unchanged version 1.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "network.h"
#include "shared_snapshot.h"
#include "snapshot.h"
#include "temp_dir.h"

namespace blacklist {
namespace {

// Feeds prefixed keys, "bl:" to block and "al:" to allow, through the builder and checks the
// answers at the edges of networks, the merged intervals behind them and the recorded plan of
// prefix lengths. A randomized test compares the lookup with a plain scan of the same networks.
// The last test writes snapshots to files, maps them back and damages single sections to see each
// refused. IPv4 is treated as the mapped range of one 16-byte space, so a short IPv6 network can
// cover IPv4 addresses. This helper records a failure for an unparsable text and returns a zero
// address.
Addr addr(std::string_view text) {
  std::optional<Addr> a = parseIP(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(Addr{});
}

// Unlike addKeyText, addRangesKey expects the list prefix in the key. Keys that are not canonical
// are dropped without an error, so a misspelled key in a test shows up only as an address that is
// not listed.
std::unique_ptr<Snapshot> snapshotOf(const std::vector<std::string>& keys) {
  Snapshot::Builder b;
  for (const std::string& k : keys) b.addRangesKey(k);
  return std::unique_ptr<Snapshot>(b.build());
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(SnapshotRangesTest, NetworksBlockTheirAddressesOnly) {
  struct Case {
    std::vector<std::string> keys;
    // Each probe pairs an address with the listing expected when all keys of the case are loaded
    // together.
    std::vector<std::pair<const char*, Listing>> probes;
  };
  const Listing B = Listing::kBlocked, N = Listing::kNotListed, A = Listing::kAllowed;
  const Case cases[] = {
      // First and last address of a network, and the neighbours outside it.
      {{"bl:203.0.113.0/24", "bl:2001:db8:1:2::/64"},
       {{"203.0.113.0", B},
        {"203.0.113.255", B},
        {"203.0.112.255", N},
        {"203.0.114.0", N},
        {"2001:db8:1:2::", B},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", B},
        {"2001:db8:1:1:ffff:ffff:ffff:ffff", N},
        {"2001:db8:1:3::", N},
        {"::ffff:203.0.113.9", B}}},
      // 0.0.0.0/0 is every IPv4 address and nothing else.
      {{"bl:0.0.0.0/0"}, {{"0.0.0.0", B}, {"255.255.255.255", B}, {"::", N}, {"2001:db8::1", N}}},
      // ::/0 is every address of the 16-byte form, IPv4 included; ::/64 holds the mapped range.
      {{"bl:::/0"}, {{"::", B}, {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", B}, {"192.0.2.1", B}}},
      {{"bl:::/64"}, {{"192.0.2.1", B}, {"::1", B}, {"0:0:0:1::", N}}},
      {{"bl:2001:db8::/32"}, {{"192.0.2.1", N}}},
      // Host networks, and the top of both spaces, where an interval cannot be followed.
      {{"bl:255.255.255.255/32", "bl:ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128"},
       {{"255.255.255.255", B},
        {"255.255.255.254", N},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", B},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", N}}},
      // Only canonical keys: host bits, upper case, leading zeros, a mapped spelling, another
      // prefix, a length past the family's.
      {{"bl:192.0.2.1/24", "bl:2001:DB8::/32", "bl:198.51.100.0/024", "bl:::ffff:203.0.113.0/120",
        "xl:10.0.0.0/8", "bl:192.0.2.0/33", "bl:192.0.2.0/", "al:192.0.2.0/x"},
       {{"192.0.2.1", N}, {"2001:db8::1", N}, {"198.51.100.1", N}, {"203.0.113.1", N}}},
      // An allow wins over an address key and a network, and stands alone without a block.
      {{"bl:198.51.100.7", "al:198.51.100.0/24", "bl:2001:db8::/32", "al:2001:db8::5",
        "bl:10.0.0.0/8", "al:10.1.0.0/16", "al:192.0.2.9"},
       {{"198.51.100.7", A},
        {"198.51.100.8", A},
        {"198.51.101.7", N},
        {"2001:db8::5", A},
        {"2001:db8::6", B},
        {"10.1.2.3", A},
        {"10.2.2.3", B},
        {"192.0.2.9", A}}},
  };
  for (const Case& c : cases) {
    auto s = snapshotOf(c.keys);
    for (const auto& [text, want] : c.probes) {
      // The enum values are compared as integers, which lets a failure print them as numbers.
      EXPECT_EQ(static_cast<int>(s->find(addr(text))), static_cast<int>(want))
          << c.keys[0] << " " << text;
      // contains is the narrower question: it is true only for a blocked address, so allowed and
      // unlisted both give false.
      EXPECT_EQ(s->contains(addr(text)), want == B) << c.keys[0] << " " << text;
    }
  }
}

TEST(SnapshotRangesTest, OverlapsMergeIntoDisjointIntervals) {
  auto s = snapshotOf({"bl:10.0.0.0/8", "bl:10.1.0.0/16", "bl:10.0.0.0/8",  // nested, repeated
                       "bl:11.0.0.0/8", "bl:12.0.0.0/8",                    // touching
                       "bl:14.0.0.0/8",                                     // apart
                       "bl:2001:db8::/33", "bl:2001:db8:8000::/33",         // touching
                       "bl:2001:db8:1::/48"});
  const SnapshotView v = s->view();
  // 10/8, 11/8 and 12/8 touch and become one interval, 0x0a000000 to 0x0cffffff. 14/8 stays apart
  // because nothing covers 13/8. The nested /16 and the repeated /8 add nothing.
  ASSERT_EQ(v.block4.count, 2u);
  EXPECT_EQ(v.block4.items[0].first, 0x0a000000u);
  EXPECT_EQ(v.block4.items[0].last, 0x0cffffffu);
  EXPECT_EQ(v.block4.items[1].first, 0x0e000000u);
  ASSERT_EQ(v.block6.count, 1u);
  EXPECT_EQ(v.block6.items[0].first, toU128(addr("2001:db8::")));
  // The two /33 halves meet at 2001:db8:8000:: and together make the whole of 2001:db8::/32, which
  // already holds the /48.
  EXPECT_EQ(v.block6.items[0].last, toU128(addr("2001:db8:ffff:ffff:ffff:ffff:ffff:ffff")));
  // The last address of the merged interval and the first one of the gap after it.
  EXPECT_TRUE(s->contains(addr("12.255.255.255")));
  EXPECT_FALSE(s->contains(addr("13.0.0.0")));
}

// Random networks of every length against a plain scan of the networks.
TEST(SnapshotRangesTest, AgreesWithAScanOfTheNetworks) {
  // A fixed seed gives the same networks and probes in every run, so a failing index can be
  // reproduced.
  std::mt19937_64 rng(7);
  auto randomAddr = [&](bool v4) {
    Addr a;
    for (auto& b : a.bytes) b = static_cast<uint8_t>(rng() & 0x0f);  // few distinct values
    // IPv4 addresses vary only in the first two octets, each 0 to 3, so just 16 base addresses
    // exist and probes often hit the networks.
    if (v4)
      a = *parseIP("::ffff:" + std::to_string(rng() % 4) + "." + std::to_string(rng() % 4) +
                   ".0.0");
    return a;
  };
  std::vector<IPNetwork> block, allow;
  std::vector<std::string> keys;
  for (int i = 0; i < 400; ++i) {
    const bool v4 = i % 2 == 0;
    // Lengths count over the 16-byte form: 96 plus 0 to 32 gives IPv4 /0 to /32, while IPv6 takes
    // the full range of 0 to 128.
    const int length = v4 ? 96 + static_cast<int>(rng() % 33) : static_cast<int>(rng() % 129);
    // The host bits are cleared first, because the builder would drop a key that has them set and
    // the scan would then know a network that the snapshot lacks.
    const IPNetwork n{maskAddr(randomAddr(v4), length), static_cast<uint8_t>(length)};
    // Every seventh network goes to the allowlist, 58 of the 400, so both lists are filled and
    // overlap.
    const bool allowed = i % 7 == 0;
    (allowed ? allow : block).push_back(n);
    keys.push_back((allowed ? "al:" : "bl:") + networkText(n));
  }
  auto s = snapshotOf(keys);
  for (int i = 0; i < 20000; ++i) {
    Addr a = randomAddr(i % 2 == 0);
    // A third of the probes get a random last byte, which reaches addresses inside the longest
    // prefixes and gives IPv4 probes a last octet other than 0.
    if (i % 3 == 0) a.bytes[15] ^= static_cast<uint8_t>(rng());
    auto in = [&](const std::vector<IPNetwork>& list) {
      for (const IPNetwork& n : list) {
        if (contains(n, a)) return true;
      }
      return false;
    };
    // The allowlist is scanned first because an allow wins over any block that covers the same
    // address.
    const Listing want = in(allow)   ? Listing::kAllowed
                         : in(block) ? Listing::kBlocked
                                     : Listing::kNotListed;
    ASSERT_EQ(static_cast<int>(s->find(a)), static_cast<int>(want)) << i;
  }
}

TEST(SnapshotRangesTest, PlanAndAllowingKey) {
  auto s = snapshotOf({"bl:203.0.113.0/24", "bl:2001:db8::/32", "bl:::/64", "al:10.1.0.0/16",
                       "al:10.0.0.0/8", "al:192.0.2.9"});
  const RangePlan& p = s->plan();
  // The plan records which prefix lengths occur, separately per list and family: /24 is the only
  // IPv4 block length here, so /32 must be absent.
  EXPECT_TRUE(p.block.hasV4(24));
  EXPECT_FALSE(p.block.hasV4(32));
  EXPECT_TRUE(p.block.hasV6(32));
  EXPECT_TRUE(p.block.hasV6(64));
  EXPECT_TRUE(p.allow.hasV4(16));
  EXPECT_TRUE(p.allow.hasV4(8));
  EXPECT_TRUE(p.allowAddresses);
  // The caller lends the buffer for the key text, sized by the snapshot's own limit for such keys.
  char out[Snapshot::kMaxAllowKey];
  // The first allowing network as listed; the address's own key before any network.
  EXPECT_EQ(s->allowedBy(addr("10.1.2.3"), out), "al:10.1.0.0/16");
  EXPECT_EQ(s->allowedBy(addr("10.2.2.3"), out), "al:10.0.0.0/8");
  EXPECT_EQ(s->allowedBy(addr("192.0.2.9"), out), "al:192.0.2.9");
  // A blocked address has no allowing key, so the answer is empty.
  EXPECT_EQ(s->allowedBy(addr("203.0.113.1"), out), "");

  // Addresses alone: no ranges, an empty plan, the lookups of before.
  auto plain = snapshotOf({"bl:192.0.2.1", "bl:2001:db8::1", "al:", "bl:"});
  EXPECT_FALSE(plain->view().ranges);
  EXPECT_TRUE(plain->plan().empty());
  EXPECT_EQ(plain->size(), 2u);
}

TEST(SnapshotRangesTest, SharedFile) {
  testing_support::TempDir dir;
  const SharedSnapshotMeta meta{7, 1'700'000'000'000'000'000, 15'000'000'000};

  // Addresses alone make version 1, byte for byte the file of the snapshot without ranges.
  std::vector<std::string> addresses;
  for (int i = 0; i < 300; ++i) addresses.push_back("192.0.2." + std::to_string(i % 256));
  addresses.push_back("2001:db8::1");
  Snapshot::Builder plainBuilder;
  std::vector<std::string> keys;
  for (const std::string& a : addresses) {
    // The same addresses in the same order go to one builder as bare texts and to the other as
    // "bl:" keys, so any difference between the files must come from the handling of ranges.
    plainBuilder.addKeyText(a);
    keys.push_back("bl:" + a);
  }
  std::unique_ptr<Snapshot> plain(plainBuilder.build());
  ASSERT_TRUE(writeSharedSnapshot(*plain, meta, dir / "v1a"));
  ASSERT_TRUE(writeSharedSnapshot(*snapshotOf(keys), meta, dir / "v1b"));
  const std::string v1 = readFile(dir / "v1a");
  // Both writes used the same metadata, so the headers must be equal too and whole files can be
  // compared.
  EXPECT_EQ(v1, readFile(dir / "v1b"));
  SharedSnapshotHeader h1;
  std::memcpy(&h1, v1.data(), sizeof h1);
  EXPECT_EQ(h1.version, 1u);
  EXPECT_EQ(h1.headerSize, sizeof(SharedSnapshotHeader));

  // With networks and allows: version 2, which answers as the snapshot.
  keys.insert(keys.end(),
              {"bl:203.0.113.0/24", "bl:2001:db8:1::/48", "al:192.0.2.7", "al:2001:db8::1",
               "al:192.0.2.128/25", "al:2001:db8:1:1::/64", "bl:::/64"});
  // The list still holds the plain addresses from above, so this snapshot combines address tables,
  // networks and allows.
  auto s = snapshotOf(keys);
  const std::string path = dir / "v2";
  ASSERT_TRUE(writeSharedSnapshot(*s, meta, path));
  auto m = MappedSnapshot::open(path);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ((*m)->size(), s->size());
  for (const char* text : {"192.0.2.1", "192.0.2.7", "192.0.2.200", "203.0.113.9", "203.0.114.9",
                           "2001:db8::1", "2001:db8::2", "2001:db8:1::5", "2001:db8:1:1::5",
                           "2001:db8:2::1", "::1", "198.51.100.1"}) {
    EXPECT_EQ(static_cast<int>((*m)->view().find(addr(text))),
              static_cast<int>(s->find(addr(text))))
        << text;
  }
  EXPECT_TRUE((*m)->contains(addr("198.51.100.1")));  // ::/64 holds every IPv4 address
  EXPECT_FALSE((*m)->contains(addr("192.0.2.7")));

  // Every new section is checked as the tables of version 1 are.
  const std::string bytes = readFile(path);
  // The version 2 header begins with the complete version 1 header, which is why the cases below
  // reach the older fields through v1.
  SharedSnapshotHeaderV2 h;
  std::memcpy(&h, bytes.data(), sizeof h);
  ASSERT_EQ(h.v1.version, 2u);
  // The cases below overwrite the first blocked IPv4 interval and raise the count of allowed IPv6
  // intervals, so both sections have to exist.
  ASSERT_GT(h.block4Count, 0u);
  ASSERT_GT(h.allowNet6Count, 0u);
  auto withHeader = [&](const std::function<void(SharedSnapshotHeaderV2&)>& change) {
    SharedSnapshotHeaderV2 c = h;
    change(c);
    std::string b = bytes;
    std::memcpy(b.data(), &c, sizeof c);
    return b;
  };
  // Patches raw bytes at a file offset, for damage in a section's contents that the header does
  // not show.
  auto withBytes = [&](uint64_t at, const void* value, size_t n) {
    std::string b = bytes;
    std::memcpy(b.data() + at, value, n);
    return b;
  };
  // An interval that starts at the highest address and ends at 0. Written over the first IPv4
  // interval, it leaves the header valid, so only the order check can refuse it, at index 0.
  const uint32_t backwards[2] = {0xffffffff, 0};
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  // In the overflow case nearly 2^63 intervals multiplied by their size would not fit into 64
  // bits, so the count has to be limited before the section's end is computed. The cut at 200
  // bytes is longer than the 144-byte version 1 header, so it shows that the longer header is
  // required in full.
  const Case cases[] = {
      {"header of version 1", withHeader([](auto& c) { c.v1.headerSize = 144; }),
       "malformed: format version 2, expected 1"},
      {"cut in the header", bytes.substr(0, 200), "malformed: truncated, 200 bytes"},
      {"allow entries beyond the file",
       withHeader([](auto& c) { c.allow4EntriesAt = c.v1.fileSize; }),
       "malformed: allow v4 entries outside the file"},
      {"allow offsets in the header", withHeader([](auto& c) { c.allow6OffsetsAt = 192; }),
       "malformed: allow v6 offsets outside the file"},
      {"allow count", withHeader([](auto& c) { c.allow4Count += 9; }),
       "malformed: allow v4 entries size"},
      {"intervals beyond the file", withHeader([](auto& c) { c.allowNet6Count += 1; }),
       "malformed: allow v6 intervals outside the file"},
      {"interval count overflows", withHeader([](auto& c) { c.block6Count = ~uint64_t{0} / 2; }),
       "malformed: block v6 interval count out of range"},
      {"intervals in the header", withHeader([](auto& c) { c.allowNet6At = 64; }),
       "malformed: allow v6 intervals outside the file"},
      {"intervals misaligned", withHeader([](auto& c) { c.block4At += 8; }),
       "malformed: block v4 section not aligned"},
      {"empty intervals with a section", withHeader([](auto& c) { c.allowNet4Count = 0; }),
       "malformed: allow v4 intervals are empty but have a section"},
      {"interval backwards", withBytes(h.block4At, backwards, sizeof backwards),
       "malformed: block v4 intervals out of order at 0"},
  };
  for (const Case& c : cases) {
    const std::string hostile = dir / "hostile";
    std::ofstream(hostile, std::ios::binary | std::ios::trunc) << c.bytes;
    auto bad = MappedSnapshot::open(hostile);
    ASSERT_FALSE(bad) << c.name;
    // Only the start of the message is compared, so a check may add detail after the expected
    // reason.
    EXPECT_EQ(bad.error().rfind("shared snapshot " + hostile + ": " + c.error, 0), 0u)
        << c.name << ": " << bad.error();
  }
}

}  // namespace
}  // namespace blacklist
