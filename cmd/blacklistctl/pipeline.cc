/*
 * Queues commands in hiredis's output buffer and keeps one tag for each, as replies carry no name
 * and are matched to commands purely by order. add leads to append, which calls send once a batch
 * is full; send writes that batch and reads the replies of the one before it. The caller must end
 * with flush, or the last replies are never read.
 */
#include "pipeline.h"

#include <chrono>

#include "format.h"
#include "redis_address.h"

namespace blacklistctl {

blacklist::Result<Pipeline> Pipeline::open(const Context& ctx, OnReply onReply) {
  blacklist::RedisOptions o;
  o.auth = ctx.auth;
  o.connectTimeout = std::chrono::seconds(5);
  o.readTimeout = std::chrono::seconds(30);
  o.writeTimeout = std::chrono::seconds(30);
  const blacklist::RedisEndpoint endpoint = blacklist::parseRedisAddress(ctx.settings.redisAddress);
  std::string error = endpoint.error;
  blacklist::RedisContextPtr c;
  // Each step runs only if the one before it succeeded, and all of them leave their message in
  // error for the single return below.
  if (error.empty()) c = blacklist::connectRedis(endpoint, o, error);
  if (c && !blacklist::greetRedis(c.get(), o, ctx.settings.redisDatabase, error)) c.reset();
  if (!c) return blacklist::Error{redisError(ctx, error)};
  return Pipeline(std::move(c), std::move(onReply), ctx.settings.redisAddress);
}

blacklist::Status Pipeline::add(std::initializer_list<std::string_view> argv, size_t tag) {
  const char* words[8];
  size_t lengths[8];
  int n = 0;
  for (std::string_view w : argv) {
    if (n == 8) break;
    words[n] = w.data();
    lengths[n++] = w.size();
  }
  return append(n, words, lengths, tag);
}

blacklist::Status Pipeline::add(const std::vector<std::string_view>& argv, size_t tag) {
  std::vector<const char*> words;
  std::vector<size_t> lengths;
  for (std::string_view w : argv) {
    words.push_back(w.data());
    lengths.push_back(w.size());
  }
  return append(static_cast<int>(words.size()), words.data(), lengths.data(), tag);
}

blacklist::Status Pipeline::append(int count, const char** words, const size_t* lengths,
                                   size_t tag) {
  if (redisAppendCommandArgv(ctx_.get(), count, words, lengths) != REDIS_OK) {
    return failed(blacklist::contextError(ctx_.get()));
  }
  tags_.push_back(tag);
  // Only an estimate to decide when to send, so it need not match the bytes on the wire.
  for (int i = 0; i < count; i++) queuedBytes_ += lengths[i] + 16;  // with the framing
  if (tags_.size() >= kBatch || queuedBytes_ >= kBatchBytes) return send();
  return {};
}

blacklist::Error Pipeline::failed(std::string_view why) const {
  return blacklist::Error{blacklist::format("Redis at %s: %s", {address_, why})};
}

blacklist::Status Pipeline::send() {
  // One call may write only part of the buffer; done turns nonzero once it is empty.
  for (int done = 0; !done;) {
    if (redisBufferWrite(ctx_.get(), &done) != REDIS_OK) {
      return failed(blacklist::contextError(ctx_.get()));
    }
  }
  queuedBytes_ = 0;
  blacklist::Status s = readReplies(inFlight_);
  // readReplies has emptied inFlight_, so the swap records the batch just written as unanswered
  // and leaves tags_ empty for the next.
  inFlight_.swap(tags_);
  return s;
}

blacklist::Status Pipeline::flush() {
  blacklist::Status s = send();
  // send has read the older batch and moved the newest into inFlight_, so this second read leaves
  // nothing outstanding.
  if (s) s = readReplies(inFlight_);
  return s;
}

blacklist::Status Pipeline::readReplies(std::vector<size_t>& tags) {
  for (size_t tag : tags) {
    void* raw = nullptr;
    // The output buffer is empty here, so this only reads.
    if (redisGetReply(ctx_.get(), &raw) != REDIS_OK || raw == nullptr) {
      return failed(blacklist::contextError(ctx_.get()));
    }
    blacklist::RedisReplyPtr reply(static_cast<redisReply*>(raw));
    if (reply->type == REDIS_REPLY_ERROR) return failed(std::string_view(reply->str, reply->len));
    onReply_(tag, *reply);
  }
  replies_ += tags.size();
  tags.clear();
  // Also runs for an empty batch: the first send reports 0.
  if (onBatch) onBatch(replies_);
  return {};
}

}  // namespace blacklistctl
