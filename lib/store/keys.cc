#include "keys.h"

#include <cstring>
#include <utility>

namespace blacklist {

std::string_view directKey(std::string_view address, char* out) {
  memcpy(out, kKeyPrefix.data(), kKeyPrefix.size());
  memcpy(out + kKeyPrefix.size(), address.data(), address.size());
  return std::string_view(out, kKeyPrefix.size() + address.size());
}

std::string blacklistKey(std::string_view address) {
  std::string key(kKeyPrefix);
  key += address;
  return key;
}

bool listedBy(const redisReply& reply) {
  return reply.type == REDIS_REPLY_STRING && reply.len == 1 && reply.str[0] == '1';
}

bool listedBy(const RedisResult& got) { return got.ok() && listedBy(*got.reply); }

Status blockAddress(RedisClient& redis, std::string_view address, std::chrono::milliseconds ttl) {
  const std::string key = blacklistKey(address);
  RedisResult r = ttl.count() > 0
                      ? redis.command({"set", key, "1", "px", std::to_string(ttl.count())})
                      : redis.command({"set", key, "1"});
  if (!r.ok()) return Error{std::move(r.error)};
  return {};
}

Result<bool> unblockAddress(RedisClient& redis, std::string_view address) {
  RedisResult r = redis.command({"del", blacklistKey(address)});
  if (!r.ok()) return Error{std::move(r.error)};
  return r.reply->integer > 0;
}

Result<bool> isListed(RedisClient& redis, std::string_view address) {
  RedisResult r = redis.command({kLookupCommand, blacklistKey(address)});
  if (!r.ok()) return Error{std::move(r.error)};
  return listedBy(*r.reply);
}

Result<bool> hasKey(RedisClient& redis, std::string_view address) {
  RedisResult r = redis.command({"exists", blacklistKey(address)});
  if (!r.ok()) return Error{std::move(r.error)};
  return r.reply->integer > 0;
}

Status scanBlacklist(RedisClient& redis, const std::function<void(const ListedKey&)>& each,
                     const std::function<void()>& pageEnd) {
  std::string cursor = "0";
  do {
    RedisResult page = redis.command({"scan", cursor, "match", kKeyPattern, "count", "1000"});
    if (!page.ok()) return Error{std::move(page.error)};
    const redisReply* reply = page.reply.get();
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2 ||
        reply->element[1]->type != REDIS_REPLY_ARRAY) {
      return Error{"unexpected reply to SCAN"};
    }
    cursor.assign(reply->element[0]->str, reply->element[0]->len);
    const redisReply* keys = reply->element[1];
    for (size_t i = 0; i < keys->elements; i++) {
      const std::string_view key(keys->element[i]->str, keys->element[i]->len);
      RedisResult ttl = redis.command({"pttl", key});
      if (!ttl.ok()) return Error{std::move(ttl.error)};
      if (ttl.reply->integer == -2) continue;  // gone since the scan saw it
      ListedKey listed{std::string(key.substr(kKeyPrefix.size())), std::nullopt};
      if (ttl.reply->integer >= 0) listed.ttl = std::chrono::milliseconds(ttl.reply->integer);
      each(listed);
    }
    pageEnd();
  } while (cursor != "0");
  return {};
}

// --- Networks, the allowlist and feeds -------------------------------------------------------

std::string_view listPrefix(ListKind kind) {
  return kind == ListKind::kAllow ? kAllowPrefix : kKeyPrefix;
}

std::string_view listPattern(ListKind kind) {
  return kind == ListKind::kAllow ? kAllowPattern : kKeyPattern;
}

std::string_view networkPattern(ListKind kind) {
  return kind == ListKind::kAllow ? kAllowNetworkPattern : kBlockNetworkPattern;
}

std::string entryText(const IPNetwork& n) {
  if (n == hostNetwork(n.base)) {
    char text[kMaxAddrText];
    return std::string(text, canonicalText(n.base, text));
  }
  return networkText(n);
}

std::string entryKey(ListKind kind, const IPNetwork& n) {
  std::string key(listPrefix(kind));
  key += entryText(n);
  return key;
}

std::optional<IPNetwork> keyEntry(std::string_view afterPrefix) {
  if (afterPrefix.find('/') == std::string_view::npos) {
    std::optional<Addr> a = parseIP(afterPrefix);
    if (!a) return std::nullopt;
    return hostNetwork(*a);
  }
  return parseNetwork(afterPrefix).network;
}

std::string feedKey(std::string_view name) {
  std::string key(kFeedPrefix);
  key += name;
  return key;
}

Status setListed(RedisClient& redis, std::string_view key, std::chrono::milliseconds ttl) {
  RedisResult r = ttl.count() > 0
                      ? redis.command({"set", key, "1", "px", std::to_string(ttl.count())})
                      : redis.command({"set", key, "1"});
  if (!r.ok()) return Error{std::move(r.error)};
  return {};
}

Result<bool> deleteKey(RedisClient& redis, std::string_view key) {
  RedisResult r = redis.command({"del", key});
  if (!r.ok()) return Error{std::move(r.error)};
  return r.reply->integer > 0;
}

Status scanKeys(RedisClient& redis, std::string_view pattern,
                const std::function<void(std::string_view key)>& each) {
  std::string cursor = "0";
  do {
    RedisResult page = redis.command({"scan", cursor, "match", pattern, "count", "1000"});
    if (!page.ok()) return Error{std::move(page.error)};
    const redisReply* reply = page.reply.get();
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2 ||
        reply->element[1]->type != REDIS_REPLY_ARRAY) {
      return Error{"unexpected reply to SCAN"};
    }
    cursor.assign(reply->element[0]->str, reply->element[0]->len);
    const redisReply* keys = reply->element[1];
    for (size_t i = 0; i < keys->elements; i++) {
      each(std::string_view(keys->element[i]->str, keys->element[i]->len));
    }
  } while (cursor != "0");
  return {};
}

}  // namespace blacklist
