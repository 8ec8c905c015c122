// The keys of the blacklist and the allowlist, and the halves of a direct lookup.
#include "keys.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "network.h"
#include "values.h"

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
  // The type comes first because str is meaningful only for string replies, and the length is
  // compared before the first byte is read. A value of "10" fails on its length.
  return reply.type == REDIS_REPLY_STRING && reply.len == 1 && reply.str[0] == '1';
}

bool listedBy(const RedisResult& got) { return got.ok() && listedBy(*got.reply); }

Status blockAddress(RedisClient& redis, std::string_view address, std::chrono::milliseconds ttl) {
  const std::string key = blacklistKey(address);
  // PX takes milliseconds, so the count goes in unconverted. A plain SET drops an expiry the key
  // already had, so listing an address again with a zero ttl makes it permanent.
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
  // Uses the same command and the same reading as a direct lookup. A key holding "0" is therefore
  // false here, while hasKey, which ignores the value, says true.
  RedisResult r = redis.command({kLookupCommand, blacklistKey(address)});
  if (!r.ok()) return Error{std::move(r.error)};
  return listedBy(*r.reply);
}

Result<bool> hasKey(RedisClient& redis, std::string_view address) {
  RedisResult r = redis.command({"exists", blacklistKey(address)});
  if (!r.ok()) return Error{std::move(r.error)};
  return r.reply->integer > 0;
}

namespace {

// Calls page with the keys of each SCAN page of pattern (1000 a page) until the cursor comes
// back to "0"; the first failure, of a page or of page itself, ends the walk.
Status scanPages(RedisClient& redis, std::string_view pattern,
                 const std::function<Status(const redisReply& keys)>& page) {
  // "0" both starts a SCAN and marks its end, which is why the test comes after the first page.
  std::string cursor = "0";
  do {
    RedisResult got = redis.command({"scan", cursor, "match", pattern, "count", "1000"});
    if (!got.ok()) return Error{std::move(got.error)};
    const redisReply* reply = got.reply.get();
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2 ||
        reply->element[1]->type != REDIS_REPLY_ARRAY) {
      return Error{"unexpected reply to SCAN"};
    }
    // The cursor is copied out because the reply that holds it is released at the end of each
    // pass.
    cursor.assign(reply->element[0]->str, reply->element[0]->len);
    // A page may hold no keys while the cursor is still not "0". The callback then sees zero
    // elements and the walk goes on.
    if (Status done = page(*reply->element[1]); !done) return done;
  } while (cursor != "0");
  return {};
}

}  // namespace

Status scanBlacklist(RedisClient& redis, const std::function<void(const ListedKey&)>& each,
                     const std::function<void()>& pageEnd) {
  return scanPages(redis, kKeyPattern, [&](const redisReply& keys) -> Status {
    for (size_t i = 0; i < keys.elements; i++) {
      const std::string_view key(keys.element[i]->str, keys.element[i]->len);
      // One PTTL per key. The key still points into the SCAN reply, which scanPages holds until
      // this callback returns.
      RedisResult ttl = redis.command({"pttl", key});
      if (!ttl.ok()) return Error{std::move(ttl.error)};
      if (ttl.reply->integer == -2) continue;  // gone since the scan saw it
      ListedKey listed{std::string(key.substr(kKeyPrefix.size())), std::nullopt};
      // PTTL answers -1 for a key without expiry, which leaves ttl unset; 0 is kept as a real
      // remaining time.
      if (ttl.reply->integer >= 0) listed.ttl = std::chrono::milliseconds(ttl.reply->integer);
      each(listed);
    }
    pageEnd();
    return {};
  });
}

// --- Networks, the allowlist and feeds: the operator's operations ------------------------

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
  // The slash alone picks the parser. A bare address is widened to its host network, so callers
  // handle a single type.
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

// Takes the whole key, prefix included, and so serves both lists; blockAddress adds "bl:" itself.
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
  // The views handed to each die with the page's reply, so a callback that keeps a key must copy
  // it. It returns nothing and so cannot report a failure to end the walk.
  return scanPages(redis, pattern, [&](const redisReply& keys) -> Status {
    for (size_t i = 0; i < keys.elements; i++)
      each(std::string_view(keys.element[i]->str, keys.element[i]->len));
    return {};
  });
}

// --- Networks and the allowlist: the lookups ----------------------------------------------------

bool rangesFromEnvironment() {
  const char* value = getenv("BLACKLIST_RANGES");
  if (value == nullptr) return false;
  Result<bool> on = parseBool(value);
  return on && *on;
}

namespace {

// Calls f(prefix, network) for every network key of one list that can hold a, in key order.
template <class F>
void forEachNetworkKey(const Addr& a, const PrefixLengths& lengths, F f) {
  if (lengths.empty()) return;
  if (a.isV4Mapped()) {
    for (int l = 0; l <= 32; ++l) {
      // In the 16-byte form the IPv4 bits start at bit 96, so an IPv4 /24 is masked at 96 + 24 =
      // 120.
      if (lengths.hasV4(l)) f(IPNetwork{maskAddr(a, 96 + l), static_cast<uint8_t>(96 + l)});
    }
    // Stops below 96 because from there on an IPv4-mapped network is recorded by its IPv4 length,
    // which the loop above has covered.
    for (int l = 0; l < 96; ++l) {
      if (lengths.hasV6(l)) f(IPNetwork{maskAddr(a, l), static_cast<uint8_t>(l)});
    }
    return;
  }
  for (int l = 0; l <= 128; ++l) {
    if (lengths.hasV6(l)) f(IPNetwork{maskAddr(a, l), static_cast<uint8_t>(l)});
  }
}

// Calls f(key) for every key of the query for a, in order; returns the number of the
// blacklist's.
template <class F>
size_t forEachRangeKey(const Addr& a, std::string_view text, const RangePlan& plan, F f) {
  // One buffer serves every key and is overwritten by the next, so f must use or copy the key
  // before it returns.
  char key[kMaxRangeKey];
  auto network = [&](std::string_view prefix) {
    // prefix is captured by value because it is a parameter of the outer lambda, which has
    // returned by the time this one runs.
    return [&, prefix](const IPNetwork& n) {
      memcpy(key, prefix.data(), prefix.size());
      f(std::string_view(key, prefix.size() + networkText(n, key + prefix.size())));
    };
  };
  memcpy(key, kKeyPrefix.data(), kKeyPrefix.size());
  memcpy(key + kKeyPrefix.size(), text.data(), text.size());
  f(std::string_view(key, kKeyPrefix.size() + text.size()));
  size_t blockKeys = 1;
  forEachNetworkKey(a, plan.block, [&](const IPNetwork& n) {
    network(kKeyPrefix)(n);
    ++blockKeys;
  });
  if (plan.allowAddresses) {
    memcpy(key, kAllowPrefix.data(), kAllowPrefix.size());
    memcpy(key + kAllowPrefix.size(), text.data(), text.size());
    f(std::string_view(key, kAllowPrefix.size() + text.size()));
  }
  forEachNetworkKey(a, plan.allow, network(kAllowPrefix));
  return blockKeys;
}

// Appends "<marker><n>\r\n".
char* putLength(char* p, char marker, size_t n) {
  *p++ = marker;
  // Twenty characters hold the largest 64-bit number, so the conversion cannot run out of room.
  p = std::to_chars(p, p + 20, n).ptr;
  *p++ = '\r';
  *p++ = '\n';
  return p;
}

char* putBulk(char* p, std::string_view word) {
  p = putLength(p, '$', word.size());
  memcpy(p, word.data(), word.size());
  p += word.size();
  *p++ = '\r';
  *p++ = '\n';
  return p;
}

}  // namespace

void DirectQuery::build(const Addr& a, std::string_view text, const RangePlan& plan) {
  if (text.size() > kMaxAddrText) text = text.substr(0, kMaxAddrText);  // never: a canonical text
  if (plan.empty()) {
    char key[kMaxDirectKey];
    char* p = putLength(buf_, '*', 2);
    p = putBulk(p, kLookupCommand);
    p = putBulk(p, directKey(text, key));
    len_ = static_cast<size_t>(p - buf_);
    blockKeys_ = keys_ = 1;
    return;
  }
  // The count goes first; the keys are written after room for the longest count, then moved
  // up behind it.
  constexpr size_t kHead = 16;
  char* p = buf_ + kHead;
  p = putBulk(p, "mget");
  size_t keys = 0;
  blockKeys_ = forEachRangeKey(a, text, plan, [&](std::string_view key) {
    p = putBulk(p, key);
    ++keys;
  });
  keys_ = keys;
  char head[32];
  // The count includes the word "mget" itself: 4 keys give "*5\r\n", 4 bytes, so the body slides
  // from offset 16 down to 4. The two ranges can overlap, hence memmove.
  const size_t headLen = static_cast<size_t>(putLength(head, '*', keys + 1) - head);
  const size_t bodyLen = static_cast<size_t>(p - (buf_ + kHead));
  memmove(buf_ + headLen, buf_ + kHead, bodyLen);
  memcpy(buf_, head, headLen);
  len_ = headLen + bodyLen;
}

DirectListing listedByRanges(const redisReply& reply, size_t blockKeys, size_t& allowKey) {
  if (reply.type == REDIS_REPLY_STRING) {
    return listedBy(reply) ? DirectListing::kListed : DirectListing::kNotListed;
  }
  if (reply.type != REDIS_REPLY_ARRAY) return DirectListing::kNotListed;
  bool blocked = false;
  for (size_t i = 0; i < reply.elements; ++i) {
    // MGET answers nil for a missing key or one that is not a string, and neither counts as
    // listed.
    if (!listedBy(*reply.element[i])) continue;
    // A block cannot end the loop, since an allow further on overrides it; the first allow can.
    // With blockKeys 2 and "1" at positions 0 and 3, the answer is kAllowed and allowKey is 3.
    if (i >= blockKeys) {
      allowKey = i;
      return DirectListing::kAllowed;
    }
    blocked = true;
  }
  return blocked ? DirectListing::kListed : DirectListing::kNotListed;
}

std::string_view rangeKeyAt(const Addr& a, const RangePlan& plan, size_t i, char* out) {
  char text[kMaxAddrText];
  const std::string_view t(text, canonicalText(a, text));
  size_t at = 0;
  size_t len = 0;
  // Generates the query's keys again and copies the one at position i, so a and plan must be those
  // the query was built from. An i past the last key gives an empty view.
  forEachRangeKey(a, t, plan, [&](std::string_view key) {
    if (at++ == i) {
      memcpy(out, key.data(), key.size());
      len = key.size();
    }
  });
  return {out, len};
}

}  // namespace blacklist
