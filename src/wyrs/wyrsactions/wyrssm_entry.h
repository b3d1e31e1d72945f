// wyrssm_entry.h: the per-machine entry table and the group entry locks.
//
// One process-wide table holds an entry for every machine that wyrssm had
// the engine load: its name (the key, case-sensitive), its kind, its
// reference count, and for a group-ownership machine the group's
// replicated ownership record (gostate) once this node holds it in step
// with the others (null: "not in sync").  Loading and unloading go through
// the table: "load" is sent while the table lock is held, so no thread sees
// a loaded machine without its entry; "unload -f" is sent first and the
// entry dropped after.
//
// Locks.  The table lock (wyrssm_table_guard) serialises the list and the
// entries' plain fields and the gostate fields except locked_by.  Each
// entry has its own mutex and condition variable guarding the states that
// waits look at: protocols allowed (no other node holds the group lock),
// MSCS free (no local work on the group), unowned, unloading, and the
// gostate's locked_by.  Order: table lock, then an entry's mutex, never
// the other way; no lock is held while waiting except the entry's own
// mutex inside its condition wait.  A waiter holds a reference, not the
// table lock.
//
// Group lock states (per entry, wyrssm_lock_*):
//
//   from          event                          to            function
//   unlocked(-2)  local work starts              local(-1)     wyrssm_lock_local
//   local(-1)     local work ends                unlocked(-2)  wyrssm_unlock_local
//   unlocked(-2)  LOCK of node n approved        node n        wyrssm_lock_for_node
//   node n        UNLOCK / node n gone           unlocked(-2)  wyrssm_unlock_by_name,
//                                                              wyrssm_unlock_entry
//   any           machine unloads                (waits end 4) wyrssm_mark_unloading
//
// A local lock waits until no node holds the group and takes it in the
// same step; a node's lock waits until no local work runs and takes it
// likewise; so a local and a remote holder never both hold.  A wait that
// times out (600 s, divided in tests) or fails takes nothing and returns
// 258; an unloading entry answers every waiter 4.  The local lock is a
// state, not a count: taking it twice is one hold.
//
// Ownership: unowned (owner -1) <-> owned by node n, changed only by
// wyrssm_set_owner and wyrssm_node_gone; wyrssm_wait_until_unowned waits
// for unowned (or a give-up, result 16).
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "wyrsse_action.h"

// Machine kinds (the entry's type) and their definition files.
enum wyrssm_machine_kind {
  WYRSSM_KIND_CONFIG = 0,  // cf_sm
  WYRSSM_KIND_CLUSTER = 1,  // wyrsclsm, "wyrsclsm.smd"
  WYRSSM_KIND_GS = 2,       // GS_SM, "wyrsgssm.smd"
  WYRSSM_KIND_GROUP = 3,    // group UUID, "wyrsgosm.smd"
  WYRSSM_KIND_RG = 4,       // "rg_" + group UUID, "wyrsrgsm.smd"
  WYRSSM_KIND_TIME = 5,     // wyrstssm, "wyrstssm.smd"
};

enum {
  WYRSSM_LOCK_UNOWNED = -2,
  WYRSSM_LOCK_LOCAL = -1,
  WYRSSM_SYNCED_SLOTS = 8,
  WYRSSM_LOCK_WAIT_MS = 600000,
};

// The group's ownership record: 68 bytes, also the wire form of the SYNC
// vote's provider message (little-endian, sent and copied byte for byte).
#pragma pack(push, 1)
struct gostate {
  int32_t owner;           // node number; -1 unowned
  int32_t locked_by;       // WYRSSM_LOCK_UNOWNED, WYRSSM_LOCK_LOCAL, or node n
  int32_t failover_count;  // 0 at creation
  uint16_t creation_time[8];  // SYSTEMTIME of the creating node
  int32_t reserved1;       // -1
  int32_t reserved2;       // -1
  int32_t synced_node[WYRSSM_SYNCED_SLOTS];  // nodes holding it; -1 free; [0] the creator
};
#pragma pack(pop)
static_assert(sizeof(gostate) == 68, "gostate is a 68-byte wire record");

struct wyrssm_entry {
  char* name;       // owned copy
  int type;         // wyrssm_machine_kind
  int references;   // 1 at creation; freed at 0 (table lock)
  gostate* state;   // null: not in sync (table lock; locked_by: the entry's mutex)
  int get_pending;  // a foreign GET waits for this node's vote (table lock)
  int give_up;      // wakes a waiter for unowned with 16 (the entry's mutex)
  wyrssm_entry* next;

  // The wait states (the entry's mutex; the condition variable is told of
  // every change).
  std::mutex m;
  std::condition_variable cv;
  bool protocols_allowed = true;  // no other node holds the group lock
  bool mscs_free = true;          // no local work on the group
  bool unloading = false;         // set once; waits end with 4
  bool unowned = true;            // the group has no owner (or a give-up)
};

// The table lock for a scope (the Part's wyrssm_g_entry_lock).
class wyrssm_table_guard {
 public:
  wyrssm_table_guard();
  ~wyrssm_table_guard();
  wyrssm_table_guard(const wyrssm_table_guard&) = delete;
  wyrssm_table_guard& operator=(const wyrssm_table_guard&) = delete;
};

// The table's first entry (caller holds the table lock).
wyrssm_entry* wyrssm_first_entry();

// Asks once for the definition directory; 0.  Called by cf_sm's initialise.
int wyrssm_entry_table_init();
// The definition directory (ends with a separator), as asked of the
// configuration holder; set by tests with wyrssm_set_smd_directory.
const char* wyrssm_smd_directory();
void wyrssm_set_smd_directory(const char* directory);

// The engine command that loads name (file null: the file is named like
// the machine), with the quoted forms when the directory holds a blank.
// Empty when the name is not a machine name (below).
std::string wyrssm_load_command(const char* name, const char* file);
// A machine name: one word of letters, digits and -_.{} of at most 250
// characters.  Anything else would change the engine command it is put in.
bool wyrssm_valid_machine_name(const char* name);

// Loads a machine: an existing entry of the name traces and gives 0
// without sending; else adds the entry, sends the command under the table
// lock and, when the send fails, removes the entry again (the
// initialisation count it took given back).  The sender's result; -1 for
// an invalid name ("Invalid machine name %s\n", nothing sent).
int wyrssm_load_machine(const char* name, int type, const char* file);
// Sends "unload -f <name>" (outside the lock), then drops the load's
// reference.  The sender's result; -1 for an invalid name.
int wyrssm_unload_machine(const char* name);

// Caller holds the table lock for these four.
wyrssm_entry* wyrssm_add_entry(const char* name, int type);
int wyrssm_remove_entry(wyrssm_entry* entry);
wyrssm_entry* wyrssm_find_entry(const char* name);
int wyrssm_entry_exists(const char* name);

// Under the table lock: the entry with one more reference, or null.
wyrssm_entry* wyrssm_get_entry(const char* name);
// Drops a reference (frees at 0); -1 for null, else 0.
int wyrssm_put_entry(wyrssm_entry* entry);

// gostate.owner (signals unowned on -1); -1 when missing or not in sync.
int wyrssm_set_owner(const char* name, int owner);
// Marks an in-sync entry unloading (every wait ends 4); 0.
int wyrssm_mark_unloading(const char* name);
// 5013 no entry, 5041 not in sync, 0.
int wyrssm_check_group_entry(const char* name);
// (name, "quiesced") for every entry of the type onto the sync list; 0.
int wyrssm_add_quiesce_syncs(int type, SmSyncList* sync_handle);
// Sends the event with the data to every in-sync group machine; 0.
int wyrssm_event_to_group_machines(const char* event, const char* data);
// A failed or leaving node: out of every synced_node, owner -1, its lock
// released; 0.
int wyrssm_node_gone(int node);
// Waits (no limit) for the group to be unowned: 16 after a give-up, 0, -1
// (missing, not in sync, already unowned).
int wyrssm_wait_until_unowned(const char* name);
// Wakes a waiter for unowned with 16.
void wyrssm_give_up_wait(const char* name);
// 1 when this node holds the first used synced_node slot.
int wyrssm_is_first_synced_node(const char* name);
void wyrssm_dump_entry(const wyrssm_entry* entry);
void wyrssm_dump_gostate(const gostate* record);

// The initialisation counter: incremented for every entry created (and
// given back by a failed load); cf_sm's notify action decrements it.
int wyrssm_init_count_add(int delta);
int wyrssm_init_count();

// Group entry locks (the state table above).  Results: 0 done, 4
// unloading, -1 missing or not in sync, 258 timed out (takes nothing).
int wyrssm_wait_protocols_allowed(wyrssm_entry* entry);
int wyrssm_wait_mscs_free(wyrssm_entry* entry);
int wyrssm_lock_local(wyrssm_entry* entry);
// Releases the local lock (a node's lock is left, traced); 1.
int wyrssm_unlock_local(wyrssm_entry* entry);
int wyrssm_lock_for_node(const char* name, int node);
// Releases a node's lock of the named group; a local lock stays (traced).
int wyrssm_unlock_by_name(const char* name);
// Releases a node's lock of the entry (other states only trace); 0.
int wyrssm_unlock_entry(wyrssm_entry* entry);
void wyrssm_allow_protocols(wyrssm_entry* entry);
void wyrssm_disallow_protocols(wyrssm_entry* entry);
void wyrssm_mark_mscs_in_use(wyrssm_entry* entry);
// The entry's locked_by (under its mutex); WYRSSM_LOCK_UNOWNED without a state.
int wyrssm_locked_by(wyrssm_entry* entry);

// Removes every entry (tests; the library's unload).
void wyrssm_entry_table_clear();
