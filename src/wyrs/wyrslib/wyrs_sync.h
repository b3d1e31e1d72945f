// wyrs_sync: synchronisation lists -- wait until machines are in given
// states (the sync command, the builtin sync action, SM_ACTSync).
//
// An entry is reached when its machine is loaded and its current state has
// exactly the entry's state name, or the name is "_NULL_" and the machine
// has no current state.  Waiters sleep on the engine's transition event
// (pulsed before every transition) for at most the poll interval, so a
// transition seen too early is found at the next poll at the latest.
// Seconds are scaled by SmScaledMs (the tests' time divisor).
//
// A list belongs to one thread at a time; the machines are read without
// their locks (a reference keeps each alive while it is looked at).
#pragma once

#include <string>

#include "wyrsagent.h"
#include "wyrsse_action.h"

struct SmSyncEntry {
  AgentListNode link;  // first: the list's links
  int synchronized = 0;
  char machine_name[251] = {};
  char state_name[251] = {};
};

struct SmSyncList {
  AgentList entries{nullptr, nullptr};
};

// A new empty list (null without memory), and its end with every entry.
SmSyncList* SyncNewList();
void SyncFreeList(SmSyncList* list);
// Appends an entry (names cut to 250 characters): 0, or -1 with ENOENT when
// the machine is not loaded or has no such state, ENOMEM.
int SyncAddEntry(SmSyncList* list, const char* machine, const char* state);
// Appends the entry of a word "machine:state" (split at its first ':'):
// 0, or -1 with errno (EINVAL without ':'); failed gets the word as cut at
// the ':' for the message.
int SyncAddWord(SmSyncList* list, const char* word, std::string* failed);
int SyncCountEntries(const SmSyncList* list);
// The machine names of the entries not synchronized, separated by blanks.
std::string SyncUnsynchronizedNames(const SmSyncList* list);

// Waits until every entry was seen reached (a mark stays for the call),
// timeout seconds (0: no limit), poll interval seconds (0: 5).  The number
// of entries not reached.
int SyncAll(SmSyncList* list, int timeout, int interval);
// 1 at the first entry reached (only it is marked), 0 when the time ran
// out, -1 for an empty list or an entry whose machine is no longer loaded.
int SyncAny(SmSyncList* list, int timeout, int interval);
