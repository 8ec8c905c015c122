// Array replies read one element at a time, as their bytes come in, so that a reply of millions
// of elements is never held whole: the reply of KEYS over a large keyspace, which the store's
// refresher turns into a snapshot key by key, and the pages of a SCAN walk (a cursor, then an
// array of keys), which it takes the same way.
//
// While the command runs, the connection's reader builds no reply objects: it hands each string
// element of the top-level array, and of the arrays inside it, to an ArrayReceiver and notes
// only the reply's own type. A receiver that throws (out of memory) fails the reply instead of
// unwinding through hiredis.
#pragma once

#include <hiredis/hiredis.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "redis_connection.h"

namespace blacklist {

// Receives an array reply one element at a time.
class ArrayReceiver {
 public:
  virtual ~ArrayReceiver() = default;
  // The array's length, before its first element.
  virtual void start(size_t elements) = 0;
  // One string element, in reply order; the bytes are valid during the call only. Elements of
  // any other kind are skipped.
  virtual void element(std::string_view value) = 0;
  // One string element of an array that is itself an element of the reply (the keys of a SCAN
  // page), as element; ignored unless overridden. Everything nested deeper is skipped.
  virtual void inner(std::string_view /*value*/) {}
};

// The outcome of a command whose reply went to an ArrayReceiver: the reply's type
// (REDIS_REPLY_ARRAY when the receiver saw its elements), or the error text as for a
// RedisResult. Any other type leaves the receiver untouched.
struct RedisStreamResult {
  int type = 0;  // 0 on failure; never REDIS_REPLY_ERROR
  std::string error;
  bool ok() const { return type != 0; }
};

// Runs one command on c with the reply streamed into a receiver. Sets reusable to false when c
// must not be used again: after any hiredis error (the context is dead) or a missed deadline
// (a reply may still be on its way).
RedisStreamResult executeInto(redisContext* c, std::initializer_list<std::string_view> argv,
                              const RedisOptions& options, ArrayReceiver& into, bool& reusable);

}  // namespace blacklist
