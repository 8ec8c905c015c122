// The agent's side of HAProxy's stream processing offload protocol: frames, variable-length
// integers, typed data, and the few payloads this agent reads and writes.
//
// A frame on the wire is a 4-byte length in network order and then the frame: its type (one
// byte), 4 bytes of flags, the stream and frame identifiers as varints, and a payload. HAProxy
// opens a connection with HAPROXY-HELLO; we answer AGENT-HELLO with the version, the frame size
// both sides accept and the capabilities we share (pipelining only: no fragmentation, no async).
// Each NOTIFY carries messages; for the message "kiv-check" we read the arguments "ip" (an
// address or a string), "xff" and "cookies" (strings), and the ACK sets the transaction
// variable "verdict". Every NOTIFY stands alone: an argument it does not carry is empty.
//
// Nothing here allocates apart from the output buffers the caller hands in, and nothing reads
// past the bytes given: every parser takes a string_view and answers with a status, kNormal
// when the bytes were well formed. A status other than kNormal is what the agent sends in its
// AGENT-DISCONNECT before it closes the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace blacklist::spop {

enum class FrameType : uint8_t {
  kUnset = 0,
  kHaproxyHello = 1,
  kHaproxyDisconnect = 2,
  kNotify = 3,
  kAgentHello = 101,
  kAgentDisconnect = 102,
  kAck = 103,
};

// The status codes of a DISCONNECT frame.
enum class Status : uint32_t {
  kNormal = 0,
  kIoError = 1,
  kTimeout = 2,
  kTooBig = 3,
  kInvalid = 4,
  kNoVersion = 5,
  kNoMaxFrameSize = 6,
  kNoCapabilities = 7,
  kBadVersion = 8,
  kBadFrameSize = 9,
  kNoFragmentation = 10,
  kInterlaced = 11,
  kFrameIdNotFound = 12,
  kResource = 13,
  kUnknown = 99,
};

// The text that goes with a status in our AGENT-DISCONNECT.
std::string_view statusText(Status s);

inline constexpr uint32_t kFlagFin = 1;
inline constexpr uint32_t kFlagAbort = 2;

// The largest frame we accept and send, and the smallest either side may offer.
inline constexpr uint32_t kMaxFrameSize = 16384;
inline constexpr uint32_t kMinFrameSize = 256;

// The message and the variable of this agent.
inline constexpr std::string_view kCheckMessage = "kiv-check";
inline constexpr std::string_view kVerdictVar = "verdict";

// Variable-length integers. putVarint writes at most 10 bytes to out and returns how many;
// getVarint consumes them from in, false for a truncated or overlong one (beyond 64 bits).
size_t putVarint(uint64_t v, char* out);
bool getVarint(std::string_view& in, uint64_t& v);

enum class DataType : uint8_t {
  kNull = 0,
  kBool = 1,
  kInt32 = 2,
  kUint32 = 3,
  kInt64 = 4,
  kUint64 = 5,
  kIpv4 = 6,
  kIpv6 = 7,
  kString = 8,
  kBinary = 9,
};

// One typed value; bytes points into the input (strings, binaries, the address bytes).
struct Value {
  DataType type = DataType::kNull;
  bool boolean = false;
  uint64_t integer = 0;
  std::string_view bytes;
};

// A STRING without its type byte (names, message names): a varint length and the bytes.
bool getString(std::string_view& in, std::string_view& out);
// A typed value; false for a truncated one or a type of 10 to 15.
bool getValue(std::string_view& in, Value& out);

// A frame without its length prefix.
struct Frame {
  FrameType type = FrameType::kUnset;
  uint32_t flags = 0;
  uint64_t streamId = 0;
  uint64_t frameId = 0;
  std::string_view payload;
};
Status parseFrame(std::string_view body, Frame& out);

// What a HAPROXY-HELLO says that we act on.
struct Hello {
  uint32_t maxFrameSize = 0;  // HAProxy's
  bool pipelining = false;
  bool healthcheck = false;
};
// Reads the KV list and checks it: version 2 offered, a frame size of at least 256, the
// capabilities present. kNormal, or the status to disconnect with.
Status parseHello(std::string_view payload, Hello& out);

// The arguments of "kiv-check" in one NOTIFY. An address argument is turned into its text in
// ipText, which ip then views.
struct CheckArgs {
  bool found = false;  // whether the NOTIFY held the message at all
  std::string_view ip, xff, cookies;
  char ipText[48];
};
// Reads every message of a NOTIFY payload; messages with other names are skipped.
Status parseNotify(std::string_view payload, CheckArgs& out);

// Frame writers: each appends one whole frame, length prefix included, to out.
void appendAgentHello(std::string& out, uint32_t maxFrameSize, bool pipelining);
// An ACK for (streamId, frameId); with a verdict, one set-var of "verdict" in the transaction
// scope, else no action.
void appendAck(std::string& out, uint64_t streamId, uint64_t frameId, std::string_view verdict);
void appendAgentDisconnect(std::string& out, Status status, std::string_view message);

}  // namespace blacklist::spop
