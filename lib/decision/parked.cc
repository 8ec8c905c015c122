/*
 * Runs a decision's lookups on the event loop without waiting for them. start() sends the queries
 * or sets the first sleep, and advance() walks the lookups in candidate order from p.next, called
 * again after a reply or timer until it returns true. A reply only marks its lookup done and
 * notifies the owner; the verdict is formed in advance(). The pipeline is given pointers into the
 * record, so keep() must wait until advance() has returned true or abandon() has run.
 */
#include "parked.h"

#include <algorithm>

#include "keys.h"
#include "log.h"
#include "lookup_pool.h"
#include "settings.h"
#include "store.h"

namespace blacklist {

void ParkedLookup::onReply(const redisReply* reply) {
  if (state == kDone) return;
  state = kDone;
  // A null reply is a failure in both modes, so it takes the else branch even with ranges on.
  if (reply != nullptr && parked->ranges) {
    allowKey = kNone;
    outcome = listedByRanges(*reply, blockKeys, allowKey) == DirectListing::kListed
                  ? LookupOutcome::kListed
                  : LookupOutcome::kNotListed;
  } else {
    outcome = reply == nullptr   ? LookupOutcome::kFailed
              : listedBy(*reply) ? LookupOutcome::kListed
                                 : LookupOutcome::kNotListed;
  }
  parked->owner->lookupDone(*parked);
}

std::unique_ptr<Parked> ParkedDecisions::take(ParkedOwner* owner) {
  std::unique_ptr<Parked> p;
  if (spare_.empty()) {
    p = std::make_unique<Parked>();
  } else {
    p = std::move(spare_.back());
    spare_.pop_back();
    // The one large record is leaving the pool, so keep() may accept another.
    if (p->lookups.capacity() > kSmallLookups) largeKept_ = false;
  }
  p->owner = owner;
  return p;
}

void ParkedDecisions::keep(std::unique_ptr<Parked> p) {
  // clear() leaves the vectors' capacity, which the checks below measure: up to 64 lookups is
  // small, 65 to 16384 is large, and anything beyond is freed.
  p->candidates.clear();
  p->lookups.clear();
  p->next = 0;
  if (spare_.size() >= 256) return;
  if (p->lookups.capacity() > kSmallLookups) {
    if (largeKept_ || p->lookups.capacity() > kKeptLookups) return;
    largeKept_ = true;
  }
  spare_.push_back(std::move(p));
}

void ParkedDecisions::start(Parked& p) {
  p.lookups.resize(p.candidates.size());
  for (ParkedLookup& l : p.lookups) l.parked = &p;
  p.ranges = store_.ranges;
  // One plan serves all the lookups, so a key index taken from a reply still names the right key
  // in advance().
  if (p.ranges && !settings_.cached) p.plan = store_.rangePlan();
  const Clock::time_point now = Clock::now();
  if (settings_.randomSleep) {
    startLookup(p, 0, now);
  } else {
    for (size_t i = 0; i < p.lookups.size(); i++) startLookup(p, i, now);
  }
}

void ParkedDecisions::startLookup(Parked& p, size_t i, Clock::time_point now) {
  ParkedLookup& l = p.lookups[i];
  l.deadline = deadlineAfter(now, std::chrono::nanoseconds(settings_.timeoutNs));
  if (settings_.randomSleep) {
    l.state = ParkedLookup::kSleeping;
    l.wakeAt = deadlineAfter(now, std::chrono::nanoseconds(randomSleepNs(settings_.timeoutNs)));
    return;
  }
  send(p, i, now);
}

void ParkedDecisions::send(Parked& p, size_t i, Clock::time_point now) {
  ParkedLookup& l = p.lookups[i];
  // Set before the query goes out, since a reply may come within the call; setting it afterwards
  // would overwrite kDone.
  l.state = ParkedLookup::kSent;
  const Candidate& c = p.candidates[i];
  if (p.ranges) {
    DirectQuery q;
    q.build(c.addr, c.view(), p.plan);
    l.blockKeys = q.blockKeys();
    l.allowKey = ParkedLookup::kNone;
    l.ticket = pipeline_.sendFormatted(q.command(), &l, now);
    return;
  }
  char key[kMaxDirectKey];
  l.ticket = pipeline_.send({kLookupCommand, directKey(c.view(), key)}, &l, now);
}

bool ParkedDecisions::advance(Parked& p, std::string_view& verdict) {
  verdict = kOK;
  const size_t n = p.lookups.size();
  // One reading of the clock for the whole pass: a decision with thousands of lookups would
  // otherwise read it thousands of times. A deadline that passes during the pass is met by
  // the timer, which then fires at once.
  Clock::time_point now = Clock::now();
  while (p.next < n) {
    ParkedLookup& l = p.lookups[p.next];
    if (l.state == ParkedLookup::kSleeping) {
      // The sleep ends before the deadline: the store is asked then. Else the deadline wins,
      // and no GET is sent for a lookup that has already lost.
      if (l.wakeAt < l.deadline && now >= l.wakeAt) {
        if (settings_.cached) {
          l.state = ParkedLookup::kDone;
          l.outcome = store_.isBlockedCached(p.candidates[p.next].addr) ? LookupOutcome::kListed
                                                                        : LookupOutcome::kNotListed;
        } else {
          send(p, p.next, now);
        }
        continue;
      }
    }
    // A reply already handled counts, even if this pass runs after the lookup's deadline.
    if (l.state != ParkedLookup::kDone) {
      if (now < l.deadline) {
        // With a timeout of 100 ms, a sleep of 30 ms sets the timer at 30, and one of 120 ms sets
        // it at 100, where the lookup times out unsent.
        armTimer(p,
                 l.state == ParkedLookup::kSleeping ? std::min(l.wakeAt, l.deadline) : l.deadline);
        return false;
      }
      if (l.state == ParkedLookup::kSent) pipeline_.forget(l.ticket);
      l.state = ParkedLookup::kDone;
      l.outcome = LookupOutcome::kTimedOut;
    }
    p.trail.note(l.outcome);
    char allowKey[kMaxRangeKey];
    std::string_view allowedBy;
    if (l.allowKey != ParkedLookup::kNone && traceOn()) {
      allowedBy = rangeKeyAt(p.candidates[p.next].addr, p.plan, l.allowKey, allowKey);
    }
    verdict = lookupAnswer(p.next, p.candidates[p.next].view(), l.outcome, allowedBy);
    p.next++;
    // With three direct lookups and the second one listed, p.next is 2 here and the third query is
    // forgotten below.
    if (verdict == kBLOCK) break;
    if (p.next < n && p.lookups[p.next].state == ParkedLookup::kIdle) {
      now = Clock::now();  // a random sleep starts now, not at the start of the pass
      startLookup(p, p.next, now);
    }
  }
  if (settings_.cached) p.trail.noSnapshot = !store_.snapshotFromRefresh();
  // Lookups after a "BLOCK" are not decided: their replies go nowhere.
  for (size_t i = p.next; i < n; i++) {
    if (p.lookups[i].state == ParkedLookup::kSent) pipeline_.forget(p.lookups[i].ticket);
  }
  // A timer left set would fire into a record that may since be reused or freed.
  if (p.timer != 0) {
    loop_.cancel(p.timer);
    p.timer = 0;
  }
  return true;
}

void ParkedDecisions::abandon(Parked& p) {
  for (ParkedLookup& l : p.lookups) {
    if (l.state == ParkedLookup::kSent) pipeline_.forget(l.ticket);
  }
  if (p.timer != 0) {
    loop_.cancel(p.timer);
    p.timer = 0;
  }
}

void ParkedDecisions::armTimer(Parked& p, Clock::time_point when) {
  if (p.timer != 0) {
    // Replies that leave the same lookup waiting ask for the same time, so the pending timer stays
    // instead of being set anew.
    if (p.timerAt == when) return;
    loop_.cancel(p.timer);
  }
  p.timerAt = when;
  p.timer = loop_.at(when, &p);
}

}  // namespace blacklist
