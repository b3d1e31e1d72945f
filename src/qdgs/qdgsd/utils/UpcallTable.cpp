/*
 * Reports a call table that is used before its registration or with an empty entry, then aborts
 * the process.
 */
#include "UpcallTable.h"

#include <cstdio>
#include <cstdlib>

#include "TraceStream.h"

void UpcallTableMissing(const char* layer, const char* call, const char* registrar) {
  gTraceStream << TRACE_LOCATION << TRACE_ERROR << layer << ": " << call << " before " << registrar
               << endl;
  // Standard error gets the text even when the global level drops TRACE_ERROR lines.
  std::fprintf(stderr, "%s: %s before %s\n", layer, call, registrar);
  std::abort();
}

void UpcallTableEntryEmpty(const char* layer, const char* table, const char* entry) {
  std::fprintf(stderr, "%s: the %s's %s entry is empty\n", layer, table, entry);
  std::abort();
}
