// The procedural interface: handle registry, interface lock, call frame and
// exception conversion, statements and databases.
#include <string.h>

#include <new>
#include <vector>

#include "qdql_api_handles.h"

namespace qdql_api {

namespace {

constexpr token kIndexMask = 0x0FFFFFFFu;

token make_token(uint32_t gen, uint32_t kind, uint32_t index) {
  return (static_cast<token>(gen) << 32) | (static_cast<token>(kind) << 28) | (index + 1);
}

void destroy_object(slot& s) {
  switch (s.kind) {
    case k_stmt: delete static_cast<qdql_sql_stmt*>(s.obj); break;
    case k_context:
      if (s.owned) delete static_cast<qdql_context*>(s.obj);
      break;
    case k_relation: delete static_cast<qdql_relation*>(s.obj); break;
    case k_cursor: delete static_cast<qdql_cursor*>(s.obj); break;
    case k_cell: delete static_cast<qdql_cell_iter*>(s.obj); break;
    default: break;
  }
}

}  // namespace

registry& registry::get() {
  static registry* the_registry = new registry;
  return *the_registry;
}

slot* registry::at(token t) {
  const token index = (t & kIndexMask);
  if (index == 0 || index > _slots.size()) return nullptr;
  slot& s = _slots[index - 1];
  if (!s.obj || s.gen != static_cast<uint32_t>(t >> 32) || s.kind != ((t >> 28) & 0xFu))
    return nullptr;
  return &s;
}

slot* registry::find(uint32_t kind, token t) {
  slot* s = at(t);
  return s && s->kind == kind ? s : nullptr;
}

token registry::insert(uint32_t kind, void* obj, token parent, bool owned) {
  try {
    slot* up = parent ? at(parent) : nullptr;
    if (up) up->children.reserve(up->children.size() + 1);
    uint32_t index;
    if (!_free.empty()) {
      index = _free.back();
    } else {
      if (_slots.size() >= kIndexMask - 1)
        throw exc_not_enough_handles_t(__FILE__, __LINE__, "exc_not_enough_handles");
      // Room on the free list for every slot, so that freeing never fails.
      _free.reserve(_slots.size() + 1);
      _slots.emplace_back();
      index = static_cast<uint32_t>(_slots.size() - 1);
    }
    slot& s = _slots[index];
    if (!_free.empty() && _free.back() == index) _free.pop_back();
    s.obj = obj;
    s.kind = kind;
    s.owned = owned;
    s.at_end = false;
    s.parent = up ? parent : 0;
    s.children.clear();
    const token t = make_token(s.gen, kind, index);
    if (up) up->children.push_back(t);
    ++_live[kind & 7u];
    return t;
  } catch (const std::bad_alloc&) {
    throw exc_not_enough_memory_t(__FILE__, __LINE__, "not enough memory");
  }
}

void registry::free_children(token t, uint32_t id) {
  slot* s = at(t);
  if (!s) return;
  std::vector<token> kids;
  kids.swap(s->children);
  for (token k : kids) free(k, id);
}

void registry::free(token t, uint32_t id) {
  slot* s = at(t);
  if (!s) return;
  free_children(t, id);
  destroy_object(*s);
  if (slot* up = s->parent ? at(s->parent) : nullptr) {
    auto& c = up->children;
    for (size_t i = 0; i < c.size(); ++i)
      if (c[i] == t) {
        c.erase(c.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
  }
  --_live[s->kind & 7u];
  s->obj = nullptr;
  s->parent = 0;
  s->at_end = false;
  s->children = std::vector<token>();
  if (++s->gen == 0) s->gen = 1;
  _free.push_back(static_cast<uint32_t>((t & kIndexMask) - 1));
  if (trcevents & 0x80) qdtr_write(0x02150000u, id, qdtr_address(as_handle<void>(t)));
}

void registry::close_daemon_contexts(uint32_t id) {
  // Restart the walk after each close: closing may free slots.
  for (bool again = true; again;) {
    again = false;
    for (uint32_t i = 0; i < _slots.size(); ++i) {
      slot& s = _slots[i];
      if (!s.obj || s.kind != k_context || !s.owned) continue;
      qdql_scope_requested scope;
      try {
        scope = static_cast<qdql_context*>(s.obj)->get_scope_requested();
      } catch (...) {
        scope = qdql_computer_scope;
      }
      if (scope == qdql_snapshot_scope || scope == qdql_process_scope) continue;
      try {
        free(make_token(s.gen, k_context, i), id);
      } catch (...) {
        // The daemon client's close drops its own failures; nothing else
        // may stop the walk.
      }
      again = true;
      break;
    }
  }
}

qdgl_sync_lock& lock() {
  static qdgl_sync_lock* the_lock = new qdgl_sync_lock_private;
  return *the_lock;
}

uint32_t exc_to_rc(uint32_t id, bool locked) {
  try {
    throw;
  } catch (const exc_comm_failure_t&) {
    if (locked) registry::get().close_daemon_contexts(id);
    return QDGL_RC_SERVER_DIED;
  } catch (const exc_t& e) {
    return e.code;
  } catch (const std::bad_alloc&) {
    return QDPL_RC_NO_MEMORY;
  } catch (...) {
    return QDGL_RC_UNEXPECTED;
  }
}

void trace_entry(uint32_t id, const char* format, ...) {
  va_list args;
  va_start(args, format);
  qdtr_write(0x02160000u, id, 0, format, args);
  va_end(args);
}

void trace_entry(uint32_t id) { qdtr_write(0x02160000u, id, 0); }

void trace_created(uint32_t id, token t, const char* format, va_list args) {
  qdtr_write(0x02140000u, id, qdtr_address(as_handle<void>(t)), format, args);
}

const char* text(const char* s) {
  if (!s) throw exc_invalid_parameter_t(__FILE__, __LINE__, "exc_invalid_parameter");
  return s;
}

}  // namespace qdql_api

using namespace qdql_api;

namespace {

// Result tables live in the process-local database under their names (see
// qdql_table_set_name), where a statement could free the rows and cells that
// their row and column iterator handles stand on, and the strings and bytes
// already given out.  UPDATE gives cells new values and frees the old ones,
// DELETE frees rows, DROP TABLE frees the table: on a table of a live table
// handle these are refused.  INSERT only appends a new row to the table's
// row list, which moves and frees nothing, so it runs; so does every
// statement on any other table.

// Whether statements on ctx need the check: while a table handle exists, a
// handle of scope 0 or 1 on the process-local database.
bool on_local_with_tables(const qdql_context& ctx) {
  if (registry::get().live(k_relation) == 0) return false;
  const qdql_scope_requested scope = ctx.get_scope_requested();
  if (scope != qdql_snapshot_scope && scope != qdql_process_scope) return false;
  return ctx.get_imp()->get_db() == qdql_context::local().get_imp()->get_db();
}

// Whether the filled program updates, deletes from or drops a table of a
// live table handle.  Its table is the name word before the word that
// opens it (pgm_table for INSERT, UPDATE and DELETE, pgm_drop_table); a
// name word of another form is taken as such a table.
bool frees_rows_of_live_table(const qdql_pgm& pgm) {
  const std::vector<uint32_t>& words = pgm.program();
  bool insert = false;
  for (uint32_t w : words)
    if ((w & 0xFFFFu) == qdql_pgm::pgm_insert) insert = true;
  for (size_t i = 0; i < words.size(); ++i) {
    const uint32_t code = words[i] & 0xFFFFu;
    if (code != qdql_pgm::pgm_table && code != qdql_pgm::pgm_drop_table) continue;
    if (code == qdql_pgm::pgm_table && insert) return false;
    if (i == 0) return true;
    const uint32_t name_word = words[i - 1];
    const unsigned index = name_word >> 16;
    const qdgl_value* name = nullptr;
    if ((name_word & 0xFFFFu) == qdql_pgm::pgm_identifier && index < pgm.constants().size())
      name = &pgm.constants()[index];
    else if ((name_word & 0xFFFFu) == qdql_pgm::pgm_arg_identifier && index < pgm.args().size())
      name = &pgm.args()[index];
    if (!name || !name->is_str()) return true;
    const char* target = name->as_str();
    return registry::get().any_of(k_relation, [&](void* obj) {
      return strcmp(static_cast<const qdql_relation*>(obj)->get_name(), target) == 0;
    });
  }
  return false;  // CREATE TABLE, COMMIT, the empty statement
}

// Refuses stmt, before it has changed anything, when it would free
// rows under a live table handle.  The check fills its own copy from a copy
// of args; a SELECT is left to exec, which refuses it unread.
void refuse_freeing_under_tables(const qdql_sql_stmt& stmt, va_list& args) {
  if (stmt.pgm().is_select()) return;
  qdql_pgm filled(stmt.pgm());
  if (filled.needs_args()) {
    va_list copy;
    va_copy(copy, args);
    try {
      filled.fill_args(copy);
    } catch (...) {
      va_end(copy);
      throw;
    }
    va_end(copy);
  }
  if (frees_rows_of_live_table(filled))
    throw exc_invalid_operation_t(__FILE__, __LINE__, "exc_invalid_operation");
}

}  // namespace

// --- statements ----------------------------------------------------------------

uint32_t qdql_stmt_new(qdql_sql_stmt** stmt, const char* text_) {
  constexpr uint32_t id = 0x1E020100u;
  if (trcevents & 0x100) trace_entry(id, "%s", str(text_));
  return run(id, [&] {
    create(
        out(stmt), 0, id, [&] { return new (std::nothrow) qdql_sql_stmt(text(text_)); }, "%s",
        text_);
    return 0u;
  });
}

uint32_t qdql_stmt_delete(qdql_sql_stmt* stmt) {
  constexpr uint32_t id = 0x1E020200u;
  if (trcevents & 0x100) trace_entry(id, "%p", static_cast<void*>(stmt));
  return run(id, [&] {
    check(stmt);
    destroy(token_of(stmt), id);
    return 0u;
  });
}

// --- databases -----------------------------------------------------------------

uint32_t qdql_database_open(qdql_context** db, const char* name, qdql_action_requested action,
                            qdql_scope_requested scope) {
  constexpr uint32_t id = 0x1E030100u;
  if (trcevents & 0x100) trace_entry(id, "%s, %d, %d", str(name), action, scope);
  return run(id, [&] {
    create(
        out(db), 0, id, [&] { return new (std::nothrow) qdql_context(text(name), action, scope); },
        "%s, %d, %d", name, action, scope);
    return 0u;
  });
}

uint32_t qdql_database_local(qdql_context** db) {
  constexpr uint32_t id = 0x1E030200u;
  if (trcevents & 0x100) trace_entry(id);
  return run(id, [&] {
    static token local = 0;
    out(db);
    if (!registry::get().find(k_context, local))
      local = registry::get().insert(k_context, &qdql_context::local(), 0, false);
    *db = as_handle<qdql_context>(local);
    return 0u;
  });
}

uint32_t qdql_database_close(qdql_context* db) {
  constexpr uint32_t id = 0x1E030300u;
  if (trcevents & 0x100) trace_entry(id, "%p", static_cast<void*>(db));
  return run(id, [&] {
    if (!check(db).owned)
      throw exc_invalid_operation_t(__FILE__, __LINE__, "exc_invalid_operation");
    destroy(token_of(db), id);
    return 0u;
  });
}

uint32_t qdql_database_query_action_performed(qdql_context* db, int* performed) {
  constexpr uint32_t id = 0x1E030400u;
  if (trcevents & 0x100) trace_entry(id, "%p", static_cast<void*>(db));
  return run(id, [&] {
    qdql_context& ctx = object<qdql_context>(check(db));
    out(performed);
    const int done = ctx.get_action_performed();
    *performed = done;
    return 0u;
  });
}

uint32_t qdql_database_exec(qdql_context* db, const char* format, ...) {
  constexpr uint32_t id = 0x1E030500u;
  if (trcevents & 0x100) trace_entry(id, "%p, %s", static_cast<void*>(db), str(format));
  va_list args;
  va_start(args, format);
  const uint32_t rc = run(id, [&] {
    qdql_context& ctx = object<qdql_context>(check(db));
    const char* f = text(format);
    if (on_local_with_tables(ctx)) {
      // Compiled once, for the check and for the run.
      const qdql_sql_stmt compiled(f);
      refuse_freeing_under_tables(compiled, args);
      ctx.exec_va(&compiled, args);
    } else {
      ctx.exec_va(f, args);
    }
    return 0u;
  });
  va_end(args);
  return rc;
}

uint32_t qdql_database_exec_sql_stmt(qdql_context* db, const qdql_sql_stmt* stmt, ...) {
  constexpr uint32_t id = 0x1E030600u;
  if (trcevents & 0x100)
    trace_entry(id, "%p, %p", static_cast<void*>(db), static_cast<const void*>(stmt));
  va_list args;
  va_start(args, stmt);
  const uint32_t rc = run(id, [&] {
    qdql_context& ctx = object<qdql_context>(check(db));
    const qdql_sql_stmt& s = object<qdql_sql_stmt>(check(stmt));
    if (on_local_with_tables(ctx)) refuse_freeing_under_tables(s, args);
    ctx.exec_va(&s, args);
    return 0u;
  });
  va_end(args);
  return rc;
}

uint32_t qdql_database_tidy(qdql_context* db) {
  constexpr uint32_t id = 0x1E030700u;
  if (trcevents & 0x100) trace_entry(id, "%p", static_cast<void*>(db));
  return run(id, [&] {
    object<qdql_context>(check(db)).tidy(0);
    return 0u;
  });
}

namespace {

// Export and clone: the same work under two trace identities.
uint32_t write_copy(uint32_t id, qdql_context* db, const char* file) {
  if (trcevents & 0x100) trace_entry(id, "%p, %s", static_cast<void*>(db), str(file));
  return run(id, [&] {
    object<qdql_context>(check(db)).export_db(text(file));
    return 0u;
  });
}

}  // namespace

uint32_t qdql_database_clone(qdql_context* db, const char* file) {
  return write_copy(0x1E030800u, db, file);
}

uint32_t qdql_database_export(qdql_context* db, const char* file) {
  return write_copy(0x1E030900u, db, file);
}

uint32_t qdql_database_import(const char* from, const char* to) {
  constexpr uint32_t id = 0x1E030A00u;
  if (trcevents & 0x100) trace_entry(id, "%s, %s", str(from), str(to));
  return run(id, [&] {
    qdql_context::import(text(from), text(to));
    return 0u;
  });
}
