// The machine dump: one machine's description on standard output (the
// agent's trace file), read without locks.
#include <stdint.h>

#include "wyrs_engine.h"

namespace {

// Gives the `%lx` conversions an integer of the matching type. A null pointer prints as
// 0x00000000, and addresses wider than eight digits print in full.
unsigned long address(const void* p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }

// Lets optional state links be printed without a check at each call.
const char* state_name(const SmState* s) { return s ? s->name : "[NULL]"; }

// Serves both event groups and states. A group reference is printed by name only and not followed,
// so its events appear just under SM_DUMP_GROUPS.
void dump_event_list(const std::vector<SmTransition>& events) {
  printf("\tEVENT LIST:");
  if (events.empty()) {
    printf("[NONE]\n");
    return;
  }
  printf("\n");
  for (const SmTransition& t : events) {
    if (t.kind == 1)
      printf("\t\tGROUP: \"%s\"\n", t.group ? t.group->name : "");
    else
      printf("\t\tNAME: \"%s\"  NEXT STATE: \"%s\"\n", t.event_name, state_name(t.next_state));
  }
}

}  // namespace

// Each flag bit selects its section independently, except SM_DUMP_EVENTS, which has an effect only
// together with SM_DUMP_TABLE. The machine must not be null, since its name is read before any
// flag is tested.
void DumpMachine(SmMachine* m, int flags) {
  LogMessage(stdout, "Dumping machine \"%s\", Machine address is: 0x%8.8lx\n", m->name, address(m));
  if (flags & SM_DUMP_STATUS) {
    static const char* const names[] = {"Stopped", "Running", "Paused"};
    // One load into a local, so the range check and the index use the same value even if another
    // thread changes the status in between.
    const int s = m->status;
    printf("MACHINE STATUS: \"%s\"\n", s >= 0 && s <= 2 ? names[s] : "[Unknown]");
  }
  if (flags & SM_DUMP_THREAD) {
    static const char* const names[] = {"Inactive", "Active", "Paused"};
    const int s = m->thread_status;
    char number[16];
    // Fallback text for a status outside 0 to 2: a 7 prints as "7". Sixteen bytes hold any 32-bit
    // int, at most 11 characters and the terminator.
    snprintf(number, sizeof number, "%d", s);
    printf("THREAD:  STATUS: \"%s\"  TID: %ld  THANDLE: 0x%8.8lx\n", s >= 0 && s <= 2 ? names[s] : number,
           static_cast<long>(m->thread_id), address(m->thread));
  }
  if (flags & SM_DUMP_STATES) {
    // The current and last state are loaded separately, so a transition in between can show a pair
    // from two different moments.
    printf("CURRENT STATE: \"%s\"\n", state_name(m->current_state.load()));
    printf("LAST STATE: \"%s\"\n", state_name(m->last_state.load()));
    printf("INITIAL STATE: \"%s\"\n", state_name(m->initial_state));
  }
  if (flags & SM_DUMP_LIBRARIES) {
    printf("ACTION LIBRARIES: ");
    if (m->libraries.empty()) printf("[NONE]\n");
    else {
      printf("\n");
      for (const SmActionLibrary& l : m->libraries)
        printf("\tHandle: 0x%8.8lx  Path: \"%s\"\n", address(l.module), l.path);
    }
  }
  if (flags & SM_DUMP_GROUPS) {
    printf("EVENT GROUPS: ");
    if (m->groups.empty()) printf("[NONE]\n");
    else {
      printf("\n");
      for (const auto& g : m->groups) {
        printf("\tNAME: \"%s\"\n", g->name);
        dump_event_list(g->events);
      }
    }
  }
  if (flags & SM_DUMP_TABLE) {
    printf("STATE TABLE: ");
    if (m->states.empty()) printf("[NONE]\n");
    else {
      printf("\n");
      for (const auto& s : m->states) {
        printf("\tNAME: \"%s\"\n", s->name);
        printf("\tACTION: \"%s\"  EXECCOUNT: %d\n", s->action, s->exec_count);
        printf("\t\tMAJOR STATE: \"%s\"\n", s->major_state);
        // An ENTRY MAX of 0 means no limit, and "[NULL]" here means the state is its own overflow.
        printf("\t\tENTRY COUNT: %d  ENTRY MAX: %d  STATE: \"%s\"\n", s->entry_count.load(), s->max_entries.load(),
               state_name(s->overflow_state));
        printf("\t\tTIMEOUT: %d  STATE: \"%s\"\n", s->timeout, state_name(s->timeout_state));
        // Flags 0x10 list the states alone; 0x30 adds each state's events.
        if (flags & SM_DUMP_EVENTS) dump_event_list(s->events);
      }
    }
  }
  if (flags & SM_DUMP_CONTEXT) {
    // Fetched once and tested below; without a context only the heading is printed.
    SmActionContext* c = m->context();
    printf("ACTION CONTEXT:\n");
    if (c) {
      const int status = SmActionStatus(c);
      char number[16];
      snprintf(number, sizeof number, "%d", status);
      // Null for a status without a name, in which case the number formatted above is printed.
      const char* name = SmActionStatusName(status);
      printf("\tMACHINE: \"%s\"  ACTION STATUS: \"%s\"  TERMINATE?: \"%s\"\n",
             c->machine_name && *c->machine_name ? c->machine_name : "[NULL]", name ? name : number,
             __atomic_load_n(&c->terminate, __ATOMIC_ACQUIRE) ? "[TRUE]" : "[FALSE]");
      printf("\tRETURN EVENT: \"%s\"  DATA: \"%s\"\n", c->return_event, c->return_data);
      printf("\tACTION ARGS (%d):", c->word_count);
      // A null word array counts as empty whatever the count says.
      if (c->word_count <= 0 || !c->words) printf("[NONE]\n");
      else {
        printf("\n");
        for (int i = 0; i < c->word_count; ++i) printf("\t\t\"%s\"\n", c->words[i]);
      }
    }
  }
  // Pushes buffered text out now, so the dump is complete in the output when the call returns.
  fflush(stdout);
}
