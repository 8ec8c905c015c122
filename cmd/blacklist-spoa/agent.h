// The agent: HAProxy's connections on a few event loops, one verdict per NOTIFY.
//
// Each loop thread accepts from the shared listener and keeps the connections it accepted. A
// connection is a record with an input buffer (at most one frame of the negotiated size plus
// one read) and an output buffer; every frame that a read completes is answered into the
// output buffer, and the buffer leaves in one write once the read's frames are done, so the
// ACKs of pipelined NOTIFY frames share a write. A malformed frame, a frame above the
// negotiated size or a fragment (we do not offer fragmentation) ends the connection with an
// AGENT-DISCONNECT that names the reason; nothing a peer sends ends the process.
//
// The verdict comes from `decide` with the one store of the process. In cached mode (the
// default, without random-sleep) that is a probe of the in-memory snapshot and never blocks.
// With direct lookups or random-sleep, `decide` waits for each lookup up to `timeout` on the
// loop thread, and the loop's other connections wait with it; HAProxy's `timeout processing`
// bounds what a request waits for its answer either way.
#pragma once

#include <string>

namespace blacklist {

class BlockedIPs;
struct Settings;

// Opens a non-blocking listener for `listen`: "host:port" (a name, an IPv4 address or an IPv6
// address in brackets) for TCP, or a path (anything holding a "/") for a Unix socket, whose
// old socket file is removed first. Returns the descriptor, or -1 with error set.
int openAgentListener(const std::string& listen, std::string& error);

// Serves the listener on `loops` threads for ever, deciding under settings, which outlive them.
[[noreturn]] void serveAgent(int listener, BlockedIPs& store, const Settings& settings, int loops);

}  // namespace blacklist
