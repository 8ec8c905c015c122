// Small text helpers shared by the tests.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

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

// n distinct public IPv6 addresses (2001:db8::1 and on), and the X-Forwarded-For value that
// lists them in that order: a request with many candidates.
struct ForwardedList {
  std::vector<std::string> addresses;
  std::string xff;
};

inline ForwardedList forwardedList(int n) {
  ForwardedList list;
  for (int i = 0; i < n; i++) {
    char text[32];
    snprintf(text, sizeof text, "2001:db8::%x", i + 1);
    list.addresses.push_back(text);
    list.xff += (i ? "," : "") + list.addresses.back();
  }
  return list;
}

}  // namespace testing_support
