// The engine's entry and set-up, its machine table and its trace.
//
// Start-up (SM_Main): trace lock -> InitializeAgent -> "Service Manager %s
// starting." -> InitializeSM (arguments, table, events, monitor, commands,
// initial load) -> the agent main loop -> stop the monitor.  A failed start
// logs through qdlg (0x03780001) and ends the process with exit code 1.
//
// Invariants of the table:
//  1. A machine is in at most one slot; count is the number of occupied
//     slots; highest is the highest occupied slot (0 when none).
//  2. Slots change only under both the table lock and the slot lock.
//  3. Lookups by name see only started machines (not one still loading).
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "qdlg.h"
#include "qdwin/node.h"
#include "wyrs_engine.h"
#include "wyrs_engine_internal.h"
#include "wyrsse_os.h"
#include "wyrstr.h"

namespace {

// Serialises the wyrs_trace calls of vtrace and vreport. Both format their text before taking it,
// so a slow format holds up no other thread.
std::mutex g_trace_lock;
// Comes before g_slot_lock in the lock order, as SM_UnloadMachine shows. The slot functions below
// take g_slot_lock themselves and it is not recursive, so a caller may hold this lock across them
// but not the slot lock.
std::mutex g_table_lock;
std::mutex g_slot_lock;
SmMachineTable g_table;
qdwin::handle g_transition_event = nullptr;
qdwin::handle g_load_event = nullptr;
std::mutex g_dir_lock;
std::string g_definition_dir;

// The -l and -n words of the agent arguments.
std::string g_load_path, g_load_name;
bool g_have_load_path = false, g_have_load_name = false;

// Set at the start of machine and action threads; it decides how SmThreadExit ends the calling
// thread.
thread_local bool t_engine_thread = false;

// _exit skips atexit handlers and static destructors, which would otherwise tear down the table
// while machine threads still use it. It also skips the stdio flush, hence the two flushes by
// hand.
void real_exit(int code) {
  fflush(stdout);
  fflush(stderr);
  _exit(code);
}
// Time budgets are measured on this clock because setting the wall clock does not move it. 12 s
// and 345678901 ns give 12345.
int64_t real_monotonic_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
int64_t real_wall_seconds() { return static_cast<int64_t>(time(nullptr)); }

const wyrsse_os_calls kRealOs = {real_exit, real_monotonic_ms, real_wall_seconds};
wyrsse_os_calls g_os = kRealOs;

// The whole value must be a decimal number of at least the minimum. With a minimum of 1, "30s",
// "0" and an empty value all give the fallback.
long env_long(const char* name, long fallback, long minimum) {
  const char* v = getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  const long n = strtol(v, &end, 10);
  if (!end || *end || n < minimum) return fallback;
  return n;
}

void vtrace(const char* location, const char* format, va_list args) {
  const int saved = errno;  // tracing never changes the caller's errno
  char text[1024];
  vsnprintf(text, sizeof text, format, args);
  {
    std::lock_guard<std::mutex> hold(g_trace_lock);
    wyrs_trace(location, text);
  }
  errno = saved;
}

}  // namespace

wyrsse_os_calls& wyrsse_os() { return g_os; }
void wyrsse_reset_os() { g_os = kRealOs; }

// ---- trace ------------------------------------------------------------------------

void SmTrace(const char* location, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vtrace(location, format, args);
  va_end(args);
}

// Formats once into a buffer because a va_list can be walked only once, while the text goes to
// both the stream and the trace. Text beyond 1023 bytes is cut, and errno is restored so that
// callers can report first and return their error afterwards.
static void vreport(FILE* out, bool stamped, const char* location, const char* format,
                    va_list args) {
  const int saved = errno;
  char text[1024];
  vsnprintf(text, sizeof text, format, args);
  if (stamped)
    LogMessage(out, "%s\n", text);
  else
    fprintf(out, "%s\n", text);
  fflush(out);
  {
    std::lock_guard<std::mutex> hold(g_trace_lock);
    wyrs_trace(location, text);
  }
  errno = saved;
}

void SmReport(FILE* out, const char* location, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vreport(out, false, location, format, args);
  va_end(args);
}

void SmReportStamped(FILE* out, const char* location, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vreport(out, true, location, format, args);
  va_end(args);
}

// ---- time and thread ends ------------------------------------------------------------

long SmScaledMs(long seconds) {
  // Read on the first call and then fixed for the life of the process. A divisor of 1000 turns a
  // 30 s state time into 30 ms.
  static const long divisor = env_long("QD_WYRS_TIME_DIVISOR", 1, 1);
  if (seconds <= 0) return 0;
  // The cap of 2147483 s keeps the product within 31 bits before the division.
  const long ms = std::min<long>(seconds, 0x7FFFFFFF / 1000) * 1000 / divisor;
  // A positive time must not shrink to 0, since RunAction and WaitForEvents take a remainder of 0
  // as no limit. 1 s with a divisor of 5000 gives 0 and is raised to 1.
  return ms > 0 ? ms : 1;
}

long SmCancelBoundMs() {
  static const long bound = env_long("QD_WYRS_CANCEL_BOUND_MS", 30000, 1);
  return bound;
}

void SmMarkEngineThread() { t_engine_thread = true; }

// On an engine thread the exception unwinds the stack, so destructors run and the thread's main
// function can still set its finished flag and wake the monitor. Other threads have no such
// handler and end through pthread_exit.
void SmThreadExit(int code) {
  if (t_engine_thread) throw SmThreadExitSignal{code};
  fflush(stdout);
  fflush(stderr);
  pthread_exit(reinterpret_cast<void*>(static_cast<intptr_t>(code)));
}

// ---- the table ----------------------------------------------------------------------

SmMachineTable& SmTable() { return g_table; }
std::mutex& SmTableLock() { return g_table_lock; }
std::mutex& SmSlotLock() { return g_slot_lock; }
qdwin::handle SmTransitionEvent() { return g_transition_event; }
qdwin::handle SmLoadEvent() { return g_load_event; }

// The reference is copied under the slot lock, so the machine stays alive for the caller even if
// it is unloaded right afterwards.
SmMachineRef FindMachineRef(const char* name) {
  if (name && *name) {
    std::lock_guard<std::mutex> hold(g_slot_lock);
    for (int i = 0; i <= g_table.highest && i < kSmMaxMachines; ++i) {
      const SmMachineRef& m = g_table.slots[i];
      if (m && m->started && m->name[0] && strcmp(m->name, name) == 0) return m;
    }
  }
  errno = ENOENT;
  return nullptr;
}

// The temporary reference ends with the return, so the pointer holds only while the table or
// another reference keeps the machine. Use FindMachineRef where an unload may overlap.
SmMachine* FindMachine(const char* name) { return FindMachineRef(name).get(); }

int SmMachineSlot(const SmMachine* m) {
  std::lock_guard<std::mutex> hold(g_slot_lock);
  for (int i = 0; i <= g_table.highest && i < kSmMaxMachines; ++i)
    if (g_table.slots[i].get() == m) return i;
  return -1;
}

// A snapshot of references, so the caller can loop without the slot lock. SM_ShutdownCore relies
// on this: it unloads machines inside its loop, and the unload takes that lock.
std::vector<std::pair<int, SmMachineRef>> SmMachines() {
  std::vector<std::pair<int, SmMachineRef>> out;
  std::lock_guard<std::mutex> hold(g_slot_lock);
  for (int i = 0; i <= g_table.highest && i < kSmMaxMachines; ++i)
    if (g_table.slots[i] && g_table.slots[i]->started) out.emplace_back(i, g_table.slots[i]);
  return out;
}

// Unlike FindMachineRef this also sees machines that are not started yet, so a name is taken as
// soon as its machine has a slot. The name must not be null.
bool SmNameTaken(const char* name) {
  std::lock_guard<std::mutex> hold(g_slot_lock);
  for (int i = 0; i <= g_table.highest && i < kSmMaxMachines; ++i) {
    const SmMachineRef& m = g_table.slots[i];
    if (m && m->name[0] && strcmp(m->name, name) == 0) return true;
  }
  return false;
}

// The lowest free slot is used. With slots 0 and 2 occupied the new machine gets 1 and highest
// stays 2. A full table gives -1 with ENOSPC.
int SmInsertMachine(const SmMachineRef& m) {
  std::lock_guard<std::mutex> hold(g_slot_lock);
  for (int i = 0; i < kSmMaxMachines; ++i)
    if (!g_table.slots[i]) {
      g_table.slots[i] = m;
      ++g_table.count;
      if (i > g_table.highest) g_table.highest = i;
      return i;
    }
  errno = ENOSPC;
  return -1;
}

// Hands the table's reference to the caller, so ~SmMachine, which unloads libraries and closes
// handles, does not run under the slot lock.
SmMachineRef SmRemoveMachine(const SmMachine* m) {
  std::lock_guard<std::mutex> hold(g_slot_lock);
  for (int i = 0; i <= g_table.highest && i < kSmMaxMachines; ++i)
    if (g_table.slots[i].get() == m) {
      SmMachineRef out = std::move(g_table.slots[i]);
      g_table.slots[i].reset();
      // With slots 0 and 3 occupied, removing 3 lets highest fall from 3 to 0. It stops at 0 even
      // when slot 0 is empty too.
      --g_table.count;
      while (g_table.highest > 0 && !g_table.slots[g_table.highest]) --g_table.highest;
      return out;
    }
  return nullptr;
}

SmState* FindState(SmMachine* m, const char* name) {
  if (m && name)
    for (auto& s : m->states)
      if (strcmp(s->name, name) == 0) return s.get();
  errno = ENOENT;
  return nullptr;
}

// ---- definition directory ----------------------------------------------------------

void SM_SetDefinitionDirectory(const char* directory) {
  std::lock_guard<std::mutex> hold(g_dir_lock);
  // Null or an empty text brings back the default directory, which ends in a slash; a directory
  // set here is returned just as given.
  g_definition_dir = directory ? directory : "";
}

std::string SM_DefinitionDirectory() {
  std::lock_guard<std::mutex> hold(g_dir_lock);
  if (!g_definition_dir.empty()) return g_definition_dir;
  return qdwin::instance_dir() + "/smd/";
}

const char* SmAgentName() { return GetAgentName(); }

// ---- set-up ---------------------------------------------------------------------------

int SM_InitializeCore() {
  {
    std::lock_guard<std::mutex> hold(g_slot_lock);
    for (auto& s : g_table.slots) s.reset();
    g_table.count = 0;
    g_table.highest = 0;
  }
  // Events from an earlier call are kept, so handles already given out by SmTransitionEvent and
  // SmLoadEvent stay valid.
  if (!g_transition_event) g_transition_event = qdwin::create_event(nullptr, false, true);
  if (!g_load_event) g_load_event = qdwin::create_event(nullptr, false, true);
  if (!g_transition_event || !g_load_event || SmInitializeDelayedEvents() != 0) return -1;
  return SM_StartThreadMonitor();
}

void SM_ShutdownCore() {
  for (auto& [slot, m] : SmMachines()) {
    (void)slot;
    // The unload gives the table's reference away; the snapshot's own reference keeps m valid for
    // the kill that follows.
    SM_UnloadMachine(m.get());
    SM_KillAction(m.get());  // a running action is given up: the end is bounded
  }
  // Machines still loading cannot exist here (loads are synchronous).
  const int64_t limit = wyrsse_os().monotonic_ms() + SmCancelBoundMs() + 5000;
  // Bounded so that an action ignoring its cancellation cannot hold up the end: 35 s with the
  // default bound of 30000 ms. The monitor must still run here, so it is stopped only after the
  // loop.
  while ((SmCountUnloadingMachines() > 0 || SmCountCancelledActions() > 0) &&
         wyrsse_os().monotonic_ms() < limit) {
    SmWakeMonitor();
    qdwin::sleep_ex(5, false);
  }
  SM_StopThreadMonitor();
  SmJoinThreadMonitor();
  SmFreeDelayedEvents();
}

int CrackSMArgs(int argc, char** argv) {
  g_have_load_path = g_have_load_name = false;
  for (int i = 0; i < argc; ++i) {
    const char* w = argv[i];
    const bool is_l = strncmp(w, "-l", 2) == 0, is_n = strncmp(w, "-n", 2) == 0;
    const char* value = nullptr;
    // Both "-lpath" and "-l path" are taken. In the second form the next word is the value
    // whatever it looks like, so "-l -n" gives the path "-n". A last "-l" without a value, or an
    // unknown word, leaves null and ends in the usage text.
    if (is_l || is_n) value = w[2] ? w + 2 : (i + 1 < argc ? argv[++i] : nullptr);
    if (!value) {
      SmReport(stderr, "wyrs_sm:CrackSMArgs", "Usage: %s -A \"[-l loadfilepath -n loadname]\"",
               GetProgramName());
      errno = EINVAL;
      return -1;
    }
    if (is_l) {
      g_load_path = value;
      g_have_load_path = true;
    } else {
      g_load_name = value;
      g_have_load_name = true;
    }
  }
  return 0;
}

int InitializeSM() {
  SmTrace("wyrs_sm:InitializeSM", "Entered");
  const char* arguments = GetAgentArguments();
  if (arguments && *arguments) {
    // SplitArguments needs writable text. The words are gone when this block ends, which is why
    // CrackSMArgs stores them in strings.
    std::string copy = arguments;
    char* words[kSmActionWords + 2] = {};
    int count = 0;
    if (SplitArguments(copy.data(), &count, words, kSmActionWords + 1) != 0) {
      SmReport(stderr, "wyrs_sm:InitializeSM", "Too many words in the agent arguments");
      return -1;
    }
    if (CrackSMArgs(count, words) != 0) return -1;
  }
  // Comes after the argument check, so wrong arguments fail before the monitor thread is started.
  if (SM_InitializeCore() != 0) return -1;
  if (SM_AddCommands() != 0) return -1;
  SmTrace("wyrs_sm:InitializeSM", "Loading State Machines %s %s",
          g_have_load_path ? g_load_path.c_str() : "(null)",
          g_have_load_name ? g_load_name.c_str() : "(null)");
  // A name without a path loads nothing.
  if (g_have_load_path &&
      SM_LoadStateMachine(g_load_path.c_str(), g_have_load_name ? g_load_name.c_str() : nullptr) != 0)
    return -1;
  return 0;
}

extern "C" int SM_Main(int argc, char** argv) {
  if (InitializeAgent(argc, argv) != 0) {
    qdlg_log_write(0x03780001, "Unable to initialize agent\n");
    wyrsse_os().exit_process(1);
    // Reached when the exit call in wyrsse_os() has been replaced by one that returns.
    return 1;
  }
  LogMessage(stdout, "Service Manager %s starting.\n", GetAgentName());
  SmTrace("wyrs_sm:SM_Main", "Service Manager %s starting.", GetAgentName());
  if (InitializeSM() != 0) {
    qdlg_log_write(0x03780001, "Unable to initialize SM\n");
    wyrsse_os().exit_process(1);
    return 1;
  }
  const int status = RunMainLoop();
  SM_StopThreadMonitor();
  return status;
}
