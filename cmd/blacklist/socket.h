// The socket service: JSON request lines on a Unix-domain stream socket.
#pragma once

#include <string_view>

#include "request_json.h"

namespace blacklist {

// Guards the start with the PID file, listens on the `socket` path and serves connections;
// never returns.
[[noreturn]] void processSocket();

}  // namespace blacklist
