// The secrets a deciding program needs before it serves: the cookie key, decoded from its
// setting, and the Redis credentials, read from the environment only so that no usage text or
// command line shows them.
#pragma once

#include "result.h"

namespace blacklist {

struct Settings;

// Decodes the cookie key into s.cookieKeyBytes ("invalid cookie key: ..." when it is no base64).
Status decodeCookieKey(Settings& s);

// Decodes the cookie key and reads the Redis credentials from the environment; the error is the
// fatal line of the first one that is bad. Shared by every program that serves decisions.
Status loadSecrets(Settings& s);

}  // namespace blacklist
