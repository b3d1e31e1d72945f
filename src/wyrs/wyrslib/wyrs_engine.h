// wyrs_engine.h: the state-machine engine's records and the calls its
// modules make of one another (wyrsse).
//
// The engine interprets state machines defined in .smd files (the loader,
// wyrs_smdl.cpp).  Each loaded machine has a thread of its own
// (wyrs_smcore.cpp) that takes events from its queue (wyrs_evq.cpp) in
// arrival order, performs the transition of its current state, enters the
// next state and runs that state's action on a further thread
// (wyrs_smact.h).  The agent main loop (wyrsagent.h) runs the commands and
// the delayed events' timers; a monitor thread (wyrs_thmon.cpp) watches the
// machine threads, joins the actions that were given up and tears unloaded
// machines down.
//
// Threads and what they may call:
//   main loop   every command, SM_LoadStateMachine, SM_UnloadMachine,
//               SM_EVQPutEvent (also delayed), RemoveDelayedEvents, dumps
//   machine     its own machine's transitions and actions (wyrs_smcore)
//   action      SM_EVQPutEvent without delay, PutEventAll, FindMachineRef,
//               the sync calls, SmTrace
//   monitor     wyrs_thmon only
//
// A machine's lifecycle:
//   from        event                          to          function
//   (none)      beginmachine, first pass       loading     SM_LoadStateMachine
//   loading     endmachine, second pass        running     SM_StartMachine
//   loading     any load error                 (none)      SM_LoadStateMachine
//   running     unload                         unloading   SM_UnloadMachine
//   unloading   thread and cancelled actions   (freed)     wyrs_thmon sweep
//               ended, last reference dropped
// A loading machine holds its name (no second machine takes it) but no
// lookup finds it, so no event is put into it.  An unloaded machine is out
// of the table at once; references held elsewhere keep its record (and its
// action libraries) alive until they are dropped.
//
// Locks, in the order they may nest: the machine table lock (a whole load,
// an unload's removal, the monitor's sweep) > the slot lock (the slot array
// only) > a machine's queue lock, the delayed-event lock, the trace lock
// (each alone; never two of them at once).
//
// Errors are -1 (or null) with errno: EINVAL 22, ENOENT 2, ENOSPC 28,
// EEXIST 17, EACCES 13.
#pragma once

#include <stdio.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qdwin/kobj.h"
#include "qdwin/library.h"
#include "wyrs_smact.h"
#include "wyrsagent.h"

inline constexpr int kSmMaxMachines = 256;
inline constexpr int kSmNameMax = 250;       // machine, state, group, event names
inline constexpr int kSmDataMax = 255;       // event data
inline constexpr int kSmLibraryPathMax = 255;
inline constexpr int kSmActionWords = 50;    // words of one action text
inline constexpr int kSmDelayedIdentMax = 128;

// Reserved names.
inline constexpr const char* kSmStart = "_START_";
inline constexpr const char* kSmStop = "_STOP_";
inline constexpr const char* kSmTimeout = "_TIMEOUT_";
inline constexpr const char* kSmIgnore = "_IGNORE_";
inline constexpr const char* kSmAll = "_ALL_";

enum : int { SM_STOPPED = 0, SM_RUNNING = 1, SM_PAUSED = 2 };          // machine status
enum : int { SM_THREAD_INACTIVE = 0, SM_THREAD_ACTIVE = 1, SM_THREAD_PAUSED = 2 };
// Builtin actions, looked up by the first word of an action text.
enum : int { SM_BUILTIN_DELIVER = 0, SM_BUILTIN_STOP = 1, SM_BUILTIN_SYNC = 2,
             SM_BUILTIN_WAITEVENT = 3 };
// Dump flags (DumpMachine).
enum : int {
  SM_DUMP_THREAD = 0x01, SM_DUMP_STATES = 0x02, SM_DUMP_LIBRARIES = 0x04, SM_DUMP_GROUPS = 0x08,
  SM_DUMP_TABLE = 0x10, SM_DUMP_EVENTS = 0x20, SM_DUMP_CONTEXT = 0x40, SM_DUMP_STATUS = 0x80,
  SM_DUMP_ALL = 0xffff,
};

struct SmState;
struct SmEventGroup;

// One entry of an event list: kind 0 an event, 1 a reference to a group.
struct SmTransition {
  int kind = 0;
  SmEventGroup* group = nullptr;
  char event_name[kSmNameMax + 1] = {};
  SmState* next_state = nullptr;  // none: the event is ignored (_IGNORE_)
};

struct SmEventGroup {
  char name[kSmNameMax + 1] = {};
  std::vector<SmTransition> events;
};

struct SmState {
  char name[kSmNameMax + 1] = {};
  char major_state[kSmNameMax + 1] = {};
  // Written by the machine thread and by commands (setcount, setmaxentry).
  std::atomic<int> entry_count{0};
  std::atomic<int> max_entries{0};   // 0: no limit
  SmState* overflow_state = nullptr;  // none: the state is its own overflow
  int timeout = 0;                   // seconds, 0: none
  SmState* timeout_state = nullptr;
  int remaining_time = 0;            // seconds (shown); the budget runs in remaining_ms
  long remaining_ms = 0;
  char action[kSmNameMax + 1] = {};
  int exec_count = 0;
  std::vector<SmTransition> events;
};

struct SmActionLibrary {
  char path[kSmLibraryPathMax + 1] = {};
  qdwin::hmodule module = nullptr;
};

// A queued event (the machine's queue, or inside a delayed event).
struct SmQueuedEvent {
  SmQueuedEvent* next = nullptr;
  SmQueuedEvent* prev = nullptr;
  int flags = 0;  // bit 0: kept by purgequeue
  int priority = 100;
  char event_name[kSmNameMax + 1] = {};
  char event_data[kSmDataMax + 1] = {};
};
inline constexpr int kSmEventKept = 1;

struct SmDelayedEvent {
  SmDelayedEvent* next = nullptr;
  SmDelayedEvent* prev = nullptr;
  long due_time = 0;  // seconds since 1970
  char timer_name[kSmDelayedIdentMax + 24] = {};  // the name and, while taken, ".<sequence>"
  char ident[kSmDelayedIdentMax + 1] = {};
  char machine_name[kSmNameMax + 1] = {};
  SmQueuedEvent* event = nullptr;
};

struct SmContextBox;  // a context with the storage of its words (wyrs_smcore)

struct SmMachine : std::enable_shared_from_this<SmMachine> {
  char name[kSmNameMax + 1] = {};
  std::atomic<int> status{SM_STOPPED};
  qdwin::handle thread = nullptr;  // closed by the monitor
  uint32_t thread_id = 0;
  std::atomic<int> thread_status{SM_THREAD_INACTIVE};
  std::atomic<bool> thread_finished{false};  // the thread's routine has returned
  qdwin::handle terminate_event = nullptr;
  std::atomic<SmState*> current_state{nullptr};
  std::atomic<SmState*> last_state{nullptr};
  SmState* initial_state = nullptr;
  std::vector<std::unique_ptr<SmState>> states;
  std::vector<SmActionLibrary> libraries;
  std::vector<std::unique_ptr<SmEventGroup>> groups;
  SmQueuedEvent* current_event = nullptr;
  qdwin::handle queue_signal = nullptr;
  std::mutex queue_lock;
  SmQueuedEvent* queue_head = nullptr;
  SmQueuedEvent* queue_tail = nullptr;
  qdwin::handle kill_event = nullptr;
  std::atomic<bool> terminate{false};
  std::atomic<bool> started{false};  // out of the loader: lookups find it
  // The context the machine's next action runs with; replaced when an
  // action is given up (machine thread only, after start).
  std::atomic<SmContextBox*> box{nullptr};
  SmActionContext* context();

  SmMachine() = default;
  SmMachine(const SmMachine&) = delete;
  SmMachine& operator=(const SmMachine&) = delete;
  // Frees the queue, closes the events, unloads the libraries.  Runs when
  // the last reference drops, never on the machine's own threads.
  ~SmMachine();
};
using SmMachineRef = std::shared_ptr<SmMachine>;

// ---- the machine table (wyrs_sm.cpp) ----------------------------------------------

// The slot array, for SM_ACTGetSMMachines and the dumps: read it under the
// slot lock (SmSlotLock) only.
struct SmMachineTable {
  SmMachineRef slots[kSmMaxMachines];
  int count = 0;
  int highest = 0;  // highest used slot (0 when none)
};
SmMachineTable& SmTable();
std::mutex& SmTableLock();  // the machine table lock
std::mutex& SmSlotLock();

// Finds a running machine by exact name (not one still loading); null with
// ENOENT.  FindMachine's pointer is for the main-loop thread, valid until
// the handler that found it returns; other threads use FindMachineRef.
SmMachine* FindMachine(const char* name);
SmMachineRef FindMachineRef(const char* name);
// The slot of a machine, -1 when it is not in the table.
int SmMachineSlot(const SmMachine* m);
// Every running machine, in slot order (references).
std::vector<std::pair<int, SmMachineRef>> SmMachines();
SmState* FindState(SmMachine* m, const char* name);  // null with ENOENT

// The transition event, pulsed before every transition and every _STOP_
// (sync waiters); the load event, signalled after every successful load.
qdwin::handle SmTransitionEvent();
qdwin::handle SmLoadEvent();

// Trace: formats the text and hands it to wyrs_trace(location, text) under
// the trace lock.  SmReport also writes it with a line end to out (stdout
// or stderr; LogMessage's time prefix with SmReportStamped).  All three
// leave errno as it was.
void SmTrace(const char* location, const char* format, ...) __attribute__((format(printf, 2, 3)));
void SmReport(FILE* out, const char* location, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void SmReportStamped(FILE* out, const char* location, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Start-up and end.  SM_Main is the exported entry (wyrsch_main calls it).
extern "C" int SM_Main(int argc, char** argv);
int InitializeSM();
int CrackSMArgs(int argc, char** argv);
// The engine without the agent: table, events and the monitor (tests and
// InitializeSM); SM_ShutdownCore unloads every machine, waits for their
// threads and actions, and stops the monitor.
int SM_InitializeCore();
void SM_ShutdownCore();
// The agent name the engine serves under (the agent's, once initialised).
const char* SmAgentName();

// The definition directory: relative load paths are taken from it.  Set by
// the configuration holder before the engine starts; default
// "<instance>/smd/".
void SM_SetDefinitionDirectory(const char* directory);
std::string SM_DefinitionDirectory();

// Registers the engine's commands with the agent (wyrs_commands.cpp), in
// their order; 0 or -1.
int SM_AddCommands();

// ---- machines (wyrs_smcore.cpp) --------------------------------------------------

// Starts a machine whose definition is complete (the loader, under the table
// lock): initial state, context, libraries, events, thread.  0 or -1.
int SM_StartMachine(SmMachine* m);
// Takes the machine out of the table at once, marks it terminated and wakes
// its thread; the monitor frees it once its thread and actions have ended.
// Main-loop thread.  0, or -1 with ENOENT when it is not in the table.
int SM_UnloadMachine(SmMachine* m);
// Signals the machine's kill event (killaction).
void SM_KillAction(SmMachine* m);
// Pause (Running -> Paused) and resume (Paused -> Running, signals the
// queue).  0, or -1 with EINVAL when the machine is not in the status.
int SM_PauseMachine(SmMachine* m);
int SM_ResumeMachine(SmMachine* m);
// The machine's current action status (any thread).
int SmCurrentActionStatus(SmMachine* m);

// Builtin actions (wyrs_builtin.cpp), run as actions on action threads.
int SM_BADeliver(SmActionContext* ctx);
int SM_BASync(SmActionContext* ctx);

// The state trace file (statetrace): one line per transition while open.
// Writers and replacers share one lock.  SmSetStateTrace(null) closes it;
// it returns the previous stream's presence (true: there was one).
bool SmSetStateTrace(FILE* stream);
bool SmStateTraceOpen();
// The names of action statuses 0 to 4 ("OK" ... "Inactive"), else null.
const char* SmActionStatusName(int status);

// ---- the loader (wyrs_smdl.cpp) ----------------------------------------------------

// Loads one definition file under the name loadname (may be null: the
// file's name statement).  A relative path is taken from the definition
// directory; the path, links followed, must lie in the instance directory or
// the installation (else "Unable to open SMDL file %s\n" and EACCES).  0, or
// -1 with errno (ENOSPC table full, EEXIST name in use, EINVAL definition
// error, EACCES, ENOENT ...); a failed load leaves the table as it was.
// Main-loop thread (or one thread at a time).
int SM_LoadStateMachine(const char* path, const char* loadname);

// ---- event queues and delayed events (wyrs_evq.cpp) ------------------------------

// Puts one event for machine m: at once (delay 0) at the tail of its queue,
// or after delay seconds through a delayed event with ident (may be null).
// Delayed puts on the main-loop thread only.  0 or -1.
int SM_EVQPutEvent(SmMachine* m, const char* ident, const char* event, const char* data,
                   int priority, int delay, int purgeable);
// The same for every running machine; -1 when any put failed.
int PutEventAll(const char* ident, const char* event, const char* data, int priority, int delay,
                int purgeable);
// The oldest event of the machine's queue (the caller frees it with
// FreeQueuedEvent); null with ENOENT when empty.
SmQueuedEvent* DequeueEvent(SmMachine* m);
void FreeQueuedEvent(SmQueuedEvent* e);
// Frees every event of the queue not queued as kept; 0.
int PurgeEventQueue(SmMachine* m);
// Frees the whole queue (the machine's end).
void FreeEventQueue(SmMachine* m);
// Removes delayed events by identifier (_ALL_: every one); the count, or -1
// with ENOENT when none matched.  Main-loop thread.
int RemoveDelayedEvents(const char* ident);
int DelayedEventDue(void* entry);
void DumpEventQueue(SmMachine* m);
void DumpDelayedEvents();
// The number of pending delayed events (tests and dumps).
int CountDelayedEvents();

// ---- monitor and dump (wyrs_thmon.cpp, wyrs_dump.cpp) -----------------------------

int SM_StartThreadMonitor();
int SM_StopThreadMonitor();
int MonitorStateMachineThreads();
// Wakes the monitor for a sweep (an ended thread, a given-up action, an
// unload).
void SmWakeMonitor();
// Hands the monitor a given-up action: its thread (joined when it ends) and
// its context, kept with a reference to the machine until then.
void SmAddCancelledAction(const SmMachineRef& m, qdwin::handle thread, SmContextBox* box,
                          const char* action);
// Hands the monitor an unloaded machine.
void SmAddUnloadedMachine(SmMachineRef m);
// Given-up actions still running, unloaded machines not yet freed.
int SmCountCancelledActions();
int SmCountUnloadingMachines();
void DumpMachine(SmMachine* m, int flags);

// ---- time ---------------------------------------------------------------------------

// Second-based waits (state timeouts, delays, sync waits) in milliseconds,
// divided by QD_WYRS_TIME_DIVISOR (a test-only factor, default 1).
long SmScaledMs(long seconds);
// How long a given-up action may run on: QD_WYRS_CANCEL_BOUND_MS, default
// 30000.
long SmCancelBoundMs();
// Ends the calling engine thread (an action's or a machine's) with the code
// as its exit code, unwinding it; on any other thread it ends the process's
// thread through pthread_exit.  wyrs_terminate calls it.
[[noreturn]] void SmThreadExit(int code);
