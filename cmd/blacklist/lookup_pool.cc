#include "lookup_pool.h"
