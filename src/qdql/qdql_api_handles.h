// qdql_api_handles.h: the handle registry and the common frame of the
// procedural interface (qdql_api.h).  Internal to the library.
//
// A handle given to callers is a token: (generation << 32) | (kind << 28) |
// (slot + 1).  A slot holds the class-interface object, its kind, the token
// of the handle it depends on (the table of a row iterator, the row
// iterator of a column iterator) and the tokens of its dependants.  Freeing
// a slot frees its dependants first and bumps its generation, so stale
// tokens, tokens of another kind and addresses never match a live slot.
//
// Threads: everything here is used under the interface lock (run() takes
// it); nothing has a lock of its own.
//
// Failures: check() throws exc_invalid_handle_t ("exc_invalid_handle") for a
// token that is not live with that kind; insert() throws
// exc_not_enough_memory_t ("not enough memory") and then registers nothing.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include <deque>
#include <vector>

#include "qdgl_exc.h"
#include "qdgl_sync.h"
#include "qdql_api.h"
#include "qdql_class.h"
#include "qdtr.h"

namespace qdql_api {

enum kind : uint32_t { k_stmt = 1, k_context = 2, k_relation = 3, k_cursor = 4, k_cell = 5 };

// The kind of each handle type (inline: one object across the units that
// include this header).
template <class T>
inline constexpr uint32_t kind_of = 0;
template <>
inline constexpr uint32_t kind_of<qdql_sql_stmt> = k_stmt;
template <>
inline constexpr uint32_t kind_of<qdql_context> = k_context;
template <>
inline constexpr uint32_t kind_of<qdql_relation> = k_relation;
template <>
inline constexpr uint32_t kind_of<qdql_cursor> = k_cursor;
template <>
inline constexpr uint32_t kind_of<qdql_cell_iter> = k_cell;

using token = uint64_t;
static_assert(sizeof(void*) == sizeof(token), "handles are 64-bit tokens");

struct slot {
  void* obj = nullptr;  // null while the slot is free
  uint32_t gen = 1;
  uint32_t kind = 0;
  bool owned = true;    // false for the process-local database
  bool at_end = false;  // an iterator that moved past its last row or cell
  token parent = 0;
  std::vector<token> children;
};

class registry {
 public:
  // The process's registry (made on first use, never destroyed: objects
  // still registered at exit are not freed).
  static registry& get();

  // Registers obj (not yet owned: the caller frees it when this throws).
  token insert(uint32_t kind, void* obj, token parent, bool owned = true);
  // The live slot of t with that kind, or null.
  slot* find(uint32_t kind, token t);
  // Destroys t's dependants, then its object, then frees the slot; writes
  // a deleted-object record with trace identity id for each one.
  void free(token t, uint32_t id);
  // Frees t's dependants only.
  void free_children(token t, uint32_t id);
  // Frees every database handle whose scope is neither 0 nor 1.
  void close_daemon_contexts(uint32_t id);
  // Live handles of every kind (for tests), and of one kind.
  unsigned live() const { return static_cast<unsigned>(_slots.size() - _free.size()); }
  unsigned live(uint32_t kind) const { return kind < 8 ? _live[kind] : 0; }
  // Whether pred(obj) holds for the object of some live handle of that kind.
  template <class Pred>
  bool any_of(uint32_t kind, Pred&& pred) const {
    if (live(kind) == 0) return false;
    for (const slot& s : _slots)
      if (s.obj && s.kind == kind && pred(s.obj)) return true;
    return false;
  }

 private:
  slot* at(token t);

  std::deque<slot> _slots;  // a deque keeps slot references valid on growth
  std::vector<uint32_t> _free;
  unsigned _live[8] = {};
};

template <class T>
T* as_handle(token t) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(t));
}
template <class T>
token token_of(const T* handle) {
  return static_cast<token>(reinterpret_cast<uintptr_t>(handle));
}

// The live slot of a handle; exc_invalid_handle_t otherwise.
template <class T>
slot& check(const T* handle) {
  slot* s = registry::get().find(kind_of<T>, token_of(handle));
  if (!s) throw exc_invalid_handle_t(__FILE__, __LINE__, "exc_invalid_handle");
  return *s;
}
template <class T>
T& object(const slot& s) {
  return *static_cast<T*>(s.obj);
}

// Refuses a null output pointer before any work.
template <class T>
T* out(T* p) {
  if (!p) throw exc_invalid_parameter_t(__FILE__, __LINE__, "exc_invalid_parameter");
  return p;
}

// The interface lock (made on first use, never destroyed).
qdgl_sync_lock& lock();

// The status code of the exception being handled; a communication failure
// first closes every daemon-backed database handle (only when the caller
// holds the interface lock: locked).  Call it only from a catch handler.
uint32_t exc_to_rc(uint32_t id, bool locked);

// The string argument; exc_invalid_parameter_t for null.
const char* text(const char* s);

// Entry record (hook 0x02160000, value 0) when trcevents has 0x100.
void trace_entry(uint32_t id, const char* format, ...) QDTR_PRINTF(2, 3);
void trace_entry(uint32_t id);
// Created-object record (hook 0x02140000, value the handle) under 0x80.
void trace_created(uint32_t id, token t, const char* format, va_list args) QDTR_PRINTF(3, 0);
// A string for trace text ("(null)" for null).
inline const char* str(const char* s) { return s ? s : "(null)"; }

// The frame of every exported call: the interface lock, the body, the
// conversion of what it throws, the exit record.
template <class F>
uint32_t run(uint32_t id, F&& body) {
  uint32_t rc;
  try {
    qdgl_sync_monitor hold(lock());
    try {
      rc = body();
    } catch (...) {
      rc = exc_to_rc(id, true);
    }
  } catch (...) {
    rc = exc_to_rc(id, false);
  }
  if (trcevents & 0x300) qdtr_exit_errcode(id, 23, 0x100, rc, 0);
  return rc;
}

// Makes a new T, registers it under parent and stores the handle; the
// created-object record carries the entry text.
template <class T, class Make>
void create(T** result, token parent, uint32_t id, Make&& make, const char* format, ...)
    QDTR_PRINTF(5, 6);

template <class T, class Make>
void create(T** result, token parent, uint32_t id, Make&& make, const char* format, ...) {
  T* fresh = make();
  if (!fresh) throw exc_not_enough_memory_t(__FILE__, __LINE__, "not enough memory");
  token t;
  try {
    t = registry::get().insert(kind_of<T>, fresh, parent);
  } catch (...) {
    delete fresh;
    throw;
  }
  *result = as_handle<T>(t);
  if (trcevents & 0x80) {
    va_list args;
    va_start(args, format);
    trace_created(id, t, format, args);
    va_end(args);
  }
}

// Frees a handle and writes its deleted-object record.
inline void destroy(token t, uint32_t id) { registry::get().free(t, id); }

}  // namespace qdql_api
