#include "secrets.h"

#include <string>

#include "crypto.h"
#include "log.h"
#include "redis_client.h"
#include "settings.h"

extern char** environ;

namespace blacklist {

void loadSecrets(Settings& s) {
  if (!s.cookieKey.empty()) {
    std::string error;
    if (!base64Decode(s.cookieKey, s.cookieKeyBytes, error)) fatal("invalid cookie key: " + error);
  }
  // Redis credentials come from the environment only, never from a setting, so that no usage
  // text or command line shows them.
  if (Result<RedisAuth> auth = loadRedisAuth(environ); auth) {
    processRedisAuth() = std::move(*auth);
  } else {
    fatal(auth.error());
  }
}

}  // namespace blacklist
