// Snapshot files written as the service writes them, settings files, and standard error
// captured around a piece of a test: for the tests of the in-process decision.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "shared_snapshot.h"
#include "snapshot.h"

namespace testing_support {

inline int64_t wallNowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

inline constexpr int64_t kSecondNs = 1'000'000'000;

// Writes a snapshot of keys (texts after "bl:") to path, as the service publishes one.
inline void writeSnapshotFile(const std::string& path, const std::vector<std::string>& keys,
                              int64_t refreshedAtNs = wallNowNs(),
                              int64_t intervalNs = 15 * kSecondNs, uint64_t generation = 1) {
  blacklist::Snapshot::Builder b;
  for (const std::string& k : keys) b.addKeyText(k);
  std::unique_ptr<blacklist::Snapshot> s(b.build());
  blacklist::SharedSnapshotMeta meta;
  meta.generation = generation;
  meta.refreshedAtNs = refreshedAtNs;
  meta.refreshIntervalNs = intervalNs;
  blacklist::Status st = blacklist::writeSharedSnapshot(*s, meta, path);
  ASSERT_TRUE(st.ok()) << st.error();
}

inline void writeTextFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string readTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sends file descriptor 2 to a file until text() or the end of the scope.
class StderrCapture {
 public:
  explicit StderrCapture(std::string path) : path_(std::move(path)) {
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // What was written so far; the capture goes on.
  std::string text() const { return readTextFile(path_); }

 private:
  void restore() {
    if (saved_ < 0) return;
    fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

  std::string path_;
  int saved_ = -1;
};

}  // namespace testing_support
