// qdtr_init internals: the platform calls of the settings read (the trace
// key put into the environment) and of the runs of the trace command,
// behind a table that tests may replace to inject faults.
//
// Called by qdtr_init and qdtr_process_new, on the thread that called them.
// Replace entries only while no other thread is in either call; a
// replacement must stay valid until qdtr_init_reset_os() restores the real
// calls (tests use qdtest::scoped_os).
#pragma once

#include <stdint.h>

#include "qdwin/winproc.h"

struct qdtr_init_os_calls {
  qdwin::process_handle (*create_process)(const char* command_line, uint32_t flags);
  uint32_t (*wait_process)(qdwin::process_handle h, long ms);
  bool (*get_exit_code)(qdwin::process_handle h, uint32_t* code);
  bool (*close_process)(qdwin::process_handle h);
  // setenv with overwrite: 0, or -1 with errno.
  int (*set_env)(const char* name, const char* value);
};

// The table in use.
qdtr_init_os_calls& qdtr_init_os();
// Back to the real calls.
void qdtr_init_reset_os();
