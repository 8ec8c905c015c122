// Decisions whose lookups can block (a direct GET, a `random-sleep` lookup), parked on their
// event loop instead of waiting on it.
//
// Parking is how an event loop keeps the rule that every lookup runs on a task of its own
// under a deadline and that a late answer is dropped: the parked lookup is that task, a timer
// is its deadline, and whichever comes first (the reply, or the timer) decides the lookup. A
// reply that comes after the deadline finds its lookup forgotten and is dropped by the
// pipeline; the loop never waits for it, and nothing else is held while it is on its way. A
// decision's direct GETs go out together and are decided in candidate order (stopping at the
// first listed one), each under its own deadline from the moment it was sent, so a slow Redis
// costs a decision about one deadline however many candidates it has. `random-sleep` lookups
// run one after another, as the sleep of each one is drawn when it starts.
//
// Contract: one loop thread owns its ParkedDecisions, their records, the pipeline and the
// timers. The owner of a parked decision is told when it may have moved (a reply came, its
// timer fired) and then calls advance() from the loop; it calls abandon() if it goes away
// before the decision is done.
//
// With networks and the allowlist (BLACKLIST_RANGES) a direct lookup is one MGET instead of the
// GET (keys.h), sent the same way; the decision keeps the network lengths it asked with, so that
// a trace can name the key that allowed an address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "address.h"
#include "event_loop.h"
#include "redis_pipeline.h"
#include "snapshot.h"
#include "verdict.h"

namespace blacklist {

class BlockedIPs;
struct Parked;
struct Settings;

class ParkedOwner {
 public:
  // A reply came for one of the decision's lookups. Called from within the pipeline's own
  // event handling: the owner must only defer its work (EventLoop::ready).
  virtual void lookupDone(Parked& p) = 0;
  // The decision's timer fired: a sleep ended or a deadline passed.
  virtual void timerDue(Parked& p) = 0;

 protected:
  ~ParkedOwner() = default;
};

struct ParkedLookup final : ReplyTarget {
  enum State { kIdle, kSleeping, kSent, kDone };
  void onReply(const redisReply* reply) override;

  Parked* parked = nullptr;
  State state = kIdle;
  LookupOutcome outcome = LookupOutcome::kFailed;
  Clock::time_point deadline, wakeAt;
  uint64_t ticket = 0;
  size_t blockKeys = 1;     // of an MGET
  size_t allowKey = kNone;  // the MGET's key that allowed the address, if any
  static constexpr size_t kNone = SIZE_MAX;
};

// A parked decision: its candidates (filled by the owner before start()), its lookups, which
// of them is to be decided next, and its timer.
struct Parked final : TimerHandler {
  void onTimer(uint64_t) override {
    timer = 0;
    owner->timerDue(*this);
  }

  ParkedOwner* owner = nullptr;
  Trail trail;  // set by the owner when it takes the record
  CandidateList candidates;
  std::vector<ParkedLookup> lookups;
  size_t next = 0;
  uint64_t timer = 0;
  Clock::time_point timerAt;
  bool ranges = false;  // the store's switch
  RangePlan plan;       // when ranges: the lengths in use when the decision started
};

// The parked decisions of one loop, on its pipeline.
class ParkedDecisions {
 public:
  ParkedDecisions(EventLoop& loop, RedisPipeline& pipeline, BlockedIPs& store,
                  const Settings& settings)
      : loop_(loop), pipeline_(pipeline), store_(store), settings_(settings) {}

  // A record for owner, with no candidates; give it back with keep() once done with it.
  std::unique_ptr<Parked> take(ParkedOwner* owner);
  void keep(std::unique_ptr<Parked> p);

  // Starts the lookups of a decision with at least one candidate: every direct GET at once,
  // or the first random sleep. Replies may reach the owner before this returns.
  void start(Parked& p);
  // Decides the lookups as far as they allow; true with the lookups' verdict (before the
  // cookie check) once the decision is done, with nothing left on the way. Else its timer is
  // set for the next sleep or deadline.
  bool advance(Parked& p, std::string_view& verdict);
  // Forgets the decision's GETs and stops its timer.
  void abandon(Parked& p);

 private:
  void startLookup(Parked& p, size_t i, Clock::time_point now);
  // Sends lookup i's GET, or its MGET.
  void send(Parked& p, size_t i, Clock::time_point now);
  void armTimer(Parked& p, Clock::time_point when);

  EventLoop& loop_;
  RedisPipeline& pipeline_;
  BlockedIPs& store_;
  const Settings& settings_;

  // Records of parked decisions, kept for the next ones so that a direct request allocates
  // nothing once a few have passed: up to 256 small ones, and one large one (up to
  // kKeptLookups lookups, about 1 MiB) so that a client whose requests carry thousands of
  // addresses does not make each of them allocate and fault in its record anew.
  static constexpr size_t kSmallLookups = 64, kKeptLookups = 16384;
  std::vector<std::unique_ptr<Parked>> spare_;
  bool largeKept_ = false;  // one of spare_ is large
};

}  // namespace blacklist
