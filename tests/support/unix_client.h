// A client of the socket service for tests: one Unix-domain stream connection, whole sends,
// answer lines read with a deadline.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace testing_support {

// Connects to a Unix-domain stream socket; -1 on failure.
int connectUnix(const std::string& path);

class UnixClient {
 public:
  explicit UnixClient(const std::string& path) : fd_(connectUnix(path)) {}
  ~UnixClient();
  UnixClient(const UnixClient&) = delete;
  UnixClient& operator=(const UnixClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool send(const std::string& data);
  // Ends the test's sending side (the service sees the end of input); reading stays open.
  void shutdownWrite();
  // The next line without its line feed; nullopt at the end of input or on time-out.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True once the service has closed the connection (end of input or reset), within the
  // time-out; what came before is dropped.
  bool closedByPeer(std::chrono::milliseconds timeout);
  // Everything the service still sends until it closes the connection; nullopt when it does
  // not close it within the time-out.
  std::optional<std::string> readToEnd(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_;
  std::string buf_;
  bool closed_ = false;
};

// One HTTP/1.0 GET of target over the Unix socket at path (a metrics endpoint): the status code
// and the body; nullopt when no whole answer came within a few seconds.
struct HttpAnswer {
  int status = 0;
  std::string body;
};
std::optional<HttpAnswer> httpGetUnix(const std::string& path, const std::string& target);

// The samples of a Prometheus text scrape by series (name and labels as written); comments
// are skipped.
std::map<std::string, double> scrapeSamples(const std::string& text);

// Figures of a running process, from /proc/<pid>.
struct ProcessFigures {
  long threads = -1;
  long descriptors = -1;
  long residentKb = -1;
};
ProcessFigures processFigures(int pid);

}  // namespace testing_support
