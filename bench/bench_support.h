// Helpers shared by the benchmarks: blacklists of many keys loaded into a private Redis.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// The i-th address of a synthetic blacklist, in canonical text: public IPv4 addresses, one in
// eight IPv6.
std::string blacklistedAddress(size_t i);

// Sets "bl:<address>" to "1" for the first n addresses, pipelined over one connection.
void loadBlacklist(const std::string& redisAddress, size_t n);
// Sets keyOf(i) to "1" for i in [from, from + n), the same way.
void loadKeys(const std::string& redisAddress, size_t from, size_t n,
              const std::function<std::string(size_t)>& keyOf);

}  // namespace bench
