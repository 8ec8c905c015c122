// The agent: HAProxy's connections on a few event loops, one verdict per NOTIFY.
//
// Each loop thread accepts from the shared listener (listener.h: a budget of descriptors kept
// for the store, and a back-off when none are left) and keeps the connections it accepted. A
// connection is a record with an input buffer (at most one frame of the negotiated size plus
// one read) and an output buffer; the frames that a read completes are answered into the
// output buffer, and the buffer leaves in one write once they are done, so the ACKs of
// pipelined NOTIFY frames share a write. A malformed frame, a frame above the negotiated size
// or a fragment (we do not offer fragmentation) ends the connection with an AGENT-DISCONNECT
// that names the reason; nothing a peer sends ends the process. A peer that does not take its
// ACKs is not read either: its frames wait in its socket, so it cannot grow the agent.
//
// The verdict comes from the one store of the process. In cached mode (the default, without
// random-sleep) that is a probe of the in-memory snapshot, decided at once. With direct lookups
// or random-sleep, a check is parked on its loop (parked.h) as the socket service parks a
// request: its GETs go out together on the loop's Redis pipeline, each under its deadline, and
// the loop serves everything else meanwhile. We offer pipelining only when HAProxy does, and
// then a parked check is answered as soon as it is decided, in whatever order: HAProxy matches
// an ACK to its NOTIFY by stream and frame identifiers on the same connection. Without it, the
// frames behind a parked check wait for it, so answers keep the order of the frames.
#pragma once

#include <string>

namespace blacklist {

class BlockedIPs;
struct Settings;

// Serves the listener on `loops` threads for ever, deciding under settings, which outlive them.
[[noreturn]] void serveAgent(int listener, BlockedIPs& store, const Settings& settings, int loops);

}  // namespace blacklist
