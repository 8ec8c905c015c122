// Small helpers over file descriptors shared by the units that write whole buffers or wait
// for a descriptor under a deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace blacklist {

// Writes all n bytes to fd, retrying on EINTR and after short writes. Returns 0 when every
// byte went out, else the errno of the write that failed (EAGAIN on a non-blocking descriptor
// that is full). On a socket, SIGPIPE is not raised for a peer that is gone.
int writeAll(int fd, const char* p, size_t n);
inline int writeAll(int fd, std::string_view text) {
  return writeAll(fd, text.data(), text.size());
}

// Waits until fd is ready for events (poll's) or the deadline on the monotonic clock has passed
// (false). An interrupted wait goes on towards the same deadline; a failed poll returns true, so
// that the call that follows reports the error.
bool waitReady(int fd, short events, std::chrono::steady_clock::time_point deadline);

// The system's text for an errno value, safe to call from any thread.
std::string errText(int e);

}  // namespace blacklist
