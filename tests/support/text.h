// Small text helpers shared by the tests.
#pragma once

#include <cstddef>
#include <string_view>

namespace testing_support {

// How many times needle occurs in text, overlapping occurrences included.
inline size_t countOf(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + 1)) {
    n++;
  }
  return n;
}

}  // namespace testing_support
