// Bytes from HAProxy's side of an agent connection: any of them are read as length-prefixed
// frames and every payload as each kind this agent reads, within the bytes given.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "spop.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace blacklist::spop;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string out;
  while (in.size() >= 4) {
    uint32_t len;
    std::memcpy(&len, in.data(), 4);
    len = ntohl(len);
    if (len > kMaxFrameSize || in.size() - 4 < len) break;
    // A copy of exactly the frame, so that a read past it is a sanitizer report.
    const std::string body(in.substr(4, len));
    in.remove_prefix(4 + len);
    Frame f;
    if (parseFrame(body, f) != Status::kNormal) continue;
    Hello h;
    if (parseHello(f.payload, h) == Status::kNormal) appendAgentHello(out, h.maxFrameSize, true);
    CheckArgs a;
    if (parseNotify(f.payload, a) == Status::kNormal && a.found) {
      appendAck(out, f.streamId, f.frameId,
                a.ip.size() + a.xff.size() + a.cookies.size() > 0 ? std::string_view("OK")
                                                                  : std::string_view("BLOCK"));
    }
  }
  std::string_view rest = in;
  uint64_t v;
  while (getVarint(rest, v)) {
  }
  return 0;
}
