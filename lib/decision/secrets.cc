#include "secrets.h"

#include <string>
#include <utility>

#include "crypto.h"
#include "redis_client.h"
#include "settings.h"

extern char** environ;

namespace blacklist {

Status decodeCookieKey(Settings& s) {
  if (s.cookieKey.empty()) return {};
  std::string error;
  if (!base64Decode(s.cookieKey, s.cookieKeyBytes, error)) {
    return Error{"invalid cookie key: " + error};
  }
  return {};
}

Status loadSecrets(Settings& s) {
  if (Status key = decodeCookieKey(s); !key) return key;
  // Redis credentials come from the environment only, never from a setting, so that no usage
  // text or command line shows them.
  Result<RedisAuth> auth = loadRedisAuth(environ);
  if (!auth) return Error{auth.error()};
  processRedisAuth() = std::move(*auth);
  return {};
}

}  // namespace blacklist
