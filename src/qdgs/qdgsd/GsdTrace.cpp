// Entry and exit records of traced functions.
#include "GsdTrace.h"

#include <cstdarg>

GsdFunctionRecord::GsdFunctionRecord(uint32_t id, Kind kind, const char* format, ...)
    : id_(id), kind_(kind) {
  if (!(trcevents & EntryMask())) return;
  va_list args;
  va_start(args, format);
  qdtr_write(EntryHook(), id_, 0, format, args);
  va_end(args);
}
