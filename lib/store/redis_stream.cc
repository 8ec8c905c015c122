#include "redis_stream.h"

namespace blacklist {
namespace {

// A streamed reply. The reader calls the functions below for every object it completes, with
// the reader's privdata in each task: they hand the array's string elements to the receiver
// and note the reply's own type (and the text of an error reply). Each returns the same
// token instead of an object, so nothing is allocated per element and nothing is freed.
struct StreamState {
  ArrayReceiver* into;
  int type = 0;
  std::string error;
};

char streamToken;

// The reply itself, or an element of a top-level array.
bool isReply(const redisReadTask* t) { return t->parent == nullptr; }
bool isElement(const redisReadTask* t) {
  return t->parent != nullptr && t->parent->parent == nullptr;
}
bool isInner(const redisReadTask* t) { return t->parent != nullptr && isElement(t->parent); }

void* streamString(const redisReadTask* task, char* str, size_t len) {
  auto* state = static_cast<StreamState*>(task->privdata);
  // A receiver that runs out of memory must not unwind through the reader's C frames: a null
  // object makes the reader fail the reply as out of memory instead.
  try {
    if (isReply(task)) {
      state->type = task->type;
      if (task->type == REDIS_REPLY_ERROR) state->error.assign(str, len);
    } else if (task->type == REDIS_REPLY_STRING) {
      if (isElement(task)) {
        state->into->element(std::string_view(str, len));
      } else if (isInner(task)) {
        state->into->inner(std::string_view(str, len));
      }
    }
  } catch (...) {
    return nullptr;
  }
  return &streamToken;
}

void* streamArray(const redisReadTask* task, int elements) {
  auto* state = static_cast<StreamState*>(task->privdata);
  if (isReply(task)) {
    state->type = REDIS_REPLY_ARRAY;
    try {
      state->into->start(static_cast<size_t>(elements));
    } catch (...) {
      return nullptr;
    }
  }
  return &streamToken;
}

void* streamInteger(const redisReadTask* task, long long /*value*/) {
  if (isReply(task)) static_cast<StreamState*>(task->privdata)->type = REDIS_REPLY_INTEGER;
  return &streamToken;
}

void* streamNil(const redisReadTask* task) {
  if (isReply(task)) static_cast<StreamState*>(task->privdata)->type = REDIS_REPLY_NIL;
  return &streamToken;
}

void streamFree(void* /*token*/) {}

redisReplyObjectFunctions streamFunctions = {streamString, streamArray, streamInteger, streamNil,
                                             streamFree};

}  // namespace

RedisStreamResult executeInto(redisContext* c, std::initializer_list<std::string_view> argv,
                              const RedisOptions& options, ArrayReceiver& into, bool& reusable) {
  RedisStreamResult out;
  reusable = false;
  if (!RedisArgs::fits(argv)) {
    reusable = true;
    out.error = "malformed Redis command";
    return out;
  }
  StreamState state{&into, 0, {}};
  redisReader* reader = c->reader;
  redisReplyObjectFunctions* savedFunctions = reader->fn;
  void* savedPrivdata = reader->privdata;
  reader->fn = &streamFunctions;
  reader->privdata = &state;
  void* raw = roundTrip(c, argv, options, out.error);
  if (raw == nullptr) {
    // The reader may still hold the token as an unfinished reply, which only streamFree may
    // free when the context is: the stream's functions stay, as the connection is dropped.
    reader->privdata = nullptr;
    return out;
  }
  reader->fn = savedFunctions;
  reader->privdata = savedPrivdata;
  reusable = c->err == 0;
  if (state.type == REDIS_REPLY_ERROR) {
    out.error = state.error.empty() ? "empty Redis error reply" : std::move(state.error);
    return out;
  }
  out.type = state.type;
  return out;
}

}  // namespace blacklist
