// Value syntaxes shared by the settings, the operator's tool and the rest of the service.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace blacklist {

// Each returns an empty error on success, else the parser's error text (it names the value and
// the reason).
std::string parseInt64(std::string_view s, int64_t& out);
std::string parseDurationNs(std::string_view s, int64_t& out);
std::string parseBool(std::string_view s, bool& out);

// A plain base-10 signed 64-bit integer: an optional sign, then one or more digits, nothing
// else (no blanks, no base prefix, no "_"). For numbers that come from outside: the cookie's
// expiry, the PID file.
bool parseDecimal(std::string_view s, int64_t& out);

}  // namespace blacklist
