// Output helpers shared inside the library: decimal formatting, the echo
// of one character and the standard-error path of the library's own texts
// (exception texts).
//
// Internal to the general library.  Any thread may call them.
#pragma once

#include <stddef.h>

#include "qdgl_build.h"

QDGL_NAMESPACE_BEGIN

class qdgl_output;

// Formats "-" (when negative) and the decimal digits of v so that they end
// just before end, and returns where they start: at most 21 characters.
char* qdgl_format_decimal(char* end, unsigned long v, bool negative);

// Writes c to an echo stream: the two characters CR LF in place of a 0.
void qdgl_echo_char(qdgl_output& echo, char c);

// Writes n bytes through qdgl_output_file::std_error() and flushes, under a
// process-wide lock.  Returns false, having written nothing, when the stream
// cannot be used from here: while this thread is making the stream or is
// already inside this function (an exception thrown by the stream itself),
// or when the stream failed; the caller then writes by other means.
// Never throws.
bool qdgl_output_write_std_error(const char* text, size_t n);

// The storage of a stream buffer of n bytes: a block of that size that this
// thread gave back earlier, else a new one; null when out of memory.  A
// stream made for each request (the RPC streams, 64 KB a side) then costs no
// allocation, and the allocator no page faults.  Never throws.
char* qdgl_buffer_take(size_t n);
// Gives back a block of n bytes from qdgl_buffer_take (null is ignored):
// this thread keeps a few large ones for its next streams, the others are
// freed.  Never throws.
void qdgl_buffer_give(char* block, size_t n);

QDGL_NAMESPACE_END
