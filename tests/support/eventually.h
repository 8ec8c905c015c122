// Bounded waiting for tests: poll a condition until it holds or a limit passes.
#pragma once

#include <chrono>
#include <thread>

namespace testing_support {

// True as soon as condition() holds; false when it still does not after limit (a limit already
// past still checks once). The condition is checked every poll: a longer poll for one that is
// costly to check (a connect, a read of /proc).
template <class F, class Rep = std::chrono::milliseconds::rep,
          class Period = std::chrono::milliseconds::period>
bool eventually(F condition, std::chrono::duration<Rep, Period> limit = std::chrono::seconds(10),
                std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace testing_support
