// Machine threads, transitions and actions.
//
// A machine thread's loop (SM_MachineThread) takes one event per step
// (SM_ProcessNextEvent): _START_ while the machine runs without a current
// state, else the oldest queued event, else it waits (WaitForEvents) for an
// event, the terminate event or the state's remaining time (then
// _TIMEOUT_).  DoStateTransition performs the event and the chain of return
// events that its actions set.
//
// The machine thread's steps:
//   from      event                         to        function
//   idle      _START_ (no current state)    action    SM_PerformStateTransition
//   idle      queued event, listed          action    SM_PerformStateTransition
//   idle      queued event, not listed      idle      (refused, traced)
//   idle      the state's time ran out      action    _TIMEOUT_ transition
//   idle      _STOP_                        idle      current state cleared
//   action    action ended                  idle / action (return event)
//   action    killaction / time ran out /   idle / action (_TIMEOUT_)
//             wait failed: action given up
//   any       terminate (unload)            ended     thread returns
//   idle      wait failure                  ended     thread returns (Inactive)
//
// Invariants:
//  1. Only the machine thread changes the current state and replaces the
//     machine's context box.
//  2. An action runs with the box that was the machine's when it started;
//     once given up, its box is the monitor's (never touched here again)
//     and its status reads 5, 6 or 7.
//  3. A state's remaining time is one budget for its action and the wait
//     for the next event in that state.
#include <errno.h>
#include <string.h>

#include "wyrs_engine.h"
#include "wyrs_engine_internal.h"
#include "wyrsse_os.h"

namespace {

// Static storage because Transition puts the pointer itself into the context, where a given-up
// action may still read it long after the transition.
char g_start_name[] = "_START_";
char g_timeout_name[] = "_TIMEOUT_";

// Held for the whole write of a trace line as well as for a change of stream, so SmSetStateTrace
// cannot close the file under a writer.
std::mutex g_state_trace_lock;
FILE* g_state_trace = nullptr;

// The target needs max + 1 bytes; longer text is cut and null gives an empty text.
void copy_text(char* to, const char* from, size_t max) {
  if (!from) from = "";
  size_t n = strnlen(from, max);
  memcpy(to, from, n);
  to[n] = 0;
}

// The release store pairs with the acquire load in SmActionStatus, which an action may call from
// its own thread at any time.
void set_status(SmActionContext* ctx, int status) {
  __atomic_store_n(&ctx->action_status, status, __ATOMIC_RELEASE);
}

// machine_name points into the machine, so a box must not outlive it. That is why give_up_action
// passes a machine reference along with the old box. Returns null without memory.
SmContextBox* new_box(SmMachine* m, int action_state) {
  SmContextBox* b = new (std::nothrow) SmContextBox;
  if (!b) return nullptr;
  b->ctx.machine_name = m->name;
  b->ctx.action_state = action_state;
  b->ctx.action_argument = &b->ctx;
  b->ctx.action_status = SM_ACTION_INACTIVE;
  return b;
}

int64_t now_ms() { return wyrsse_os().monotonic_ms(); }

// Takes the elapsed time off the state's budget, down to 0 at the least. States without a timeout
// are left alone.
void budget_spent(SmState* s, int64_t elapsed_ms) {
  if (!s || s->timeout <= 0) return;
  s->remaining_ms = std::max<long>(0, s->remaining_ms - static_cast<long>(elapsed_ms));
  const long budget = SmScaledMs(s->timeout);
  // Whole seconds, rounded up. With a timeout of 10 and a budget of 10000 ms, 7500 ms left gives
  // (75000 + 9999) / 10000 = 8. It scales back through the budget, so a time divisor does not
  // distort the figure.
  s->remaining_time = budget > 0 ? static_cast<int>((s->remaining_ms * s->timeout + budget - 1) / budget) : 0;
}

uint32_t machine_thread_main(void* argument);
uint32_t action_thread_main(void* argument);

}  // namespace

SmContextBox::SmContextBox() = default;

// The acquire load pairs with the release store in give_up_action, so a reader that finds a fresh
// box also finds it filled in. Null until SM_StartMachine has made the first box.
SmActionContext* SmMachine::context() {
  SmContextBox* b = box.load(std::memory_order_acquire);
  return b ? &b->ctx : nullptr;
}

// Also releases what a failed SM_StartMachine left behind, hence the tests for modules and handles
// never obtained. No thread may still run code from the libraries at this point.
SmMachine::~SmMachine() {
  FreeEventQueue(this);
  delete current_event;
  delete box.load();
  for (auto& lib : libraries)
    if (lib.module) qdwin::free_library(lib.module);
  for (qdwin::handle h : {thread, terminate_event, queue_signal, kill_event})
    if (h) qdwin::close_handle(h);
}

// Null for the codes 5, 6 and 7 of a given-up action as well as for unknown ones; the caller must
// be ready for that.
const char* SmActionStatusName(int status) {
  static const char* const names[] = {"OK", "Running", "Paused", "Error", "Inactive"};
  return status >= 0 && status <= 4 ? names[status] : nullptr;
}

int SmCurrentActionStatus(SmMachine* m) {
  SmActionContext* ctx = m ? m->context() : nullptr;
  return ctx ? SmActionStatus(ctx) : SM_ACTION_INACTIVE;
}

// Takes over the stream and closes the one before it; null just ends the trace. The result says
// whether a trace was open.
bool SmSetStateTrace(FILE* stream) {
  std::lock_guard<std::mutex> hold(g_state_trace_lock);
  const bool had = g_state_trace != nullptr;
  if (g_state_trace) fclose(g_state_trace);
  g_state_trace = stream;
  return had;
}

bool SmStateTraceOpen() {
  std::lock_guard<std::mutex> hold(g_state_trace_lock);
  return g_state_trace != nullptr;
}

// ---- start, unload, commands' calls ----------------------------------------------

int SM_StartMachine(SmMachine* m) {
  // Without a named initial state the first one of the definition is used.
  if (!m->initial_state && !m->states.empty()) m->initial_state = m->states.front().get();
  SmContextBox* b = new_box(m, 0);
  if (!b) {
    errno = ENOMEM;
    return -1;
  }
  delete m->box.exchange(b);
  m->thread_status = SM_THREAD_INACTIVE;
  // A failure from here on leaves the modules and events obtained so far in the machine, and
  // ~SmMachine releases them.
  for (auto& lib : m->libraries) {
    const std::string file = SmResolveLibraryPath(lib.path);
    if (file.empty()) {
      SmReport(stderr, "wyrs_smcore:SM_StartMachine", "Unable to load action library \"%s\": %s",
               lib.path, strerror(errno));
      return -1;
    }
    lib.module = qdwin::load_library(file.c_str());
    if (!lib.module) {
      SmReport(stderr, "wyrs_smcore:SM_StartMachine", "Unable to load action library \"%s\"",
               lib.path);
      errno = ENOENT;
      return -1;
    }
  }
  m->kill_event = qdwin::create_event(nullptr, false, true);
  m->terminate_event = qdwin::create_event(nullptr, false, true);
  m->queue_signal = qdwin::create_event(nullptr, false, true);
  if (!m->kill_event || !m->terminate_event || !m->queue_signal) {
    errno = ENOMEM;
    return -1;
  }
  qdwin::reset_event(m->terminate_event);
  // Set before the thread exists, so the first action can already find its own machine by name,
  // for example to queue an event for it. Taken back if the thread cannot be created.
  m->started = true;
  m->thread_status = SM_THREAD_ACTIVE;
  // The thread gets a bare pointer and holds no reference, so the machine must be kept alive until
  // thread_finished is set.
  m->thread = qdwin::create_thread(0, machine_thread_main, m, &m->thread_id);
  if (!m->thread) {
    m->started = false;
    m->thread_status = SM_THREAD_INACTIVE;
    errno = EAGAIN;
    return -1;
  }
  return 0;
}

// Does not wait for the thread: the machine goes from the table to the list of unloaded machines.
// A running action is told through its context but not given up; that takes SM_KillAction.
int SM_UnloadMachine(SmMachine* m) {
  SmMachineRef ref;
  {
    std::lock_guard<std::mutex> hold(SmTableLock());
    // The removal decides between two unloads at once: one gets the reference, the other gets null
    // and ENOENT.
    ref = SmRemoveMachine(m);
  }
  if (!ref) {
    errno = ENOENT;
    return -1;
  }
  // The flag goes up before the event is set, so a thread woken by the event finds terminate
  // already true.
  ref->terminate = true;
  if (SmActionContext* ctx = ref->context()) __atomic_store_n(&ctx->terminate, 1, __ATOMIC_RELEASE);
  if (ref->terminate_event) qdwin::set_event(ref->terminate_event);
  SmAddUnloadedMachine(std::move(ref));
  return 0;
}

void SM_KillAction(SmMachine* m) {
  // Works only on an action that is running. RunAction resets the event before each start, so a
  // kill sent to an idle machine is dropped.
  if (m && m->kill_event) qdwin::set_event(m->kill_event);
}

int SM_PauseMachine(SmMachine* m) {
  int running = SM_RUNNING;
  // Only a running machine can be paused; otherwise the result is -1 with EINVAL. An action under
  // way is not interrupted, since the thread looks at the status between events.
  if (!m->status.compare_exchange_strong(running, SM_PAUSED)) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

int SM_ResumeMachine(SmMachine* m) {
  int paused = SM_PAUSED;
  if (!m->status.compare_exchange_strong(paused, SM_RUNNING)) {
    errno = EINVAL;
    return -1;
  }
  // The thread may be waiting on this signal, either in WaitForEvents or with a return event held
  // back in DoStateTransition.
  qdwin::set_event(m->queue_signal);
  return 0;
}

// ---- actions ---------------------------------------------------------------------------

namespace {

// The machine gives up its running action: the action keeps its box, whose
// status now reads the code; the machine goes on with a fresh box.
void give_up_action(SmMachine* m, qdwin::handle thread, int code) {
  SmContextBox* old = m->box.load();
  // The action state moves to the fresh box, so the next action finds the value stored so far.
  SmContextBox* fresh = new_box(m, old->ctx.action_state);
  if (!fresh) {
    // Without memory for a fresh context, wait for the action as the only
    // safe course.
    set_status(&old->ctx, code);
    qdwin::wait(thread, qdwin::INFINITE);
    qdwin::close_handle(thread);
    return;
  }
  // The machine's own context shows the code too, so its status reads killed or timed out until
  // DoStateTransition sets it to Inactive.
  set_status(&fresh->ctx, code);
  char action[kSmNameMax + 1] = {};
  // Copied now because the words lie in the old box, which is about to be handed over.
  if (old->ctx.word_count > 0 && old->ctx.words && old->ctx.words[0])
    copy_text(action, old->ctx.words[0], kSmNameMax);
  // The fresh box must be in place before the old one shows the code. By the time the action sees
  // its cue, its context is already cut off from the machine.
  m->box.store(fresh, std::memory_order_release);
  set_status(&old->ctx, code);
  // The last use of the old box and the thread handle here; both belong to the monitor from now
  // on.
  SmAddCancelledAction(m->shared_from_this(), thread, old, action);
}

int RunAction(SmMachine* m, SmActionFunction fn) {
  const int64_t start = now_ms();
  // Drops a kill that came before this action started.
  qdwin::reset_event(m->kill_event);
  SmContextBox* b = m->box.load();
  b->ctx.action_function = fn;
  b->ctx.action_argument = &b->ctx;
  // The same box serves one run after another, so the flag of the last run must go.
  b->done = false;
  // The thread gets the box and not the machine, so it can run on with its own context after being
  // given up.
  qdwin::handle thread = qdwin::create_thread(0, action_thread_main, b, nullptr);
  if (!thread) {
    set_status(&b->ctx, SM_ACTION_ERROR);
    return -1;
  }
  SmState* s = m->current_state.load();
  // Transition has just refilled the budget, so an action starts with the state's full time.
  // Without a timeout the wait has no limit.
  const long limit = s && s->timeout > 0 && s->remaining_ms > 0 ? s->remaining_ms : qdwin::INFINITE;
  qdwin::handle handles[2] = {thread, m->kill_event};
  const uint32_t r = qdwin::wait_multiple(2, handles, limit);
  if (r == qdwin::WAIT_OBJECT_0) {
    // Preset to a failure, so an exit code that cannot be read counts as an error.
    uint32_t code = 1;
    qdwin::get_exit_code_thread(thread, &code);
    qdwin::close_handle(thread);
    // A failing action shows only in the status. RunAction still returns 0, and a return event the
    // action has set is still performed.
    set_status(&b->ctx, code == 0 ? SM_ACTION_OK : SM_ACTION_ERROR);
  } else if (r == qdwin::WAIT_OBJECT_0 + 1) {
    give_up_action(m, thread, SM_ACTION_KILLED);
  } else if (r == qdwin::WAIT_TIMEOUT) {
    give_up_action(m, thread, SM_ACTION_TIMED_OUT);
    if (s) {
      s->remaining_ms = 0;
      s->remaining_time = 0;
    }
    // Goes into the fresh context that give_up_action has just installed. As a return event,
    // _TIMEOUT_ is performed at once, ahead of queued events.
    copy_text(m->context()->return_event, kSmTimeout, kSmNameMax);
    return 0;
  } else {
    give_up_action(m, thread, SM_ACTION_WAIT_FAILED);
    return -1;
  }
  // What the action used is missing from the wait that follows: with a timeout of 10 s and an
  // action of 4 s, WaitForEvents has 6 s left.
  budget_spent(s, now_ms() - start);
  return 0;
}

int find_builtin(const char* name) {
  // The order must match the SM_BUILTIN_ constants, since ExecuteSMAction switches on the index.
  static const char* const names[] = {"deliver", "stop", "sync", "waitevent"};
  for (int i = 0; i < 4; ++i)
    if (strcmp(names[i], name) == 0) return i;
  return -1;
}

}  // namespace

int ExecuteSMAction(SmMachine* m) {
  SmState* s = m->current_state.load();
  SmContextBox* b = m->box.load();
  SmActionContext* ctx = &b->ctx;
  // The box keeps its own copy of the text because the words point into it and a given-up action
  // may read them after the machine has moved on.
  b->text = s ? s->action : "";
  int count = 0;
  memset(b->words, 0, sizeof b->words);
  if (SplitArguments(b->text.data(), &count, b->words, kSmActionWords + 1) != 0) {
    SmReport(stdout, "wyrs_smcore:ExecuteSMAction", "Machine %s: action text of \"%s\" not usable.",
             m->name, s ? s->name : "");
    set_status(ctx, SM_ACTION_ERROR);
    return -1;
  }
  ctx->word_count = count;
  ctx->words = b->words;
  // Cleared before the start, so a return event found afterwards comes from this run.
  ctx->return_event[0] = 0;
  ctx->return_data[0] = 0;
  set_status(ctx, SM_ACTION_RUNNING);
  if (s) ++s->exec_count;
  const char* name = count > 0 ? b->words[0] : "";
  int result = 0;
  // An empty action text counts as waitevent: nothing runs and the machine goes on to wait.
  // Builtin names are tested first, so a library function with the same name is not reached.
  switch (count > 0 ? find_builtin(name) : SM_BUILTIN_WAITEVENT) {
    case SM_BUILTIN_DELIVER:
      RunAction(m, SM_BADeliver);
      break;
    case SM_BUILTIN_STOP:
      // Needs no thread: DoStateTransition performs _STOP_ as the return event and thereby clears
      // the current state.
      copy_text(ctx->return_event, kSmStop, kSmNameMax);
      set_status(ctx, SM_ACTION_OK);
      break;
    case SM_BUILTIN_SYNC:
      RunAction(m, SM_BASync);
      break;
    case SM_BUILTIN_WAITEVENT:
      break;
    default: {
      SmActionFunction fn = nullptr;
      // Libraries are searched in their stored order, and the first one that exports the name
      // wins.
      for (auto& lib : m->libraries)
        if (lib.module && (fn = reinterpret_cast<SmActionFunction>(
                               qdwin::get_proc_address(lib.module, name))))
          break;
      if (!fn) {
        SmReport(stdout, "wyrs_smcore:ExecuteSMAction",
                 "Machine %s: Entry point for function %s not found.", m->name, name);
        set_status(ctx, SM_ACTION_ERROR);
        // Ends the chain of return events. The machine stays in the new state, which Transition
        // had already made current.
        result = -1;
        break;
      }
      RunAction(m, fn);
    }
  }
  // The machine's context now (a fresh one when the action was given up).
  SmActionContext* now = m->context();
  // The words belonged to this run's action text; status readers find none between runs.
  now->word_count = 0;
  now->words = nullptr;
  return result;
}

// ---- transitions -----------------------------------------------------------------------

SmState* CheckStateEntryCount(SmMachine* m, SmState* s) {
  if (DebugFlag(38, 40))
    printf("Checking %s maxentries, max = %d : numentries = %d.\n", s->name, s->max_entries.load(),
           s->entry_count.load());
  // The caller has already counted this entry. With a maximum of 3, entries 1 to 3 pass and the
  // fourth sets the count back to 0 and leads to the overflow state, or to the state itself when
  // there is none. A maximum of 0 means no limit.
  if (s->max_entries != 0 && s->entry_count > s->max_entries) {
    SmReport(stdout, "wyrs_smcore:CheckStateEntryCount",
             "State Machine %s: entry max (%d) for \"%s\" exceeded (%d).", m->name,
             s->max_entries.load(), s->name, s->entry_count.load());
    s->entry_count = 0;
    return s->overflow_state ? s->overflow_state : s;
  }
  return s;
}

int Transition(SmMachine* m, SmState* s, char* event_name, const char* data) {
  SmState* old = m->current_state.load();
  const char* from = old ? old->name : "[NULL]";
  SmTrace("wyrs_smcore:Transition", "%s: Transitioning from state \"%s\" to \"%s\".", m->name, from,
          s->name);
  if (DebugFlag(38, 1)) printf("%s: Transitioning from state \"%s\" to \"%s\".\n", m->name, from, s->name);
  m->last_state.store(old);
  // Stored before the pulse below, so a waiter that wakes finds the new state.
  m->current_state.store(s);
  // Waiters for a state look again now that it is set.
  qdwin::pulse_event(SmTransitionEvent());
  // Each entry gets the full time again, also when a state leads back to itself.
  s->remaining_ms = SmScaledMs(s->timeout);
  s->remaining_time = s->timeout;
  {
    std::lock_guard<std::mutex> hold(g_state_trace_lock);
    if (g_state_trace)
      LogMessage(g_state_trace, "%ld %s %s %s %s %s\n", static_cast<long>(wyrsse_os().wall_seconds()),
                 m->name, event_name, from, s->name, s->action);
  }
  SmActionContext* ctx = m->context();
  ctx->entry_count = s->entry_count;
  ctx->current_state_name = s->name;
  ctx->major_state_name = s->major_state;
  ctx->last_state_name = old ? old->name : nullptr;
  // The pointer is kept, not the text. It must therefore be the transition's own name or one of
  // the static names, not DoStateTransition's buffer, which the next return event overwrites. The
  // data comes from such a buffer and is copied.
  ctx->event_name = event_name;
  copy_text(ctx->event_data, data, kSmDataMax);
  SmTrace("wyrs_smcore:Transition", "%s: Executing action \"%s\", event data: \"%s\"", m->name,
          s->action, data && *data ? data : "NULL");
  if (DebugFlag(38, 1))
    printf("%s: Executing action \"%s\", event data: \"%s\"\n", m->name, s->action,
           data && *data ? data : "NULL");
  return ExecuteSMAction(m);
}

// Returns -1 for an empty or unlisted event or an action that could not be started, and 0
// otherwise, also when there is no state to go to.
int SM_PerformStateTransition(SmMachine* m, const char* event, const char* data) {
  if (!event || !*event) {
    errno = EINVAL;
    return -1;
  }
  SmTrace("wyrs_smcore:SM_PerformStateTransition", "Performing transition for \"%s\", event \"%s\"",
          m->name, event);
  if (DebugFlag(38, 10)) printf("Performing transition for \"%s\", event \"%s\"\n", m->name, event);
  if (DebugFlag(38, 50)) DumpMachine(m, SM_DUMP_ALL);
  SmState* cur = m->current_state.load();
  SmState* next = nullptr;
  char* name = nullptr;
  if (strcmp(event, kSmStart) == 0) {
    next = m->initial_state;
    name = g_start_name;
  } else if (strcmp(event, kSmStop) == 0) {
    set_status(m->context(), SM_ACTION_OK);
    // Without a current state, the next step of a running machine performs _START_ again.
    m->current_state.store(nullptr);
    qdwin::pulse_event(SmTransitionEvent());
    return 0;
  } else if (strcmp(event, kSmTimeout) == 0) {
    // A state without a timeout state leaves next null, and the machine then stays where it is.
    next = cur ? cur->timeout_state : nullptr;
    name = g_timeout_name;
  } else {
    SmTransition* match = nullptr;
    if (cur)
      for (SmTransition& t : cur->events) {
        // Entries are tried in order and the first match wins, so an event listed before a group
        // takes precedence over the same event inside the group.
        if (t.kind == 0 && strcmp(t.event_name, event) == 0) match = &t;
        if (t.kind == 1 && t.group)
          for (SmTransition& g : t.group->events)
            if (strcmp(g.event_name, event) == 0) {
              match = &g;
              break;
            }
        if (match) break;
      }
    if (!match) {
      SmReport(stderr, "wyrs_smcore:SM_PerformStateTransition",
               "Machine \"%s\": unrecognized input (%s) for state \"%s\"", m->name, event,
               cur ? cur->name : "[NULL]");
      // The event is dropped and the state kept; its remaining time is not refilled.
      return -1;
    }
    next = match->next_state;
    name = match->event_name;
  }
  if (!next) return 0;
  // Raised before the check, so the count includes this entry and the context shows it to the
  // action.
  ++next->entry_count;
  next = CheckStateEntryCount(m, next);
  qdwin::pulse_event(SmTransitionEvent());
  return Transition(m, next, name, data);
}

// Returns 1 when the queue was signalled, 2 for terminate, 3 when the state's time ran out and -1
// when the wait failed.
int WaitForEvents(SmMachine* m) {
  SmState* s = m->current_state.load();
  const long limit = s && s->timeout > 0 && s->remaining_ms > 0 ? s->remaining_ms : qdwin::INFINITE;
  const int64_t start = now_ms();
  qdwin::handle handles[2] = {m->terminate_event, m->queue_signal};
  const uint32_t r = qdwin::wait_multiple(2, handles, limit);
  if (r == qdwin::WAIT_OBJECT_0) return 2;
  if (r == qdwin::WAIT_OBJECT_0 + 1) {
    // Events do not restart the state's time. With 6 s left, an unlisted event after 2 s leaves 4
    // s.
    if (limit != qdwin::INFINITE) budget_spent(s, now_ms() - start);
    return 1;
  }
  if (r == qdwin::WAIT_TIMEOUT) {
    if (s) {
      // With 0 left the next wait has no limit, so a state without a timeout state times out once
      // per entry and not over and over.
      s->remaining_ms = 0;
      s->remaining_time = 0;
    }
    return 3;
  }
  SmReport(stderr, "wyrs_smcore:WaitForEvents", "Signaled event error, thread for machine \"%s\" terminating.",
           m->name);
  return -1;
}

// Performs the event, then each return event its actions set, before the queue is looked at again.
// Returns 2 when the machine is being unloaded, -1 after a failed wait and 0 otherwise; a refused
// event also gives 0, so it does not end the thread.
int DoStateTransition(SmMachine* m, const char* event, const char* data) {
  char name[kSmNameMax + 1], text[kSmDataMax + 1];
  copy_text(name, event, kSmNameMax);
  copy_text(text, data, kSmDataMax);
  while (name[0] && SM_PerformStateTransition(m, name, text) == 0) {
    // Fetched again on each round because the action may have been given up and the box replaced.
    SmActionContext* ctx = m->context();
    copy_text(name, ctx->return_event, kSmNameMax);
    copy_text(text, ctx->return_data, kSmDataMax);
    // Cleared once copied, so that a return event is performed a single time.
    ctx->return_event[0] = 0;
    ctx->return_data[0] = 0;
    set_status(ctx, SM_ACTION_INACTIVE);
    if (!name[0] || m->terminate) break;
    // A pause holds the chain here with the next event kept in name. The signal also comes for
    // newly queued events, hence the loop that tests the status again.
    while (m->status == SM_PAUSED) {
      qdwin::handle handles[2] = {m->terminate_event, m->queue_signal};
      const uint32_t r = qdwin::wait_multiple(2, handles, qdwin::INFINITE);
      if (r == qdwin::WAIT_OBJECT_0) return 2;
      if (r != qdwin::WAIT_OBJECT_0 + 1) {
        SmReport(stderr, "wyrs_smcore:DoStateTransition",
                 "Signaled event error, thread for machine \"%s\" terminating.", m->name);
        return -1;
      }
    }
  }
  return m->terminate ? 2 : 0;
}

// One step of the thread. 0 means go on; any other value ends the loop in SM_MachineThread.
int SM_ProcessNextEvent(SmMachine* m) {
  if (m->terminate) return 2;
  m->current_event = nullptr;
  char name[kSmNameMax + 1] = {}, data[kSmDataMax + 1] = {};
  // Comes before the queue, so events queued during start-up wait until the initial state has been
  // entered.
  if (m->status == SM_RUNNING && !m->current_state.load()) {
    copy_text(name, kSmStart, kSmNameMax);
  } else {
    SmQueuedEvent* e = DequeueEvent(m);
    if (!e) {
      const int r = WaitForEvents(m);
      if (r == 3) {
        // An idle state's time ran out: its timeout transition.
        copy_text(name, kSmTimeout, kSmNameMax);
      } else if (r != 1) {
        return r;
      } else {
        if (m->status == SM_PAUSED) return 0;
        e = DequeueEvent(m);
        // The signal can come without an event, as from SM_ResumeMachine; the step then simply
        // starts over.
        if (!e) return 0;
      }
    }
    if (e) {
      // The machine holds the event while it is performed, so ~SmMachine can still free it if the
      // thread ends on the way.
      m->current_event = e;
      copy_text(name, e->event_name, kSmNameMax);
      copy_text(data, e->event_data, kSmDataMax);
    }
  }
  int result = 0;
  if (m->status == SM_RUNNING) {
    SmActionContext* ctx = m->context();
    // A chain cut short by a refused event may have left a return event behind; it must not be
    // performed after this one.
    ctx->return_event[0] = 0;
    ctx->return_data[0] = 0;
    result = DoStateTransition(m, name, data);
    set_status(m->context(), SM_ACTION_INACTIVE);
  }
  FreeQueuedEvent(m->current_event);
  m->current_event = nullptr;
  return result;
}

int SM_MachineThread(SmMachine* m) {
  SmActionContext* ctx = m->context();
  ctx->return_event[0] = 0;
  ctx->return_data[0] = 0;
  set_status(ctx, SM_ACTION_INACTIVE);
  m->status = SM_RUNNING;
  while (SM_ProcessNextEvent(m) == 0) {
  }
  m->thread_status = SM_THREAD_INACTIVE;
  return 0;
}

namespace {

uint32_t machine_thread_main(void* argument) {
  SmMachine* m = static_cast<SmMachine*>(argument);
  SmMarkEngineThread();
  int code = 0;
  // No exception may leave a thread's main function. SmThreadExit arrives here as
  // SmThreadExitSignal and brings its exit code.
  try {
    code = SM_MachineThread(m);
  } catch (const SmThreadExitSignal& e) {
    code = e.code;
  } catch (...) {
    code = -1;
  }
  // The last access to the machine from this thread; nothing after it may use m.
  m->thread_finished = true;
  SmWakeMonitor();
  return static_cast<uint32_t>(code);
}

uint32_t action_thread_main(void* argument) {
  SmContextBox* b = static_cast<SmContextBox*>(argument);
  SmMarkEngineThread();
  int code = 0;
  try {
    // Any negative result becomes -1 and all others 0. RunAction reads this as the exit code, so
    // an action returning 5 still counts as OK.
    code = b->ctx.action_function(&b->ctx) < 0 ? -1 : 0;
  } catch (const SmThreadExitSignal& e) {
    // SmThreadExit(0) inside an action counts as success, any other code as an error.
    code = e.code;
  } catch (...) {
    code = -1;
  }
  // The last access to the box. When the action was given up, this flag is what tells that it has
  // ended, and the wake-up lets the monitor look.
  b->done = true;
  SmWakeMonitor();
  return static_cast<uint32_t>(code);
}

}  // namespace
