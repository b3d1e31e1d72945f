// The process calls of qdgl_process and qdgl_process_make_daemon, behind a
// table that tests may replace to inject faults (failed waits, exit codes
// that cannot be read, standard handles that cannot be changed).
//
// Internal to the core build of the general library.  Replace entries only
// while no other thread uses a process object; qdgl_process_reset_os()
// restores the real calls.
#pragma once

#include <stdint.h>

#include "qdgl_build.h"
#include "qdwin/winproc.h"

QDGL_NAMESPACE_BEGIN

struct qdgl_process_os_calls {
  qdwin::process_handle (*create_process)(const char* command_line, uint32_t flags);
  uint32_t (*wait_process)(qdwin::process_handle h, long ms);
  bool (*get_exit_code_process)(qdwin::process_handle h, uint32_t* code);
  bool (*close_process)(qdwin::process_handle h);
  bool (*close_std_handles)();
  bool (*set_std_error_file)(const char* path);
  bool (*set_current_directory)(const char* path);
};

qdgl_process_os_calls& qdgl_process_os();
void qdgl_process_reset_os();

QDGL_NAMESPACE_END
