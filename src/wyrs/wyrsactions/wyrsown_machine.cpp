// wyrsown_machine.cpp: the machines' contexts and the group data over them
// (wyrsown_machine.h).
#include "wyrsown_machine.h"

#include <string.h>

#include <map>
#include <memory>
#include <mutex>

#include "wyrssm_binding.h"
#include "wyrssm_gs.h"
#include "wyrssm_names.h"
#include "wyrssm_trace.h"
#include "wyrsse_action.h"

namespace {

// Keeps the table of machine contexts and implements the group data interface on top of it. The
// engine holds an int for a machine; actions turn it back into a context through the table, whose
// map and index counter share one mutex. A wyrsown_machine_data copies the group handle when
// built, then sends reads to the Microsoft library, writes and deletes to the product's cluster
// API, and ownership queries to the entry table. A context has to be added before its machine's
// data objects are built, or they have no group handle.
std::mutex g_contexts_lock;
// Built at first use, so it does not depend on the order of static initialisation. Callers hold
// g_contexts_lock while they use the reference.
std::map<int, std::unique_ptr<wyrsown_machine_context>>& contexts() {
  static std::map<int, std::unique_ptr<wyrsown_machine_context>> table;
  return table;
}
// Starts at 1 because 0 is the answer for a null context; changed only under g_contexts_lock.
int g_next_index = 1;

}  // namespace

int wyrsown_context_add(wyrsown_machine_context* context) {
  if (!context) return 0;
  std::lock_guard<std::mutex> hold(g_contexts_lock);
  int index = g_next_index++;
  contexts()[index].reset(context);
  return index;
}

// The table keeps ownership. The lock covers the lookup alone, so the pointer is good only until
// wyrsown_context_remove is called for this index.
wyrsown_machine_context* wyrsown_context_get(int index) {
  std::lock_guard<std::mutex> hold(g_contexts_lock);
  auto it = contexts().find(index);
  return it == contexts().end() ? nullptr : it->second.get();
}

wyrsown_machine_context* wyrsown_context_of(SmActionContext* ctx) {
  return ctx ? wyrsown_context_get(SM_ACTGetActionState(ctx)) : nullptr;
}

void wyrsown_context_remove(int index) {
  // Declared before the lock guard so that it is destroyed after it: the context's destructor then
  // runs with the table already unlocked.
  std::unique_ptr<wyrsown_machine_context> gone;
  std::lock_guard<std::mutex> hold(g_contexts_lock);
  auto it = contexts().find(index);
  if (it == contexts().end()) return;
  gone = std::move(it->second);
  contexts().erase(it);
}

std::string wyrsown_group_machine(SmActionContext* ctx) {
  const char* name = SM_ACTGetSMName(ctx);
  std::string s = name ? name : "";
  // "rg_12ab" becomes "12ab"; a name without the prefix passes unchanged, so both kinds of machine
  // arrive at the same entry and hive paths.
  if (s.compare(0, 3, "rg_") == 0) s.erase(0, 3);
  return s;
}

const char* wyrsown_event_data(SmActionContext* ctx) {
  const char* d = ctx ? SM_ACTGetEventData(ctx) : nullptr;
  return d ? d : "";
}

// Only the first blank splits: "3 a b" gives "3" and "a b", and "3" gives "3" and an empty rest.
// data must not be null, which wyrsown_event_data ensures.
void wyrsown_split(const char* data, std::string* first, std::string* rest) {
  const char* blank = strchr(data, ' ');
  if (!blank) {
    *first = data;
    rest->clear();
  } else {
    first->assign(data, blank - data);
    *rest = blank + 1;
  }
}

wyrsown_machine_data::wyrsown_machine_data(SmActionContext* ctx)
    : machine_(wyrsown_group_machine(ctx)), uuid_(wyrssm_widen(machine_.c_str())) {
  // The handle is borrowed from the context and is not closed here.
  if (wyrsown_machine_context* c = wyrsown_context_of(ctx)) group_ = c->group;
}

int wyrsown_machine_data::my_node() { return wyrssm_my_node(); }

DWORD wyrsown_machine_data::read_value(const std::wstring& path, const wchar_t* name, DWORD* type,
                                       void* data, DWORD* size) {
  return wyrssm_get_registry_value(path.c_str(), name, type, data, size);
}

DWORD wyrsown_machine_data::subkeys(const std::wstring& path, std::vector<std::wstring>* names) {
  names->clear();
  HKEY key = nullptr;
  DWORD rc = 6;  // ERROR_INVALID_HANDLE: no cluster root
  if (wyrssm_g().ms_root && wy_MSClusterRegOpenKey && wy_MSClusterRegEnumKey && wy_MSClusterRegCloseKey)
    rc = wy_MSClusterRegOpenKey(wyrssm_g().ms_root, path.c_str(), 0xF003F, &key);
  if (rc != 0) return rc;
  // At most 4096 keys: a node list is never longer.
  for (DWORD i = 0; i < 4096; ++i) {
    wchar_t name[256];
    // The enumeration uses chars for both the room and the resulting length, so it is set again
    // for each key.
    DWORD chars = 256;
    rc = wy_MSClusterRegEnumKey(key, i, name, &chars, nullptr);
    if (rc != 0) break;
    names->emplace_back(name, wcsnlen(name, 256));
  }
  wy_MSClusterRegCloseKey(key);
  // After any other error, names still holds the keys found before it, so callers must look at the
  // result first.
  return rc == 259 ? 0 : rc;
}

DWORD wyrsown_machine_data::write_value(const std::wstring& path, const wchar_t* name, DWORD type,
                                        const void* data, DWORD length) {
  return wyrssm_wy_set_registry_value(path.c_str(), name, type, data, length);
}

DWORD wyrsown_machine_data::delete_value(const std::wstring& path, const wchar_t* name) {
  HKEY key = nullptr;
  DWORD rc = static_cast<DWORD>(ClusterRegOpenKey(wyrssm_g().wy_key, path.c_str(), 0xF003F, &key));
  if (rc != 0) {
    wyrssm_trace("ClusterRegOpenKey returned %d\n", static_cast<int>(rc));
    return rc;
  }
  rc = static_cast<DWORD>(ClusterRegDeleteValue(key, name));
  ClusterRegCloseKey(key);
  return rc;
}

// A non-null resource takes precedence over group. On an error out is left untouched.
DWORD wyrsown_common_properties(HGROUP group, HRESOURCE resource, std::string* out) {
  std::string buffer(resource ? 4096 : 2048, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    DWORD returned = 0;
    DWORD rc;
    if (resource)
      rc = wy_MSClusterResourceControl ? wy_MSClusterResourceControl(resource, nullptr, 0x1000059, nullptr, 0,
                                                                      buffer.data(), static_cast<DWORD>(buffer.size()),
                                                                      &returned)
                                       : 6;
    else
      rc = wy_MSClusterGroupControl ? wy_MSClusterGroupControl(group, nullptr, 0x3000059, nullptr, 0, buffer.data(),
                                                                static_cast<DWORD>(buffer.size()), &returned)
                                    : 6;
    // If 2048 bytes are too few and 5000 are reported, the buffer grows to 5000 and the call is
    // repeated. A second 234 is returned as an error, so a list that keeps growing cannot loop.
    if (rc == 234 && attempt == 0 && returned > buffer.size() && returned <= 1u << 20) {
      buffer.assign(returned, '\0');
      continue;
    }
    if (rc != 0) return rc;
    // Cut to the reported length, but never extended beyond what the buffer held.
    buffer.resize(returned <= buffer.size() ? returned : buffer.size());
    *out = buffer;
    return 0;
  }
  return 234;
}

DWORD wyrsown_machine_data::group_properties(std::string* list) {
  if (!group_) return 6;
  return wyrsown_common_properties(group_, nullptr, list);
}

// The owner and the eight slots are copied under one table guard, so they belong to the same
// moment. The guard's block ends before the entry reference is put back. When the answer is false
// the outputs are not written.
bool wyrsown_machine_data::record(int* owner, int synced[8]) {
  wyrssm_entry* e = wyrssm_get_entry(machine_.c_str());
  if (!e) return false;
  bool have = false;
  {
    wyrssm_table_guard hold;
    if (e->state) {
      have = true;
      *owner = e->state->owner;
      for (int i = 0; i < 8; ++i) synced[i] = e->state->synced_node[i];
    }
  }
  wyrssm_put_entry(e);
  return have;
}
