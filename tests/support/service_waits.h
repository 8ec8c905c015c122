// Waits for a started service to be ready, shared by the integration tests: its socket accepts
// connections, or its store has published its first refresh.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include "eventually.h"
#include "process.h"
#include "unix_client.h"

namespace testing_support {

// What the store logs when a refresh has been published.
inline constexpr char kRefreshed[] = "pulled blacklist fron redis";

// Whether the process has exited (a zombie not yet reaped counts as exited).
inline bool exited(const Process& p) {
  std::ifstream in("/proc/" + std::to_string(p.pid()) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z';
}

// Waits until p accepts connections on the Unix socket at path; fails at once when p exits
// first, with its standard error.
inline ::testing::AssertionResult acceptsConnections(
    Process& p, const std::string& path,
    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  bool gone = false;
  const bool ok = eventually(
      [&] {
        if (UnixClient(path).connected()) return true;
        gone = exited(p);
        return gone;
      },
      limit, std::chrono::milliseconds(10));
  if (ok && !gone) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << (gone ? "exited before listening" : "not listening") << "; stderr:\n"
         << p.stderrText();
}

// Waits until p has published its first refresh.
inline bool firstRefresh(Process& p, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return p.waitForStderr(kRefreshed, limit);
}

}  // namespace testing_support
