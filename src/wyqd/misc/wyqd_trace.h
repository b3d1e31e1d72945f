// wyqd_trace.h: the cluster service's trace lines.
//
// Every text the cluster service traces ("First Command invalid cmd:...",
// "Connection Established Client ID:..." and the rest) goes through
// wyqd_trace: one record of the compatibility front end (hook 0x06400000,
// component 0x65) and, once wyqd_trace_open named a file, one line appended
// to it (the daemon opens "wyqd.trc" in the node's log directory).  A text
// ending in "\n" gets no second line end.  Secrets are never traced.
//
// Threads: any thread; lines of two threads never mix (one lock).  Never
// fails visibly: a line that cannot be written is dropped.
#pragma once

#include <stdint.h>

#include <string>

#define WYQD_PRINTF(f, a) __attribute__((format(printf, f, a)))

// Opens (appending, 0600) the trace file; an empty path closes it.
void wyqd_trace_open(const std::string& path);
// One trace line (a detail trace, class 0x40000).
void wyqd_trace(const char* format, ...) WYQD_PRINTF(1, 2);
// The same in another trace class (a bit of the shared event mask: 0x8
// errors, 0x400 informational, 0x2, 0x4000000 semaphores ...): the front
// end's record only while that bit is on, the file's line always.
void wyqd_trace_in(uint32_t trace_class, const char* format, ...) WYQD_PRINTF(2, 3);
// Entry and exit records of a function (front end only, under class).
void wyqd_trace_point(uint32_t trace_class, const char* function, bool entry);
// The file name without its directory (for "File %s Line %d vote ...").
const char* wyqd_base_name(const char* path);
// "File <file> Line <line> vote APPROVE|CONTINUE|REJECT" for vote 1, 2, 3.
void wyqd_trace_vote(const char* file, int line, int vote);
