// The panic stand-in: one log entry, then back to the caller.
#include "wygb_panic.h"

#include <unistd.h>

#include "qdlg.h"

extern "C" void wygb_panic(void) {
  qdlg_log_write(0x03780001ul, "wygb_panic called by process %ld\n", static_cast<long>(getpid()));
}
