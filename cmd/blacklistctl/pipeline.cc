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
    return blacklist::Error{
        blacklist::format("Redis at %s: %s", {address_, blacklist::contextError(ctx_.get())})};
  }
  tags_.push_back(tag);
  if (tags_.size() >= kBatch) return flush();
  return {};
}

blacklist::Status Pipeline::flush() {
  for (size_t i = 0; i < tags_.size(); i++) {
    void* raw = nullptr;
    if (redisGetReply(ctx_.get(), &raw) != REDIS_OK || raw == nullptr) {
      return blacklist::Error{
          blacklist::format("Redis at %s: %s", {address_, blacklist::contextError(ctx_.get())})};
    }
    blacklist::RedisReplyPtr reply(static_cast<redisReply*>(raw));
    if (reply->type == REDIS_REPLY_ERROR) {
      return blacklist::Error{blacklist::format(
          "Redis at %s: %s", {address_, std::string_view(reply->str, reply->len)})};
    }
    onReply_(tags_[i], *reply);
  }
  replies_ += tags_.size();
  tags_.clear();
  if (onBatch) onBatch(replies_);
  return {};
}

}  // namespace blacklistctl
