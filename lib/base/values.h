// Value syntaxes shared by the settings, the operator's tool and the rest of the service.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "result.h"

namespace blacklist {

// Each returns the value, or the parser's error text (it names the value and the reason).
Result<int64_t> parseInt64(std::string_view s);
Result<int64_t> parseDurationNs(std::string_view s);
Result<bool> parseBool(std::string_view s);

// A plain base-10 signed 64-bit integer: an optional sign, then one or more digits, nothing
// else (no blanks, no base prefix, no "_"). For numbers that come from outside: the cookie's
// expiry, the PID file.
bool parseDecimal(std::string_view s, int64_t& out);

}  // namespace blacklist
