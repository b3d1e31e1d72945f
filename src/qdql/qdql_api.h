/* qdql_api.h: the procedural interface of the configuration database.
 *
 * Exported C functions over the class interface (qdql_class.h).  Callers
 * get opaque handles and status codes; no exception leaves a function.
 *
 *   statement handle  qdql_sql_stmt*   qdql_stmt_new / qdql_stmt_delete
 *   database handle   qdql_context*    qdql_database_open / _close, and the
 *                                      process-local qdql_database_local
 *   table handle      qdql_relation*   qdql_table_new[_sql_stmt] / _delete
 *   row iterator      qdql_cursor*     qdql_row_iter_new / _delete
 *   column iterator   qdql_cell_iter*  qdql_column_iter_new / _delete
 *
 * A handle is an opaque token, never an address: dereferencing it is
 * meaningless.  Tokens carry a generation, so a handle that was freed (or
 * closed after a broken daemon connection) is refused even when its slot
 * has been given to a new object.  Dependent handles die with what they
 * depend on: deleting a table frees its row iterators, deleting or moving a
 * row iterator frees its column iterators; a dead handle, null and a value
 * that was never a handle all give 0x2003000D and change nothing.
 *
 * Contract of every function: it returns 0 on success, 0x20040000 where
 * stated (end of rows or cells; not a failure), or a failure code; output
 * arguments are written only when it returns 0.  Handle arguments are
 * checked in argument order before any work.  A failed call leaves every
 * handle as it was and registers nothing.  Codes:
 *   0x20000000 invalid parameter: bad action flags, a null output pointer,
 *              a row iterator given with a table (or a column iterator with
 *              a row iterator) other than the one it was made from
 *   0x20000001 not enough memory
 *   0x2003000D not a live handle of its type
 *   0x20030016 invalid operation: closing the process-local database; any
 *              statement on a snapshot; a SELECT given to an execute
 *              function; anything but a SELECT given to a table function;
 *              on the process-local database, an UPDATE, DELETE or DROP
 *              TABLE of a table that backs a live table handle (below)
 *   0x20030019 the database daemon cannot be reached or the connection to
 *              it broke; after a broken connection every computer- and
 *              cluster-scope database handle of the process is closed,
 *              while tables already read stay readable
 *   0x20030006 a value kind without a value-type code (query_type)
 *   0x20030015 a value of another kind than the reader reads
 *   0x20030022 no cell of that column in the current row; a database that
 *              must exist does not
 *   0x20030021 flag 8 on a database that exists or is open
 *   0x2003001E flag 32 on an open database, or an open database asked for
 *              in another non-zero scope
 *   0x20030010, 0x20030011, 0x2003000B  the statement does not compile
 *   0x20030000 an internal assertion (also %b with a value other than
 *              -1, 0, 1)
 *   0x20030020 the interface lock was abandoned by a thread that died
 *   0x20030025 a failure that is no exception of the general library
 *   any other 0x2003nnnn: the exception of the layer below or the daemon
 *
 * Statements take placeholders filled from the variable arguments in order:
 * %b int (0 false, 1 true, -1 unknown), %d int, %s const char* (quoted),
 * %u const unsigned short* (16-bit, NUL-terminated), %x const unsigned
 * char* then an int count, %i const char* identifier (a plain name of the
 * dialect that is no keyword, else 0x20000000).  Give exactly one argument
 * per placeholder (two for %x).
 *
 * Action flags (qdql_action_requested): 1 transient, 2 must exist, 4 may
 * create, 8 must not exist, 16 keep, 32 replace; exactly one of 2/4 and one
 * of 8/16/32.  Scopes: 0 snapshot, 1 process (both in this process), 2
 * computer, 3 cluster (held by the node's database daemon).  Action
 * performed: 0 opened, 1 created, 2 replaced, 3 joined the cluster copy.
 * Value-type codes: 0 null, 1 boolean, 2 integer, 3 char, 4 unichar, 5
 * binary.
 *
 * Strings and bytes given out point into the table: valid while the table
 * handle lives (a table name until the table is renamed); never freed or
 * changed by the caller.
 *
 * The table of a table handle is a table of the process-local database
 * under its current name while the handle lives, and can be selected there.
 * So that no row, cell or string under a live handle is freed, a statement
 * on that database (through any handle on it) that would update, delete
 * rows from or drop a table of the name of a live table handle's table is
 * refused with 0x20030016 and changes nothing, whatever rows it would
 * match.  INSERT into such a table runs: it appends a row, which moves and
 * frees none of the others, and row iterators not past the end reach it
 * last.  Every statement on any other table runs; once the handle is
 * deleted its name is free again.
 *
 * Threads: any thread.  One lock per process serialises every call,
 * including the wait for the daemon's reply; sequences of calls are not
 * atomic.  Tracing needs 64 KB of the calling thread's stack.
 */
#ifndef QDQL_API_H
#define QDQL_API_H

#include <stdint.h>

#include "qd_status.h"

#ifdef __cplusplus
#include "qdql_context.h" /* qdql_action_requested, qdql_scope_requested */
class qdql_sql_stmt;
class qdql_context;
class qdql_relation;
class qdql_cursor;
class qdql_cell_iter;
extern "C" {
#else
typedef struct qdql_sql_stmt qdql_sql_stmt;
typedef struct qdql_context qdql_context;
typedef struct qdql_relation qdql_relation;
typedef struct qdql_cursor qdql_cursor;
typedef struct qdql_cell_iter qdql_cell_iter;

typedef int32_t qdql_action_requested;
enum {
  qdql_transient_action = 1,
  qdql_existing_action = 2,
  qdql_create_action = 4,
  qdql_exclusive_action = 8,
  qdql_keep_action = 16,
  qdql_replace_action = 32
};

typedef int32_t qdql_scope_requested;
enum {
  qdql_snapshot_scope = 0,
  qdql_process_scope = 1,
  qdql_computer_scope = 2,
  qdql_cluster_scope = 3
};
#endif

/* Status of the end of a row or column walk: QDQL_NO_MORE (qd_status.h). */

/* --- statements ---------------------------------------------------------- */

/* Compiles text into a new statement handle. */
uint32_t qdql_stmt_new(qdql_sql_stmt** stmt, const char* text);
uint32_t qdql_stmt_delete(qdql_sql_stmt* stmt);

/* --- databases ----------------------------------------------------------- */

/* Opens name (a file path, or any name with flag 1); every call gives a new
 * handle, and in-process handles on one database share it. */
uint32_t qdql_database_open(qdql_context** db, const char* name, qdql_action_requested action,
                            qdql_scope_requested scope);
/* The process-local database "qdql_context_local" (memory only); the same
 * handle every time; it cannot be closed (0x20030016). */
uint32_t qdql_database_local(qdql_context** db);
uint32_t qdql_database_close(qdql_context* db);
uint32_t qdql_database_query_action_performed(qdql_context* db, int* performed);
/* Executes one statement that is not a SELECT. */
uint32_t qdql_database_exec(qdql_context* db, const char* format, ...);
/* Executes a filled copy of stmt; stmt keeps its placeholders. */
uint32_t qdql_database_exec_sql_stmt(qdql_context* db, const qdql_sql_stmt* stmt, ...);
/* Rewrites the file with the statement log folded in. */
uint32_t qdql_database_tidy(qdql_context* db);
/* Both write the whole database into file (removed again on failure). */
uint32_t qdql_database_export(qdql_context* db, const char* file);
uint32_t qdql_database_clone(qdql_context* db, const char* file);
/* Copies the file from onto to, replacing to; touches no database. */
uint32_t qdql_database_import(const char* from, const char* to);

/* --- tables -------------------------------------------------------------- */

/* Runs a SELECT; the table stays readable after db is closed. */
uint32_t qdql_table_new(qdql_relation** table, qdql_context* db, const char* format, ...);
uint32_t qdql_table_new_sql_stmt(qdql_relation** table, qdql_context* db, const qdql_sql_stmt* stmt,
                                 ...);
/* Frees the table and every iterator made on it. */
uint32_t qdql_table_delete(qdql_relation* table);
uint32_t qdql_table_size(qdql_relation* table, unsigned int* rows);
uint32_t qdql_table_empty(qdql_relation* table, int* empty);
/* The table's name ("" until named). */
uint32_t qdql_table_query_name(qdql_relation* table, const char** name);
/* Names the table; under that name the process-local database selects it. */
uint32_t qdql_table_set_name(qdql_relation* table, const char* name);

/* --- row iterators ------------------------------------------------------- */

/* 0x20040000 for a table without rows: nothing is made. */
uint32_t qdql_row_iter_new(qdql_cursor** row, qdql_relation* table);
/* Frees the iterator and its column iterators. */
uint32_t qdql_row_iter_delete(qdql_cursor* row);
/* table must be the iterator's own table.  Moves to the next row (freeing
 * the iterator's column iterators); 0x20040000 once past the last row, and
 * again for every later call. */
uint32_t qdql_row_iter_next(qdql_cursor* row, qdql_relation* table);
uint32_t qdql_row_iter_size(qdql_cursor* row, unsigned int* cells);
uint32_t qdql_row_iter_empty(qdql_cursor* row, int* empty);
uint32_t qdql_row_iter_contains(qdql_cursor* row, const char* column, int* contains);
/* Readers of a column of the current row; 0x20040000 past the last row. */
uint32_t qdql_row_iter_query_type(qdql_cursor* row, const char* column, int* type);
uint32_t qdql_row_iter_get_i32(qdql_cursor* row, const char* column, int* value);
/* 1 for true; 0 for false and unknown. */
uint32_t qdql_row_iter_get_bool(qdql_cursor* row, const char* column, int* value);
uint32_t qdql_row_iter_get_char(qdql_cursor* row, const char* column, const char** value);
uint32_t qdql_row_iter_get_unichar(qdql_cursor* row, const char* column,
                                   const unsigned short** value);
uint32_t qdql_row_iter_get_binary(qdql_cursor* row, const char* column, const unsigned char** bytes,
                                  unsigned int* length);

/* --- column iterators ---------------------------------------------------- */

/* 0x20040000 for a row without cells: nothing is made. */
uint32_t qdql_column_iter_new(qdql_cell_iter** cell, qdql_cursor* row);
uint32_t qdql_column_iter_delete(qdql_cell_iter* cell);
/* row must be the iterator's own row iterator; 0x20040000 once past the
 * row's last cell, and again for every later call. */
uint32_t qdql_column_iter_next(qdql_cell_iter* cell, qdql_cursor* row);
/* Readers of the current cell; 0x20040000 past the last cell. */
uint32_t qdql_column_iter_query_type(qdql_cell_iter* cell, int* type);
uint32_t qdql_column_iter_query_name(qdql_cell_iter* cell, const char** name);
uint32_t qdql_column_iter_get_i32(qdql_cell_iter* cell, int* value);
uint32_t qdql_column_iter_get_bool(qdql_cell_iter* cell, int* value);
uint32_t qdql_column_iter_get_char(qdql_cell_iter* cell, const char** value);
uint32_t qdql_column_iter_get_unichar(qdql_cell_iter* cell, const unsigned short** value);
uint32_t qdql_column_iter_get_binary(qdql_cell_iter* cell, const unsigned char** bytes,
                                     unsigned int* length);

/* --- diagnostic ---------------------------------------------------------- */

/* Asks the node's database daemon for its diagnostic report (it writes
 * "qdql_info.db"); 0 once the daemon answered. */
uint32_t qdql_diagnostic(void);

#ifdef __cplusplus
}
#endif

#endif /* QDQL_API_H */
