// Candidates built by hand, for tests of the stages that take a candidate list.
#pragma once

#include <cstdint>
#include <string_view>

#include "address.h"

namespace testing_support {

// The candidate of an address, with its canonical text, as the candidate builder makes it.
inline blacklist::Candidate candidateOf(const blacklist::Addr& a) {
  blacklist::Candidate c;
  c.addr = a;
  c.len = static_cast<uint8_t>(blacklist::canonicalText(a, c.text));
  return c;
}

// A candidate with any text at all, to show what a stage does with texts that are not
// canonical.
inline blacklist::Candidate rawCandidate(std::string_view text) {
  blacklist::Candidate c;
  c.len = static_cast<uint8_t>(text.copy(c.text, blacklist::kMaxAddrText));
  return c;
}

}  // namespace testing_support
