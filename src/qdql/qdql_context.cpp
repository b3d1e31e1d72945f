// The in-process context: opening, executing with commit lines, tidy and
// export.
#include "qdql_context.h"

#include <stdio.h>

#include <memory>
#include <vector>

#include "qdgl_exc.h"
#include "qdgl_file.h"
#include "qdgl_input.h"
#include "qdpl.h"
#include "qdql_file.h"
#include "qdql_pgm.h"
#include "qdwin/file.h"

namespace {

const char kTransientPrefix[] = "://transient//:";

int exactly_one(int32_t flags, int32_t a, int32_t b, int32_t c = 0) {
  return ((flags & a) ? 1 : 0) + ((flags & b) ? 1 : 0) + ((c && (flags & c)) ? 1 : 0);
}

// The full path of a database file.  The files layer's canonical form is
// lower-cased, which on a case-sensitive file system names another file;
// the registry keys databases by the full path as it is.
qdql_name full_path(const qdql_name& name) {
  const uint32_t length = qdwin::get_full_path_name(name, 0, nullptr);
  if (length == 0) return qdgl_file::canonize(name);  // throws the system error
  std::vector<char> buf(length);
  const uint32_t n = qdwin::get_full_path_name(name, length, buf.data());
  if (n == 0 || n >= length) return qdgl_file::canonize(name);
  return qdql_name(buf.data(), n);
}

// Windows error 32: a file held by another process against us.
constexpr uint32_t kSharingViolation = 32;

// How often an open looks again for a file that another process's tidy
// moved between our look and our open.
constexpr int kLookups = 3;

// How often a snapshot open looks again, 2 ms apart, while another
// process's tidy replaces the file (a second or so in all).  A snapshot
// holds nothing, so a tidy may remove the file under its look at any time.
constexpr int kSnapshotLookups = 500;

// How many of those looks a snapshot open waits for the database file while
// only the tidy file is there: a tidy moves it over the database file a
// moment later, and a reader holding it would make that move fail.  A tidy
// file left alone (its process ended before the move) is read after them.
constexpr int kSnapshotTidyWaits = 250;

// The error of an open that lost the database to another process.
[[noreturn]] void throw_held_elsewhere(const qdql_name& file) {
  const qdql_name text = qdql_name("database file ") + file +
                         " is held by another process (error 32, sharing violation)";
  throw exc_unmapped_t(__FILE__, __LINE__, text, kSharingViolation);
}

// Tidies db (its lock held).  A tidy file refused us, or moved away by
// another process's tidy onto the database file: that process holds the
// database now.
void tidy_held(qdql_db& db, unsigned long id) {
  try {
    db.tidy(id);
  } catch (const exc_t& e) {
    // Our file gone while one of the two is there: another process's tidy
    // took it between our steps (it may be in its pause before its move).
    const bool moved =
        dynamic_cast<const exc_does_not_exist_t*>(&e) != nullptr &&
        (qdgl_file::exists(db.get_name()) || qdgl_file::exists(qdql_tidy_file_name(db.get_name())));
    if (qdql_is_sharing_error(e) || moved) throw_held_elsewhere(db.get_name());
    throw;
  }
}

}  // namespace

bool qdql_action_valid(int32_t flags) {
  return flags >= 0 && flags < 64 &&
         exactly_one(flags, qdql_existing_action, qdql_create_action) == 1 &&
         exactly_one(flags, qdql_exclusive_action, qdql_keep_action, qdql_replace_action) == 1;
}

qdql_dbms& qdql_context_process_local::dbms() {
  static qdql_dbms registry;
  return registry;
}

qdgl_sync_lock_private& qdql_context_process_local::lock() {
  static qdgl_sync_lock_private registry_lock;
  return registry_lock;
}

qdql_context_process_local::qdql_context_process_local(const qdql_db_name& name,
                                                       qdql_action_requested action,
                                                       qdql_scope_requested scope)
    : _action_requested(action), _action_performed(0) {
  init(name, action, scope);
}

qdql_context_process_local::qdql_context_process_local(long cluster_index)
    : _action_requested(static_cast<qdql_action_requested>(18)), _action_performed(3) {
  if (cluster_index == QDQL_CLUSTER_INDEX_NULL)
    throw exc_assertion_failed_t(__FILE__, __LINE__,
                                 "assertion failed: index != QDQL_CLUSTER_INDEX_NULL");
  qdgl_sync_monitor m(lock());
  qdql_db* found = nullptr;
  for (auto it = dbms().begin(); it != dbms().end(); ++it)
    if (it->get_cluster_index() == cluster_index) {
      found = &*it;
      break;
    }
  if (!found)
    throw exc_assertion_failed_t(__FILE__, __LINE__, "assertion failed: dbiter != dbms.end()");
  _db = found;
  qdgl_sync_monitor dm(*found);
  _timestamp = found->timestamp();
}

qdql_context_process_local::~qdql_context_process_local() { drop_db(); }

// The last reference destroys the database, which leaves the registry: do
// it under the registry lock so that no opening finds it half-destroyed.
void qdql_context_process_local::drop_db() {
  qdgl_sync_monitor m(lock());
  _db = nullptr;
}

void qdql_context_process_local::init(const qdql_db_name& name, qdql_action_requested action,
                                      qdql_scope_requested scope) {
  qdgl_sync_monitor m(lock());
  _action_requested = action;
  int32_t flags = action;
  if (scope == qdql_cluster_scope) {
    if (flags & qdql_replace_action) flags = (flags & ~qdql_replace_action) | qdql_keep_action;
    if (flags & qdql_existing_action) flags = (flags & ~qdql_existing_action) | qdql_create_action;
  }
  if (!qdql_action_valid(flags))
    throw exc_invalid_parameter_t(__FILE__, __LINE__, "exc_invalid_parameter");

  const bool transient = flags & qdql_transient_action;
  const qdql_name db_name = transient ? qdql_name(kTransientPrefix) + name : full_path(name);
  qdql_dbms& registry = dbms();

  // A failure below drops the reference taken so far (under the lock we
  // hold), so a database only this context held leaves the registry.
  struct release_on_throw {
    qdgl_refcounted_pointer_to<qdql_db>& db;
    bool armed = true;
    ~release_on_throw() {
      if (armed) db = nullptr;
    }
  } guard{_db};

  if (qdql_db* held = registry.find(db_name)) {
    if (flags & qdql_exclusive_action)
      throw exc_already_exists_t(__FILE__, __LINE__, "exc_already_exists");
    if (flags & qdql_replace_action) throw exc_object_busy_t(__FILE__, __LINE__, "exc_object_busy");
    _db = held;
    qdgl_sync_monitor dm(*held);
    if (scope != held->query_scope()) {
      if (held->query_scope() == qdql_snapshot_scope)
        held->override_scope(scope);
      else if (scope != qdql_snapshot_scope)
        throw exc_object_busy_t(__FILE__, __LINE__, "exc_object_busy");
    }
    _action_performed = scope == qdql_cluster_scope ? 3 : 0;
  } else if (transient) {
    if (flags & qdql_existing_action)
      throw exc_does_not_exist_t(__FILE__, __LINE__, "exc_does_not_exist");
    _db = &registry.insert_db(db_name, scope, qdql_db_transient);
    _action_performed = 1;
  } else {
    // Process scope holds the file against other processes; one that holds
    // it tidies it now and then, so its files may be moved under our look.
    const bool held_scope = scope != qdql_snapshot_scope;
    const qdql_name tidy_name = qdql_tidy_file_name(db_name);
    int missing = 0, tidy_waits = 0;
    for (int lookup = 1;; ++lookup) {
      const bool own_file = qdgl_file::exists(db_name);
      const bool tidy_file = !own_file && qdgl_file::exists(tidy_name);
      const bool may_look_again = !held_scope && lookup < kSnapshotLookups;
      if (tidy_file && may_look_again && ++tidy_waits < kSnapshotTidyWaits) {
        qdpl_sleep(2);
        continue;
      }
      if (own_file || tidy_file) {
        if (flags & qdql_exclusive_action)
          throw exc_already_exists_t(__FILE__, __LINE__, "exc_already_exists");
        if (flags & qdql_replace_action) {
          _db = &registry.insert_db(db_name, scope);
          _action_performed = 2;
        } else {
          qdpl_sleep(2);
          // Process scope denies writers while it reads: a database held in
          // process scope by another process refuses us (sharing error).
          const auto deny = (scope == qdql_snapshot_scope && own_file) ? qdgl_file::deny_none
                                                                       : qdgl_file::deny_write;
          const qdql_name& source = own_file ? db_name : tidy_name;
          // Held open while it is read, as a file input would hold it.
          std::unique_ptr<qdgl_file> file;
          try {
            file = std::make_unique<qdgl_file>(source, qdgl_file::action_open_existing,
                                               qdgl_file::access_read, deny);
          } catch (const exc_does_not_exist_t&) {
            // Removed by a tidy between our look and our open.
            if (may_look_again) continue;
            if (!held_scope) throw;
            if (lookup < kLookups) continue;
            throw_held_elsewhere(db_name);
          } catch (const exc_t& e) {
            // A snapshot is refused only by a tidy file being written.
            if (qdql_is_sharing_error(e) && may_look_again) continue;
            if (qdql_is_sharing_error(e)) throw_held_elsewhere(db_name);
            throw;
          }
          try {
            qdql_file_text text(*file);
            token_stream_of<qdql_token> stream(text.input(), qdql_token_factory());
            _db = &registry.insert_db(db_name, stream, scope);
          } catch (const exc_t& e) {
            // A damaged file: the same error, naming the file it is in.
            const qdql_name text = qdql_name("database file ") + source + ": " + e.text;
            exc_t::throw_qdgl_error(e.file, e.line, e.code, text);
          }
          _action_performed = 0;
        }
      } else {
        // Between our two looks the other's tidy may have moved its tidy
        // file onto the database file: look again before taking it as gone.
        // Neither file is there only for the instant of that move, so a
        // database that is really missing is told after a few looks.
        if (held_scope && lookup < kLookups) continue;
        if (may_look_again && ++missing < kLookups) {
          qdpl_sleep(2);
          continue;
        }
        if (flags & qdql_existing_action)
          throw exc_does_not_exist_t(__FILE__, __LINE__, "exc_does_not_exist");
        _db = &registry.insert_db(db_name, scope);
        _action_performed = 1;
      }
      break;
    }
  }

  {
    qdgl_sync_monitor dm(*_db);
    _timestamp = _db->timestamp();
    if (scope != qdql_snapshot_scope) {
      tidy_held(*_db, 0);
      log_timestamp();
    }
  }
  guard.armed = false;
}

void qdql_context_process_local::run(const char* statement, va_list* args) {
  qdgl_input_str in(statement);
  token_stream_of<qdql_token> stream(in, qdql_token_factory());
  qdql_pgm pgm(stream);
  if (args) pgm.fill_args(*args);
  std::unique_ptr<qdql_table_imp> result(pgm.exec(*_db));
}

void qdql_context_process_local::exec(const char* statement) {
  qdgl_sync_monitor m(*_db);
  if (_db->query_scope() == qdql_snapshot_scope)
    throw exc_invalid_operation_t(__FILE__, __LINE__, "exc_invalid_operation");
  run(statement, nullptr);
  _timestamp = qdql_timestamp(qdql_timestamp::get_time(), qdql_timestamp::get_computer_id(), 0);
  log_timestamp();
}

void qdql_context_process_local::exec(qdql_pgm& filled) {
  qdgl_sync_monitor m(*_db);
  if (_db->query_scope() == qdql_snapshot_scope)
    throw exc_invalid_operation_t(__FILE__, __LINE__, "exc_invalid_operation");
  std::unique_ptr<qdql_table_imp> result(filled.exec(*_db));
  _timestamp = qdql_timestamp(qdql_timestamp::get_time(), qdql_timestamp::get_computer_id(), 0);
  log_timestamp();
}

void qdql_context_process_local::exec(const char* statement, qdql_timestamp& ts) {
  qdgl_sync_monitor m(*_db);
  run(statement, nullptr);
  _timestamp = ts;
  log_timestamp();
}

void qdql_context_process_local::exec_arg(const char* format, ...) {
  qdgl_sync_monitor m(*_db);
  va_list args;
  va_start(args, format);
  try {
    run(format, &args);
  } catch (...) {
    va_end(args);
    throw;
  }
  va_end(args);
}

qdql_table_imp* qdql_context_process_local::select(const char* statement) {
  qdgl_sync_monitor m(*_db);
  qdgl_input_str in(statement);
  token_stream_of<qdql_token> stream(in, qdql_token_factory());
  qdql_pgm pgm(stream);
  return pgm.exec(*_db);
}

qdql_table_imp* qdql_context_process_local::select(qdql_pgm& filled) {
  qdgl_sync_monitor m(*_db);
  return filled.exec(*_db);
}

qdql_table_imp* qdql_context_process_local::select(qdql_pgm& filled, qdql_row_sink& sink) {
  qdgl_sync_monitor m(*_db);
  return filled.exec(*_db, sink);
}

void qdql_context_process_local::tidy(unsigned long id) {
  qdgl_sync_monitor m(*_db);
  _timestamp = _db->timestamp();
  tidy_held(*_db, id);
  log_timestamp();
}

void qdql_context_process_local::tidy_db() {
  qdgl_sync_monitor m(*_db);
  tidy_held(*_db, 0);
}

void qdql_context_process_local::log_timestamp() {
  if (_action_requested & qdql_transient_action) return;
  qdgl_sync_monitor m(*_db);
  // What the statement "commit %d %d 0" does, without compiling or
  // interpreting it: the timestamp is set and the line logged as one
  // statement, undone when the log append fails.
  const int time = static_cast<int>(_timestamp.get_seconds());
  const int computer = static_cast<int>(_timestamp.get_computer());
  char line[48];
  snprintf(line, sizeof line, "commit %d %d 0", time, computer);
  qdql_statement_journal journal(*_db);
  _db->set_timestamp(qdql_timestamp(time, computer, 0));
  _db->log(qdql_name(line));
  journal.commit();
}

void qdql_context_process_local::export_db(const char* file) const {
  qdql_timestamp source_ts;
  {
    qdgl_sync_monitor m(*_db);
    std::unique_ptr<qdgl_output_file> out(
        new qdgl_output_file(file, qdgl_output_file::mode_overwrite));
    try {
      _db->stream_out(*out);
      out->flush();
      out.reset();
    } catch (...) {
      out.reset();
      qdgl_file::remove(file);
      throw;
    }
    source_ts = _db->timestamp();
  }
  // The copy is reopened after the source's lock is released, so export
  // never waits for the registry lock while it holds a database's lock.
  qdql_context_process_local copy(qdql_db_name(file), static_cast<qdql_action_requested>(18),
                                  qdql_process_scope);
  copy.set_timestamp(source_ts);
  qdgl_sync_monitor cm(*copy._db);
  copy.log_timestamp();
}

qdql_timestamp qdql_context_process_local::get_timestamp() const {
  qdgl_sync_monitor m(*_db);
  return _db->timestamp();
}

qdql_scope_requested qdql_context_process_local::get_scope_requested() const {
  qdgl_sync_monitor m(*_db);
  return _db->query_scope();
}

long qdql_context_process_local::get_cluster_index() const {
  qdgl_sync_monitor m(*_db);
  return _db->get_cluster_index();
}

void qdql_context_process_local::set_cluster_index(long index) {
  qdgl_sync_monitor m(*_db);
  _db->set_cluster_index(index);
}

bool qdql_context_process_local::is_restricted() const {
  qdgl_sync_monitor m(*_db);
  return _db->is_restricted();
}

void qdql_context_process_local::replicate(qdgl_output&) {
  throw exc_should_not_execute_t(__FILE__, __LINE__, "exc_should_not_execute");
}

void qdql_context_process_local::replace(token_stream_of<qdql_token>&, qdql_timestamp&) {
  throw exc_should_not_execute_t(__FILE__, __LINE__, "exc_should_not_execute");
}

qdql_name qdql_context_process_local::get_name() const {
  qdgl_sync_monitor m(*_db);
  return _db->get_name();
}

void qdql_context_process_local::push_back(qdql_table_imp& table) {
  qdgl_sync_monitor m(*_db);
  _db->push_back(table);
}

void qdql_context_process_local::delete_members() {
  qdgl_sync_monitor m(*_db);
  _db->delete_members();
}

void qdql_context_process_local::stream_out(qdgl_output& out) const {
  qdgl_sync_monitor m(*_db);
  _db->stream_out(out);
}

void qdql_context_process_local::stream_in(token_stream_of<qdql_token>& input) {
  qdgl_sync_monitor m(*_db);
  _db->stream_in(input);
}
