// The in-process decision against the running service: a real redis-server, the service in
// socket mode publishing its snapshot file, and the same generated requests asked of both, the
// service over its socket (pipelined JSON lines) and bl_decide over the file. Every answer must
// be the same.
//
// The requests mix listed and unlisted addresses, private ones, other spellings of the same
// address (IPv4-mapped, upper case, leading zeros), long X-Forwarded-For lists, text that is no
// address, and captcha cookies that are valid, tampered, expired, for another list or of the
// other form. Three services run in turn: checksum cookies with private addresses passed over,
// then encrypted cookies with private addresses looked up, then networks and the allowlist
// (BLACKLIST_RANGES) with private addresses looked up, whose snapshot file is of version 2.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "address.h"
#include "blacklist_decide.h"
#include "eventually.h"
#include "process.h"
#include "redis_server.h"
#include "service_waits.h"
#include "shared_snapshot.h"
#include "shared_snapshot_files.h"
#include "temp_dir.h"
#include "test_cookies.h"
#include "unix_client.h"

namespace {

using namespace std::chrono_literals;
using testing_support::acceptsConnections;
using testing_support::checksumCookieValue;
using testing_support::encryptedCookieValue;
using testing_support::eventually;
using testing_support::kSecondNs;
using testing_support::Process;
using testing_support::programPath;
using testing_support::RedisServer;
using testing_support::TempDir;
using testing_support::UnixClient;
using testing_support::wallNowNs;
using testing_support::writeTextFile;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer builds ask for fewer requests, since compare() stops after 60 seconds and a short
// count fails the test.
constexpr int kRequestsPerService = 20'000;
#else
constexpr int kRequestsPerService = 100'000;
#endif
// Requests are sent in whole batches, so both totals above must be multiples of this: 20,000 is 40
// batches and 100,000 is 200.
constexpr int kBatch = 500;
constexpr char kSecret[] = "differential-secret";
// Change this together with kKeyBase64: the test encrypts cookies with this one, while the service
// and the settings file get the base64 text.
const std::string kKey = "0123456789abcdef0123456789abcdef";
const std::string kKeyBase64 = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";

struct Request {
  std::string remote, xff, cookies;
};

// Control characters are escaped because each request must stay on one line. The loop variable is
// unsigned so that bytes from 0x80 up are not taken for control characters; they go out unchanged,
// and both sides get the same text.
std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Addresses numbered i: even ones are listed. Public IPv4 and documentation IPv6.
std::string v4(unsigned i) {
  return "45." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ".7";
}
// v6(10) is "2001:db8:b::c". Adding 1 and 2 keeps both groups nonzero even for i = 0, so the text
// can serve as a Redis key as it stands.
std::string v6(unsigned i) {
  char buf[48];
  snprintf(buf, sizeof buf, "2001:db8:%x::%x", i + 1, i + 2);  // canonical: no zero group
  return buf;
}
constexpr unsigned kPool = 4000;
// address() picks from these with roll(7), so the count must match. compare() lists all of them,
// so the private-address setting can change a verdict.
const char* const kPrivate[] = {"10.1.2.3", "192.168.0.7", "172.16.5.4", "127.0.0.1",
                                "fe80::1",  "fc00::7",     "::1"};

// Draws from a seeded engine, so addresses and kinds of cookie repeat from run to run, while the
// cookies' times follow the clock. ignorePrivate must equal the service's setting, because it
// decides which candidates a valid cookie has to cover.
class Generator {
 public:
  Generator(uint64_t seed, bool encrypted, bool ignorePrivate)
      : rng_(seed), encrypted_(encrypted), ignorePrivate_(ignorePrivate) {}

  Request next() {
    Request r;
    r.remote = roll(10) == 0 ? noise() : address();
    const int shape = roll(10);
    // Four requests in ten have no list, four have one to three items and two have 10 to 30.
    const int items = shape < 4 ? 0 : shape < 8 ? 1 + roll(3) : 10 + roll(21);
    static const char* const kSeparators[] = {",", ", ", " ,\t", ",\xc2\xa0"};
    for (int k = 0; k < items; k++) {
      if (k > 0) r.xff += kSeparators[roll(4)];
      r.xff += roll(12) == 0 ? noise() : address();
    }
    // The cookie comes last because it is computed over the remote address and the list chosen
    // above.
    r.cookies = cookies(r);
    return r;
  }

 private:
  int roll(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }

  // Listed about half the time, in one spelling or another.
  std::string address() {
    const unsigned i = static_cast<unsigned>(roll(kPool));
    // Three draws in ten give plain IPv6 and three plain IPv4. Redis holds only the plain
    // spelling, so a listed address in another one is found only if it is brought to that form
    // first.
    switch (roll(10)) {
      case 0:
        return kPrivate[roll(7)];
      case 1:
        return "::ffff:" + v4(i);
      case 2: {
        std::string s = v6(i);
        for (char& c : s) c = static_cast<char>(toupper(c));
        return s;
      }
      case 3:
        return "0" + v4(i);  // a leading zero reads the same
      case 4:
      case 5:
      case 6:
        return v6(i);
      default:
        return v4(i);
    }
  }

  std::string noise() {
    // Ten entries, to match roll(10). The last literal is split because a hex escape takes in
    // every hex digit that follows, so "\xa0" would swallow the "45" of the address.
    static const char* const kNoise[] = {"",
                                         "unknown",
                                         "1.2.3",
                                         "[2001:db8::2]",
                                         "1.2.3.4:80",
                                         "::ffff:1.2.3.4.5",
                                         "2001:db8::1%eth0",
                                         "  ",
                                         "256.1.1.1",
                                         "\xc2\xa0"
                                         "45.0.2.7"};
    return kNoise[roll(10)];
  }

  // Uses the program's own collectCandidates(), so a cookie made from the result covers the list
  // that the request really yields. Callers pass a blank for checksum cookies and a comma for
  // encrypted ones.
  std::string candidateList(const Request& r, const char* separator) {
    blacklist::CandidateList list;
    blacklist::collectCandidates(r.remote, r.xff, ignorePrivate_, list);
    std::string out;
    for (size_t i = 0; i < list.size(); i++) {
      if (i > 0) out += separator;
      out += list[i].view();
    }
    return out;
  }

  // Of twenty kinds, 0 to 5 carry no captcha cookie, 6 and 7 a malformed one, 8 to 15 the run's
  // own form, 16 and 17 the other form, and 18 and 19 a checksum over a different list. No
  // expected verdict is kept: the service and the library only have to agree.
  std::string cookies(const Request& r) {
    std::string value;
    const int kind = roll(20);
    const std::string now = std::to_string(wallNowNs() / kSecondNs);
    // A day ahead, so that no cookie expires between the service's answer and the library's.
    const std::string future = std::to_string(wallNowNs() / kSecondNs + 86400);
    const std::string past = std::to_string(wallNowNs() / kSecondNs - 60);
    if (kind < 6) return roll(2) == 0 ? "" : "session=abc; lang=en";
    if (kind < 8) {
      value = roll(2) == 0 ? "garbage" : "1700000000.deadbeef";
    } else if (kind < 16 && !encrypted_) {
      value = checksumCookieValue(kSecret, candidateList(r, " "), now);
      // The last digit becomes "a", or "b" where it was "a" already, so the checksum is sure to
      // change.
      if (kind == 14) value.back() = value.back() == 'a' ? 'b' : 'a';  // tampered
      if (kind == 15) value = checksumCookieValue("other", candidateList(r, " "), now);
    } else if (kind < 16) {
      std::string addresses = candidateList(r, ",");
      // Kinds 8 to 12 keep the request's own list and a future expiry; 13 to 15 each spoil one
      // thing.
      if (kind == 13) addresses = v4(static_cast<unsigned>(roll(kPool)));  // another client
      value = encryptedCookieValue(
          kKey, std::string(kSecret) + "|" + addresses + "|" + (kind == 14 ? past : future));
      if (kind == 15) value[value.size() / 2] = value[value.size() / 2] == 'A' ? 'B' : 'A';
    } else if (kind < 18) {
      // The other form's cookie.
      value = encrypted_ ? checksumCookieValue(kSecret, candidateList(r, " "), now)
                         : encryptedCookieValue(kKey, std::string(kSecret) + "|" +
                                                          candidateList(r, ",") + "|" + future);
    } else {
      value = checksumCookieValue(kSecret, candidateList(r, " ") + " ", now);  // list mismatch
    }
    return roll(2) == 0 ? "kiv=" + value : "a=1; kiv=" + value + "; b=2";
  }

  std::mt19937_64 rng_;
  bool encrypted_;
  bool ignorePrivate_;
};

// blocked counts the service's answers, and passedByCookie its OK answers that the library turns
// into BLOCK when asked without the cookies.
struct Figures {
  int requests = 0, blocked = 0, passedByCookie = 0, differences = 0;
};

// The secret, the cookie key and the private-address rule must each be given twice, to the service
// as arguments and to the library in the settings file; set on one side only, they would show up
// as differences.
Figures compare(bool encrypted, bool ignorePrivate, bool ranges) {
  Figures f;
  RedisServer redis;
  // Counts the single blocked addresses, 4000 from the pool and 7 private ones. Networks and allow
  // entries are left out, because the snapshot's size() is compared with this number below.
  size_t listed = 0;
  for (unsigned i = 0; i < kPool; i += 2) {
    redis.set("bl:" + v4(i), "1");
    redis.set("bl:" + v6(i), "1");
    listed += 2;
  }
  for (const char* p : kPrivate) {
    redis.set(std::string("bl:") + p, "1");
    listed++;
  }
  if (ranges) {
    // Networks that block unlisted addresses of the pool (v4(256..511), v6(511..766)) and
    // allowlist entries that let listed ones pass (v4(512..767), v6(767..1022), every sixth
    // address, a private network), overlapping each other and the single keys.
    for (const char* key : {"bl:45.1.0.0/16", "bl:45.1.128.0/17", "al:45.2.0.0/16",
                            "bl:2001:db8:200::/40", "al:2001:db8:300::/40", "al:192.168.0.0/16",
                            "bl:45.3.0.0/24", "al:45.3.0.0/25", "bl:45.2.0.0/15"}) {
      redis.set(key, "1");
    }
    // Multiples of 6 are even, so each address allowed here also has a blocking key.
    for (unsigned i = 0; i < kPool; i += 6) redis.set("al:" + v4(i), "1");
  }

  // Locals are destroyed in reverse order, so the service goes before this directory with its
  // socket and snapshot, and before Redis.
  TempDir dir;
  const std::string snapshot = dir / "snapshot";
  std::vector<std::string> args = {"-socket",          dir / "s.sock",   "-pidfile",
                                   dir / "pid",        "-redis-address", redis.address(),
                                   "-checksum-secret", kSecret};
  std::string settings = "BLACKLIST_SHARED_SNAPSHOT=" + snapshot + "\nCHECKSUM_SECRET=" + kSecret +
                         "\nBLACKLIST_STALE_AFTER=1h\n";
  if (encrypted) {
    args.insert(args.end(), {"-cookie-key", kKeyBase64});
    settings += "COOKIE_KEY=" + kKeyBase64 + "\n";
  }
  if (!ignorePrivate) {
    args.push_back("-ignore-private-ips=false");
    settings += "IGNORE_PRIVATE_IPS=false\n";
  }
  writeTextFile(dir / "blacklist.env", settings);
  Process service(programPath(), args,
                  {"BLACKLIST_SHARED_SNAPSHOT=" + snapshot,
                   std::string("BLACKLIST_RANGES=") + (ranges ? "true" : "false")});
  EXPECT_TRUE(acceptsConnections(service, dir / "s.sock"));
  // The first publication with every key.
  EXPECT_TRUE(eventually(
      [&] {
        auto m = blacklist::MappedSnapshot::open(snapshot);
        // ok() comes first because m is dereferenced after it. Size and flag must both match, or
        // the comparison could start on a snapshot that lacks some keys.
        return m.ok() && (*m)->size() == listed && (*m)->view().ranges == ranges;
      },
      30s, 20ms))
      << service.stderrText();

  char error[256] = "";
  bl_decider* d = bl_open((dir / "blacklist.env").c_str(), error, sizeof error);
  EXPECT_NE(d, nullptr) << error;
  // ASSERT_NE cannot be used in a function that returns a value. The figures are still zero here,
  // so the caller's check of the request count fails too.
  if (d == nullptr) return f;

  UnixClient client(dir / "s.sock");
  EXPECT_TRUE(client.connected());
  // Both runs with checksum cookies get the same seed, so they ask about the same addresses under
  // different settings.
  Generator gen(20261217 + (encrypted ? 1 : 0), encrypted, ignorePrivate);
  // Looked at between batches only; a run that is cut off here falls short of the expected count.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::vector<Request> batch;
  while (f.requests < kRequestsPerService && std::chrono::steady_clock::now() < deadline) {
    batch.clear();
    std::string lines;
    for (int k = 0; k < kBatch; k++) {
      batch.push_back(gen.next());
      const Request& r = batch.back();
      // The whole batch is sent before any answer is read, and answers carry no request number, so
      // they are matched to requests by order alone.
      lines += "{\"ip\": " + jsonString(r.remote) + ", \"xff\": " + jsonString(r.xff) +
               ", \"cookies\": " + jsonString(r.cookies) + "}\n";
    }
    if (!client.send(lines)) {
      ADD_FAILURE() << "the service closed the connection: " << service.stderrText();
      break;
    }
    for (const Request& r : batch) {
      std::optional<std::string> answer = client.readLine(10s);
      if (!answer) {
        ADD_FAILURE() << "no answer from the service";
        // The decider has no owner that frees it, so this early return has to close it.
        bl_close(d);
        return f;
      }
      const std::string mine = bl_decide(d, r.remote.data(), r.remote.size(), r.xff.data(),
                                         r.xff.size(), r.cookies.data(), r.cookies.size());
      f.requests++;
      if (*answer == "BLOCK") f.blocked++;
      if (*answer == "OK" && !r.cookies.empty() &&
          std::string(bl_decide(d, r.remote.data(), r.remote.size(), r.xff.data(), r.xff.size(),
                                nullptr, 0)) == "BLOCK") {
        f.passedByCookie++;
      }
      // The increment runs only on a mismatch, so each one is counted but just the first ten are
      // printed.
      if (mine != *answer && f.differences++ < 10) {
        ADD_FAILURE() << "service " << *answer << ", bl_decide " << mine << " for ip "
                      << jsonString(r.remote) << " xff " << jsonString(r.xff) << " cookies "
                      << jsonString(r.cookies);
      }
    }
  }
  bl_close(d);
  return f;
}

TEST(Differential, SameAnswersAsTheService) {
  struct Run {
    const char* what;
    bool encrypted, ignorePrivate, ranges;
  };
  int total = 0;
  for (const Run& run :
       {Run{"checksum cookies, private addresses passed over", false, true, false},
        Run{"encrypted cookies, private addresses looked up", true, false, false},
        Run{"networks and allows, private addresses looked up", false, false, true}}) {
    SCOPED_TRACE(run.what);
    const auto start = std::chrono::steady_clock::now();
    const Figures f = compare(run.encrypted, run.ignorePrivate, run.ranges);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    printf("%s: %d requests, %d blocked, %d passed by their cookie, %d differences, %lld ms\n",
           run.what, f.requests, f.blocked, f.passedByCookie, f.differences,
           static_cast<long long>(ms));
    // Without this, a run that ended early with no differences would pass.
    EXPECT_EQ(f.requests, kRequestsPerService);
    EXPECT_EQ(f.differences, 0);
    // Both verdicts are well represented.
    EXPECT_GT(f.blocked, f.requests / 10);
    // Agreement proves little if nearly all answers are the same: of 100,000 requests, more than
    // 10,000 and fewer than 90,000 must be blocked, and more than 2,000 let through by their
    // cookie.
    EXPECT_LT(f.blocked, f.requests * 9 / 10);
    EXPECT_GT(f.passedByCookie, f.requests / 50);
    total += f.requests;
  }
  printf("%d requests compared\n", total);
}

}  // namespace
