// wyqd_clusapi_frame.cpp: the handle store, the cluster records, the
// library's entry point and the helpers every family shares.
#include "wyqd_clusapi.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cwchar>
#include <unordered_map>

#include "qdgl_exc.h"
#include "qdgl_timer.h"
#include "qdgl_value.h"
#include "qdwin/errors.h"
#include "qdwin/library.h"
#include "qdwin/node.h"
#include "wygb.h"
#include "wyqd_ms_api.h"
#include "wyqd_trace.h"
#include "wyqd_utf16.h"

// Keeps the process-wide state behind the library's handles: a store that maps each handle made
// here to its kind, and a list of cluster records that own those handles. A new handle gets its
// number, enters the store with its record's kind and is then linked to the record; freeing it
// undoes the link and the store entry before the memory goes. Routing asks only the store, so a
// pointer it does not hold counts as the Microsoft library's. Attaching loads the Microsoft
// library, builds the NOCLUSTER record and its handle, then creates the timer; detaching destroys
// the timer before it unloads that library.
wyqd_handle* wyqd_nocluster_handle = nullptr;

namespace {

// Holds a guard for a scope.
class guard_hold {
 public:
  explicit guard_hold(qdgl_guard& g) : g_(g) { g_.enterCriticalRegion(); }
  guard_hold(const guard_hold&) = delete;
  guard_hold& operator=(const guard_hold&) = delete;
  ~guard_hold() { g_.leaveCriticalRegion(); }

 private:
  qdgl_guard& g_;
};

// One store entry per stored handle, newest first.
struct store_entry {
  const void* handle;
  uint16_t kind;
  store_entry* next;
  store_entry* previous;
};

// Built on the first call, so an attach that runs from the ELF constructor finds the guard ready
// whatever the order of static initialisation.
qdgl_guard& store_guard() {
  static qdgl_guard* g = new qdgl_guard;  // outlives every static user
  return *g;
}
qdgl_guard& record_guard() {
  static qdgl_guard* g = new qdgl_guard;
  return *g;
}
store_entry* g_store = nullptr;
wyqd_record* g_records = nullptr;
std::atomic<uint32_t> g_next_number{1};

// The atomic add gives concurrent callers different values. After 0xFFFFFFFE the loop discards
// 0xFFFFFFFF and the wrapped 0, then returns 1.
uint32_t next_number() {
  for (;;) {
    uint32_t n = g_next_number.fetch_add(1);
    if (n != 0 && n != 0xFFFFFFFFu) return n;
  }
}

void trace_block(const char* what, const void* p) { wyqd_trace("%s:%p\n", what, p); }

}  // namespace

// Returns the same mapped value that it leaves as the last error, so a caller can return the
// result directly and the two agree.
uint32_t wyqd_api_set(uint32_t status) {
  uint32_t mapped = wygb_rc_map(status);
  qdwin::set_last_error(mapped);
  return mapped;
}

// The extra element zeroed by calloc is the terminator. Null comes back for a null text as well as
// for no memory, so a caller that must tell them apart tests the text first, as wyqd_record_new
// does.
wchar_t* wyqd_api_dup(const wchar_t* s) {
  if (!s) return nullptr;
  size_t n = wcslen(s);
  wchar_t* p = static_cast<wchar_t*>(calloc(n + 1, sizeof(wchar_t)));
  if (p) wmemcpy(p, s, n);
  return p;
}

// Prints the code twice, signed decimal and hex: 0x20000000 appears as 536870912 (0x20000000).
void wyqd_api_trace_rc(const char* kind, const char* file, int line, uint32_t rc) {
  wyqd_trace("\nError, %s FILE:%s, LINE:%d, RC:%d (0x%08x)\n", kind, wyqd_base_name(file), line,
             static_cast<int>(rc), rc);
}

// ---- text values ---------------------------------------------------------

qdgl_value wyqd_api_uni(const wchar_t* s) {
  // The temporary from wyqd_utf16 lives to the end of the full expression, so its pointer stays
  // valid while the value is built.
  return qdgl_value(qdgl_ntarray_of<unsigned short, 0>(wyqd_utf16(s).c_str()));
}

std::wstring wyqd_api_read_uni(qdgl_input& in) {
  qdgl_value v;
  in >> v;
  // The kind is tested before the text is taken; inside wyqd_api_guard the throw becomes the
  // status 0x20030027.
  if (!v.is_uni()) throw exc_t(__FILE__, __LINE__, "reply value is not a text", WYQD_API_COMM);
  return wyqd_wide(v.as_unicharp());
}

int wyqd_api_read_int(qdgl_input& in) {
  qdgl_value v;
  in >> v;
  if (!v.is_int()) throw exc_t(__FILE__, __LINE__, "reply value is not a number", WYQD_API_COMM);
  return v.as_int();
}

// ---- handle store --------------------------------------------------------

uint32_t wyqd_handle_store(const void* handle, uint16_t kind) {
  // The Microsoft kind is never entered, because absence from the store is what marks it; such a
  // call still reports success.
  if (kind != WYQD_KIND_SERVICE && kind != WYQD_KIND_NOCLUSTER) return 0;
  store_entry* e = static_cast<store_entry*>(calloc(1, sizeof(store_entry)));
  if (!e) return WYQD_API_NO_MEMORY;
  e->handle = handle;
  e->kind = kind;
  // The entry is allocated and filled before the guard is taken, so the guard covers only the
  // linking. calloc left previous null, which is what marks the head.
  guard_hold hold(store_guard());
  e->next = g_store;
  if (g_store) g_store->previous = e;
  g_store = e;
  return 0;
}

// Compares addresses and never reads through the pointer, so a foreign handle or null can be asked
// about; both come out as WYQD_KIND_MS.
uint16_t wyqd_handle_kind(const void* handle) {
  guard_hold hold(store_guard());
  for (store_entry* e = g_store; e; e = e->next)
    if (e->handle == handle) return e->kind;
  return WYQD_KIND_MS;
}

uint32_t wyqd_handle_unstore(const void* handle) {
  guard_hold hold(store_guard());
  for (store_entry* e = g_store; e;) {
    // Taken before the entry may be freed. The loop goes on after a match, so a handle stored
    // twice loses both entries, and an unknown handle still gives 0.
    store_entry* next = e->next;
    if (e->handle == handle) {
      if (e->previous) e->previous->next = e->next;
      else g_store = e->next;
      if (e->next) e->next->previous = e->previous;
      free(e);
    }
    e = next;
  }
  return 0;
}

wyqd_handle* wyqd_handle_by_number(uint32_t number) {
  guard_hold hold(store_guard());
  for (store_entry* e = g_store; e; e = e->next) {
    // Reads the stored pointer as a wyqd_handle, so whatever is put in the store must point to one
    // with its number already set.
    wyqd_handle* h = static_cast<wyqd_handle*>(const_cast<void*>(e->handle));
    if (h->number == number) return h;
  }
  return nullptr;
}

int wyqd_api_route(std::initializer_list<const void*> handles, bool notification, uint32_t* rc) {
  return wyqd_api_route_list(handles.begin(), handles.size(), notification, rc);
}

int wyqd_api_route_list(const void* const* handles, size_t count, bool notification,
                        uint32_t* rc) {
  uint16_t first = 0;
  bool stored_other = false, foreign_other = false;
  for (size_t i = 0; i < count; ++i) {
    const void* h = handles[i];
    uint16_t kind = h ? wyqd_handle_kind(h) : static_cast<uint16_t>(WYQD_KIND_MS);
    // 0 means that no argument has been looked at yet, as no kind has that value. A null first
    // argument counts as the Microsoft kind and so settles the route.
    if (first == 0) {
      first = kind;
      if (!h) first = static_cast<uint16_t>(WYQD_KIND_MS);
      continue;
    }
    if (!h) continue;
    if (kind == WYQD_KIND_MS) foreign_other = true;
    else stored_other = true;
  }
  // An empty list goes to the Microsoft library.
  if (first == 0) first = static_cast<uint16_t>(WYQD_KIND_MS);
  if (first == WYQD_KIND_NOCLUSTER && !notification) {
    *rc = 87;
    return 0;
  }
  // Examples: (service, null) passes and gives 1; (service, Microsoft) gives 6; (null, service)
  // also gives 6, since the null already chose the Microsoft route.
  if ((first == WYQD_KIND_SERVICE && foreign_other) || (first != WYQD_KIND_SERVICE && stored_other)) {
    *rc = 6;
    return 0;
  }
  // With notification set this can also be WYQD_KIND_NOCLUSTER. *rc is left untouched on this
  // path.
  return first;
}

// ---- records -------------------------------------------------------------

int wyqd_record_find(const wchar_t* name, wyqd_record** out) {
  if (!out) {
    qdwin::set_last_error(WYQD_API_INVALID_PARAMETER);
    return 0;
  }
  guard_hold hold(record_guard());
  for (wyqd_record* r = g_records; r; r = r->next) {
    // A null name matches only a record without a name, the local cluster; other names must match
    // exactly, case included.
    bool same = name ? r->name && wcscmp(r->name, name) == 0 : !r->name;
    if (same) {
      *out = r;
      qdwin::set_last_error(0);
      return 1;
    }
  }
  qdwin::set_last_error(31);
  return 0;
}

// The record comes back unlinked, so the caller can finish it before wyqd_record_link makes it
// visible to wyqd_record_find. Each failure frees what was made so far and leaves the reason in
// the last error.
wyqd_record* wyqd_record_new(const wchar_t* name, uint16_t kind) {
  wyqd_record* r = static_cast<wyqd_record*>(calloc(1, sizeof(wyqd_record)));
  if (!r) {
    wyqd_trace("malloc failure\n");
    qdwin::set_last_error(WYQD_API_NO_MEMORY);
    return nullptr;
  }
  trace_block("record", r);
  r->kind = kind;
  r->guard = new (std::nothrow) qdgl_guard;
  if (!r->guard) {
    wyqd_trace("Error: new qdgl_guard failure\n");
    free(r);
    qdwin::set_last_error(WYQD_API_NO_MEMORY);
    return nullptr;
  }
  if (name) {
    r->name = wyqd_api_dup(name);
    if (!r->name) {
      wyqd_trace("Error: _wcsdup failure\n");
      delete r->guard;
      free(r);
      qdwin::set_last_error(WYQD_API_NO_MEMORY);
      return nullptr;
    }
  }
  qdwin::set_last_error(0);
  return r;
}

void wyqd_record_link(wyqd_record* record) {
  guard_hold hold(record_guard());
  record->previous = nullptr;
  record->next = g_records;
  if (g_records) g_records->previous = record;
  g_records = record;
}

void wyqd_record_unlink(wyqd_record* record) {
  guard_hold hold(record_guard());
  // A record that is neither the head nor has a predecessor was never linked or is already out, so
  // the call does nothing. wyqd_record_free relies on this when process_attach gives up a record
  // before linking it.
  bool linked = g_records == record || record->previous;
  if (!linked) return;
  if (record->previous) record->previous->next = record->next;
  else g_records = record->next;
  if (record->next) record->next->previous = record->previous;
  record->next = record->previous = nullptr;
}

uint32_t wyqd_record_free(wyqd_record* record) {
  if (!record) return WYQD_API_INVALID_PARAMETER;
  uint32_t rc = 0;
  // Each wyqd_handle_free unlinks the head, so record->handles moves on by itself. The record's
  // guard is not held here because wyqd_handle_unlink takes it.
  while (record->handles) {
    rc = wyqd_handle_free(record->handles);
    if (rc != 0) break;
  }
  wyqd_record_unlink(record);
  free(record->name);
  free(record->cluster_name);
  // Must come after the handles are freed, since unlinking each of them locks this guard.
  delete record->guard;
  trace_block("free record", record);
  free(record);
  return rc;
}

// ---- handles -------------------------------------------------------------

wyqd_handle* wyqd_handle_new(wyqd_record* record) {
  if (!record) {
    qdwin::set_last_error(WYQD_API_INVALID_PARAMETER);
    return nullptr;
  }
  wyqd_handle* h = static_cast<wyqd_handle*>(calloc(1, sizeof(wyqd_handle)));
  if (!h) {
    wyqd_trace("malloc failure\n");
    qdwin::set_last_error(WYQD_API_NO_MEMORY);
    return nullptr;
  }
  trace_block("handle", h);
  // Set before the handle is stored, because wyqd_handle_by_number can find it from that moment
  // on.
  h->number = next_number();
  uint32_t rc = wyqd_handle_store(h, record->kind);
  if (rc != 0) {
    free(h);
    qdwin::set_last_error(rc);
    return nullptr;
  }
  {
    guard_hold hold(*record->guard);
    h->owner = record;
    h->next = record->handles;
    if (record->handles) record->handles->previous = h;
    record->handles = h;
  }
  qdwin::set_last_error(0);
  return h;
}

uint32_t wyqd_handle_unlink(wyqd_handle* handle) {
  if (!handle || !handle->owner) return WYQD_API_INVALID_PARAMETER;
  {
    // Kept in a local because owner is cleared below while the guard is still held. The cleared
    // owner makes a second unlink return WYQD_API_INVALID_PARAMETER.
    wyqd_record* r = handle->owner;
    guard_hold hold(*r->guard);
    if (handle->previous) handle->previous->next = handle->next;
    else r->handles = handle->next;
    if (handle->next) handle->next->previous = handle->previous;
    handle->next = handle->previous = nullptr;
    handle->owner = nullptr;
  }
  return wyqd_handle_unstore(handle);
}

uint32_t wyqd_handle_free(wyqd_handle* handle) {
  // Unlinking also takes the handle out of the store before its memory is freed; otherwise a later
  // allocation at the same address could pass for a stored handle.
  uint32_t rc = wyqd_handle_unlink(handle);
  if (!handle) return rc;
  free(handle->id);
  for (uint32_t i = 0; handle->items && i < handle->item_count; ++i) free(handle->items[i].name);
  free(handle->items);
  trace_block("free handle", handle);
  free(handle);
  return rc;
}

// ---- load and unload -----------------------------------------------------

namespace {

uint32_t process_attach() {
  uint32_t rc = wyqd_ms_api_load();
  if (rc != 0) return rc;
  wyqd_record* nocluster = wyqd_record_new(L"NOCLUSTER", WYQD_KIND_NOCLUSTER);
  // wyqd_record_new reports its failure only through the last error, so the status is fetched from
  // there.
  if (!nocluster) return qdwin::get_last_error();
  nocluster->cluster_name = wyqd_api_dup(L"NOCLUSTER");
  if (!nocluster->cluster_name) {
    wyqd_record_free(nocluster);
    return WYQD_API_NO_MEMORY;
  }
  wyqd_record_link(nocluster);
  wyqd_nocluster_handle = wyqd_handle_new(nocluster);
  if (!wyqd_nocluster_handle) return qdwin::get_last_error();
  try {
    qdgl_timer::create();
  } catch (...) {
    wyqd_trace("In catch ERROR\n");
    return 0x20000004u;
  }
  // The extra reference keeps the library for the life of the process.
  if (!qdwin::load_library("clusapi.dll")) wyqd_trace("Unable to LoadLibary(clusapi.dll)\n");
  return 0;
}

uint32_t process_detach() {
  uint32_t rc = 0;
  try {
    qdgl_timer::destroy();
  } catch (...) {
    wyqd_trace("In catch ERROR\n");
    rc = 0x20000004u;
  }
  // The Microsoft library is unloaded even when destroying the timer failed; the timer's error
  // takes precedence in the result.
  uint32_t released = wyqd_ms_api_unload();
  return rc != 0 ? rc : released;
}

bool g_attached = false;
// Set while process_attach runs: its own load_library("clusapi.dll"), which
// keeps the library for the process, calls DllMain again, and that call
// must not attach a second time.
bool g_attaching = false;

}  // namespace

// The entry point (reasons 0 detach, 1 attach, 2 thread attach, 3 thread
// detach); loaders call it by name (qdwin::load_library), and the ELF
// constructor below when the library came with the program.
extern "C" __attribute__((visibility("default"))) int DllMain(void* module, uint32_t reason,
                                                               void* reserved) {
  (void)module;
  (void)reserved;
  wyqd_trace("Reason:%d\n", static_cast<int>(reason));
  uint32_t rc = 0;
  int result = 1;
  if (reason == 1) {
    // A repeated or nested attach reports success at once and leaves the last error as it was.
    if (g_attached || g_attaching) return 1;
    g_attaching = true;
    rc = process_attach();
    g_attaching = false;
    result = rc == 0;
    // A failed attach leaves this false, so a later attach may try again and a detach does
    // nothing.
    g_attached = result;
  } else if (reason == 0) {
    if (!g_attached) return 0;
    rc = process_detach();
    g_attached = false;
    // A detach returns 0 even when it succeeds; its status is found in the last error.
    result = 0;
  }
  qdwin::set_last_error(wygb_rc_map(rc));
  return result;
}

namespace {

// Linked at build time the library attaches before main; a refusal ends the
// process as Windows refuses to start a program whose library fails.  A
// run-time load (qdwin::load_library) calls DllMain itself.
__attribute__((constructor)) void wyqd_clusapi_constructor() {
  if (qdwin::library_load_in_progress()) return;
  if (!DllMain(nullptr, 1, nullptr)) {
    const uint32_t error = qdwin::get_last_error();
    fprintf(stderr, "clusapi.dll: initialisation failed (error %u)\n", error);
    if (error == 126)  // ERROR_MOD_NOT_FOUND: the Microsoft library is not where it was looked for
      fprintf(stderr, "clusapi.dll: the Microsoft cluster library is looked for in %s/lib (QD_INSTALL_DIR names the installation)\n",
              qdwin::install_dir().c_str());
    // _exit skips exit handlers and static destructors, so no teardown runs for a library that
    // never attached.
    _exit(1);
  }
}

__attribute__((destructor)) void wyqd_clusapi_destructor() {
  // After an explicit detach the flag is false, so the teardown does not run twice.
  if (g_attached) DllMain(nullptr, 0, nullptr);
}

}  // namespace
