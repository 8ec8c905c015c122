// The blacklist as Redis holds it, and the only place that spells it: one key per listed
// address, "bl:" followed by the address's canonical text.
//
// What counts as listed depends on the kind of lookup. The snapshot takes every key that
// matches "bl:*", whatever its value; a direct lookup GETs the address's key and counts it only
// when the value is the string "1". So the operator's tools list with "1" and unlist by
// deleting the key, never by writing another value, and both kinds of lookup agree.
//
// The lookups' halves (directKey, listedBy) allocate nothing: they run per request. The
// operations below them are the operator's (blacklistctl): one command each on a RedisClient,
// with the error as a value.
#pragma once

#include <hiredis/hiredis.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "address.h"
#include "network.h"
#include "redis_client.h"
#include "result.h"
#include "snapshot.h"

namespace blacklist {

inline constexpr std::string_view kKeyPrefix = "bl:";
inline constexpr std::string_view kKeyPattern = "bl:*";  // every key of the blacklist
// The command of a direct lookup, followed by the address's key.
inline constexpr std::string_view kLookupCommand = "get";

// The key of an address, into out (kMaxDirectKey bytes); the address is at most kMaxAddrText
// bytes.
inline constexpr size_t kMaxDirectKey = kKeyPrefix.size() + kMaxAddrText;
std::string_view directKey(std::string_view address, char* out);
// The key of an address of any length.
std::string blacklistKey(std::string_view address);

// Whether a direct lookup's reply lists its address: only a string of exactly "1" does; a
// missing key, another value, another type and every failure do not.
bool listedBy(const redisReply& reply);
bool listedBy(const RedisResult& got);

// Lists address (a canonical text) with the value "1", for ttl when it is above zero, else
// with no expiry.
Status blockAddress(RedisClient& redis, std::string_view address, std::chrono::milliseconds ttl);
// Deletes address's key; true when there was one.
Result<bool> unblockAddress(RedisClient& redis, std::string_view address);
// Whether a direct lookup of address would find it listed.
Result<bool> isListed(RedisClient& redis, std::string_view address);
// Whether address has a key at all, of any value: what the snapshot counts as listed.
Result<bool> hasKey(RedisClient& redis, std::string_view address);

// One key of the blacklist as a listing shows it.
struct ListedKey {
  std::string address;  // the key's text after the prefix, as it is: maybe not an address
  std::optional<std::chrono::milliseconds> ttl;  // none: no expiry
};
// Calls each for every key of the blacklist, a SCAN page at a time (in no order; a key may
// come twice), and pageEnd after each page, so that a large blacklist shows as it is read. A
// key that went away between the page and its time to live is left out. Stops at the first
// failure.
Status scanBlacklist(RedisClient& redis, const std::function<void(const ListedKey&)>& each,
                     const std::function<void()>& pageEnd);

// --- Networks, the allowlist and feeds: the operator's operations ------------------------
//
// Beside the address keys, "bl:<network>/<length>" blocks every address of a network, and
// "al:<address>" or "al:<network>/<length>" allows (an allow wins over any block). Networks are
// spelled as networkText writes them; a /32 or /128 is spelled as its address's key, so that an
// exact lookup finds it. Values are "1", as for addresses. A named feed keeps the keys it put
// on a list in the set "blacklist:feed:<name>", a name outside both lists' patterns, so that a
// later import of the feed can take away what left it.

enum class ListKind { kBlock, kAllow };

inline constexpr std::string_view kAllowPrefix = "al:";
inline constexpr std::string_view kAllowPattern = "al:*";
// The network keys of each list: only they hold a "/".
inline constexpr std::string_view kBlockNetworkPattern = "bl:*/*";
inline constexpr std::string_view kAllowNetworkPattern = "al:*/*";
inline constexpr std::string_view kFeedPrefix = "blacklist:feed:";
inline constexpr std::string_view kFeedPattern = "blacklist:feed:*";

std::string_view listPrefix(ListKind kind);
std::string_view listPattern(ListKind kind);
std::string_view networkPattern(ListKind kind);

// The key that lists n: the address key for a single address, else the network key.
std::string entryKey(ListKind kind, const IPNetwork& n);
// The canonical text of n as the keys spell it: an address, or a network with its length.
std::string entryText(const IPNetwork& n);
// What a key's text after its prefix stands for: an address (as its single-address network)
// or a network; nullopt for anything else (such a key matches nothing).
std::optional<IPNetwork> keyEntry(std::string_view afterPrefix);
// The set that holds the keys of feed name.
std::string feedKey(std::string_view name);

// Sets key to "1", for ttl when it is above zero, else with no expiry.
Status setListed(RedisClient& redis, std::string_view key, std::chrono::milliseconds ttl);
// Deletes key; true when there was one.
Result<bool> deleteKey(RedisClient& redis, std::string_view key);
// Calls each for every key that matches pattern, a SCAN page at a time (in no order; a key may
// come twice). Stops at the first failure.
Status scanKeys(RedisClient& redis, std::string_view pattern,
                const std::function<void(std::string_view key)>& each);

// --- Networks and the allowlist: the lookups ----------------------------------------------------
//
// With BLACKLIST_RANGES=true, "bl:" followed by a network's canonical text (networkText, e.g.
// "bl:203.0.113.0/24") blocks every address inside it, and "al:" followed by an address's or a
// network's canonical text allows: an allow wins over any block. The snapshot takes every key
// of both lists with one KEYS. A direct lookup asks, in one MGET, for the address's keys in both
// lists and for the key of each network around it whose list has a network of that length (the
// lengths in use come from the last refresh); it is listed when a key of the blacklist holds "1"
// and no key of the allowlist does. Without networks and allowed addresses it is the plain GET.

inline constexpr std::string_view kRangesKeyPattern = "[ab]l:*";  // every key of both lists

// Whether the environment turns networks and the allowlist on (BLACKLIST_RANGES, a true/false
// value; anything else is off). Read once, when the store is made.
bool rangesFromEnvironment();

// The most keys of one direct lookup: the address's own two, and in each list one per length
// that can hold the address (129 for IPv6; for IPv4, 33 IPv4 lengths and the 96 IPv6 lengths
// short enough to hold IPv4-mapped addresses). The command's text is sized for all of them, so
// a lookup never needs the heap (about 14 KiB, on the stack of the thread that sends it).
inline constexpr size_t kMaxRangeKeys = 2 + 2 * 129;
inline constexpr size_t kMaxRangeKey = 3 + kMaxNetworkText;
inline constexpr size_t kMaxDirectQuery = 16 + kMaxRangeKeys * (kMaxRangeKey + 7);

// The command of one direct lookup: the keys of the blacklist first, then the allowlist's.
class DirectQuery {
 public:
  // For a, whose canonical text is text: a GET of its "bl:" key when plan is empty, else the
  // MGET of its keys.
  void build(const Addr& a, std::string_view text, const RangePlan& plan);
  std::string_view command() const { return {buf_, len_}; }
  size_t blockKeys() const { return blockKeys_; }  // the first keys, the blacklist's
  size_t keys() const { return keys_; }

 private:
  char buf_[kMaxDirectQuery];
  size_t len_ = 0;
  size_t blockKeys_ = 0;
  size_t keys_ = 0;
};

enum class DirectListing { kNotListed, kListed, kAllowed };
// The answer of a reply to a DirectQuery with blockKeys keys of the blacklist: kAllowed (with
// the index of the first allowing key in allowKey) when a key of the allowlist holds "1", else
// kListed when one of the blacklist does. A string reply is the plain GET's, read by listedBy;
// any other reply lists nothing.
DirectListing listedByRanges(const redisReply& reply, size_t blockKeys, size_t& allowKey);

// Key number i of the query for a under plan (as DirectQuery::build orders them), into out
// (kMaxRangeKey bytes); for traces.
std::string_view rangeKeyAt(const Addr& a, const RangePlan& plan, size_t i, char* out);

}  // namespace blacklist
