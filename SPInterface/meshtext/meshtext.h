// meshtext: turns one switch-enclosure alert line into an English message
// and a severity, for outside programs that receive enclosure alerts so.
// It needs nothing but the C++ run time and its own string table.
//
// The line: two hex digits of device type (02: a switch enclosure), one
// separator, two hex digits L (the Quillon frame's length byte), the L
// frame bytes after it as 2L hex digits (class, data, checksum), one
// separator, the device's name (up to a blank or the end, at most 16
// characters).  Any case; the line is upper-cased in place.
//
// Results (the service-processor codes): 0 done; 114 a pointer missing
// (nothing touched); 103 no memory, a name over 16 characters or a
// template that cannot be formatted; 104 an unknown or invalid alert (also
// a line shorter than its L announces, or a non-hex digit); 105 a status or
// completion frame of another length; 123 not a switch enclosure.  A text
// may come with a non-zero result; it is released with freeBuffer.
// Severity: 0 information, 1 normal event, 2 warning, 3 failure.
//
// Threads: any; each call works on its own buffers.
#pragma once

#include <stddef.h>

#if defined(MESHTEXT_BUILD)
#define MESHTEXT_API __attribute__((visibility("default")))
#else
#define MESHTEXT_API
#endif

extern "C" {

// alert: the line, *length characters (upper-cased in place); *length
// becomes the text's length without its NUL; *text a NUL-ended message the
// library allocated; *severity 0 to 3.
MESHTEXT_API int processTarrowAlert(char* alert, int* length, char** text, int* severity);
// Releases a text of processTarrowAlert; null is ignored.
MESHTEXT_API void freeBuffer(char* text);

// Tests only: the text buffer's first size (normally 512; at least 16),
// so that the doubling on a full buffer can be seen with short texts.
MESHTEXT_API void meshtextSetStartSize(size_t bytes);

}  // extern "C"
