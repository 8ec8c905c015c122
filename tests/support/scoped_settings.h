// Replaces the process-wide settings for one test and puts the old ones back afterwards.
#pragma once

#include "settings.h"

namespace testing_support {

class ScopedSettings {
 public:
  ScopedSettings() : saved_(blacklist::mutableSettings()) {}
  ~ScopedSettings() { blacklist::mutableSettings() = saved_; }
  ScopedSettings(const ScopedSettings&) = delete;
  ScopedSettings& operator=(const ScopedSettings&) = delete;

  blacklist::Settings* operator->() { return &blacklist::mutableSettings(); }

 private:
  blacklist::Settings saved_;
};

}  // namespace testing_support
