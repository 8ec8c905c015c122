// What the programs' health and counters know of Redis: when it last answered a command, and
// how connections to it failed.
//
// Every answer a client or pipeline reads marks the time; the mark is one shared word, written
// only when it has moved by more than a tenth of a second, so that busy loop threads do not
// pass its cache line back and forth on every reply.
#pragma once

#include <string_view>

#include "event_loop.h"

namespace blacklist {

void noteRedisAnswer(Clock::time_point now);
// Clock::time_point{} when Redis has never answered.
Clock::time_point lastRedisAnswer();

enum class RedisFailure { kConnect, kAuth, kIo, kTimeout };
void countRedisFailure(RedisFailure cause);
// Registers the failure counters, so that they show at zero before any failure.
void registerRedisMetrics();
// The cause of a failed exchange from its error text: a time-out, or any other I/O failure.
RedisFailure exchangeFailure(std::string_view error);

}  // namespace blacklist
