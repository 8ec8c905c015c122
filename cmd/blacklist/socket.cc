#include "socket.h"

#include "log.h"

namespace blacklist {

void processSocket() { fatal("listen error:socket mode is not built yet"); }

}  // namespace blacklist
