// The offload protocol's codec: varints at their size boundaries, typed data, the HELLO checks
// that decide whether a connection may go on, the NOTIFY arguments, and the agent's frames as
// HAProxy reads them.
#include "spop.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "spop_frames.h"

namespace {

using namespace testing_support::spop;

// Checks the offload codec from the smallest unit up: varints, typed values, the HELLO and NOTIFY
// payloads built from them, and finally the frames the agent writes. Helpers encode what HAProxy
// would send, the parsers read it back, and for the writers the roles are swapped. The readers
// take a string view by reference and move it past what they used, so an empty view afterwards
// proves that the whole encoding was consumed. Cutting good input short at each length checks that
// truncation is noticed.
TEST(SpopVarint, RoundTripsAtEverySizeBoundary) {
  // One byte reaches up to 239. A second adds 16 * 128 = 2048 values, so three bytes start at 240
  // + 2048 = 2288; the next steps add 262,144 and 33,554,432, giving 264,432 and 33,818,864.
  const struct {
    uint64_t value;
    size_t bytes;
  } cases[] = {{0, 1},        {239, 1},        {240, 2},        {2287, 2},
               {2288, 3},     {264431, 3},     {264432, 4},     {33818863, 4},
               {33818864, 5}, {UINT32_MAX, 5}, {UINT64_MAX, 10}};
  for (const auto& c : cases) {
    const std::string enc = varint(c.value);
    EXPECT_EQ(enc.size(), c.bytes) << c.value;
    std::string_view in = enc;
    // Starts at 1 so that the first row, whose value is 0, fails if the decoder reports success
    // without storing anything.
    uint64_t v = 1;
    ASSERT_TRUE(getVarint(in, v)) << c.value;
    EXPECT_EQ(v, c.value);
    EXPECT_TRUE(in.empty());
    // Every proper prefix is truncated.
    for (size_t n = 0; n < enc.size(); n++) {
      // A new view is needed for each cut, since the reader may move it. At n = 0 this is the
      // empty input.
      std::string_view part(enc.data(), n);
      EXPECT_FALSE(getVarint(part, v)) << c.value << " cut at " << n;
    }
  }
  // More continuation bytes than 64 bits can hold.
  std::string_view overlong = "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01";
  uint64_t v;
  // The largest 64-bit value takes 10 bytes. This input has 12, and although its last byte ends
  // the number properly, it must be refused.
  EXPECT_FALSE(getVarint(overlong, v));
}

TEST(SpopValue, ReadsEachTypeAndRefusesTruncatedOrReserved) {
  // The null value is built with an explicit count, because a plain literal would end at its NUL.
  // The last entry is type 9 with length 2 and two raw bytes.
  const std::string good[] = {std::string(1, '\0'),        boolean(true),       u32(7),
                              ipv4("192.0.2.1"),           ipv6("2001:db8::1"), str("abc"),
                              std::string("\x09\x02xy", 4)};
  for (const std::string& enc : good) {
    std::string_view in = enc;
    Value v;
    EXPECT_TRUE(getValue(in, v)) << enc.size();
    EXPECT_TRUE(in.empty());
    for (size_t n = 0; n < enc.size(); n++) {
      std::string_view part(enc.data(), n);
      EXPECT_FALSE(getValue(part, v)) << "type " << int(enc[0]) << " cut at " << n;
    }
  }
  // The low four bits hold the type and the high four the flags: 0x11 is type 1, a boolean, with
  // the flag that means true.
  std::string_view b = "\x11";
  Value v;
  ASSERT_TRUE(getValue(b, v));
  EXPECT_TRUE(v.boolean);
  std::string_view reserved = "\x0a";
  EXPECT_FALSE(getValue(reserved, v));
  // The length says 5 but three bytes follow. The literal is split because a, b and c are hex
  // digits and would otherwise become part of the \x05 escape.
  std::string_view tooLong =
      "\x08\x05"
      "abc";
  EXPECT_FALSE(getValue(tooLong, v));
}

// Skips 11 bytes: the 4-byte length, the type, the 4-byte flags, and the stream and frame ids at
// one byte each. This holds only while both ids are below 240, where a varint fits in one byte.
std::string helloPayload(std::string_view h) { return std::string(h.substr(4 + 1 + 4 + 2)); }

TEST(SpopHello, ChecksVersionSizeAndCapabilities) {
  const auto kv = [](std::string_view k, const std::string& v) { return name(k) + v; };
  const std::string versions = kv("supported-versions", str("2.0"));
  const std::string size = kv("max-frame-size", u32(16380));
  const std::string caps = kv("capabilities", str("pipelining, async"));
  // The blank after the comma belongs to the case: list items have to be trimmed before they are
  // compared.
  const struct {
    const char* what;
    std::string payload;
    Status want;
  } cases[] = {
      {"complete", versions + size + caps, Status::kNormal},
      {"no version", size + caps, Status::kNoVersion},
      {"no frame size", versions + caps, Status::kNoMaxFrameSize},
      {"no capabilities", versions + size, Status::kNoCapabilities},
      {"only version 1", kv("supported-versions", str("1.0")) + size + caps, Status::kBadVersion},
      {"version 2 among others", kv("supported-versions", str(" 3.1 , 2.5")) + size + caps,
       Status::kNormal},
      {"frame size below 256", versions + kv("max-frame-size", u32(255)) + caps,
       Status::kBadFrameSize},
      {"version of the wrong type", kv("supported-versions", u32(2)) + size + caps,
       Status::kInvalid},
      {"truncated", (versions + size + caps).substr(0, 20), Status::kInvalid},
  };
  // The wrong type gives kInvalid, not kNoVersion: the key is there but unusable. The truncated
  // row keeps 20 bytes, which are the key's length byte, its 18 characters and the value's type
  // byte, so the string's length is missing.
  for (const auto& c : cases) {
    Hello h;
    EXPECT_EQ(parseHello(c.payload, h), c.want) << c.what;
  }
  Hello h;
  ASSERT_EQ(parseHello(helloPayload(hello(1000, "async", true)), h), Status::kNormal);
  EXPECT_EQ(h.maxFrameSize, 1000u);
  EXPECT_FALSE(h.pipelining);
  EXPECT_TRUE(h.healthcheck);
  // The same Hello is parsed into again, so both flags have to change from their earlier values; a
  // stale healthcheck would show up here.
  ASSERT_EQ(parseHello(helloPayload(hello()), h), Status::kNormal);
  EXPECT_TRUE(h.pipelining);
  EXPECT_FALSE(h.healthcheck);
}

TEST(SpopNotify, ReadsTheCheckArgumentsOfOneFrame) {
  CheckArgs a;
  // Another message before ours is skipped; an address argument becomes its text.
  const std::string other = name("other") + std::string(1, '\x01') + name("ip") + str("x");
  // The arguments view the payload, which must outlive them.
  const std::string first = other + check({{"ip", ipv6("2001:db8::7")},
                                           {"xff", str("198.51.100.1, 203.0.113.7")},
                                           {"cookies", str("a=1; kiv=2")}});
  ASSERT_EQ(parseNotify(first, a), Status::kNormal);
  EXPECT_TRUE(a.found);
  EXPECT_EQ(a.ip, "2001:db8::7");
  EXPECT_EQ(a.xff, "198.51.100.1, 203.0.113.7");
  EXPECT_EQ(a.cookies, "a=1; kiv=2");

  // Absent, null and non-text arguments are empty: nothing carries over from a frame before.
  const std::string second =
      check({{"ip", ipv4("192.0.2.9")}, {"xff", std::string(1, '\0')}, {"cookies", u32(5)}});
  ASSERT_EQ(parseNotify(second, a), Status::kNormal);
  EXPECT_EQ(a.ip, "192.0.2.9");
  EXPECT_EQ(a.xff, "");
  EXPECT_EQ(a.cookies, "");
  const std::string third = check({{"ip", str("203.0.113.7")}});
  ASSERT_EQ(parseNotify(third, a), Status::kNormal);
  EXPECT_EQ(a.ip, "203.0.113.7");
  EXPECT_EQ(a.cookies, "");

  // A frame without the wanted message is still well formed, so callers must look at found and not
  // just at the status.
  ASSERT_EQ(parseNotify(other, a), Status::kNormal);
  EXPECT_FALSE(a.found);
  ASSERT_EQ(parseNotify("", a), Status::kNormal);
  EXPECT_FALSE(a.found);

  const std::string full = check({{"ip", ipv4("192.0.2.9")}, {"xff", str("x")}});
  // Starts at 1 because the empty payload is valid, as shown above. With a single message in the
  // payload, no shorter cut ends on a message boundary. The temporary is gone after each call, so
  // nothing in the arguments may be read here, just the status.
  for (size_t n = 1; n < full.size(); n++) {
    EXPECT_EQ(parseNotify(full.substr(0, n), a), Status::kInvalid) << "cut at " << n;
  }
  // More arguments announced than given.
  std::string more = full;
  // Index 10 is past the name's length byte and its 9 characters, so this raises the argument
  // count from 2 to 3.
  more[1 + 9] = 3;
  EXPECT_EQ(parseNotify(more, a), Status::kInvalid);
}

TEST(SpopWriters, FramesReadBackAsHaproxyReadsThem) {
  std::string out;
  appendAgentHello(out, 16380, true);
  // Frame id 300 is above 239 and so needs a two-byte varint, which the read-back below has to
  // restore.
  appendAck(out, 7, 300, "BLOCK");
  appendAck(out, 8, 1, "");
  appendAgentDisconnect(out, Status::kTooBig, statusText(Status::kTooBig));
  std::vector<AgentFrame> frames;
  ASSERT_TRUE(readAgentFrames(out, frames));
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].type, 101);
  EXPECT_EQ(frames[0].version, "2.0");
  EXPECT_EQ(frames[0].maxFrameSize, 16380u);
  EXPECT_EQ(frames[0].capabilities, "pipelining");
  EXPECT_EQ(frames[1].type, 103);
  EXPECT_EQ(frames[1].stream, 7u);
  EXPECT_EQ(frames[1].id, 300u);
  EXPECT_EQ(frames[1].scope, 2);  // the transaction
  EXPECT_EQ(frames[1].var, "verdict");
  EXPECT_EQ(frames[1].verdict, "BLOCK");
  EXPECT_EQ(frames[2].verdict, "");
  // For an empty verdict the scope reads back as -1 and not 2: no variable is set in the
  // transaction.
  EXPECT_EQ(frames[2].scope, -1);
  EXPECT_EQ(frames[3].type, 102);
  EXPECT_EQ(frames[3].status, 3u);

  // The ACK byte for byte: length, type, FIN, ids, set-var with 3 arguments, txn scope.
  std::string ack;
  appendAck(ack, 1, 2, "OK");
  // The length 0x16 is 22, the 26 bytes less the length field itself: 7 for type, flags and ids, 3
  // for the action, its argument count and scope, 8 for the name and 4 for the value. The explicit
  // 26 is needed because the text starts with NUL bytes.
  EXPECT_EQ(ack, std::string("\x00\x00\x00\x16\x67\x00\x00\x00\x01\x01\x02\x01\x03\x02"
                             "\x07verdict\x08\x02OK",
                             26));
}

}  // namespace
