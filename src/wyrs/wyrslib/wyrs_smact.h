/* wyrs_smact.h: the action interface of the state-machine engine, the one
 * header that the engine and the action libraries share.
 *
 * An action is a function exported by an action library under its own,
 * undecorated name:
 *
 *     int my_action(SmActionContext* ctx);      (result < 0: failure)
 *
 * The engine runs it on a thread of its own with the machine's context and
 * waits for it.  The action reads its words, event and states through the
 * SM_ACT functions or the fields below, may set a return event and return
 * data (performed by the engine at once, before any queued event), keeps an
 * int action state between runs, puts events into machines' queues and
 * synchronises with machines.
 *
 * Cancellation is cooperative.  When the engine gives up on a running action
 * (killaction, the state's time ran out, the wait for it failed) it moves on
 * at once with a fresh context; the action keeps this one, whose
 * action_status then reads 5 (killed), 7 (timed out) or 6 (wait failure)
 * instead of 1 (running): its cue to return.  Its later writes to the
 * context reach nothing.  An action that has not ended a bounded time after
 * it was cancelled ends the process (exit code 1), so that daemon control
 * restarts the resource services.  Read action_status and terminate with an
 * atomic load (SmActionStatus does), since the engine writes them
 * while the action runs.
 *
 * The field order and widths are part of the interface.  The texts of the
 * pointers and the words are valid while the action runs.
 */
#ifndef WYRS_SMACT_H
#define WYRS_SMACT_H

#ifdef __cplusplus
extern "C" {
#endif

enum {
  SM_ACTION_OK = 0,
  SM_ACTION_RUNNING = 1,
  SM_ACTION_PAUSED = 2,
  SM_ACTION_ERROR = 3,
  SM_ACTION_INACTIVE = 4,
  SM_ACTION_KILLED = 5,
  SM_ACTION_WAIT_FAILED = 6,
  SM_ACTION_TIMED_OUT = 7,
};

typedef struct SmActionContext SmActionContext;
typedef int (*SmActionFunction)(SmActionContext* ctx);

struct SmActionContext {
  int action_status;          /* SM_ACTION_* */
  SmActionFunction action_function;
  void* action_argument;      /* the context itself */
  char* machine_name;
  int action_state;           /* kept for the action between runs, 0 at load */
  int opt_index;              /* option-parser state of the builtin actions */
  int opt_error;
  int opt_char;
  char* opt_arg;
  int word_count;             /* words of the state's action text */
  char** words;               /* the first is the action name */
  int entry_count;            /* the current state's entry count at entry */
  char* current_state_name;
  char* major_state_name;     /* empty when the state has none */
  char* last_state_name;      /* null when the machine had no state before */
  char* event_name;           /* _START_ and _TIMEOUT_ included */
  char event_data[256];
  int terminate;              /* set when the machine is being unloaded */
  char return_event[251];
  char return_data[256];
};

/* The action status of a context, read atomically (any thread). */
static inline int SmActionStatus(const SmActionContext* ctx) {
  return __atomic_load_n(&ctx->action_status, __ATOMIC_ACQUIRE);
}

#ifdef __cplusplus
}
#endif

#endif /* WYRS_SMACT_H */
