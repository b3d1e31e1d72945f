/*
 * Formats one trace line, cut at 2047 characters, and passes it to wyrs_trace.
 */
#include "wyrsown_trace.h"

#include <stdarg.h>
#include <stdio.h>

#include "wyrstr.h"

void wyrsown_trace(const char* where, const char* format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  wyrs_trace(where, text);
}
