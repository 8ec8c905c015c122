// HAProxy's side of the offload protocol, for tests: the frames HAProxy sends, built byte by
// byte from the protocol's layout, and a reader for the agent's frames.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "spop.h"

namespace testing_support::spop {

using namespace blacklist::spop;

inline std::string varint(uint64_t v) {
  char buf[10];
  return std::string(buf, putVarint(v, buf));
}
inline std::string name(std::string_view s) { return varint(s.size()) + std::string(s); }
inline std::string str(std::string_view s) { return std::string(1, '\x08') + name(s); }
inline std::string u32(uint32_t v) { return std::string(1, '\x03') + varint(v); }
inline std::string boolean(bool v) { return std::string(1, v ? '\x11' : '\x01'); }
inline std::string ipv4(const char* text) {
  char b[4];
  inet_pton(AF_INET, text, b);
  return std::string(1, '\x06') + std::string(b, 4);
}
inline std::string ipv6(const char* text) {
  char b[16];
  inet_pton(AF_INET6, text, b);
  return std::string(1, '\x07') + std::string(b, 16);
}

// A whole frame with its length prefix.
inline std::string frame(uint8_t type, uint32_t flags, uint64_t stream, uint64_t id,
                         std::string_view payload) {
  std::string body(1, static_cast<char>(type));
  const uint32_t f = htonl(flags);
  body.append(reinterpret_cast<const char*>(&f), 4);
  body += varint(stream) + varint(id) + std::string(payload);
  const uint32_t len = htonl(static_cast<uint32_t>(body.size()));
  return std::string(reinterpret_cast<const char*>(&len), 4) + body;
}

inline std::string hello(uint32_t maxFrameSize = 16380, std::string_view caps = "pipelining,async",
                         bool healthcheck = false, std::string_view versions = "2.0") {
  std::string kv = name("supported-versions") + str(versions) + name("max-frame-size") +
                   u32(maxFrameSize) + name("capabilities") + str(caps) + name("engine-id") +
                   str("e2e-engine");
  if (healthcheck) kv += name("healthcheck") + boolean(true);
  return frame(1, kFlagFin, 0, 0, kv);
}

// One "kiv-check" message with the given (name, encoded value) arguments.
inline std::string check(const std::vector<std::pair<std::string, std::string>>& args) {
  std::string m = name("kiv-check") + std::string(1, static_cast<char>(args.size()));
  for (const auto& [n, v] : args) m += name(n) + v;
  return m;
}

inline std::string notify(uint64_t stream, uint64_t id, std::string_view messages,
                          uint32_t flags = kFlagFin) {
  return frame(3, flags, stream, id, messages);
}

inline std::string haproxyDisconnect() {
  return frame(2, kFlagFin, 0, 0, name("status-code") + u32(0) + name("message") + str("normal"));
}

// What an agent frame says, as far as tests look.
struct AgentFrame {
  uint8_t type = 0;
  uint64_t stream = 0, id = 0;
  std::string verdict;        // an ACK's set-var value, "" without one
  int scope = -1;             // its scope
  std::string var;            // its variable name
  uint32_t status = 0;        // a DISCONNECT's status-code
  uint32_t maxFrameSize = 0;  // an AGENT-HELLO's
  std::string capabilities, version;
};

// Parses one frame body (no length prefix); false when it is malformed.
inline bool readAgentFrame(std::string_view body, AgentFrame& out) {
  Frame f;
  if (parseFrame(body, f) != Status::kNormal || (f.flags & kFlagFin) == 0) return false;
  out = AgentFrame{};
  out.type = static_cast<uint8_t>(f.type);
  out.stream = f.streamId;
  out.id = f.frameId;
  std::string_view p = f.payload;
  if (f.type == FrameType::kAck) {
    while (!p.empty()) {
      if (p.size() < 3 || p[0] != 1 || p[1] != 3) return false;
      out.scope = static_cast<uint8_t>(p[2]);
      p.remove_prefix(3);
      std::string_view var;
      Value v;
      if (!getString(p, var) || !getValue(p, v) || v.type != DataType::kString) return false;
      out.var = var;
      out.verdict = v.bytes;
    }
    return true;
  }
  while (!p.empty()) {
    std::string_view key;
    Value v;
    if (!getString(p, key) || !getValue(p, v)) return false;
    if (key == "status-code") out.status = static_cast<uint32_t>(v.integer);
    if (key == "max-frame-size") out.maxFrameSize = static_cast<uint32_t>(v.integer);
    if (key == "capabilities") out.capabilities = v.bytes;
    if (key == "version") out.version = v.bytes;
  }
  return true;
}

// Splits a byte stream into agent frames; false at a malformed or partial one.
inline bool readAgentFrames(std::string_view bytes, std::vector<AgentFrame>& out) {
  while (!bytes.empty()) {
    if (bytes.size() < 4) return false;
    uint32_t len;
    std::memcpy(&len, bytes.data(), 4);
    len = ntohl(len);
    if (bytes.size() - 4 < len) return false;
    AgentFrame f;
    if (!readAgentFrame(bytes.substr(4, len), f)) return false;
    out.push_back(f);
    bytes.remove_prefix(4 + len);
  }
  return true;
}

}  // namespace testing_support::spop
