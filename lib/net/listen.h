// Opening the listening socket of a server: "host:port" or a Unix socket path.
//
// Every listener is non-blocking and close-on-exec and listens with the largest backlog the
// system grants. A Unix socket's path may hold a socket file left by an earlier run, which is
// replaced; anything else there (a regular file, a directory, a link) is refused and left in
// place, since it is more likely a mistyped setting than a leftover of ours.
//
// The error texts are the socket service's log lines (after its "listen error:"), with the
// failed step and the path: "bind PATH: socket path longer than 107 bytes", "bind PATH: ...",
// "listen PATH: ...", "remove PATH: Is a directory".
#pragma once

#include <string_view>

#include "result.h"

namespace blacklist {

// Removes what an earlier run left at a Unix socket's path: nothing there is fine, a socket is
// removed, anything else is refused ("remove PATH: Is a directory", "remove PATH: not a socket").
Status removeOldSocket(std::string_view path);

// Binds and listens on a Unix-domain stream socket at path, which must be free.
Result<int> listenUnix(std::string_view path);

// Opens a listener for `where`: a path (anything holding a "/") is a Unix socket, whose old
// socket file is removed first; otherwise "host:port", where host is a name, an IPv4 address
// or an IPv6 address in brackets ("[::1]:8080") and port a number.
Result<int> openListener(std::string_view where);

}  // namespace blacklist
