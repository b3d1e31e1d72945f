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

QDGL_NAMESPACE_BEGIN

namespace {

std::atomic<bool> quiet_flag{false};

void trace_text(uint32_t hook, uint32_t id, uint32_t value, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void trace_text(uint32_t hook, uint32_t id, uint32_t value, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  qdgl_trc_write(hook, id, value, format, ap);
  va_end(ap);
}

template <class E>
[[noreturn]] void raise(const char* file, int line, const char* text) {
  throw E(file, line, text);
}

using raiser = void (*)(const char*, int, const char*);

struct by_code {
  uint32_t code;
  raiser raise;
};

// Every class with a code of its own that both builds have.
const by_code kByCode[] = {
    {0x20030000u, raise<exc_assertion_failed_t>},
    {0x20030001u, raise<exc_precondition_failed_t>},
    {0x20030002u, raise<exc_postcondition_failed_t>},
    {0x20030003u, raise<exc_invariant_failed_t>},
    {0x20030004u, raise<exc_should_not_execute_t>},
    {0x20030005u, raise<exc_not_implemented_t>},
    {0x20030006u, raise<exc_out_of_range_t>},
    {0x20030007u, raise<exc_range_underflow_t>},
    {0x20030008u, raise<exc_range_overflow_t>},
    {0x20000000u, raise<exc_invalid_parameter_t>},
    {0x20030009u, raise<exc_invalid_parameter_type_t>},
    {0x2003000Au, raise<exc_domain_underflow_t>},
    {0x2003000Bu, raise<exc_unexpected_end_of_input_t>},
    {0x2003000Cu, raise<exc_domain_overflow_t>},
    {0x2003000Du, raise<exc_invalid_handle_t>},
    {0x2003000Eu, raise<exc_invalid_address_t>},
    {0x2003000Fu, raise<exc_invalid_name_t>},
    {0x20030010u, raise<exc_invalid_token_t>},
    {0x20030011u, raise<exc_invalid_grammar_t>},
    {0x20030012u, raise<exc_invalid_state_t>},
    {0x20030013u, raise<exc_state_underflow_t>},
    {0x20030014u, raise<exc_state_overflow_t>},
    {0x20030015u, raise<exc_invalid_cast_t>},
    {0x20030016u, raise<exc_invalid_operation_t>},
    {0x20030017u, raise<exc_invalid_protocol_t>},
    {0x20030018u, raise<exc_hardware_error_t>},
    {0x20000001u, raise<exc_not_enough_memory_t>},
    {0x2003001Bu, raise<exc_not_enough_disk_t>},
    {0x2003001Cu, raise<exc_not_enough_handles_t>},
    {0x2003001Du, raise<exc_interrupt_t>},
    {0x20000002u, raise<exc_timeout_t>},
    {0x2003001Eu, raise<exc_object_busy_t>},
    {0x2003001Fu, raise<exc_would_deadlock_t>},
    {0x20030020u, raise<exc_owner_died_t>},
    {0x20030021u, raise<exc_already_exists_t>},
    {0x20030022u, raise<exc_does_not_exist_t>},
    {0x20030023u, raise<exc_end_of_input_t>},
    {0x20030024u, raise<exc_permission_denied_t>},
    {0x20030025u, raise<exc_unexpected_t>},
};

#if defined(QDGL_BUILD_CORE)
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
  const size_t n = strnlen(shown, sizeof text - 1);
  memcpy(text, shown, n);
  text[n] = '\0';
  if (!quiet_flag.load(std::memory_order_relaxed)) qdgl_exc_write_std_error(text);
}

exc_t::~exc_t() = default;

void exc_t::throw_qdgl_error(const char* file, int line, uint32_t code, const char* text) {
  if (code == 0) return;
  for (const by_code& m : kByCode)
    if (m.code == code) m.raise(file, line, text);
  throw exc_unmapped_t(file, line, text, code);
}

#if defined(QDGL_BUILD_CORE)

void exc_t::throw_w32_error(const char* file, int line, uint32_t error) {
  if (error == 0) return;
  for (const by_w32& m : kByW32)
    if (m.error == error) m.raise(file, line, m.text);
  throw exc_unmapped_t(file, line, "unmapped W32 error", error);
}

void exc_t::throw_w32_error(const char* file, int line, uint32_t error, const char* name) {
  if (error == 0) return;
  if (!name) throw_w32_error(file, line, error);
  for (const by_w32& m : kByW32)
    if (m.error == error) m.raise(file, line, name);
  throw exc_unmapped_t(file, line, name, error);
}

void exc_t::throw_tcpip_error(const char* file, int line, uint32_t error) {
  if (error == 0) return;
  throw exc_comm_failure_t(file, line, "unmapped tcpip error");
}

#else  // QDGL_BUILD_COMPAT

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
  snprintf(text, sizeof text, "%s ( %s ) ", message, name ? name : "");
  throw exc_unmapped_t(file, line, text, error);
}

void exc_t::throw_tcpip_error(const char* file, int line, uint32_t error) {
  throw_w32_error(file, line, error);
}

exc_t* exc_t::get_current() { return nullptr; }

#endif

void exc_t::throw_last_w32_error(const char* file, int line) {
  throw_w32_error(file, line, qdwin::get_last_error());
}

void exc_t::throw_last_w32_error(const char* file, int line, const char* name) {
  throw_w32_error(file, line, qdwin::get_last_error(), name);
}

void exc_t::throw_last_tcpip_error(const char* file, int line) {
  throw_tcpip_error(file, line, qdwin::get_last_error());
}

void exc_t::throw_qdpl_error(const char* file, int line, unsigned long rc) {
  if (rc == 0) return;
  throw exc_unmapped_t(file, line, "unmapped QDPL error", static_cast<uint32_t>(rc));
}

void exc_t::throw_qdgs_error(const char* file, int line, unsigned long rc) {
  if (rc == 0) return;
  throw exc_unmapped_t(file, line, "unmapped GVK error", static_cast<uint32_t>(rc));
}

bool exc_t::be_quiet(bool quiet) { return quiet_flag.exchange(quiet); }

QDGL_NAMESPACE_END
