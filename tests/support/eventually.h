// Bounded waiting for tests: poll a condition until it holds or a limit passes.
#pragma once

#include <chrono>
#include <thread>

namespace testing_support {

// True as soon as condition() holds; false when it still does not after limit.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace testing_support
