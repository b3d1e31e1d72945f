// qdql_db.h: the in-memory database object and the process's registry of
// open databases.
//
// A qdql_db holds one database: its tables (qdql_data.h), the file it lives
// in with its statement log (qdql_file.h has the file protocol; the file
// operations are members here), the scope it was opened with, its cluster
// index and its commit timestamp.  It is itself a recursive lock
// (qdgl_sync_lock_private): every operation on the database and on its
// tables, rows and cells runs while the caller holds it.  It carries an
// interlocked reference count as its first member `ref_count`, so
// qdgl_refcounted_pointer_to<qdql_db> holds it; the release that reaches 0
// destroys the database (it leaves the registry and closes its log file).
//
// qdql_dbms is the registry: a directory of databases by name (the
// canonical file path, or the transient name).  Its insert_db calls do not
// check for a registered name; callers look it up first.  The registry
// locks nothing: its user (the process context) guards it with a lock of
// its own.
//
// The statement journal.  begin_statement opens a journal on the database;
// until end_statement or undo_statement every change made to its tables
// through the data model (see qdql_data.h) is recorded.  undo_statement puts
// the database back exactly as it was at begin_statement (rows, cells and
// their order, tables, columns, timestamp); end_statement keeps the changes
// and frees what the statement removed.  The interpreter runs every
// statement of a database inside one journal, so that a statement that
// fails part-way (an UPDATE failing on its third row, the statement log
// append failing) changes nothing.  qdql_statement_journal does this for a
// scope.  A second begin_statement while a journal is open throws
// exc_assertion_failed_t ("assertion failed: !in_statement()").
//
// Failures: insert_table(name) of an existing name throws
// exc_already_exists_t ("exc_already_exists"); override_scope out of the
// snapshot scope throws exc_assertion_failed_t ("assertion failed: _scope
// == qdql_snapshot_scope"); allocation failures throw
// exc_not_enough_memory_t ("not enough memory").  A constructor that throws
// (a damaged file) leaves nothing registered.  File errors: qdql_file.h.
//
// Threads: hold the database (it is the lock) for every call except the
// reference count's.  The journal belongs to the thread that holds the lock.
#pragma once

#include <stdint.h>

#include <memory>
#include <vector>

#include "qdgl_file.h"
#include "qdgl_ntarray.h"
#include "qdgl_output.h"
#include "qdgl_sync.h"
#include "qdql_data.h"
#include "qdql_list.h"

class qdql_dbms;
class qdql_db_journal;

// The scope with which a database is opened.  0 and 1 are served in the
// calling process; 2 and 3 by the configuration database daemon.
enum qdql_scope_requested : int32_t {
  qdql_snapshot_scope = 0,
  qdql_process_scope = 1,
  qdql_computer_scope = 2,
  qdql_cluster_scope = 3,
};

// Selects the constructor of a database that lives only in memory.
enum qdql_db_transient_indicator { qdql_db_transient = 0 };

class qdql_db : public qdgl_sync_lock_private,
                public qdgl_cdll_keyed_element_of<qdql_db, qdql_dbms, qdql_name> {
 public:
  using table_directory = qdgl_cdll_directory_of<qdql_table_imp, qdql_db, qdql_name>;

  qdgl_sync_value ref_count;  // contexts holding the database, initially 0

  // An empty database for the file name (written at its first tidy); its
  // tidy file is name + "d".
  qdql_db(const qdql_name& name, qdql_dbms& dbms, qdql_scope_requested scope);
  // An empty database that lives only in memory (no tidy file, never
  // written).
  qdql_db(const qdql_name& name, qdql_dbms& dbms, qdql_scope_requested scope,
          qdql_db_transient_indicator);
  // A database loaded from a file's tokens (qdql_file.h: table section,
  // then the statement log replayed, then the INITIALLY values applied).
  qdql_db(const qdql_name& name, qdql_dbms& dbms, token_stream_of<qdql_token>& input,
          qdql_scope_requested scope);
  qdql_db(const qdql_db&) = delete;
  qdql_db& operator=(const qdql_db&) = delete;
  // Destroys the tables front to back, closes the log file without writing
  // and leaves the registry.  An open journal is undone first.
  ~qdql_db() override;

  const qdql_name& get_name() const { return get_key(); }
  // name + "d", or empty for a transient database.
  const qdql_name& get_tidy_name() const { return _tidy_name; }
  bool is_transient() const { return _tidy_name.empty(); }

  table_directory& tables() { return _tables; }
  const table_directory& tables() const { return _tables; }
  // A new empty table without base, appended (CREATE TABLE); an existing
  // name throws exc_already_exists_t ("exc_already_exists").  Journalled.
  qdql_table_imp& insert_table(const qdql_name& name);
  // A new table derived from base, appended; no name check.  Journalled.
  qdql_table_imp& insert_table(const qdql_name& name, qdql_table_imp& base);
  // Reads one table definition (qdql_file.h) and appends the table.
  qdql_table_imp& insert_table(token_stream_of<qdql_token>& input);
  // Removes the table and every table derived from it (DROP TABLE):
  // destroyed at once, or kept by an open journal until the statement ends.
  void drop_table(qdql_table_imp& table);
  // Appends a table made without a database (a query result) to the
  // directory; the database owns it from then on.  Not journalled.
  void push_back(qdql_table_imp& table);
  // Destroys every table.  Not journalled.
  void delete_members();

  qdql_scope_requested query_scope() const { return _scope; }
  // Only from the snapshot scope (else exc_assertion_failed_t).
  void override_scope(qdql_scope_requested scope);

  // A new heap copy of the commit timestamp; the caller deletes it.
  qdql_timestamp* get_timestamp() const;
  const qdql_timestamp& timestamp() const { return _timestamp; }
  // Copies all three fields (COMMIT).  Journalled.
  void set_timestamp(const qdql_timestamp& ts);

  void set_cluster_index(long index) { _cluster_index = static_cast<int32_t>(index); }
  long get_cluster_index() const { return _cluster_index; }
  // Cluster scope without a cluster index.
  bool is_restricted() const { return _scope == qdql_cluster_scope && _cluster_index < 0; }

  // Statements logged since the last tidy or load.
  unsigned long get_logged_count() const { return _logged_count; }
  unsigned long get_last_tidy_id() const { return _last_tidy_id; }
  // Whether a log file is open.
  bool has_log() const { return _log != nullptr; }

  // File operations (qdql_file.h).
  void stream_out(qdgl_output& out) const;
  void stream_in(token_stream_of<qdql_token>& input);
  void log(const qdql_name& text);
  void tidy(unsigned long id);

  // The statement journal (see above).
  void begin_statement();
  void end_statement();
  void undo_statement();
  bool in_statement() const { return _journal != nullptr; }

  // Used by the data model while a journal is open; null otherwise.
  qdql_db_journal* journal() const { return _journal.get(); }

 private:
  friend class qdql_dbms;
  friend class qdql_table_imp;  // puts the journal aside for unrecorded copies
  void init(qdql_scope_requested scope, bool transient);
  void load(token_stream_of<qdql_token>& input);
  void replay_log(token_stream_of<qdql_token>& input);
  void write_log_line(const char* data, unsigned n);
  // Opens F for appending as the log; a failure marks the log damaged.
  void open_log();

  table_directory _tables;
  qdql_name _tidy_name;
  std::unique_ptr<qdgl_file> _log;  // the open log file, appended to
  bool _log_damaged;                // a failed append left bytes it could not blank
  qdql_scope_requested _scope;
  int32_t _cluster_index;
  unsigned long _logged_count;
  qdql_timestamp _timestamp;
  unsigned long _last_tidy_id;
  std::unique_ptr<qdql_db_journal> _journal;
};

// Holds a statement journal for a scope: begin_statement on construction,
// undo_statement on destruction unless commit() was called.
class qdql_statement_journal {
 public:
  explicit qdql_statement_journal(qdql_db& db) : _db(db), _open(true) { db.begin_statement(); }
  qdql_statement_journal(const qdql_statement_journal&) = delete;
  qdql_statement_journal& operator=(const qdql_statement_journal&) = delete;
  ~qdql_statement_journal() {
    if (_open) _db.undo_statement();
  }
  // Keeps the statement's changes.
  void commit() {
    _open = false;
    _db.end_statement();
  }

 private:
  qdql_db& _db;
  bool _open;
};

// The process's registry of open databases.
class qdql_dbms : public qdgl_cdll_directory_of<qdql_db, qdql_dbms, qdql_name> {
 public:
  qdql_dbms() = default;
  // Destroys every registered database, front to back.
  ~qdql_dbms() = default;

  // Create and register a database; each returns it (reference count 0).
  qdql_db& insert_db(const qdql_name& name, qdql_scope_requested scope,
                     qdql_db_transient_indicator);
  qdql_db& insert_db(const qdql_name& name, qdql_scope_requested scope);
  qdql_db& insert_db(const qdql_name& name, token_stream_of<qdql_token>& input,
                     qdql_scope_requested scope);
};
