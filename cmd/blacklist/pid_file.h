// The PID file that keeps a second socket service from starting over a running one.
#pragma once

#include <cstdint>
#include <string>

#include "result.h"

namespace blacklist {

// The PID-file guard: refuses to start ("pid already running: %d") while the file names a
// living process, else writes the own PID.
Status writePidFile(const std::string& path);

// Whether a process with the given ID exists; an error when the question cannot be answered,
// which includes IDs of 0 or less.
Result<bool> processExists(int32_t pid);

}  // namespace blacklist
