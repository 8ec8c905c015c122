#include "settings.h"

namespace blacklist {

Settings& mutableSettings() {
  static auto* s = new Settings;  // never destroyed: threads read it until the process ends
  return *s;
}

}  // namespace blacklist
