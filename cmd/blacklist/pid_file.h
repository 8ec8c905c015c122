// The PID file that keeps a second socket service from starting over a running one.
#pragma once

#include <cstdint>
#include <string>

namespace blacklist {

// The PID-file guard: refuses to start ("pid already running: %d") while the file names a
// living process, else writes the own PID. Returns the error text, empty on success.
std::string writePidFile(const std::string& path);

// Whether a process with the given ID exists; error is set (and the answer meaningless) when
// the question cannot be answered, which includes IDs of 0 or less.
struct ProcessCheck {
  bool exists = false;
  std::string error;
};
ProcessCheck processExists(int32_t pid);

}  // namespace blacklist
