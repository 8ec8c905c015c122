// CPU and heap profiles (gperftools), readable by google-pprof.
#pragma once

#include <string>

namespace blacklist {

// Creates the CPU-profile file and starts profiling into it; ends the process with a fatal
// line on failure.
void startCpuProfile(const std::string& path);
// Completes the CPU profile, when one was started.
void stopCpuProfile();
// Starts recording allocations so that a heap profile can be written at the end.
void prepareHeapProfile();
// Creates the heap-profile file and writes the memory in use; fatal on failure.
void writeHeapProfile(const std::string& path);

}  // namespace blacklist
