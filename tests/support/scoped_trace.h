// Sets the process-wide trace switch for one test and puts the old state back afterwards.
#pragma once

#include "log.h"

namespace testing_support {

class ScopedTrace {
 public:
  explicit ScopedTrace(bool on = true) : saved_(blacklist::traceOn()) { blacklist::setTrace(on); }
  ~ScopedTrace() { blacklist::setTrace(saved_); }
  ScopedTrace(const ScopedTrace&) = delete;
  ScopedTrace& operator=(const ScopedTrace&) = delete;

  void set(bool on) { blacklist::setTrace(on); }

 private:
  bool saved_;
};

}  // namespace testing_support
