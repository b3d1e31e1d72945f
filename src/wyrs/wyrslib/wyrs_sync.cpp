// wyrs_sync: sync lists and the waits over them.
#include "wyrs_sync.h"

#include <errno.h>
#include <string.h>

#include <new>

#include "wyrs_engine.h"
#include "wyrsse_os.h"

namespace {

// The cast holds only while link stays the first member of SmSyncEntry; moving it would make the
// list walks here read the wrong memory.
SmSyncEntry* entry_of(AgentListNode* n) { return reinterpret_cast<SmSyncEntry*>(n); }

void copy_name(char* to, const char* from) {
  strncpy(to, from ? from : "", kSmNameMax);
  // strncpy writes no end mark when the name has kSmNameMax characters or more, so it is set here;
  // the target needs kSmNameMax + 1 bytes.
  to[kSmNameMax] = 0;
}

bool reached(const SmSyncEntry* e, bool* loaded) {
  SmMachineRef m = FindMachineRef(e->machine_name);
  *loaded = m != nullptr;
  if (!m) return false;
  // The state is loaded once, so the null test and the name comparison see the same state even if
  // the machine moves on meanwhile.
  const SmState* s = m->current_state.load();
  if (!s) return strcmp(e->state_name, "_NULL_") == 0;
  return strcmp(s->name, e->state_name) == 0;
}

// One wait round's bookkeeping: the deadline (none for timeout 0) and the
// poll interval, both in milliseconds of the monotonic clock.
struct sync_clock {
  int64_t deadline;
  long poll_ms;
  bool limited;

  sync_clock(int timeout, int interval)
      : deadline(wyrsse_os().monotonic_ms() + SmScaledMs(timeout)),
        poll_ms(SmScaledMs(interval > 0 ? interval : 5)),
        limited(timeout > 0) {}

  // Waits for a transition or the interval; false once the time is up.
  bool wait() {
    long ms = poll_ms;
    if (limited) {
      const int64_t left = deadline - wyrsse_os().monotonic_ms();
      if (left <= 0) return false;
      // Cuts the last round to the time left: with a poll of 5000 ms and 1200 ms to go it waits
      // 1200 ms.
      if (left < ms) ms = static_cast<long>(left);
    }
    // The floor of 1 ms keeps an interval scaled down to 0 from making the caller's loop spin.
    qdwin::wait(SmTransitionEvent(), ms < 1 ? 1 : ms);
    return !limited || wyrsse_os().monotonic_ms() < deadline;
  }
};

}  // namespace

SmSyncList* SyncNewList() { return new (std::nothrow) SmSyncList; }

void SyncFreeList(SmSyncList* list) {
  if (!list) return;
  for (AgentListNode* n = list->entries.first; n;) {
    AgentListNode* next = n->next;
    delete entry_of(n);
    n = next;
  }
  delete list;
}

int SyncAddEntry(SmSyncList* list, const char* machine, const char* state) {
  if (!list || !machine || !state) {
    errno = EINVAL;
    return -1;
  }
  // The reference serves this check only. The entry keeps names, so each wait round looks the
  // machine up afresh.
  SmMachineRef m = FindMachineRef(machine);
  if (!m || !FindState(m.get(), state)) {
    errno = ENOENT;
    return -1;
  }
  SmSyncEntry* e = new (std::nothrow) SmSyncEntry;
  if (!e) {
    errno = ENOMEM;
    return -1;
  }
  copy_name(e->machine_name, machine);
  copy_name(e->state_name, state);
  AgentListAppend(&list->entries, &e->link);
  return 0;
}

int SyncAddWord(SmSyncList* list, const char* word, std::string* failed) {
  const std::string w = word ? word : "";
  // "db:run:1" gives machine "db" and state "run:1"; without a ':' substr takes the whole word
  // into failed.
  const size_t colon = w.find(':');
  *failed = w.substr(0, colon);
  if (colon == std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  return SyncAddEntry(list, w.substr(0, colon).c_str(), w.substr(colon + 1).c_str());
}

int SyncCountEntries(const SmSyncList* list) {
  int n = 0;
  for (AgentListNode* e = list->entries.first; e; e = e->next) ++n;
  return n;
}

std::string SyncUnsynchronizedNames(const SmSyncList* list) {
  std::string names;
  for (AgentListNode* n = list->entries.first; n; n = n->next) {
    if (entry_of(n)->synchronized) continue;
    if (!names.empty()) names += ' ';
    names += entry_of(n)->machine_name;
  }
  return names;
}

// An empty list returns 0 without waiting. A machine that is not loaded merely counts as not
// reached yet, unlike in SyncAny. If 2 of 3 entries are marked when the time ends, the result is 1
// and SyncUnsynchronizedNames gives the third.
int SyncAll(SmSyncList* list, int timeout, int interval) {
  if (!list) {
    errno = EINVAL;
    return -1;
  }
  sync_clock clock(timeout, interval);
  const int total = SyncCountEntries(list);
  for (AgentListNode* n = list->entries.first; n; n = n->next) entry_of(n)->synchronized = 0;
  int marked = 0;
  do {
    for (AgentListNode* n = list->entries.first; n; n = n->next) {
      SmSyncEntry* e = entry_of(n);
      bool loaded;
      if (!e->synchronized && reached(e, &loaded)) {
        e->synchronized = 1;
        ++marked;
      }
    }
  } while (marked < total && clock.wait());
  return total - marked;
}

int SyncAny(SmSyncList* list, int timeout, int interval) {
  if (!list || !list->entries.first) {
    errno = EINVAL;
    return -1;
  }
  sync_clock clock(timeout, interval);
  for (AgentListNode* n = list->entries.first; n; n = n->next) entry_of(n)->synchronized = 0;
  do {
    for (AgentListNode* n = list->entries.first; n; n = n->next) {
      SmSyncEntry* e = entry_of(n);
      bool loaded;
      if (reached(e, &loaded)) {
        e->synchronized = 1;
        return 1;
      }
      // List order decides: a reached entry further up has already returned 1, while a missing
      // machine here fails the call even if a later entry is reached.
      if (!loaded) {
        errno = ENOENT;
        return -1;
      }
    }
  } while (clock.wait());
  return 0;
}
