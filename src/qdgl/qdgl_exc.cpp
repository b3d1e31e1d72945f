// The exception family: construction with its trace records and standard
// error output, and the conversions from status codes, Windows errors,
// socket errors and outside libraries' return codes.
#include "qdgl_exc.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

#include "qdgl_exc_output.h"
#include "qdwin/errors.h"
#if defined(QDGL_BUILD_COMPAT)
#include "qdgl_w32_text.h"
#endif

// Turns return codes of several kinds into typed exceptions. Each throw function returns normally
// on 0, so a caller can wrap a call in it and simply go on after success. Other codes are looked
// up in a table of raisers or become exc_unmapped_t, which carries the number. The exc_t
// constructor does the reporting, so trace records and standard error output appear when an
// exception is built, even if it is caught at once. The core build maps Windows errors to classes
// of their own; the compatibility build reports them with the system's message text.
QDGL_NAMESPACE_BEGIN

namespace {

// Silences only the standard error line; the trace records do not depend on it. Relaxed loads are
// enough, as the flag guards no other data.
std::atomic<bool> quiet_flag{false};

void trace_text(uint32_t hook, uint32_t id, uint32_t value, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void trace_text(uint32_t hook, uint32_t id, uint32_t value, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  qdgl_trc_write(hook, id, value, format, ap);
  va_end(ap);
}

// Gives every exception class the same plain function signature, so that the tables can hold a
// pointer to the throw of each class.
template <class E>
[[noreturn]] void raise(const char* file, int line, const char* text) {
  throw E(file, line, text);
}

using raiser = void (*)(const char*, int, const char*);

// One row pairs a status code with the function that throws its class. The function must not
// return, because the lookup loop would go on to the next row.
struct by_code {
  uint32_t code;
  raiser raise;
};

// Every class with a code of its own that both builds have.
const by_code kByCode[] = {
    {QDGL_RC_ASSERTION_FAILED, raise<exc_assertion_failed_t>},
    {QDGL_RC_PRECONDITION_FAILED, raise<exc_precondition_failed_t>},
    {QDGL_RC_POSTCONDITION_FAILED, raise<exc_postcondition_failed_t>},
    {QDGL_RC_INVARIANT_FAILED, raise<exc_invariant_failed_t>},
    {QDGL_RC_SHOULD_NOT_EXECUTE, raise<exc_should_not_execute_t>},
    {QDGL_RC_NOT_IMPLEMENTED, raise<exc_not_implemented_t>},
    {QDGL_RC_OUT_OF_RANGE, raise<exc_out_of_range_t>},
    {QDGL_RC_RANGE_UNDERFLOW, raise<exc_range_underflow_t>},
    {QDGL_RC_RANGE_OVERFLOW, raise<exc_range_overflow_t>},
    {QDPL_RC_INVALID_PARAMETER, raise<exc_invalid_parameter_t>},
    {QDGL_RC_INVALID_PARAMETER_TYPE, raise<exc_invalid_parameter_type_t>},
    {QDGL_RC_DOMAIN_UNDERFLOW, raise<exc_domain_underflow_t>},
    {QDGL_RC_UNEXPECTED_END_OF_INPUT, raise<exc_unexpected_end_of_input_t>},
    {QDGL_RC_DOMAIN_OVERFLOW, raise<exc_domain_overflow_t>},
    {QDGL_RC_INVALID_HANDLE, raise<exc_invalid_handle_t>},
    {QDGL_RC_INVALID_ADDRESS, raise<exc_invalid_address_t>},
    {QDGL_RC_INVALID_NAME, raise<exc_invalid_name_t>},
    {QDGL_RC_INVALID_TOKEN, raise<exc_invalid_token_t>},
    {QDGL_RC_INVALID_GRAMMAR, raise<exc_invalid_grammar_t>},
    {QDGL_RC_INVALID_STATE, raise<exc_invalid_state_t>},
    {QDGL_RC_STATE_UNDERFLOW, raise<exc_state_underflow_t>},
    {QDGL_RC_STATE_OVERFLOW, raise<exc_state_overflow_t>},
    {QDGL_RC_INVALID_CAST, raise<exc_invalid_cast_t>},
    {QDGL_RC_INVALID_OPERATION, raise<exc_invalid_operation_t>},
    {QDGL_RC_INVALID_PROTOCOL, raise<exc_invalid_protocol_t>},
    {QDGL_RC_HARDWARE_ERROR, raise<exc_hardware_error_t>},
    {QDPL_RC_NO_MEMORY, raise<exc_not_enough_memory_t>},
    {QDGL_RC_NOT_ENOUGH_DISK, raise<exc_not_enough_disk_t>},
    {QDGL_RC_NOT_ENOUGH_HANDLES, raise<exc_not_enough_handles_t>},
    {QDGL_RC_INTERRUPT, raise<exc_interrupt_t>},
    {QDPL_RC_TIMEOUT, raise<exc_timeout_t>},
    {QDGL_RC_OBJECT_BUSY, raise<exc_object_busy_t>},
    {QDGL_RC_WOULD_DEADLOCK, raise<exc_would_deadlock_t>},
    {QDGL_RC_OWNER_DIED, raise<exc_owner_died_t>},
    {QDGL_RC_ALREADY_EXISTS, raise<exc_already_exists_t>},
    {QDGL_RC_DOES_NOT_EXIST, raise<exc_does_not_exist_t>},
    {QDGL_RC_END_OF_INPUT, raise<exc_end_of_input_t>},
    {QDGL_RC_PERMISSION_DENIED, raise<exc_permission_denied_t>},
    {QDGL_RC_UNEXPECTED, raise<exc_unexpected_t>},
};

#if defined(QDGL_BUILD_CORE)
// The text serves callers that give no name of their own; the overload with a name uses the same
// row but puts the name in its place.
struct by_w32 {
  uint32_t error;
  raiser raise;
  const char* text;
};

// Tested in this order.
const by_w32 kByW32[] = {
    {2, raise<exc_does_not_exist_t>, "does_not_exist (ERROR_FILE_NOT_FOUND)"},
    {3, raise<exc_does_not_exist_t>, "does_not_exist (ERROR_PATH_NOT_FOUND)"},
    {6, raise<exc_invalid_handle_t>, "invalid_handle (ERROR_INVALID_HANDLE)"},
    {123, raise<exc_invalid_name_t>, "invalid_name (ERROR_INVALID_NAME)"},
    {87, raise<exc_invalid_parameter_t>, "invalid_parameter (ERROR_INVALID_PARAMETER)"},
    {288, raise<exc_precondition_failed_t>, "precondition_failed (ERROR_NOT_OWNER)"},
    {4, raise<exc_not_enough_handles_t>, "not_enough_handles (ERROR_TOO_MANY_OPEN_FILES)"},
    {105, raise<exc_owner_died_t>, "owner_died (ERROR_SEM_OWNER_DIED)"},
    {8, raise<exc_not_enough_memory_t>, "not_enough_memory (ERROR_NOT_ENOUGH_MEMORY)"},
    {5, raise<exc_permission_denied_t>, "permission_denied (ERROR_ACCESS_DENIED)"},
};
#endif

}  // namespace

// The two trace records are switched by separate bits of trcevents, so one construction can write
// both, one or neither. The code is shown in hexadecimal and as a signed number: 0x80004005
// appears as -2147467259.
exc_t::exc_t(const char* f, int l, const char* t, uint32_t c)
    : qdgl_trc_class<0x14010000u, exc_t>(0), code(c), file(f), line(l) {
  const char* shown = t ? t : "";
  const char* where = f ? f : "";
  const long signed_code = static_cast<int32_t>(c);
  if (trcevents & 0x800u)
    trace_text(QDGL_TRC_ORIGIN | 0x1E0000u, 0x14010000u,
               static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)),
               "%s\nfile: %s; line: %d; error: %#lx = %ld", shown, where, l,
               static_cast<unsigned long>(c), signed_code);
  if (trcevents & 0x40u)
    trace_text(QDGL_TRC_ORIGIN | 0x070000u, 0x14010100u, 0,
               "%s\nfile: %s; line: %d; error: %#lx = %ld", shown, where, l,
               static_cast<unsigned long>(c), signed_code);
  // The text is copied, and cut to fit, because callers such as the compatibility build's
  // throw_w32_error pass a buffer on their own stack that is gone once the exception leaves them.
  const size_t n = strnlen(shown, sizeof text - 1);
  memcpy(text, shown, n);
  text[n] = '\0';
  if (!quiet_flag.load(std::memory_order_relaxed)) qdgl_exc_write_std_error(text);
}

exc_t::~exc_t() = default;

// The caller's text is used for mapped and unmapped codes alike. The throw after the loop is
// reached only when no row matches, and it keeps the code in the exception.
void exc_t::throw_qdgl_error(const char* file, int line, uint32_t code, const char* text) {
  if (code == 0) return;
  for (const by_code& m : kByCode)
    if (m.code == code) m.raise(file, line, text);
  throw exc_unmapped_t(file, line, text, code);
}

#if defined(QDGL_BUILD_CORE)

// Error 2, for example, throws exc_does_not_exist_t with the row's text; a number without a row
// keeps its value in exc_unmapped_t.
void exc_t::throw_w32_error(const char* file, int line, uint32_t error) {
  if (error == 0) return;
  for (const by_w32& m : kByW32)
    if (m.error == error) m.raise(file, line, m.text);
  throw exc_unmapped_t(file, line, "unmapped W32 error", error);
}

void exc_t::throw_w32_error(const char* file, int line, uint32_t error, const char* name) {
  if (error == 0) return;
  // The call without a name always throws here, since error is not 0, so the loop below never sees
  // a null name.
  if (!name) throw_w32_error(file, line, error);
  for (const by_w32& m : kByW32)
    if (m.error == error) m.raise(file, line, name);
  throw exc_unmapped_t(file, line, name, error);
}

// Every nonzero socket error gives the same class and text in this build; the number is not passed
// on.
void exc_t::throw_tcpip_error(const char* file, int line, uint32_t error) {
  if (error == 0) return;
  throw exc_comm_failure_t(file, line, "unmapped tcpip error");
}

#else  // QDGL_BUILD_COMPAT

// The class is exc_unmapped_t whatever the error, so code shared by both builds cannot rely on
// catching, say, exc_does_not_exist_t from here; it has to look at the code.
void exc_t::throw_w32_error(const char* file, int line, uint32_t error) {
  if (error == 0) return;
  char message[512];
  qdgl_w32_message(error, message, sizeof message);
  throw exc_unmapped_t(file, line, message, error);
}

void exc_t::throw_w32_error(const char* file, int line, uint32_t error, const char* name) {
  if (error == 0) return;
  char message[512];
  qdgl_w32_message(error, message, sizeof message);
  char text[1024];
  // The result reads "message ( name ) ", with nothing between the brackets' spaces for a null
  // name; snprintf cuts a long name so that the whole stays within 1023 characters.
  snprintf(text, sizeof text, "%s ( %s ) ", message, name ? name : "");
  throw exc_unmapped_t(file, line, text, error);
}

void exc_t::throw_tcpip_error(const char* file, int line, uint32_t error) {
  throw_w32_error(file, line, error);
}

exc_t* exc_t::get_current() { return nullptr; }

#endif

// Call this directly after the failing call, before anything else can change the last error. If
// the last error is 0, it returns without throwing.
void exc_t::throw_last_w32_error(const char* file, int line) {
  throw_w32_error(file, line, qdwin::get_last_error());
}

void exc_t::throw_last_w32_error(const char* file, int line, const char* name) {
  throw_w32_error(file, line, qdwin::get_last_error(), name);
}

void exc_t::throw_last_tcpip_error(const char* file, int line) {
  throw_tcpip_error(file, line, qdwin::get_last_error());
}

// The status table is not consulted, so even QDPL_RC_TIMEOUT, which has a row there, arrives as
// exc_unmapped_t. A caller that treats a timeout as a normal result must test for it first, as the
// timed wait of qdgl_pl_sync_sema does.
void exc_t::throw_qdpl_error(const char* file, int line, unsigned long rc) {
  if (rc == 0) return;
  throw exc_unmapped_t(file, line, "unmapped QDPL error", static_cast<uint32_t>(rc));
}

void exc_t::throw_qdgs_error(const char* file, int line, unsigned long rc) {
  if (rc == 0) return;
  throw exc_unmapped_t(file, line, "unmapped GVK error", static_cast<uint32_t>(rc));
}

// Returns the previous setting, swapped in one atomic step, so a caller can put it back
// afterwards.
bool exc_t::be_quiet(bool quiet) { return quiet_flag.exchange(quiet); }

QDGL_NAMESPACE_END
