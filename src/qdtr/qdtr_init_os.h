// qdtr_init internals: the platform calls of the settings and the trace
// command, as seams that tests replace to inject faults.
//
// Tests change the seams only while no other thread uses them.
#pragma once

#include <stdint.h>

#include "qdwin/winproc.h"

namespace qdtr_init_os {

struct calls {
  qdwin::process_handle (*create_process)(const char* command_line, uint32_t flags);
  uint32_t (*wait_process)(qdwin::process_handle h, long ms);
  bool (*get_exit_code)(qdwin::process_handle h, uint32_t* code);
  bool (*close_process)(qdwin::process_handle h);
  int (*set_env)(const char* name, const char* value);
};

calls& os();
void reset_os();

}  // namespace qdtr_init_os
