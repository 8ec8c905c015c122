#include "redis_client.h"
