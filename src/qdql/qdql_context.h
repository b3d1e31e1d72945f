// qdql_context.h: database contexts and the in-process context.
//
// A context is one open database as the interfaces see it.  qdql_context_imp
// is the abstract implementation; qdql_context_process_local serves the
// snapshot (0) and process (1) scopes: the database file is read into this
// process's registry of databases and statements run here through the SQL
// language.  Contexts of one process that open the same canonical file name
// share one qdql_db (one lock, one timestamp, one statement log).
//
// Opening (the name constructor) decides by the action flags:
//   1 transient (memory only, name "://transient//:" + name), 2 must exist,
//   4 may create, 8 must not exist, 16 keep contents, 32 replace contents.
// Valid requests are below 64 and hold exactly one of 2/4 and one of
// 8/16/32.  In cluster scope 32 becomes 16 and then 2 becomes 4.
// A process-scope open tidies the file at once and logs a commit line; a
// snapshot open never writes the file and refuses exec.  A process-scope
// open reads the file denying writers, so a second process that holds the
// database in process scope makes it fail with the sharing error of the
// files layer (Windows error 32), never with a second copy: exc_unmapped_t
// with code 32 and the text "database file F is held by another process
// (error 32, sharing violation)", whatever the moment of the other's open
// or tidy (a file it moves under our look is looked for again, up to three
// times); a tidy that loses the file to another process throws the same.
//
// Failures (general library exceptions): invalid flags exc_invalid_parameter_t
// ("exc_invalid_parameter"); flag 8 on a held database or an existing file
// exc_already_exists_t ("exc_already_exists"); flag 32 on a held database,
// or a held database of scope 1 or 3 asked for in another non-snapshot
// scope, exc_object_busy_t ("exc_object_busy"); flag 2 without database
// exc_does_not_exist_t ("exc_does_not_exist"); exec on a snapshot
// exc_invalid_operation_t ("exc_invalid_operation"); replicate and replace
// exc_should_not_execute_t ("exc_should_not_execute").  File, compiler and
// interpreter errors pass through; a failed open registers nothing new.
//
// Threads: any thread.  Opening and dropping a context hold the registry
// lock; every database operation holds the database's (recursive) lock.
#pragma once

#include <stdarg.h>

#include "qdgl_ntarray.h"
#include "qdgl_output.h"
#include "qdgl_sync.h"
#include "qdql_data.h"
#include "qdql_db.h"
#include "qdql_pgm.h"
#include "qdql_token.h"

using qdql_db_name = qdgl_ntarray_of<char, 0>;

// The opening request (a flag set).
enum qdql_action_requested : int32_t {
  qdql_transient_action = 1,
  qdql_existing_action = 2,
  qdql_create_action = 4,
  qdql_exclusive_action = 8,
  qdql_keep_action = 16,
  qdql_replace_action = 32,
};

// What opening did.
enum qdql_action_performed : int32_t {
  qdql_opened_action = 0,
  qdql_created_action = 1,
  qdql_replaced_action = 2,
  qdql_shared_cluster_action = 3,
};

inline constexpr long QDQL_CLUSTER_INDEX_NULL = -1;

// Whether flags (after the cluster adjustment) form a valid request.
bool qdql_action_valid(int32_t flags);

class qdql_context_imp {
 public:
  virtual ~qdql_context_imp() = default;
  // One statement that is not a query.
  virtual void exec(const char* statement) = 0;
  // The same for a compiled statement whose placeholders are filled; it is
  // consumed.  By default its text goes to exec(const char*); a context
  // that runs statements here runs the program itself, compiled once.
  virtual void exec(qdql_pgm& filled) { exec(filled.get_str()); }
  // A query; the caller owns the result table.
  virtual qdql_table_imp* select(const char* statement) = 0;
  // The same for a compiled SELECT whose placeholders are filled; it is
  // consumed.  By default its text goes to select(const char*); a context
  // that runs statements here runs the program itself, compiled once.
  virtual qdql_table_imp* select(qdql_pgm& filled) { return select(filled.get_str()); }
  virtual void tidy(unsigned long id) = 0;
  // Writes a copy of the database into file ("export" is a C++ keyword).
  virtual void export_db(const char* file) const = 0;
  virtual qdql_db* get_db() const = 0;
  virtual int get_action_performed() const = 0;
  virtual qdql_scope_requested get_scope_requested() const = 0;
  // The database's commit timestamp, by value.
  virtual qdql_timestamp get_timestamp() const = 0;
  // Links a table (a query result) into the database.
  virtual void push_back(qdql_table_imp& table) = 0;
};

class qdql_context_process_local : public qdql_context_imp {
 public:
  qdql_context_process_local(const qdql_db_name& name, qdql_action_requested action,
                             qdql_scope_requested scope);
  // Attaches to the registered database with that cluster index.
  explicit qdql_context_process_local(long cluster_index);
  qdql_context_process_local(const qdql_context_process_local&) = delete;
  qdql_context_process_local& operator=(const qdql_context_process_local&) = delete;
  // Drops the database reference (the last one destroys the database).
  ~qdql_context_process_local() override;

  // The opening algorithm (the name constructor's body).
  void init(const qdql_db_name& name, qdql_action_requested action, qdql_scope_requested scope);

  void exec(const char* statement) override;
  void exec(qdql_pgm& filled) override;
  // Executes, sets the context timestamp to ts and logs it; no scope check.
  virtual void exec(const char* statement, qdql_timestamp& ts);
  // Compiles format, fills its placeholders, executes; no commit line.
  void exec_arg(const char* format, ...);
  qdql_table_imp* select(const char* statement) override;
  qdql_table_imp* select(qdql_pgm& filled) override;
  // The same, the rows of a result that holds one table's rows as they
  // are going to sink instead (qdql_pgm::exec(db, sink)): null then.
  qdql_table_imp* select(qdql_pgm& filled, qdql_row_sink& sink);
  void tidy(unsigned long id) override;
  // The database's tidy(0) without timestamp or commit line.
  void tidy_db();
  void export_db(const char* file) const override;
  // The commit line "commit <time> <computer id> 0" (not for transient).
  void log_timestamp();
  void set_timestamp(const qdql_timestamp ts) { _timestamp = ts; }
  qdql_timestamp get_timestamp() const override;
  // The context's own timestamp (the one the next commit line carries).
  const qdql_timestamp& context_timestamp() const { return _timestamp; }

  qdql_db* get_db() const override { return _db; }
  int get_action_performed() const override { return _action_performed; }
  virtual qdql_action_requested get_action_requested() const { return _action_requested; }
  qdql_scope_requested get_scope_requested() const override;
  virtual long get_cluster_index() const;
  virtual void set_cluster_index(long index);
  bool is_restricted() const;
  virtual void replicate(qdgl_output& out);
  virtual void replace(token_stream_of<qdql_token>& input, qdql_timestamp& ts);
  virtual bool is_shared() const { return get_refcount() > 1; }
  virtual long get_refcount() const { return _db ? _db->ref_count.value() : 0; }
  virtual qdql_name get_name() const;

  void push_back(qdql_table_imp& table) override;
  void delete_members();
  void stream_out(qdgl_output& out) const;
  void stream_in(token_stream_of<qdql_token>& input);

  // The process's registry and the lock that guards it.
  static qdql_dbms& dbms();
  static qdgl_sync_lock_private& lock();

 private:
  void run(const char* statement, va_list* args);
  void drop_db();

  qdgl_refcounted_pointer_to<qdql_db> _db;
  qdql_action_requested _action_requested;
  int32_t _action_performed;
  qdql_timestamp _timestamp;
};
