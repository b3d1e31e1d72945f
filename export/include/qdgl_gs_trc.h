// qdgl_gs_trc.h: the small diagnostics shared by every unit of the core
// group-services wrapper (qdgl_gs).
//
//   - qdgl_gs_warning counts internal logic errors: consistency checks of
//     the wrapper that failed.  A failed check never stops the wrapper; it is
//     traced (hook 0x02030000 under trace bit 0x4) and counted, and the
//     statistics report shows the count.  qdgl_gs_check is that pattern.
//   - gstrc_preffix starts a line of the wrapper's log "qdgl.log" in the
//     process's current directory and hands the stream back.
//   - qdgl_gs_trc_exp::quiet_termination makes the process end quietly on a
//     fault: SIGSEGV, SIGBUS, SIGILL and SIGFPE (and std::terminate) trace
//     "Exception: Code: 0x%x  Flags: 0x%x  Addr: 0x%x" (formatted without
//     the C library, so it may run inside a signal handler) and end the
//     process with _exit, without a core dump or any other output.
//
// Threads: qdgl_gs_warning may be used from any thread (the count is
// atomic, no count is lost).  gstrc_preffix has no lock: its callers
// serialise themselves.  quiet_termination may be called from any thread,
// any number of times; only the first call installs anything.
// Both wrappers compile it: the compatibility wrapper (wygl_gs) takes the
// constants of its build and quiet_termination.
#pragma once

#include <signal.h>
#include <stdint.h>

#include <atomic>

#include "qdgl_build.h"
#include "qdgl_output.h"

QDGL_NAMESPACE_BEGIN

// The wrapper's multipliers of its timer base (milliseconds): init retries
// every 3 x base (10 tries), responsiveness ping every 20 x base answered
// within 15 x base, 5 x base s per voting phase, no limit 0, a collision
// waits 10 x base ms.  A time limit in seconds is multiplier x (base / 1000).
// The compatibility wrapper pings every 15 x base, answered within 150 x
// base, and gives 100 x base s per voting phase.
constexpr int QDGL_GS_INIT_RETRY_INTERVAL = 3;
constexpr int QDGL_GS_INIT_RETRY_COUNT = 10;
constexpr int QDGL_GS_RESPONSIVENESS_PING_INTERVAL = qdgl_build_compat ? 15 : 20;
constexpr int QDGL_GS_RESPONSIVENESS_TIME_LIMIT = qdgl_build_compat ? 150 : 15;
constexpr int QDGL_GS_VOTING_PHASE_TIME_LIMIT = qdgl_build_compat ? 100 : 5;
constexpr int QDGL_GS_NO_TIME_LIMIT = 0;
constexpr int QDGL_GS_COLLISION_RETRY_INTERVAL = 10;

class qdgl_gs_warning {
 public:
  qdgl_gs_warning() = default;
  qdgl_gs_warning(const qdgl_gs_warning&) = delete;
  qdgl_gs_warning& operator=(const qdgl_gs_warning&) = delete;

  // The process-wide count, made on the first call.  Never fails.
  static qdgl_gs_warning& warning();
  // Adds 1.  Never fails.
  void log() { count_.fetch_add(1, std::memory_order_relaxed); }
  // The count so far.
  unsigned long get() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> count_{0};
};

// A consistency check: when condition is false, traces text (the condition
// as the wrapper states it) under trace bit 0x4 and counts one warning
// whether traced or not.  Returns condition; the caller goes on as if it
// had held.  Never fails.
bool qdgl_gs_check(bool condition, const char* text);

// Opens "qdgl.log" in the current directory on the first call (an older
// file is emptied), writes "Trace ", file, " " and line (signed decimal,
// no line end) and returns the log for the rest of the line.  A failing
// open throws the system error (the next call tries again).
qdgl_output& gstrc_preffix(const char* file, int line);

// The words the fault trace gives for a signal (Windows exception numbering:
// 0xC0000005 access violation, 0xC000001D illegal instruction, 0xC0000094
// integer divide by zero ...).  Exposed for tests.
struct qdgl_gs_exception_words {
  uint32_t code;
  uint32_t flags;
  uint32_t address;
};
qdgl_gs_exception_words qdgl_gs_exception_for_signal(int signal, int si_code, uint32_t address);

// Formats "Exception: Code: 0x%x  Flags: 0x%x  Addr: 0x%x" into out (at
// least 64 bytes) without the C library; returns the length (no NUL
// counted, but one is written).  Async-signal-safe.
unsigned qdgl_gs_format_exception(char* out, const qdgl_gs_exception_words& w);

// After a fault the process's exit status is 128 + the signal number
// (128 + SIGABRT after std::terminate).
class qdgl_gs_trc_exp {
 public:
  qdgl_gs_trc_exp() {}
  // Installs the fault handlers and the terminate handler once per process
  // (the handlers they replace are kept and never called).  A failing
  // sigaction leaves that signal as it was.  Never throws.
  static void quiet_termination();
  // Whether quiet_termination has installed its handlers.
  static bool installed();
};

// The handler of the four signals (SA_SIGINFO form): traces the exception
// (entry, text under bit 0x2, exit) and _exits.
void qdgl_gs_trc_exp_filter(int signal, siginfo_t* info, void* context);

QDGL_NAMESPACE_END
