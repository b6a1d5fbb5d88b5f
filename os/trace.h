// The wire trace: a table that wraps the provider in force, writes a line
// for the bytes of every write and read that cross the seam, and forwards
// each call unchanged.
//
//   000003.000 CALL 2027-01-02 17:50:01.123Z pid 4242 sele_area
//   000003.001 TX   1B 25 54 43 45 4E                                .%TCEN
//
// Time (seconds and milliseconds since the first line, on the wrapped
// provider's tick counter), direction, up to 16 bytes in hex, and the same
// bytes as ASCII ('.' for the unprintable). Bytes marked secret at the seam
// (security codes, the rd_pwd answer, PIN keys, track data) show as "**" and
// "*", their count kept; nothing reveals them.
//
// Each outermost call that crosses the seam begins with a CALL line: the
// wall-clock date and time (UTC) at which it began, the process, and the
// export it runs, so that runs appended to one file can be told apart.
//
// The commands write a card command one byte per write. Writes that follow
// one another on the same port, with the same secrecy and no other call in
// between, are gathered into one line stamped with the first byte's time; the
// line goes out at the next call of another kind, after 16 bytes, or when the
// trace is removed, the terminal closed or the process ends. Each terminal
// gathers and masks on its own; a terminal object's lines are tagged with
// its number, and lines of several terminals never mix.
//
// A terminal may send a secret late: a code after the read for it ended, the
// rest of a track, keys pressed after an entry. Such bytes land in whatever
// read comes next. So once a secret has crossed the seam, every received
// byte shows masked until the end of a later export call (the outermost
// call on that terminal marks where calls begin and end) that writes something not
// secret; writes of the call that had the secret do not lift it.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>

#include "ops.h"  // a sibling, so that the load step can include this header by its path

namespace m7 {

// Receives each finished line, newline included.
using TraceSink = void (*)(void* context, const char* line, std::size_t size);

// Wraps `inner` and makes the trace the table in force (set_os). `inner` must
// outlive the trace. Replaces a trace already installed.
void install_trace(const OsOps& inner, TraceSink sink, void* context);
// Writes out a gathered line, closes the file install_trace_from_environment
// opened, and puts the wrapped table back in force.
void remove_trace();
bool trace_installed();

// The load step's part, MOLTERA7_TRACE:
//   unset, "" or "0"   no trace;
//   "1" or "stderr"    standard error, as the host has it (a regular file, a
//                      pipe, a socket or a terminal); lines stop while
//                      descriptor 2 holds anything else;
//   a value with a '/' a regular file the lines are appended to, created with
//                      mode 0600; a symbolic link, a FIFO, a device, a
//                      directory or a file with a second name is refused;
//   anything else      refused (a bare word is never taken as a file here).
// Opening never waits. A line that cannot be written at once (a pipe or
// terminal nobody reads, a reader that went away) is dropped, and the next
// line that goes out is preceded by "moltera7: N trace lines dropped"; no
// write raises a signal in the host, and the host's dispositions and its
// standard error's flags stay as they are. Installs the trace over the
// table in force and returns true; false when the variable asks for no
// trace or is refused (one line on standard error says why).
bool install_trace_from_environment();

// Longest line format_trace_line writes, its zero included.
constexpr std::size_t kTraceLineMax = 128;
constexpr std::size_t kTraceBytesPerLine = 16;

// Formats one line of at most kTraceBytesPerLine bytes into `out` (at least
// kTraceLineMax chars); returns its length. A terminal object's lines carry
// its number after the time ("000003.001 #2 TX ..."); the exports' terminal
// is 0 and carries none.
std::size_t format_trace_line(char* out, std::uint32_t ms, bool sent, const std::uint8_t* bytes, std::size_t count,
                              bool secret, std::uint32_t terminal = 0);

// Formats a call's header line ("000003.000 #2 CALL 2027-01-02
// 17:50:01.123Z pid 4242 rd_ic") into `out` (at least kTraceLineMax chars):
// `wall` the wall clock at the call's start, `call` the export's name (none
// when null); returns its length.
std::size_t format_trace_header(char* out, std::uint32_t ms, std::uint32_t terminal, const timespec& wall, long pid,
                                const char* call);

}  // namespace m7
