// Replacing a file that other processes map, never rewriting it in place.
//
// A new file is written whole under a temporary name beside the path, then renamed over it:
// a process opening the path finds the old file or the complete new one, and a process that
// has the old one mapped keeps reading it unchanged. Both files of this layer that other
// processes map (the shared snapshot and its counters) are made this way.
#pragma once

#include <functional>
#include <string>

#include "result.h"

namespace blacklist {

// Makes a file beside path, mode mode, size bytes long (what write leaves unwritten reads as
// zeros), and calls write with its descriptor; returns the file's name. On any failure the
// file is gone and the error reads what + the step + the file + the system's reason.
Result<std::string> writeBeside(const std::string& path, const std::string& what, unsigned mode,
                                size_t size, const std::function<bool(int fd)>& write);

// Renames the file that writeBeside made over path; on failure it is removed.
Status renameOver(const std::string& temp, const std::string& path, const std::string& what);

}  // namespace blacklist
