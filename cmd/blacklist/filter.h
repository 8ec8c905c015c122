// The standard-input filter: one request line in, one answer line out.
#pragma once

namespace blacklist {

class BlockedIPs;
struct Settings;

// Serves request lines from fd `in` and writes answers to fd `out` until the input ends, a
// read fails or a line exceeds 65,535 bytes; each line is decided under the settings s.
void serveLines(int in, int out, BlockedIPs& store, const Settings& s);

// Creates the store and serves standard input under the process's settings; returns when
// reading stops.
void processStdin();

}  // namespace blacklist
