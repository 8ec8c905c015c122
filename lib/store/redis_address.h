// Where the store's Redis is and who the store is to it: the server's address as the settings
// give it, and the credentials every new connection sends first.
//
// Both are read once, at start-up, and fixed afterwards. An address that cannot be used is not
// a start-up failure: every command to it fails, and the service fails open as for any other
// Redis failure. Credentials that cannot be read are one: they come from the environment only,
// never from a setting, and no error text shows the password or its file's content.
#pragma once

#include <string>
#include <string_view>

#include "result.h"

namespace blacklist {

// Where the server listens. An address that begins with "/" is a Unix socket path; an empty
// one is 127.0.0.1:6379; any other is "host:port", "[v6-host]:port" or a host alone (port
// 6379). A bare IPv6 text without brackets is taken as a host, as its last group is no port.
struct RedisEndpoint {
  bool isUnix = false;
  std::string host;  // the socket path for a Unix socket
  int port = 6379;
  std::string error;  // set when the address cannot be used: every command fails with it
};
RedisEndpoint parseRedisAddress(std::string_view address);

// The credentials sent on every new connection. An empty password sends nothing.
struct RedisAuth {
  std::string username;  // an ACL user; empty for the default user
  std::string password;
};

// The process's credentials, read once at start-up by loadRedisAuth and fixed afterwards.
RedisAuth& processRedisAuth();

// Reads the credentials from envp (a null-terminated list of "NAME=value"): REDIS_PASSWORD, or
// the content of the file named by REDIS_PASSWORD_FILE without its trailing line ends (for
// systemd credentials), and REDIS_USERNAME. The error is for the operator and never shows the
// password or the file's content: a file that cannot be read or is empty, both sources at
// once, or a user name without a password.
Result<RedisAuth> loadRedisAuth(const char* const* envp);

}  // namespace blacklist
