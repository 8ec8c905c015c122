#include "bench_support.h"

#include <hiredis/hiredis.h>

#include <cstdio>
#include <stdexcept>

namespace bench {

std::string blacklistedAddress(size_t i) {
  char buf[64];
  if (i % 8 == 7) {
    // Keys hold canonical text: a zero third group joins the compressed run of zeros. The last
    // group is never zero (i % 8 == 7).
    size_t high = (i >> 16) & 0xffff;
    if (high == 0) {
      snprintf(buf, sizeof buf, "2001:db8::%zx", i & 0xffff);
    } else {
      snprintf(buf, sizeof buf, "2001:db8:%zx::%zx", high, i & 0xffff);
    }
  } else {
    // 11.0.0.0 onwards: public, and far from the addresses the benchmarks ask as clean ones.
    uint32_t v = (11u << 24) + static_cast<uint32_t>(i);
    snprintf(buf, sizeof buf, "%u.%u.%u.%u", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
  }
  return buf;
}

void loadBlacklist(const std::string& redisAddress, size_t n) {
  timeval tv{10, 0};
  redisContext* c;
  if (!redisAddress.empty() && redisAddress[0] == '/') {
    c = redisConnectUnixWithTimeout(redisAddress.c_str(), tv);
  } else {
    size_t colon = redisAddress.rfind(':');
    c = redisConnectWithTimeout(redisAddress.substr(0, colon).c_str(),
                                std::stoi(redisAddress.substr(colon + 1)), tv);
  }
  if (c == nullptr || c->err) throw std::runtime_error("cannot connect to Redis");
  const size_t batch = 10000;
  for (size_t done = 0; done < n;) {
    size_t end = std::min(n, done + batch);
    for (size_t i = done; i < end; i++) {
      std::string key = "bl:" + blacklistedAddress(i);
      redisAppendCommand(c, "SET %b 1", key.data(), key.size());
    }
    for (size_t i = done; i < end; i++) {
      void* reply = nullptr;
      if (redisGetReply(c, &reply) != REDIS_OK) throw std::runtime_error("SET failed");
      freeReplyObject(reply);
    }
    done = end;
  }
  redisFree(c);
}

}  // namespace bench
