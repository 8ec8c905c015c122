// What `status` needs to read a program's metrics endpoint: one HTTP GET and the samples of the
// Prometheus text format.
//
// The client is written here by hand: none of the project's dependencies is an HTTP client, and
// a status check needs only HTTP/1.0's GET, one request per connection, read until the server
// closes it, all within a short time-out. The parser reads only sample lines
// (`name{label="value",...} value [timestamp]`) and skips comments and blank lines; the types
// and help texts are not needed to add series up.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.h"

namespace blacklistctl {

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// GET path from address: a Unix socket path (anything holding a "/"), or "host:port" with a
// name, an IPv4 address or a bracketed IPv6 address ("[::1]:9100"). The whole exchange, from
// connecting to the server's close, must end within limit. The error says which step failed.
blacklist::Result<HttpAnswer> httpGet(std::string_view address, std::string_view path,
                                      std::chrono::milliseconds limit = std::chrono::seconds(2));

// One sample line.
struct Sample {
  std::string name;
  std::vector<std::pair<std::string, std::string>> labels;  // unescaped values, in order
  double value = 0;

  // The value of a label, or nullopt when the sample has none by that name.
  std::optional<std::string_view> label(std::string_view key) const;
};

// One line of the text format: a sample, nullopt for a comment or a blank line, or an error that
// says what is wrong with it.
blacklist::Result<std::optional<Sample>> parseLine(std::string_view line);

// Every sample of a scrape; the error names the first line that is neither a sample nor a
// comment.
blacklist::Result<std::vector<Sample>> parseSamples(std::string_view text);

// The sum of the samples named name whose label key (when key is given) has the value want; and
// whether any sample matched, for series a program does not report.
struct Sum {
  double value = 0;
  bool found = false;
};
Sum sumOf(const std::vector<Sample>& samples, std::string_view name, std::string_view key = {},
          std::string_view want = {});

// N of the first line "# window_seconds N" of a /minute text; nullopt when it is missing.
std::optional<double> windowSeconds(std::string_view minuteText);

}  // namespace blacklistctl
