/*
 * Turns received bytes into frames and typed values, and answers into bytes. Reading goes in
 * layers: parseFrame splits off the head and the identifiers, then parseHello or parseNotify walks
 * the payload with getString and getValue, each moving the input view past what it took. Strings
 * come back as views, so the input bytes must stay in place while they are used. Writing goes the
 * other way: beginFrame leaves room for the length, the payload is appended, and endFrame fills
 * the length in, so frames can follow one another in one buffer.
 */
#include "spop.h"

#include <arpa/inet.h>

#include <cstring>

namespace blacklist::spop {

std::string_view statusText(Status s) {
  // There is no default case, so a compiler that checks enum switches can point out a status
  // without a text. kUnknown and numbers outside the enum reach the last return.
  switch (s) {
    case Status::kNormal:
      return "normal";
    case Status::kIoError:
      return "I/O error";
    case Status::kTimeout:
      return "a timeout occurred";
    case Status::kTooBig:
      return "frame is too big";
    case Status::kInvalid:
      return "invalid frame received";
    case Status::kNoVersion:
      return "version value not found";
    case Status::kNoMaxFrameSize:
      return "max-frame-size value not found";
    case Status::kNoCapabilities:
      return "capabilities value not found";
    case Status::kBadVersion:
      return "unsupported version";
    case Status::kBadFrameSize:
      return "max-frame-size too big or too small";
    case Status::kNoFragmentation:
      return "payload fragmentation is not supported";
    case Status::kInterlaced:
      return "invalid interlaced frames";
    case Status::kFrameIdNotFound:
      return "frame-id not found";
    case Status::kResource:
      return "resource allocation error";
    case Status::kUnknown:
      break;
  }
  return "an unknown error occurred";
}

size_t putVarint(uint64_t v, char* out) {
  size_t n = 0;
  if (v < 240) {
    out[n++] = static_cast<char>(v);
    return n;
  }
  // The first byte keeps the low four bits of v, which subtracting 240 does not change. For 300 it
  // is 0xFC, and (300 - 240) >> 4 leaves 3 for the second byte.
  out[n++] = static_cast<char>(static_cast<uint8_t>(v | 240));
  v = (v - 240) >> 4;
  while (v >= 128) {
    out[n++] = static_cast<char>(static_cast<uint8_t>(v | 128));
    // The 128 taken off here is the continuation bit, which the reader adds back as part of the
    // byte: 2288 becomes F0 80 00, read as 240 + (128 << 4) + 0.
    v = (v - 128) >> 7;
  }
  out[n++] = static_cast<char>(v);
  return n;
}

// Works on an index and touches in and v only on success, so a failed read leaves the caller's
// view where it was.
bool getVarint(std::string_view& in, uint64_t& v) {
  if (in.empty()) return false;
  size_t i = 0;
  uint64_t r = static_cast<uint8_t>(in[i++]);
  if (r >= 240) {
    unsigned shift = 4;
    uint8_t b;
    do {
      // The shifts run 4, 11, 18 and so on up to 60, so at most nine bytes may follow the first.
      if (i == in.size() || shift > 60) return false;
      b = static_cast<uint8_t>(in[i++]);
      const uint64_t add = static_cast<uint64_t>(b) << shift;
      // Bits shifted out of 64, or a sum that wraps, mean a value we cannot hold.
      if ((add >> shift) != b || r + add < r) return false;
      r += add;
      shift += 7;
    } while (b >= 128);
  }
  in.remove_prefix(i);
  v = r;
  return true;
}

bool getString(std::string_view& in, std::string_view& out) {
  uint64_t len;
  std::string_view rest = in;
  // The length comes from the peer, so it is compared with what is left before any view is cut; in
  // moves only when the whole string is there.
  if (!getVarint(rest, len) || len > rest.size()) return false;
  out = rest.substr(0, len);
  in = rest.substr(len);
  return true;
}

bool getValue(std::string_view& in, Value& out) {
  if (in.empty()) return false;
  const uint8_t tag = static_cast<uint8_t>(in[0]);
  std::string_view rest = in.substr(1);
  out = Value{};
  // The low four bits of the tag are the type and the high bits are flags. A boolean has its value
  // there and no bytes after it: 0x11 is true, 0x01 is false.
  out.type = static_cast<DataType>(tag & 0x0f);
  switch (out.type) {
    case DataType::kNull:
      break;
    case DataType::kBool:
      out.boolean = (tag & 0x10) != 0;
      break;
    case DataType::kInt32:
    case DataType::kUint32:
    case DataType::kInt64:
    case DataType::kUint64:
      // The signed types are kept as the plain 64-bit varint too; no sign is worked out here.
      if (!getVarint(rest, out.integer)) return false;
      break;
    case DataType::kIpv4:
    case DataType::kIpv6: {
      const size_t n = out.type == DataType::kIpv4 ? 4 : 16;
      if (rest.size() < n) return false;
      out.bytes = rest.substr(0, n);
      rest.remove_prefix(n);
      break;
    }
    case DataType::kString:
    case DataType::kBinary:
      if (!getString(rest, out.bytes)) return false;
      break;
    default:
      return false;
  }
  in = rest;
  return true;
}

Status parseFrame(std::string_view body, Frame& out) {
  // One type byte and four flag bytes must be present before the fixed part is read.
  if (body.size() < 5) return Status::kInvalid;
  // The type is not checked against the enum, nor the flags for a fragment; that is left to the
  // caller.
  out.type = static_cast<FrameType>(static_cast<uint8_t>(body[0]));
  uint32_t flags;
  // The flags start at an odd offset in the body, so they are copied out instead of being read
  // through a uint32_t pointer.
  std::memcpy(&flags, body.data() + 1, 4);
  out.flags = ntohl(flags);
  body.remove_prefix(5);
  if (!getVarint(body, out.streamId) || !getVarint(body, out.frameId)) return Status::kInvalid;
  out.payload = body;
  return Status::kNormal;
}

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls f on each item of a comma-separated list, trimmed; stops when f returns true.
template <class F>
bool anyItem(std::string_view list, F f) {
  // An empty list still gives f one empty item, and so does a trailing comma.
  while (true) {
    const size_t comma = list.find(',');
    if (f(trim(list.substr(0, comma)))) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

bool isString(const Value& v) { return v.type == DataType::kString; }
bool isInteger(const Value& v) { return v.type >= DataType::kInt32 && v.type <= DataType::kUint64; }

}  // namespace

// Names not known here are still parsed, to step over their values, and then ignored. When a name
// is repeated, the last value counts.
Status parseHello(std::string_view payload, Hello& out) {
  out = Hello{};
  bool version = false, haveVersion = false, haveSize = false, haveCaps = false;
  while (!payload.empty()) {
    std::string_view name;
    Value v;
    if (!getString(payload, name) || !getValue(payload, v)) return Status::kInvalid;
    if (name == "supported-versions") {
      if (!isString(v)) return Status::kInvalid;
      haveVersion = true;
      // We speak 2.0; a major version of 2 covers it.
      version = anyItem(v.bytes, [](std::string_view item) {
        // The dot is required: "2.0" passes, while "20.1" and a bare "2" do not.
        return item.size() >= 2 && item[0] == '2' && item[1] == '.';
      });
    } else if (name == "max-frame-size") {
      if (!isInteger(v)) return Status::kInvalid;
      haveSize = true;
      // Capped, not cut to 32 bits: 4294967296 would otherwise turn into 0 and be refused below as
      // too small.
      out.maxFrameSize = v.integer > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v.integer);
    } else if (name == "capabilities") {
      if (!isString(v)) return Status::kInvalid;
      haveCaps = true;
      out.pipelining = anyItem(v.bytes, [](std::string_view item) { return item == "pipelining"; });
    } else if (name == "healthcheck") {
      out.healthcheck = v.type == DataType::kBool && v.boolean;
    }
  }
  // Missing entries are reported before bad values, so a HELLO with an unsupported version and no
  // frame size gets kNoMaxFrameSize.
  if (!haveVersion) return Status::kNoVersion;
  if (!haveSize) return Status::kNoMaxFrameSize;
  if (!haveCaps) return Status::kNoCapabilities;
  if (!version) return Status::kBadVersion;
  if (out.maxFrameSize < kMinFrameSize) return Status::kBadFrameSize;
  return Status::kNormal;
}

namespace {

// A value of another type reads as empty, the same as an argument that was not sent.
std::string_view textOf(const Value& v) {
  return v.type == DataType::kString || v.type == DataType::kBinary ? v.bytes : std::string_view{};
}

}  // namespace

// ip may view out.ipText, so a copy of a CheckArgs would have an ip that still points into the
// first one.
Status parseNotify(std::string_view payload, CheckArgs& out) {
  out.found = false;
  out.ip = out.xff = out.cookies = {};
  while (!payload.empty()) {
    std::string_view message;
    // A count byte must follow the name, even for a message without arguments.
    if (!getString(payload, message) || payload.empty()) return Status::kInvalid;
    const unsigned nargs = static_cast<uint8_t>(payload[0]);
    payload.remove_prefix(1);
    const bool ours = message == kCheckMessage;
    if (ours) {
      out.found = true;
      // If the message comes twice in one NOTIFY, the later one replaces the earlier whole, with
      // no arguments mixed between them.
      out.ip = out.xff = out.cookies = {};
    }
    for (unsigned i = 0; i < nargs; i++) {
      std::string_view name;
      Value v;
      if (!getString(payload, name) || !getValue(payload, v)) return Status::kInvalid;
      // The arguments of other messages are parsed as well, since only that tells where the next
      // message starts.
      if (!ours) continue;
      if (name == "ip") {
        if (v.type == DataType::kIpv4 || v.type == DataType::kIpv6) {
          // getValue has made sure of 4 or 16 address bytes, and ipText is longer than the longest
          // IPv6 text, so the conversion has the room it needs.
          inet_ntop(v.type == DataType::kIpv4 ? AF_INET : AF_INET6, v.bytes.data(), out.ipText,
                    sizeof out.ipText);
          out.ip = out.ipText;
        } else {
          out.ip = textOf(v);
        }
      } else if (name == "xff") {
        out.xff = textOf(v);
      } else if (name == "cookies") {
        out.cookies = textOf(v);
      }
    }
  }
  return Status::kNormal;
}

namespace {

// Opens a frame in out: room for the length, the type, the flags (FIN) and the identifiers.
size_t beginFrame(std::string& out, FrameType type, uint64_t streamId, uint64_t frameId) {
  // An offset and not a pointer, because appending the payload may move the string's storage.
  const size_t start = out.size();
  // Length, type, flags and two varints of at most 10 bytes each. The length stays zero until
  // endFrame.
  char head[4 + 1 + 4 + 20] = {};
  size_t n = 4;
  head[n++] = static_cast<char>(type);
  const uint32_t flags = htonl(kFlagFin);
  std::memcpy(head + n, &flags, 4);
  n += 4;
  n += putVarint(streamId, head + n);
  n += putVarint(frameId, head + n);
  out.append(head, n);
  return start;
}

void endFrame(std::string& out, size_t start) {
  // The length does not count its own four bytes: an ACK for stream 1, frame 2 without a verdict
  // takes 11 bytes and says 7.
  const uint32_t len = htonl(static_cast<uint32_t>(out.size() - start - 4));
  std::memcpy(out.data() + start, &len, 4);
}

void putVarintTo(std::string& out, uint64_t v) {
  char buf[10];
  out.append(buf, putVarint(v, buf));
}

void putName(std::string& out, std::string_view s) {
  putVarintTo(out, s.size());
  out.append(s);
}

void putStringValue(std::string& out, std::string_view s) {
  out.push_back(static_cast<char>(DataType::kString));
  putName(out, s);
}

void putUint32Value(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(DataType::kUint32));
  putVarintTo(out, v);
}

}  // namespace

void appendAgentHello(std::string& out, uint32_t maxFrameSize, bool pipelining) {
  // HELLO and DISCONNECT concern the connection and not a stream, so both identifiers are 0.
  const size_t start = beginFrame(out, FrameType::kAgentHello, 0, 0);
  putName(out, "version");
  putStringValue(out, "2.0");
  putName(out, "max-frame-size");
  putUint32Value(out, maxFrameSize);
  putName(out, "capabilities");
  putStringValue(out, pipelining ? "pipelining" : "");
  endFrame(out, start);
}

void appendAck(std::string& out, uint64_t streamId, uint64_t frameId, std::string_view verdict) {
  const size_t start = beginFrame(out, FrameType::kAck, streamId, frameId);
  // For the verdict "OK" the action takes 15 bytes: the three below, 7 and "verdict", then the
  // string type 8, the length 2 and "OK".
  if (!verdict.empty()) {
    out.push_back(1);  // set-var
    out.push_back(3);  // its arguments: scope, name, value
    out.push_back(2);  // the transaction scope
    putName(out, kVerdictVar);
    putStringValue(out, verdict);
  }
  endFrame(out, start);
}

void appendAgentDisconnect(std::string& out, Status status, std::string_view message) {
  const size_t start = beginFrame(out, FrameType::kAgentDisconnect, 0, 0);
  putName(out, "status-code");
  putUint32Value(out, static_cast<uint32_t>(status));
  putName(out, "message");
  putStringValue(out, message);
  endFrame(out, start);
}

}  // namespace blacklist::spop
