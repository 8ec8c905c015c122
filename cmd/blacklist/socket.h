// The socket service: JSON request lines on a Unix-domain stream socket.
#pragma once

#include <rapidjson/reader.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace blacklist {

class BlockedIPs;

// Guards the start with the PID file, listens on the `socket` path and serves connections;
// never returns.
[[noreturn]] void processSocket();

// Serves one accepted connection until its input ends, a read fails or a line is too long;
// closes it.
void kivServer(int fd, BlockedIPs& store);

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

// One connection's request record; carries member values from line to line.
struct RequestRecord {
  std::string IP;
  std::string Xff;
  std::string Cookies;
};

// Decodes JSON request lines into a record. One per connection: it keeps its buffers between
// lines, so that a steady stream of requests allocates nothing.
class RequestDecoder {
 public:
  // Returns true when the line decoded; else err holds the reason. A line that is not valid
  // JSON leaves rec untouched; a valid line whose members have the wrong type still stores
  // its string members.
  bool decode(std::string_view line, RequestRecord& rec, std::string& err);

 private:
  std::string_view prepare(std::string_view line);

  rapidjson::Reader reader_;
  std::string staged_[3];  // decoded values waiting for the whole line to prove valid
  std::string fixed_;      // the line, when it needs rewriting before the reader sees it
};

// decode() with a decoder of its own; for callers that decode a single line.
bool decodeRequestLine(std::string_view line, RequestRecord& rec, std::string& err);

}  // namespace blacklist
