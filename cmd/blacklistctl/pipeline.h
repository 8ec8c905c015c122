// Many commands on one connection, for the bulk commands: each batch of commands is written
// at once and its replies are read in order, so a million keys cost a few hundred round trips
// instead of a million. One batch is left in flight: the replies of a batch are read only
// after the next one is written, so Redis works on one while the caller prepares the next.
//
// The connection is the tool's own (the same address, database and credentials as the
// RedisClient's), opened and greeted by the store's connection code. A reply of the server's
// error type stops the run: the bulk commands write only "1" values and sets, so such a reply
// means a key of another type or a refused command, and going on would report wrong counts.
#pragma once

#include <hiredis/hiredis.h>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "ctl.h"
#include "redis_connection.h"
#include "result.h"

namespace blacklistctl {

class Pipeline {
 public:
  using OnReply = std::function<void(size_t tag, const redisReply& reply)>;

  // Opens the connection; the error is the line for the operator.
  static blacklist::Result<Pipeline> open(const Context& ctx, OnReply onReply);

  // Queues a command (its words are copied), whose reply goes to onReply with tag. Sends the
  // batch when it is full.
  blacklist::Status add(std::initializer_list<std::string_view> argv, size_t tag);
  // The same for a command of any length, such as SADD with many members.
  blacklist::Status add(const std::vector<std::string_view>& argv, size_t tag);
  // Sends what is queued and reads every reply.
  blacklist::Status flush();
  // Called after each batch with the number of replies read so far.
  std::function<void(size_t replies)> onBatch;

 private:
  // A batch ends at so many commands or so many bytes, whichever comes first.
  static constexpr size_t kBatch = 5000;
  static constexpr size_t kBatchBytes = 256 * 1024;
  blacklist::Status append(int count, const char** words, const size_t* lengths, size_t tag);
  // Writes the queued batch, then reads the replies of the one before it.
  blacklist::Status send();
  blacklist::Status readReplies(std::vector<size_t>& tags);
  blacklist::Error failed(std::string_view why) const;
  Pipeline(blacklist::RedisContextPtr ctx, OnReply onReply, std::string address)
      : ctx_(std::move(ctx)), onReply_(std::move(onReply)), address_(std::move(address)) {}

  blacklist::RedisContextPtr ctx_;
  OnReply onReply_;
  std::string address_;
  std::vector<size_t> tags_;      // of the batch being queued
  std::vector<size_t> inFlight_;  // of the batch written and not yet answered
  size_t queuedBytes_ = 0;
  size_t replies_ = 0;
};

}  // namespace blacklistctl
