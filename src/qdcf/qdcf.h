/* qdcf.h: configuration access -- where the things of one node live.
 *
 * From QD_INSTANCE_DIR (else QD_INSTALL_DIR), the base directory, this
 * library builds the paths of the node's configuration databases (named in
 * the meta database base/config/qdmeta.cfg), of log, trace and diagnostic
 * files, of programs (QD_INSTALL_DIR/bin, no ".exe") and the names of
 * kernel objects: the base directory's path with "/config/MERVOX_KVX_QD_"
 * and the logical name, every '/' (and '\') turned into '.' and the leading
 * one dropped.  The kernel-object layer keeps those names per node.
 *
 * Results are allocated with qdpl_malloc; the caller frees them with
 * qdpl_free.  On failure nothing is handed out.  Status codes: 0 success;
 * 0x20000000 invalid argument or nothing to be found (bad kind or scope,
 * an empty name, a name or result that does not fit 1024 bytes, a file
 * name holding '/', '\' or "..", no base directory, no meta database);
 * 0x20000001 not enough memory; 0x20040000 a value of the wrong type, or
 * kind 3 without QD_INSTALL_DIR; otherwise the database's status code.
 *
 * Threads: no state is kept; any thread may call at any time.
 */
#pragma once

#include <stdint.h>

typedef int qd_bool;

enum qdcf_scope_kind : int { qdcf_scope_computer = 1, qdcf_scope_cluster = 2 };

enum qdcf_name_kind : int {
  qdcf_name_object = 1,  /* kernel-object name */
  qdcf_name_log = 2,     /* base/log/name (base/log created) */
  qdcf_name_exe = 3,     /* QD_INSTALL_DIR/bin/name */
  qdcf_name_trc = 4,     /* base/trc/name (base/trc created); "..\\smd\\": base/smd/ */
  qdcf_name_trc_key = 5, /* as kind 1 */
  qdcf_name_config = 6,  /* base/config/ (name validated, not appended) */
  qdcf_name_diag = 7,    /* base/diag/name (base/diag created) */
};

/* Value types of qdcf_get: 0 null, 2 integer, 3 char string, 6 other. */
struct _qdcf_value {
  union {
    char* str; /* type 3: the caller frees it with qdpl_free */
    int32_t i32;
  } value;
  int32_t type;
};

/* base/config/<file named for the scope in meta_configuration>. */
extern "C" uint32_t qdcf_get_db_name(qdcf_scope_kind scope, char** path);
/* The name or path of the kind for the logical name (1 to 1024 chars). */
extern "C" uint32_t qdcf_get_name(qdcf_name_kind kind, const char* name, char** result);
/* Column of the first row of table in the database file.  Table and column
 * must be plain identifiers (letter or '_', then letters, digits, '_'). */
uint32_t qdcf_get(const char* database, const char* table, const char* column, _qdcf_value* value);
/* base/config/qdmeta.cfg into buffer (1024 bytes); 0 without base or buffer. */
qd_bool qdcf_get_meta_path(char* buffer);
/* The variable's value (1 to 1023 chars) into buffer (1024 bytes), else 0;
 * a required variable that is not set is traced. */
qd_bool qdcf_getenv(const char* variable, qd_bool required, char* buffer);
