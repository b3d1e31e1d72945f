// The core wrapper's warning count, log prefix and quiet end on a fault.
#include "qdgl_gs_trc.h"

#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <exception>
#include <mutex>

#include "qdgl_trc_printf.h"

// Gives the core wrapper its check helper, its log prefix and its handling of fatal faults.
// quiet_termination installs one handler for four fault signals and one for std::terminate. Both
// end in trace_and_exit, which writes a trace record in the form of a Windows exception and leaves
// through _exit. The signal path first turns the signal, its si_code and the program counter into
// three exception words, while the terminate path supplies fixed ones. An atomic entry count,
// shared by both paths, lets one caller trace.
QDGL_NAMESPACE_BEGIN

namespace {

constexpr uint32_t kWarningHook = QDGL_TRC_ORIGIN | 0x030000u;
constexpr uint32_t kErrorHook = QDGL_TRC_ORIGIN | 0x020000u;
constexpr uint32_t kFilterId = 0x150A0100u;
constexpr uint32_t kFilterEntryHook = QDGL_TRC_ORIGIN | 0x160000u;
constexpr uint32_t kFilterEvent = 23;
constexpr uint32_t kFilterMask = 0x100u;

// The Windows code of a C++ exception that nobody caught.
constexpr uint32_t kCppExceptionCode = 0xE06D7363u;
constexpr uint32_t kNonContinuable = 0x1u;

std::atomic<bool> g_installed{false};
std::atomic<int> g_in_filter{0};
std::terminate_handler g_previous_terminate = nullptr;
struct sigaction g_previous[4];
constexpr int kSignals[4] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};

// Copies without the closing NUL and returns the place after the last character, so calls can be
// chained; the caller must provide the room.
char* put_text(char* p, const char* s) {
  while (*s) *p++ = *s++;
  return p;
}

// Collects digits from the lowest up and writes them out in reverse, without leading zeros: 0x1f
// gives 'f', '1' and then "1f". The do loop makes 0 print as "0".
char* put_hex(char* p, uint32_t v) {
  char digits[8];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[v & 0xF];
    v >>= 4;
  } while (v != 0);
  while (n > 0) *p++ = digits[--n];
  return p;
}

uint32_t fault_address(const siginfo_t* info, const void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
  if (uc != nullptr) {
#if defined(__x86_64__)
    // The record has room for 32 bits, so only the low half of the program counter is kept.
    return static_cast<uint32_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<uint32_t>(uc->uc_mcontext.pc);
#endif
  }
  return info != nullptr ? qdgl_trc_address(info->si_addr) : 0;
}

// Traces the exception and ends the process; a fault inside ends at once.
[[noreturn]] void trace_and_exit(const qdgl_gs_exception_words& w, int status) {
  // fetch_add returns 0 to the first caller alone. A nested fault, or a second thread, gets 1 or
  // more and goes straight to _exit.
  if (g_in_filter.fetch_add(1) == 0) {
    if (trcevents & kFilterMask) qdgl_trc_write(kFilterEntryHook, kFilterId, 0);
    if (trcevents & 0x2u) {
      char text[80];
      const unsigned n = qdgl_gs_format_exception(text, w);
      trcwriterec(kErrorHook, kFilterId, 0, static_cast<int>(n), text, 0);
    }
    if (trcevents & kFilterMask) qdgl_trc_exit(kFilterId, kFilterEvent, kFilterMask);
  }
  _exit(status);
}

[[noreturn]] void quiet_terminate() {
  // 128 + SIGABRT is the status a shell shows for an aborted process, which is how std::terminate
  // ends by default.
  trace_and_exit({kCppExceptionCode, kNonContinuable, 0}, 128 + SIGABRT);
}

}  // namespace

qdgl_gs_warning& qdgl_gs_warning::warning() {
  static qdgl_gs_warning instance;
  return instance;
}

// A failed check is traced and counted but does not stop the caller. The condition is returned so
// that callers can branch on it.
bool qdgl_gs_check(bool condition, const char* text) {
  if (!condition) {
    if (trcevents & 0x4u) qdgl_trc_printf(kWarningHook, 0, nullptr, "%s", text);
    qdgl_gs_warning::warning().log();
  }
  return condition;
}

qdgl_output& gstrc_preffix(const char* file, int line) {
  // Opened afresh by the first call of the process, closed at unload.
  static qdgl_output_file log("qdgl.log", qdgl_output_file::mode_overwrite);
  log << "Trace " << file << " " << line;
  return log;
}

qdgl_gs_exception_words qdgl_gs_exception_for_signal(int signal, int si_code, uint32_t address) {
  // SIGSEGV and signals without a case keep this code.
  uint32_t code = 0xC0000005u;  // access violation
  switch (signal) {
    case SIGILL: code = si_code == ILL_PRVOPC ? 0xC0000096u : 0xC000001Du; break;
    case SIGBUS: code = si_code == BUS_ADRALN ? 0x80000002u : 0xC0000006u; break;
    case SIGFPE:
      switch (si_code) {
        case FPE_INTDIV: code = 0xC0000094u; break;
        case FPE_INTOVF: code = 0xC0000095u; break;
        case FPE_FLTDIV: code = 0xC000008Eu; break;
        case FPE_FLTOVF: code = 0xC0000091u; break;
        case FPE_FLTUND: code = 0xC0000093u; break;
        case FPE_FLTRES: code = 0xC000008Fu; break;
        case FPE_FLTINV: code = 0xC0000090u; break;
        default: code = 0xC0000090u; break;
      }
      break;
    default: break;
  }
  return {code, 0, address};
}

// The longest result is 19 + 8 + 11 + 8 + 10 + 8 = 64 characters plus the NUL, which fits the
// caller's 80 bytes. The returned length leaves out the NUL.
unsigned qdgl_gs_format_exception(char* out, const qdgl_gs_exception_words& w) {
  char* p = put_text(out, "Exception: Code: 0x");
  p = put_hex(p, w.code);
  p = put_text(p, "  Flags: 0x");
  p = put_hex(p, w.flags);
  p = put_text(p, "  Addr: 0x");
  p = put_hex(p, w.address);
  *p = '\0';
  return static_cast<unsigned>(p - out);
}

void qdgl_gs_trc_exp_filter(int signal, siginfo_t* info, void* context) {
  const int si_code = info != nullptr ? info->si_code : 0;
  trace_and_exit(qdgl_gs_exception_for_signal(signal, si_code, fault_address(info, context)),
                 128 + signal);
}

void qdgl_gs_trc_exp::quiet_termination() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa = {};
    sa.sa_sigaction = qdgl_gs_trc_exp_filter;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // With an empty mask, a fault of another kind can still interrupt the handler; the count in
    // trace_and_exit then ends the process.
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < 4; ++i) sigaction(kSignals[i], &sa, &g_previous[i]);
    g_previous_terminate = std::set_terminate(quiet_terminate);
    // Set last, so a caller that reads true knows that the handlers are in place.
    g_installed.store(true);
  });
}

bool qdgl_gs_trc_exp::installed() { return g_installed.load(); }

QDGL_NAMESPACE_END
