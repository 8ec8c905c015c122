// The verdict procedure: `decide` turns one request (remote address, X-Forwarded-For value,
// Cookie header) into "OK" or "BLOCK".
//
// It collects the public addresses of the request as canonical texts (the candidate list),
// asks the store about each in turn under the `timeout` deadline, stops at the first "BLOCK",
// and hands a "BLOCK" with the cookie text, the whole candidate list and the request summary
// to the captcha cookie check. Every failure on the way ends in "OK".
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "address.h"

namespace blacklist {

class BlockedIPs;

inline constexpr std::string_view kOK = "OK";
inline constexpr std::string_view kBLOCK = "BLOCK";

// One collected address: its bytes and its canonical text.
struct Candidate {
  Addr addr;
  uint8_t len = 0;
  char text[kMaxAddrText + 1];

  std::string_view view() const { return {text, len}; }
};

// The candidate list of one request: a few entries inline, more on the heap. Keeps its
// entries contiguous so that it can be handed on as a span.
class CandidateList {
 public:
  void push_back(const Candidate& c);
  void clear() {  // keeps what it has allocated, for the next request
    heap_.clear();
    size_ = 0;
  }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Candidate& operator[](size_t i) const { return data()[i]; }
  std::span<const Candidate> all() const { return {data(), size_}; }

 private:
  static constexpr size_t kInline = 8;
  const Candidate* data() const { return heap_.empty() ? inline_ : heap_.data(); }

  Candidate inline_[kInline];
  std::vector<Candidate> heap_;
  size_t size_ = 0;
};

// Collects the candidates of a request, writing the traces of that stage.
void collectCandidates(std::string_view remote, std::string_view xff, CandidateList& out);

// How one lookup ended. A store that failed and a lookup that missed its deadline are kept
// apart from "not listed" until lookupAnswer() turns them into a pass.
enum class LookupOutcome { kListed, kNotListed, kFailed, kTimedOut };

// The answer for candidate `position` whose lookup ended with outcome, after the "[%d] ip: %s"
// trace and with the decision trace, or the time-out log line and trace. The one place where a
// failed or late lookup lets the address pass.
std::string_view lookupAnswer(size_t position, std::string_view address, LookupOutcome outcome);

// The last stages once the lookups have given verdict: the decision trace and, for a "BLOCK",
// the captcha cookie check with the whole candidate list.
std::string_view finishDecision(std::string_view remote, std::string_view xff,
                                std::string_view cookie, const CandidateList& candidates,
                                std::string_view verdict);

// Returns kOK or kBLOCK. Never fails; returns when every lookup it started has answered or
// missed its deadline.
std::string_view decide(std::string_view remote, std::string_view xff, std::string_view cookie,
                        BlockedIPs& store);

}  // namespace blacklist
