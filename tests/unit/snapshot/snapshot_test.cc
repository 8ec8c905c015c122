#include "snapshot.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

namespace blacklist {
namespace {

Addr addr(std::string_view text) {
  std::optional<Addr> a = parseIP(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(Addr{});
}

std::string canonical(const Addr& a) {
  char buf[kMaxAddrText];
  return std::string(buf, canonicalText(a, buf));
}

std::unique_ptr<Snapshot> snapshotOf(std::initializer_list<std::string_view> keys) {
  Snapshot::Builder b;
  for (std::string_view k : keys) b.addKeyText(k);
  return std::unique_ptr<Snapshot>(b.build());
}

TEST(SnapshotTest, HoldsOnlyCanonicalTexts) {
  auto s = snapshotOf({"FD12:00AB::1", "fd12:ab:0:0:0:0:0:1", "010.0.0.1", "::ffff:192.0.2.7",
                       "::ffff:c000:208", "1.2.3.4 ", " 1.2.3.5", "1.2.3.6:80", "[::2]", "",
                       "fe80::1%eth0", "not an address", "::A", "0:0:0:0:0:0:0:3"});
  EXPECT_EQ(s->size(), 0u);
  for (const char* q : {"fd12:ab::1", "10.0.0.1", "192.0.2.7", "192.0.2.8", "1.2.3.4", "1.2.3.5",
                        "1.2.3.6", "::2", "fe80::1", "::a", "::3", "0.0.0.0", "::"}) {
    EXPECT_FALSE(s->contains(addr(q))) << q;
  }
}

TEST(SnapshotTest, ZeroAddressesAndDuplicates) {
  auto s = snapshotOf(
      {"0.0.0.0", "::", "0.0.0.0", "::", "1.2.3.4", "1.2.3.4", "fd12:ab::1", "fd12:ab::1"});
  EXPECT_EQ(s->size(), 4u);
  for (const char* q : {"0.0.0.0", "::", "1.2.3.4", "fd12:ab::1"}) {
    EXPECT_TRUE(s->contains(addr(q))) << q;
  }
  // Many repeats of a few addresses all fall in the same buckets and are held once each; the
  // buckets after them still answer.
  Snapshot::Builder many;
  for (int i = 0; i < 100000; ++i) {
    many.addKeyText(i % 2 ? "1.2.3.4" : "fd12:ab::1");
    if (i % 1000 == 0) many.addKeyText("10.0." + std::to_string(i / 1000) + ".1");
  }
  std::unique_ptr<Snapshot> m(many.build());
  EXPECT_EQ(m->size(), 102u);
  for (const char* q : {"1.2.3.4", "fd12:ab::1", "10.0.0.1", "10.0.99.1"}) {
    EXPECT_TRUE(m->contains(addr(q))) << q;
  }
  EXPECT_FALSE(m->contains(addr("10.0.100.1")));
  // The two zero addresses are held apart from each other and from their neighbours.
  auto v4Only = snapshotOf({"0.0.0.0"});
  EXPECT_TRUE(v4Only->contains(addr("0.0.0.0")));
  EXPECT_FALSE(v4Only->contains(addr("::")));
  EXPECT_FALSE(v4Only->contains(addr("::ffff:0:1")));
  auto v6Only = snapshotOf({"::"});
  EXPECT_TRUE(v6Only->contains(addr("::")));
  EXPECT_FALSE(v6Only->contains(addr("0.0.0.0")));
  EXPECT_FALSE(v6Only->contains(addr("::1")));
}

TEST(SnapshotTest, EmptyAndBuilderReuse) {
  Snapshot::Builder b;
  b.reserve(1000);
  b.addKeyText("not an address");
  std::unique_ptr<Snapshot> empty(b.build());
  EXPECT_EQ(empty->size(), 0u);
  EXPECT_EQ(empty->memoryBytes(), 0u);
  EXPECT_FALSE(empty->contains(addr("1.2.3.4")));
  EXPECT_FALSE(empty->contains(addr("::1")));

  // Room reserved for millions that never come is given back: the snapshot keeps one page per
  // array.
  b.reserve(size_t{1} << 30);
  b.addKeyText("1.2.3.4");
  std::unique_ptr<Snapshot> first(b.build());
  EXPECT_LE(first->memoryBytes(), 2 * 4096u);
  std::unique_ptr<Snapshot> second(b.build());  // the builder starts over after build
  EXPECT_TRUE(first->contains(addr("1.2.3.4")));
  EXPECT_EQ(second->size(), 0u);
  EXPECT_FALSE(second->contains(addr("1.2.3.4")));
}

// A large random blacklist, with clustered addresses and some non-canonical spellings, answers
// exactly as a set of its key texts asked with canonical texts.
TEST(SnapshotTest, AgreesWithSetOfKeyTexts) {
  std::mt19937_64 rng(2024);
  std::vector<Addr> universe;  // addresses held or nearly held, to query
  auto randomAddr = [&]() {
    Addr a;
    uint64_t r = rng();
    switch (r % 4) {
      case 0:  // IPv4 in a few /16s
        a = addr("::ffff:0.0.0.0");
        a.bytes[12] = static_cast<uint8_t>(r >> 8) % 4 + 10;
        a.bytes[13] = 7;
        a.bytes[14] = static_cast<uint8_t>(r >> 16);
        a.bytes[15] = static_cast<uint8_t>(r >> 24);
        break;
      case 1:  // IPv4 anywhere
        a = addr("::ffff:0.0.0.0");
        for (int k = 12; k < 16; ++k) a.bytes[k] = static_cast<uint8_t>(r >> (8 * k - 80));
        break;
      case 2:  // IPv6 sharing a /64, low bits varying
        a = addr("2001:db8:1:2::");
        for (int k = 14; k < 16; ++k) a.bytes[k] = static_cast<uint8_t>(r >> (8 * k - 100));
        a.bytes[13] = static_cast<uint8_t>(r >> 40) % 2;
        break;
      default:  // IPv6 anywhere
        for (int k = 0; k < 16; ++k) a.bytes[k] = static_cast<uint8_t>(rng());
        break;
    }
    return a;
  };

  Snapshot::Builder b;
  b.reserve(300000);
  std::unordered_set<std::string> keys;
  for (int i = 0; i < 300000; ++i) {
    Addr a = randomAddr();
    universe.push_back(a);
    std::string text = canonical(a);
    if (i % 50 == 0) {
      // A spelling of the address that no query uses.
      text = a.isV4Mapped() ? "0" + text : "0000:" + text.substr(text.find(':') + 1);
    }
    if (!keys.insert(text).second) continue;  // Redis keys are distinct
    b.addKeyText(text);
  }
  for (int i = 0; i < 300000; ++i) universe.push_back(randomAddr());  // mostly absent
  for (const char* t : {"0.0.0.0", "::", "::1", "10.7.0.0"}) universe.push_back(addr(t));

  std::unique_ptr<Snapshot> s(b.build());
  size_t heldV4 = 0;
  size_t heldV6 = 0;
  for (const std::string& k : keys) {
    std::optional<Addr> a = parseIP(k);
    if (!a || canonical(*a) != k) continue;
    (a->isV4Mapped() ? heldV4 : heldV6)++;
  }
  EXPECT_EQ(s->size(), heldV4 + heldV6);

  size_t hits = 0;
  for (const Addr& a : universe) {
    bool want = keys.count(canonical(a)) > 0;
    ASSERT_EQ(s->contains(a), want) << canonical(a);
    hits += want;
  }
  EXPECT_GT(hits, 250000u);

  // The addresses themselves and at most one offset per 4 IPv4 or 2 IPv6 addresses: 5 bytes
  // for an IPv4 address and 18 for an IPv6 one, and the last page of each of the four arrays.
  EXPECT_LE(s->memoryBytes(), heldV4 * 5 + heldV6 * 18 + 4 * 4096 + 8);
}

}  // namespace
}  // namespace blacklist
