// The C interface (blacklist_decide.h) over the Decider: settings read at open, every
// exception stopped at the border, since the caller is C.
#include "blacklist_decide.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <string_view>

#include "decide_settings.h"
#include "decider.h"

// The handle holds the Decider by value, so one delete in bl_close runs its destructor too.
struct bl_decider {
  blacklist::Decider decider;
};

namespace {

// Cuts the text to fit and terminates it: with size 8, "no settings file" becomes "no sett" and
// the terminator. A null buffer or size 0 drops the message.
void setError(char* error, size_t size, std::string_view text) {
  if (error == nullptr || size == 0) return;
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(error, text.data(), n);
  error[n] = '\0';
}

// A null pointer gives an empty view whatever n says, so it is not read.
std::string_view view(const char* p, size_t n) {
  return p == nullptr ? std::string_view() : std::string_view(p, n);
}

}  // namespace

extern "C" bl_decider* bl_open(const char* settings_file, char* error, size_t error_size) {
  try {
    if (settings_file == nullptr) {
      setError(error, error_size, "no settings file");
      return nullptr;
    }
    blacklist::Result<blacklist::DecideSettings> s = blacklist::readDecideSettings(settings_file);
    if (!s) {
      setError(error, error_size, s.error());
      return nullptr;
    }
    // A snapshot that cannot be opened still yields a handle: the Decider's constructor only logs
    // it and a later decision tries again.
    return new bl_decider{blacklist::Decider(std::move(*s))};
  } catch (const std::exception& e) {
    setError(error, error_size, e.what());
  } catch (...) {
    setError(error, error_size, "unexpected failure");
  }
  return nullptr;
}

extern "C" const char* bl_decide(bl_decider* d, const char* remote, size_t remote_len,
                                 const char* xff, size_t xff_len, const char* cookies,
                                 size_t cookies_len) {
  if (d == nullptr) return "OK";
  try {
    const std::string_view verdict =
        d->decider.decide(view(remote, remote_len), view(xff, xff_len), view(cookies, cookies_len));
    // Returns literals, not verdict.data(): C needs a terminated string, and these outlive the
    // decider.
    return verdict == "BLOCK" ? "BLOCK" : "OK";
  } catch (...) {
    return "OK";  // fails open
  }
}

extern "C" void bl_close(bl_decider* d) { delete d; }
