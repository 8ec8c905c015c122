// The JSON request decoder: one request line into the connection's request record.
#pragma once

#include <rapidjson/reader.h>

#include <string>
#include <string_view>

namespace blacklist {

// One connection's request record; carries member values from line to line.
struct RequestRecord {
  std::string IP;
  std::string Xff;
  std::string Cookies;
};

// Decodes JSON request lines into a record. It keeps its buffers between lines, so that a
// steady stream of requests allocates nothing; it holds no state of a connection, so one
// decoder serves every connection of a thread.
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
