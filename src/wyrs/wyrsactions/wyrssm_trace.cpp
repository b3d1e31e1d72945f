// wyrssm_trace.cpp: trace lines and log records of the resource actions.
#include "wyrssm_trace.h"

#include <stdarg.h>
#include <stdio.h>

#include "qdlg.h"
#include "wyrstr.h"

// Formats a message into a fixed stack buffer and passes it to the trace or the product log;
// vsnprintf cuts longer texts, at 4095 and 2047 characters.
void wyrssm_trace_at(const char* where, const char* format, ...) {
  char text[4096];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof(text), format, ap);
  va_end(ap);
  wyrs_trace(where, text);
}

void wyrssm_log(unsigned long id, const char* format, ...) {
  char text[2048];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof(text), format, ap);
  va_end(ap);
  qdlg_log_write(id, "%s", text);
}
