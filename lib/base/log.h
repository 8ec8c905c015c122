// The process logger and the trace log.
//
// Every line goes to standard error prefixed with the local date and time
// ("2006/01/02 15:04:05 "), whole, in one write under the logger's lock, so that lines from
// the lookup workers, the refresher and the connection handlers never interleave. A fatal
// line ends the process with status 1 at once. Trace lines ("[tarvel] ...") are written only
// while the trace switch is on, which start-up sets from the program's `trace` setting; with
// it off a trace costs one test of the switch and formats nothing.
//
// A thread that serves many requests per wake-up (an event loop) may hold its lines: from
// holdLogLines() on, the thread's lines gather in a buffer of its own, each whole and in order,
// and leave together at flushLog(), which the thread calls before it answers a request and
// before it sleeps, so a request with thousands of missed deadlines costs a handful of writes
// instead of one per line. A buffer that grows large is written at once, and a fatal line
// writes what the thread holds before itself. Lines of other threads still go out at once; as
// every write is made whole under the logger's lock, a batch never splits another thread's line,
// nor another thread a line of the batch.
#pragma once

#include <atomic>
#include <string_view>

#include "format.h"

namespace blacklist {

// Writes one line: date prefix, text, and a line feed when text does not end with one.
void logLine(std::string_view text);

// Formats and writes one line.
void logf(std::string_view fmt, std::initializer_list<FormatArg> args = {});

// Writes one line and ends the process with status 1.
[[noreturn]] void fatal(std::string_view text);

// Where lines go; standard error unless a test redirects it. Lines that a thread holds go
// where the log goes when they are flushed.
void setLogFd(int fd);

// From now on the calling thread's lines wait for flushLog() (or for the buffer to fill).
void holdLogLines();
// Writes the lines that the calling thread holds, if any.
void flushLog();

// The trace switch. Start-up sets it before other threads start; tests may flip it at any time,
// so it is an atomic, which costs a reader no more than a plain load.
inline std::atomic<bool> gTraceOn{false};
inline bool traceOn() { return gTraceOn.load(std::memory_order_relaxed); }
inline void setTrace(bool on) { gTraceOn.store(on, std::memory_order_relaxed); }

void traceWrite(std::string_view fmt, std::span<const FormatArg> args);

// Writes "[tarvel] " and the formatted message when the trace switch is on; nothing otherwise. The
// format is always read as a format, also when the caller passes finished text.
template <class... A>
inline void traceLog(std::string_view fmt, const A&... args) {
  if (!traceOn()) return;
  const FormatArg list[] = {FormatArg(args)..., FormatArg("")};  // one spare: never empty
  traceWrite(fmt, std::span<const FormatArg>(list, sizeof...(A)));
}

}  // namespace blacklist
