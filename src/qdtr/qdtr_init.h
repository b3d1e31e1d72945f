// qdtr_init.h: trace settings of the node and the trace command.
//
// The trace key and the trace command's program come from the one row of
// table qdtr_environment in the cluster configuration database:
//   envkey                text     the trace key
//   trc_exec_name         text     base name of the trace command
//   private_trace_buffer  boolean  true: the key is made the node's own
//                                  kernel-object name
//   default_params, trcfile_names  read by qdtrd
//
// This is a library of its own (qdtr_init) above the trace front end qdtr:
// it reads the database (qdql) through configuration access (qdcf), both of
// which trace through qdtr, so qdtr itself cannot depend on them.
//
// Log entries (qdlg, message id and text):
//   0x35A0000 "<path> data base can't be open"
//   0x35A0001 "qdtr_environment table can't be open"
//   0x35A0008, 0x35A0009, 0x35A000A "<column> field can't be read" for
//             envkey, trc_exec_name and private_trace_buffer (a table
//             without rows logs envkey)
//
// Threads: qdtr_init and qdtr_init_exec_name change the process
// environment; call them at start-up, before other threads read it and
// before the process traces (the trace client keys its objects by
// QDTRCKEY).  qdtr_process_new and qdtr_run_command may be called from any
// thread.
#pragma once

#include <stdint.h>

// Settings status: a database, table or column could not be read, or
// QDTRCKEY could not be set.
constexpr uint32_t QDTR_RC_SETTINGS = 0x20090018u;
// The trace command could not be started, waited for or its exit code read.
constexpr uint32_t QDTR_RC_PROCESS = 0x2009000Cu;
// Parameters too long for the command line (over 1023 characters with the
// leading "qdtrc.exe ").
constexpr uint32_t QDTR_RC_INVALID = 0x20000000u;

// Sets QDTRCKEY of this process from the settings: the node's kernel-object
// name of envkey (qdcf_get_name kind 5) when private_trace_buffer is true,
// else envkey itself.  Returns 0, QDTR_RC_SETTINGS, or the code of
// configuration access.  QDTRCKEY is left unchanged on failure.
uint32_t qdtr_init();

// qdtr_init's work; on success path receives the trace command's program
// path (qdcf_get_name kind 3 of trc_exec_name), which the caller frees with
// qdpl_free.  path is written only on success.
uint32_t qdtr_init_exec_name(char*& path);

// Runs program with the command line "qdtrc.exe " + parameters (handles
// inherited, default creation flags), waits for it without time limit and
// stores its exit code.  Returns 0, QDTR_RC_PROCESS or QDTR_RC_INVALID;
// exit_code is written only on success.
uint32_t qdtr_process_new(const char* program, const char* parameters, uint32_t& exit_code);

class qdql_context;
class qdql_relation;
class qdql_cursor;

// The handles of one read of qdtr_environment (qdtr_init and qdtrd),
// released in reverse order when it goes.
struct qdtr_settings_table {
  qdql_context* db = nullptr;
  qdql_relation* table = nullptr;
  qdql_cursor* row = nullptr;  // the first row; null for a table without rows

  qdtr_settings_table() = default;
  qdtr_settings_table(const qdtr_settings_table&) = delete;
  qdtr_settings_table& operator=(const qdtr_settings_table&) = delete;
  ~qdtr_settings_table();

  // Opens the database at db_path (snapshot scope, existing database) and
  // selects qdtr_environment with "select * from %i".  A database that
  // cannot be opened logs "<db_path> data base can't be open" under
  // db_log_id, a table that cannot be selected "qdtr_environment table
  // can't be open" under table_log_id; false then.
  bool open(const char* db_path, unsigned long db_log_id, unsigned long table_log_id);
};

// qdtr_process_new with the creation flags given (qdwin/winproc.h:
// DETACHED_PROCESS, CREATE_NEW_PROCESS_GROUP).
uint32_t qdtr_run_command(const char* program, const char* parameters, uint32_t flags,
                          uint32_t& exit_code);
