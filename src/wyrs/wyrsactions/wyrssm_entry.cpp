// wyrssm_entry.cpp: the per-machine entry table.
#include "wyrssm_entry.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "wyrsch.h"
#include "wyrssm_names.h"
#include "wyrssm_trace.h"

namespace {

// Keeps a linked list with one entry per loaded state machine and sends the commands that load and
// unload those machines. The table lock guards the list and the reference counts, while each
// entry's own mutex and condition variable serve threads waiting for its group to become unowned.
// Where both are held, the table lock is taken first. An entry starts without state and counts as
// not synced until it has one; the ownership functions turn such an entry away or skip it. Waiters
// pin their entry with a reference and sleep without the table lock, so owner changes can reach
// them.
std::mutex g_entry_lock;  // wyrssm_g_entry_lock
wyrssm_entry* g_entry_list = nullptr;
// Atomic because it is read without the table lock.
std::atomic<int> g_init_count{0};
std::string g_smd_directory;
bool g_smd_directory_set = false;

}  // namespace

// The mutex is not recursive: a thread holding this guard must not call functions that take it
// themselves, such as wyrssm_get_entry or wyrssm_put_entry. The find, add and remove functions
// take no table lock and rely on the caller's.
wyrssm_table_guard::wyrssm_table_guard() { g_entry_lock.lock(); }
wyrssm_table_guard::~wyrssm_table_guard() { g_entry_lock.unlock(); }

wyrssm_entry* wyrssm_first_entry() { return g_entry_list; }

int wyrssm_entry_table_init() {
  // A directory set earlier, even an empty one, takes precedence over the configured one.
  if (!g_smd_directory_set) {
    const char* d = wyrs_get_smd_directory();
    if (d) wyrssm_set_smd_directory(d);
  }
  return 0;
}

const char* wyrssm_smd_directory() { return g_smd_directory.c_str(); }

// Stores the directory with a trailing separator so that a file name can be appended directly:
// "/smd" becomes "/smd/", while "/smd/" stays as it is. Null or empty gives an empty prefix,
// leaving bare file names.
void wyrssm_set_smd_directory(const char* directory) {
  g_smd_directory = directory ? directory : "";
  if (!g_smd_directory.empty() && g_smd_directory.back() != '/' && g_smd_directory.back() != '\\')
    g_smd_directory += '/';
  g_smd_directory_set = true;
}

// Accepts 1 to 250 letters, digits or characters of "-_.{}". Blanks, quotes and slashes are
// refused, so a name stays a single word in the command text and adds no directory to the path.
bool wyrssm_valid_machine_name(const char* name) {
  if (!name || !*name) return false;
  size_t n = 0;
  for (const char* p = name; *p; ++p, ++n) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (!(isalnum(c) || strchr("-_.{}", c))) return false;
  }
  return n <= 250;
}

// With directory "/smd/", name "rg_1" and file "a.smd" this gives: load -n rg_1 /smd/a.smd.
// Without a file the name doubles as the file name and -n is dropped. An invalid name gives an
// empty string, which wyrssm_load_machine takes as a refusal.
std::string wyrssm_load_command(const char* name, const char* file) {
  if (!wyrssm_valid_machine_name(name)) return std::string();
  const std::string& d = g_smd_directory;
  // Only the directory is searched for a blank; one in the file name alone does not bring quotes.
  const bool blank = d.find(' ') != std::string::npos;
  const std::string path = d + (file ? file : name);
  std::string text = "load ";
  if (file) text += std::string("-n ") + name + " ";
  text += blank ? "\"" + path + "\"" : path;
  return text;
}

int wyrssm_load_machine(const char* name, int type, const char* file) {
  const std::string command = wyrssm_load_command(name, file);
  if (command.empty()) {
    wyrssm_trace("Invalid machine name %s\n", name ? name : "(null)");
    return -1;
  }
  wyrssm_trace("Command %s\n", command.c_str());
  // Held across lookup, insertion and send, so two threads loading the same name cannot both add
  // an entry.
  wyrssm_table_guard hold;
  // A repeated load succeeds without sending a command or adding a reference, so one unload still
  // undoes it.
  if (wyrssm_find_entry(name)) {
    wyrssm_trace("Warning: %s already is loaded!", name);
    return 0;
  }
  wyrssm_entry* entry = wyrssm_add_entry(name, type);
  if (!entry) return -1;
  wyrssm_trace("Added %s to list\n", name);
  const int rc = wyrssm_send_message(command.c_str());
  if (rc != 0) {
    wyrssm_trace("Unable to send command %s\n", command.c_str());
    // The machine never runs: it will not report initialised.
    wyrssm_init_count_add(-1);
    wyrssm_remove_entry(entry);
  }
  return rc;
}

int wyrssm_unload_machine(const char* name) {
  if (!wyrssm_valid_machine_name(name)) {
    wyrssm_trace("Invalid machine name %s\n", name ? name : "(null)");
    return -1;
  }
  const std::string command = std::string("unload -f ") + name;
  wyrssm_trace("Command %s\n", command.c_str());
  const int rc = wyrssm_send_message(command.c_str());
  if (rc != 0) wyrssm_trace("Unable to send command %s - rc %d\n", command.c_str(), rc);
  wyrssm_table_guard hold;
  wyrssm_entry* entry = wyrssm_find_entry(name);
  if (!entry) {
    wyrssm_trace("Unable to find entry for %s\n", name);
  } else if (--entry->references <= 0) {
    wyrssm_remove_entry(entry);
  }
  return rc;
}

// Puts the new entry at the head of the list and raises the count of machines still to initialise.
// The caller holds the table lock and has checked for a duplicate, since none is looked for here.
wyrssm_entry* wyrssm_add_entry(const char* name, int type) {
  wyrssm_entry* entry = new (std::nothrow) wyrssm_entry();
  if (!entry) {
    wyrssm_trace("entry != NULL");
    return nullptr;
  }
  entry->name = strdup(name);
  if (!entry->name) {
    wyrssm_trace("entry != NULL");
    delete entry;
    return nullptr;
  }
  entry->type = type;
  entry->references = 1;
  entry->state = nullptr;
  entry->get_pending = 0;
  entry->give_up = 0;
  entry->next = g_entry_list;
  g_entry_list = entry;
  wyrssm_init_count_add(1);
  return entry;
}

// Unlinks and frees the entry whatever its reference count, so callers check the count first. The
// initialisation count is left alone; a failed load lowers it separately.
int wyrssm_remove_entry(wyrssm_entry* entry) {
  if (!entry) {
    wyrssm_trace("Removing NULL entry\n");
    return -1;
  }
  if (!g_entry_list) {
    wyrssm_trace("wyrssm_g_entry_list != NULL");
    return -1;
  }
  // Walking the address of each link lets the head and later entries be unlinked the same way.
  for (wyrssm_entry** pp = &g_entry_list; *pp; pp = &(*pp)->next) {
    if (*pp == entry) {
      *pp = entry->next;
      {
        // Wake anyone still waiting on it (they hold no reference then).
        std::lock_guard<std::mutex> e(entry->m);
        entry->unloading = true;
      }
      entry->cv.notify_all();
      free(entry->name);
      free(entry->state);
      delete entry;
      return 0;
    }
  }
  wyrssm_trace("Entry not found\n");
  return -1;
}

wyrssm_entry* wyrssm_find_entry(const char* name) {
  if (!name) return nullptr;
  for (wyrssm_entry* e = g_entry_list; e; e = e->next)
    if (strcmp(e->name, name) == 0) return e;
  return nullptr;
}

int wyrssm_entry_exists(const char* name) { return wyrssm_find_entry(name) ? 1 : 0; }

// The reference is taken under the same lock as the lookup, so the entry cannot be removed in
// between. Each successful call needs a matching wyrssm_put_entry.
wyrssm_entry* wyrssm_get_entry(const char* name) {
  wyrssm_table_guard hold;
  wyrssm_trace("Find entry for %s\n", name ? name : "(null)");
  wyrssm_entry* e = wyrssm_find_entry(name);
  if (!e) {
    wyrssm_trace("Entry not found\n");
    return nullptr;
  }
  wyrssm_trace("Found entry\n");
  ++e->references;
  return e;
}

int wyrssm_put_entry(wyrssm_entry* entry) {
  if (!entry) {
    wyrssm_trace("Trying to free a reference to a NULL entry\n");
    return -1;
  }
  wyrssm_table_guard hold;
  if (--entry->references <= 0) wyrssm_remove_entry(entry);
  return 0;
}

int wyrssm_set_owner(const char* name, int owner) {
  wyrssm_table_guard hold;
  wyrssm_entry* e = wyrssm_find_entry(name);
  if (!e) {
    wyrssm_trace("Entry %s not found\n", name);
    return -1;
  }
  if (!e->state) {
    wyrssm_trace("State for %s not synced - not setting owner\n", name);
    return -1;
  }
  wyrssm_trace("Setting owner for %s from %d to %d\n", name, e->state->owner, owner);
  {
    std::lock_guard<std::mutex> m(e->m);
    // The flag changes only when ownership begins or ends: -1 to 2 clears it, 2 to -1 sets it, and
    // 2 to 3 leaves it alone, so a direct handover wakes no waiter for good.
    if (e->state->owner == -1 && owner != -1) e->unowned = false;
    if (e->state->owner != -1 && owner == -1) e->unowned = true;
    e->state->owner = owner;
  }
  e->cv.notify_all();
  return 0;
}

int wyrssm_mark_unloading(const char* name) {
  wyrssm_table_guard hold;
  wyrssm_entry* e = wyrssm_find_entry(name);
  if (!e) {
    wyrssm_trace("Entry %s not found\n", name);
    return 0;
  }
  // wyrssm_wait_until_unowned refuses to wait on an unsynced entry, so there is nobody to wake.
  if (!e->state) {
    wyrssm_trace("State for %s not synced - nothing to unblock\n", name);
    return 0;
  }
  wyrssm_trace("Setting unloading_event\n");
  {
    std::lock_guard<std::mutex> m(e->m);
    e->unloading = true;
  }
  e->cv.notify_all();
  return 0;
}

int wyrssm_check_group_entry(const char* name) {
  wyrssm_table_guard hold;
  wyrssm_entry* e = wyrssm_find_entry(name);
  if (!e) {
    wyrssm_trace("Entry %s not found\n", name);
    return 5013;
  }
  if (!e->state) {
    wyrssm_trace("State for %s not in sync\n", name);
    return 5041;
  }
  return 0;
}

int wyrssm_add_quiesce_syncs(int type, SmSyncList* sync_handle) {
  g_entry_lock.lock();
  for (wyrssm_entry* e = g_entry_list; e; e = e->next) {
    if (e->type != type) continue;
    if (SM_ACTAddSyncEntry(sync_handle, e->name, "quiesced") != 0) {
      wyrssm_trace("SM_ACTAddSyncEntry Error, name= %s ", e->name);
      // Released by hand, without a guard, so that the table is not locked while wyrs_panic runs.
      g_entry_lock.unlock();
      wyrs_panic(1, "SM_ACTAddSyncEntry error");
      return 0;
    }
  }
  g_entry_lock.unlock();
  return 0;
}

int wyrssm_event_to_group_machines(const char* event, const char* data) {
  wyrssm_table_guard hold;
  for (wyrssm_entry* e = g_entry_list; e; e = e->next)
    if (e->type == WYRSSM_KIND_GROUP && e->state) wyrssm_send_event(event, e->name, data);
  return 0;
}

// Erases a departed node from each synced group: its synced slots become -1, its ownership ends
// and a group lock it held is released.
int wyrssm_node_gone(int node) {
  wyrssm_table_guard hold;
  for (wyrssm_entry* e = g_entry_list; e; e = e->next) {
    if (e->type != WYRSSM_KIND_GROUP || !e->state) continue;
    for (int& slot : e->state->synced_node)
      if (slot == node) slot = -1;
    bool unlock = false;
    {
      std::lock_guard<std::mutex> m(e->m);
      if (e->state->owner == node) {
        e->state->owner = -1;
        e->unowned = true;
      }
      // Noted under the entry's mutex, but acted on only after that mutex is released.
      unlock = e->state->locked_by == node;
    }
    e->cv.notify_all();
    if (unlock) {
      wyrssm_trace("Node %d had the group locked - unlocking\n", node);
      wyrssm_unlock_entry(e);
    }
  }
  return 0;
}

// Blocks until the group loses its owner or is unloading, and returns 0. It returns -1 at once if
// the entry is missing, unsynced or already unowned, and 16 if wyrssm_give_up_wait ended the wait.
int wyrssm_wait_until_unowned(const char* name) {
  wyrssm_entry* e = wyrssm_get_entry(name);
  if (!e) {
    wyrssm_trace("Entry for %s not found\n", name);
    return -1;
  }
  int result = 0;
  {
    bool synced, owned;
    {
      wyrssm_table_guard hold;
      synced = e->state != nullptr;
    }
    std::unique_lock<std::mutex> m(e->m);
    owned = synced && !e->unowned;
    if (!synced) {
      wyrssm_trace("State for %s not synced\n", name);
      result = -1;
    } else if (!owned) {
      wyrssm_trace("%s already unowned\n", name);
      result = -1;
    } else {
      wyrssm_trace("Wait for %s to be unowned\n", name);
      // The predicate is checked again after each wake-up, so a spurious wake or an owner change
      // between two nodes goes back to sleep.
      e->cv.wait(m, [e] { return e->unowned || e->unloading; });
      if (e->give_up == 1) {
        e->give_up = 0;
        // The group is still owned: only the give-up woke us.
        if (e->state && e->state->owner != -1) e->unowned = false;
        result = 16;
      }
    }
  }
  // Must follow the release of the entry's mutex, because dropping the last reference locks that
  // mutex again and then deletes the entry.
  wyrssm_put_entry(e);
  return result;
}

void wyrssm_give_up_wait(const char* name) {
  wyrssm_table_guard hold;
  wyrssm_trace("Find entry for %s\n", name);
  wyrssm_entry* e = wyrssm_find_entry(name);
  if (!e) {
    wyrssm_trace("Entry not found\n");
    return;
  }
  wyrssm_trace("Found entry\n");
  {
    std::lock_guard<std::mutex> m(e->m);
    e->give_up = 1;
    // The wait predicate does not look at give_up, so unowned is raised as well to let the waiter
    // through; the waiter then puts it back if the group still has an owner.
    e->unowned = true;
  }
  e->cv.notify_all();
}

int wyrssm_is_first_synced_node(const char* name) {
  wyrssm_table_guard hold;
  wyrssm_entry* e = wyrssm_find_entry(name);
  if (!e) {
    wyrssm_trace("Warning: Entry %s not found\n", name);
    return 0;
  }
  if (!e->state) {
    wyrssm_trace("Warning: State for %s not synced\n", name);
    return 0;
  }
  // Slot order decides, not the lowest node number: with slots -1, 3, 1 node 3 gets 1 and node 1
  // gets 0.
  for (int slot : e->state->synced_node) {
    if (slot == -1) continue;
    wyrssm_trace("First synced node is %d\n", slot);
    if (slot == wyrssm_g().my_node) {
      wyrssm_trace("I am the first synced node\n");
      return 1;
    }
    return 0;
  }
  wyrssm_trace("Warning: no synced node for %s\n", name);
  return 0;
}

void wyrssm_dump_gostate(const gostate* s) {
  if (!s) {
    wyrssm_trace("NULL gostate\n");
    return;
  }
  wyrssm_trace("owner = %d\n", s->owner);
  if (s->locked_by == WYRSSM_LOCK_UNOWNED)
    wyrssm_trace("locked_by = WYRSSM_LOCK_UNOWNED\n");
  else
    wyrssm_trace("locked_by = %d\n", s->locked_by);
  wyrssm_trace("failover_count = %d\n", s->failover_count);
  std::string nodes = "synced nodes: ";
  for (int slot : s->synced_node)
    if (slot != -1) nodes += std::to_string(slot) + " ";
  wyrssm_trace("%s\n", nodes.c_str());
}

void wyrssm_dump_entry(const wyrssm_entry* e) {
  if (!e) {
    wyrssm_trace("entry NULL\n");
    return;
  }
  wyrssm_trace("name %s\n", e->name);
  wyrssm_trace("type %d\n", e->type);
  if (!e->state)
    wyrssm_trace("state NULL\n");
  else
    wyrssm_dump_gostate(e->state);
}

// fetch_add returns the old value, so delta is added again to give the new count.
int wyrssm_init_count_add(int delta) { return g_init_count.fetch_add(delta) + delta; }
int wyrssm_init_count() { return g_init_count.load(); }

// Empties the table regardless of outstanding references, so no pointer from wyrssm_get_entry may
// be used afterwards.
void wyrssm_entry_table_clear() {
  wyrssm_table_guard hold;
  while (g_entry_list) wyrssm_remove_entry(g_entry_list);
  g_init_count = 0;
}
