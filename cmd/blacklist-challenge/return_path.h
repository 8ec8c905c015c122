// Where a verified client is sent back to.
//
// The page's `return` parameter comes from the client, so it must not turn the challenge into
// an open redirect: only a path on this site is followed, everything else returns to "/".
#pragma once

#include <string>
#include <string_view>

namespace blacklist::challenge {

// Longer return paths are replaced by "/".
inline constexpr size_t kMaxReturnPath = 4096;

// raw when it is a local path: it starts with one "/" that is not followed by "/" or "\", and
// it holds only printable ASCII without blanks or "\" (so no control character can reach a
// header, and no browser can read it as another host). "/" otherwise.
std::string cleanReturn(std::string_view raw);

}  // namespace blacklist::challenge
