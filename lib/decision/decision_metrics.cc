/*
 * Counts answers and lookups into labelled metric series held in one table, which is built on
 * first use. The counting functions turn an enum value straight into an array index, with no
 * search by label. An "OK" answer adds one to a path series and one to a reason series, so those
 * two families grow together, while a "BLOCK" adds to its path alone.
 */
#include "decision_metrics.h"

#include "verdict.h"

namespace blacklist {

namespace {

constexpr std::string_view kRequests = "blacklist_requests_total";
constexpr std::string_view kRequestsHelp = "Answers given, by path and verdict.";
constexpr std::string_view kPasses = "blacklist_passes_total";
constexpr std::string_view kPassesHelp =
    "\"OK\" answers by why they passed; lookup_failed, deadline_missed, invalid_request and "
    "no_snapshot are fail-opens.";
constexpr std::string_view kLookups = "blacklist_lookups_total";
constexpr std::string_view kLookupsHelp = "Lookups of one address, by outcome.";

}  // namespace

// A label's position in its list is the enum value that selects it: kInvalidRequest is 5 and picks
// the sixth pass label, invalid_request. An enumerator added or moved without its label here would
// count under the wrong name.
DecisionCounters::DecisionCounters()
    : ok{{kRequests, kRequestsHelp, "path=\"filter\",verdict=\"ok\""},
         {kRequests, kRequestsHelp, "path=\"socket\",verdict=\"ok\""},
         {kRequests, kRequestsHelp, "path=\"agent\",verdict=\"ok\""},
         {kRequests, kRequestsHelp, "path=\"inprocess\",verdict=\"ok\""}},
      block{{kRequests, kRequestsHelp, "path=\"filter\",verdict=\"block\""},
            {kRequests, kRequestsHelp, "path=\"socket\",verdict=\"block\""},
            {kRequests, kRequestsHelp, "path=\"agent\",verdict=\"block\""},
            {kRequests, kRequestsHelp, "path=\"inprocess\",verdict=\"block\""}},
      passes{{kPasses, kPassesHelp, "reason=\"not_listed\""},
             {kPasses, kPassesHelp, "reason=\"cookie_checksum\""},
             {kPasses, kPassesHelp, "reason=\"cookie_encrypted\""},
             {kPasses, kPassesHelp, "reason=\"lookup_failed\""},
             {kPasses, kPassesHelp, "reason=\"deadline_missed\""},
             {kPasses, kPassesHelp, "reason=\"invalid_request\""},
             {kPasses, kPassesHelp, "reason=\"no_snapshot\""}},
      lookups{{kLookups, kLookupsHelp, "outcome=\"listed\""},
              {kLookups, kLookupsHelp, "outcome=\"not_listed\""},
              {kLookups, kLookupsHelp, "outcome=\"failed\""},
              {kLookups, kLookupsHelp, "outcome=\"timed_out\""}},
      duration("blacklist_decision_duration_seconds",
               "Time from a request read to its answer, in seconds.", metrics::kDecisionBounds) {}

const DecisionCounters& decisionCounters() {
  // Concurrent first calls still build one table, and a count made during process exit still finds
  // it.
  static const DecisionCounters* c = new DecisionCounters;  // never destroyed
  return *c;
}

// reason is read only when verdict is "OK"; a caller that blocks may pass any value.
void countDecision(DecisionPath path, std::string_view verdict, PassReason reason, uint64_t ns) {
  const DecisionCounters& c = decisionCounters();
  const int p = static_cast<int>(path);
  if (verdict == kOK) {
    c.ok[p].add();
    c.passes[static_cast<int>(reason)].add();
  } else {
    c.block[p].add();
  }
  c.duration.observeNs(ns);
}

void countInvalidRequest(DecisionPath path) {
  const DecisionCounters& c = decisionCounters();
  c.ok[static_cast<int>(path)].add();
  c.passes[static_cast<int>(PassReason::kInvalidRequest)].add();
}

void countLookup(LookupOutcome outcome) {
  decisionCounters().lookups[static_cast<int>(outcome)].add();
}

}  // namespace blacklist
