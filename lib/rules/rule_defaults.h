// The defaults of the settings that the decision rules read (the captcha cookie's name, whether
// private addresses are left out of the candidates), in one place for every settings record
// that carries them: the service's, the in-process decision's and the challenge page's. Each
// record starts from these, and the usage texts print them from the records, so a changed
// default reaches all of them at once.
#pragma once

#include <string_view>

namespace blacklist {

struct RuleDefaults {
  static constexpr std::string_view cookieName = "kiv";
  static constexpr bool ignorePrivateIPs = true;
};

}  // namespace blacklist
