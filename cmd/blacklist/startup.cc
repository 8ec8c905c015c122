#include "startup.h"

namespace blacklist {

int run(int, char**) { return 0; }

}  // namespace blacklist
