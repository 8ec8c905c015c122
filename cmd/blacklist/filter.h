// The standard-input filter: one request line in, one answer line out.
#pragma once

namespace blacklist {

class BlockedIPs;

// Serves request lines from fd `in` and writes answers to fd `out` until the input ends, a
// read fails or a line exceeds 65,535 bytes.
void serveLines(int in, int out, BlockedIPs& store);

// Creates the store and serves standard input; returns when reading stops.
void processStdin();

}  // namespace blacklist
