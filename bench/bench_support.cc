#include "bench_support.h"

#include <hiredis/hiredis.h>

#include <algorithm>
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
  loadKeys(redisAddress, 0, n, [](size_t i) { return "bl:" + blacklistedAddress(i); });
}

void loadKeys(const std::string& redisAddress, size_t from, size_t n,
              const std::function<std::string(size_t)>& keyOf) {
  n += from;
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
  // MSET of a thousand keys per command, ten commands in flight: a blacklist of ten million
  // keys loads in well under a minute.
  constexpr size_t kPerCommand = 1000;
  constexpr size_t kInFlight = 10;
  std::vector<std::string> words;
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  for (size_t done = from; done < n;) {
    size_t commands = 0;
    for (; commands < kInFlight && done < n; ++commands) {
      const size_t end = std::min(n, done + kPerCommand);
      words.assign(1, "MSET");
      for (size_t i = done; i < end; i++) {
        words.push_back(keyOf(i));
        words.push_back("1");
      }
      argv.clear();
      lengths.clear();
      for (const std::string& w : words) {
        argv.push_back(w.data());
        lengths.push_back(w.size());
      }
      redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lengths.data());
      done = end;
    }
    for (size_t i = 0; i < commands; i++) {
      void* reply = nullptr;
      if (redisGetReply(c, &reply) != REDIS_OK) throw std::runtime_error("MSET failed");
      const bool refused = static_cast<redisReply*>(reply)->type == REDIS_REPLY_ERROR;
      freeReplyObject(reply);
      if (refused) throw std::runtime_error("MSET refused");
    }
  }
  redisFree(c);
}

}  // namespace bench
