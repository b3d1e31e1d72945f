// qdcc_config.h: the daemon manager's reading of its configuration.
//
// The four daemon-control tables of the node's computer configuration
// database (qdccmgr_environment, qdcc_environment, qdccd_environment,
// qd_components) are read into a qdcc_record: the block part in the exact
// layout of the shared block (qdcc_block.h), string pool, orders and count
// filled, and a private part that only the manager uses.  Tables are
// selected with "select * from %i"; nothing is defaulted.
//
// A sound configuration, else QDCC_RC_CONFIGURATION (0x20090002):
//  1. every table has a row, qd_components 1 to 11 rows;
//  2. each sequence names every qd_components id exactly once (compared
//     exactly, items split at commas, blanks around an item cut, empty
//     items between commas skipped, a blank-only item refused);
//  3. every name, path and command line fits the 3108-byte pool.
// Each failure is logged (qdlg, message id 0x13c0000) and, where the
// system prints it, printed on stdout; the record is then partly filled
// and must not be used.
//
// Threads: the calls keep no state; the database interface serialises
// them.  Callers free nothing but the record (its strings are its own).
#pragma once

#include <cstdint>
#include <string>

#include "qdcc_block.h"

class qdql_context;
class qdql_relation;
class qdql_cursor;

// The manager's private part of its record.
struct qdcc_record_private {
  std::string mem_shared_name;             // kernel-object names (qdcf kind 1)
  std::string lock_shared_name;
  std::string lock_shared_mgr_name;
  std::string sem_shared_daemon_mgr_name;
  std::string lock_shared_daemon_comp_name;
  std::string lock_shared_daemon_name;
  std::string sem_shared_daemon_comp_name;
  std::string controller_path;             // qdcc_environment.executable_name (qdcf kind 3)
  std::string recovery_mode;               // as stored
  std::string component_lock_names[QDCC_MAX_COMPONENTS];
  int32_t startup_timeout = 0;             // the controller's, ms
  int32_t shutdown_timeout = 0;
};

// The manager's record: the block's 3752 bytes, then the private part.
struct qdcc_record {
  QDCC_CONFIG block{};
  qdcc_record_private priv;
};

// Reads the four tables of the database file into record (zeroed first).
// 0, or QDCC_RC_CONFIGURATION (database, table, empty table, row count,
// sequence, pool), QDCC_RC_DB_ACCESS (an integer column), a column
// reader's code, QDCC_RC_PROGRAM_MISSING (a component program that cannot
// be opened for reading: " QDCC Failed to locate the component %s \n").
uint32_t qdcc_read_config(qdcc_record* record, const char* database_path);

// Parses one sequence into block.startup_order (startup not 0) or
// block.shutdown_order against the first block.count components.
// QDCC_RC_CONFIGURATION unless it is a permutation of them (invariant 2);
// the order is written only on success, count is left as it is.
uint32_t qdcc_parse_sequence(const char* text, qdcc_record* record, int startup);

// full not 0: copies the record's block whole into the shared block and
// sets node_shutdown and reboot from the recovery mode
// ("node_shutdown_and_restart" 1/1, "service_restart" 0/0, "node_shutdown"
// 1/0, compared exactly); QDCC_RC_RECOVERY_MODE (0x16) for any other text,
// after the copy.  full 0: copies only startup_timeout and shutdown_timeout
// of the record's first count components.
uint32_t qdcc_copy_config(const qdcc_record* record, QDCC_CONFIG* block, int full);

// Column readers of the current row: a copy the caller frees with
// qdpl_free.  qdcc_get_char: the text as stored (QDCC_RC_NAME when it
// cannot be read).  qdcc_get_program: mapped to the program's path, qdcf
// kind 3 (QDCC_RC_PROGRAM unreadable, QDCC_RC_NAME unmappable).
// qdcc_get_name: mapped to a kernel-object name, qdcf kind 1
// (QDCC_RC_DB_ACCESS unreadable, QDCC_RC_NAME unmappable).  All:
// QDCC_RC_NO_MEMORY when memory runs out.
uint32_t qdcc_get_char(qdql_cursor* row, const char* column, char** value);
uint32_t qdcc_get_program(qdql_cursor* row, const char* column, char** value);
uint32_t qdcc_get_name(qdql_cursor* row, const char* column, char** value);

// Deletes the row iterator and the table (either may be null), closes the
// database and returns code.
uint32_t qdcc_read_abort(qdql_context* database, qdql_cursor* row, qdql_relation* table,
                         uint32_t code);
