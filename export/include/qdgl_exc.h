// qdgl_exc.h: the exception family of the general library.
//
// Every class component reports a failure by throwing an object of the
// exc_t family; procedural interfaces catch it at their border and return
// its `code`.  Each class's own constructor sets its 32-bit status code
// (0x2003nnnn, or one of the generic 0x20000000..0x20000002); the classes
// marked "takes" below take the code as an argument and are thrown with an
// explicit code or through their subclasses.
//
// Construction of any exception (on the throwing thread):
//   - traces a "constructed" record (hook origin|0x1E0000, id 0x14010000,
//     the object's address) with the text "%s\nfile: %s; line: %d; error:
//     %#lx = %ld" when trcevents has 0x800, and the same text as an
//     exception record (origin|0x070000, id 0x14010100) when it has 0x40;
//   - keeps at most 159 characters of the text;
//   - unless be_quiet(true) was called, writes the text and "\r\n\r\n" to
//     the process's standard error.
// Copies (made when thrown or caught by value) copy the fields silently;
// every object's destruction traces a "destroyed" record under 0x800.
// Construction never fails visibly.
//
// Convention: a thrower with nothing more to say passes the class name
// without its "_t" as the text ("exc_already_exists").
//
// The static conversion functions return when given 0 and otherwise throw
// the matching class; any code that no class owns becomes exc_unmapped_t
// with that code, so converting back gives the same number.
//
// Thread-safe; be_quiet sets one process-wide flag without a lock.
#pragma once

#include <stdint.h>

#include "qd_status.h"
#include "qdgl_build.h"

QDGL_NAMESPACE_BEGIN

class exc_t : public qdgl_trc_class<0x14010000u, exc_t> {
 public:
  exc_t(const char* file, int line, const char* text, uint32_t code);
  exc_t(const exc_t& other) = default;
  exc_t& operator=(const exc_t& other) = default;
  virtual ~exc_t();

  // Throws the class whose own code `code` is, with (file, line, text);
  // codes that no class of this build owns throw exc_unmapped_t(code).
  static void throw_qdgl_error(const char* file, int line, uint32_t code, const char* text);

  // Windows errors.  Core build: the common errors map to classes of their
  // own (2, 3 does_not_exist; 6 invalid_handle; 123 invalid_name; 87
  // invalid_parameter; 288 precondition_failed; 4 not_enough_handles; 105
  // owner_died; 8 not_enough_memory; 5 permission_denied), any other to
  // exc_unmapped_t with the Windows error as code and the text "unmapped W32
  // error"; the form with a name uses the name as text.  Compatibility build:
  // every error throws exc_unmapped_t with the Windows error as code and the
  // system's message as text (with " ( name ) " appended in the named form).
  static void throw_w32_error(const char* file, int line, uint32_t error);
  static void throw_w32_error(const char* file, int line, uint32_t error, const char* name);
  // The same with the calling thread's last Windows error.
  static void throw_last_w32_error(const char* file, int line);
  static void throw_last_w32_error(const char* file, int line, const char* name);

  // Socket errors.  Core build: exc_comm_failure_t "unmapped tcpip error";
  // compatibility build: as throw_w32_error.
  static void throw_tcpip_error(const char* file, int line, uint32_t error);
  static void throw_last_tcpip_error(const char* file, int line);

  // Return codes of the platform layer and of the group services client:
  // exc_unmapped_t "unmapped QDPL error" / "unmapped GVK error" with code rc.
  static void throw_qdpl_error(const char* file, int line, unsigned long rc);
  static void throw_qdgs_error(const char* file, int line, unsigned long rc);

  // Sets the quiet flag (no standard-error output; tracing goes on) and
  // returns its previous value.  Initially false.
  static bool be_quiet(bool quiet);

#if defined(QDGL_BUILD_COMPAT)
  // Always null.
  static exc_t* get_current();
#endif

  uint32_t code;
  const char* file;  // the thrower's string literal; not copied
  int line;
  char text[160];
};

// Subclasses add no fields.  QDGL_EXC_OWN: a class with its own code;
// QDGL_EXC_TAKES: a class that takes the code; QDGL_EXC_BOTH: a class with
// its own code whose subclasses pass theirs.
#define QDGL_EXC_OWN(name, base, own)                                                   \
  class name : public base {                                                            \
   public:                                                                              \
    name(const char* file, int line, const char* text) : base(file, line, text, own) {} \
  };
#define QDGL_EXC_TAKES(name, base)                                    \
  class name : public base {                                          \
   public:                                                            \
    name(const char* file, int line, const char* text, uint32_t code) \
        : base(file, line, text, code) {}                             \
  };
#define QDGL_EXC_BOTH(name, base, own)                                                  \
  class name : public base {                                                            \
   public:                                                                              \
    name(const char* file, int line, const char* text) : base(file, line, text, own) {} \
    name(const char* file, int line, const char* text, uint32_t code)                   \
        : base(file, line, text, code) {}                                               \
  };

QDGL_EXC_TAKES(exc_logic_t, exc_t)
QDGL_EXC_BOTH(exc_assertion_failed_t, exc_logic_t, QDGL_RC_ASSERTION_FAILED)
QDGL_EXC_OWN(exc_precondition_failed_t, exc_assertion_failed_t, QDGL_RC_PRECONDITION_FAILED)
QDGL_EXC_OWN(exc_postcondition_failed_t, exc_assertion_failed_t, QDGL_RC_POSTCONDITION_FAILED)
QDGL_EXC_OWN(exc_invariant_failed_t, exc_assertion_failed_t, QDGL_RC_INVARIANT_FAILED)
QDGL_EXC_OWN(exc_should_not_execute_t, exc_assertion_failed_t, QDGL_RC_SHOULD_NOT_EXECUTE)
QDGL_EXC_OWN(exc_not_implemented_t, exc_assertion_failed_t, QDGL_RC_NOT_IMPLEMENTED)
QDGL_EXC_BOTH(exc_out_of_range_t, exc_logic_t, QDGL_RC_OUT_OF_RANGE)
QDGL_EXC_OWN(exc_range_underflow_t, exc_out_of_range_t, QDGL_RC_RANGE_UNDERFLOW)
QDGL_EXC_OWN(exc_range_overflow_t, exc_out_of_range_t, QDGL_RC_RANGE_OVERFLOW)
QDGL_EXC_BOTH(exc_invalid_parameter_t, exc_logic_t, QDPL_RC_INVALID_PARAMETER)
QDGL_EXC_OWN(exc_invalid_parameter_type_t, exc_invalid_parameter_t, QDGL_RC_INVALID_PARAMETER_TYPE)
QDGL_EXC_BOTH(exc_domain_underflow_t, exc_invalid_parameter_t, QDGL_RC_DOMAIN_UNDERFLOW)
QDGL_EXC_OWN(exc_unexpected_end_of_input_t, exc_domain_underflow_t, QDGL_RC_UNEXPECTED_END_OF_INPUT)
QDGL_EXC_OWN(exc_domain_overflow_t, exc_invalid_parameter_t, QDGL_RC_DOMAIN_OVERFLOW)
QDGL_EXC_OWN(exc_invalid_handle_t, exc_invalid_parameter_t, QDGL_RC_INVALID_HANDLE)
QDGL_EXC_OWN(exc_invalid_address_t, exc_invalid_parameter_t, QDGL_RC_INVALID_ADDRESS)
QDGL_EXC_OWN(exc_invalid_name_t, exc_invalid_parameter_t, QDGL_RC_INVALID_NAME)
QDGL_EXC_BOTH(exc_invalid_state_t, exc_logic_t, QDGL_RC_INVALID_STATE)
QDGL_EXC_OWN(exc_state_underflow_t, exc_invalid_state_t, QDGL_RC_STATE_UNDERFLOW)
QDGL_EXC_OWN(exc_state_overflow_t, exc_invalid_state_t, QDGL_RC_STATE_OVERFLOW)
QDGL_EXC_OWN(exc_invalid_cast_t, exc_logic_t, QDGL_RC_INVALID_CAST)
QDGL_EXC_OWN(exc_invalid_operation_t, exc_logic_t, QDGL_RC_INVALID_OPERATION)
QDGL_EXC_OWN(exc_invalid_protocol_t, exc_logic_t, QDGL_RC_INVALID_PROTOCOL)

QDGL_EXC_TAKES(exc_input_t, exc_t)
QDGL_EXC_OWN(exc_invalid_token_t, exc_input_t, QDGL_RC_INVALID_TOKEN)
QDGL_EXC_OWN(exc_invalid_grammar_t, exc_input_t, QDGL_RC_INVALID_GRAMMAR)

QDGL_EXC_TAKES(exc_runtime_t, exc_t)
QDGL_EXC_OWN(exc_hardware_error_t, exc_runtime_t, QDGL_RC_HARDWARE_ERROR)
#if defined(QDGL_BUILD_CORE)
QDGL_EXC_OWN(exc_server_died_t, exc_runtime_t, QDGL_RC_SERVER_DIED)
QDGL_EXC_OWN(exc_reopen_t, exc_runtime_t, QDGL_RC_REOPEN)
QDGL_EXC_OWN(exc_comm_failure_t, exc_runtime_t, QDGL_RC_COMM_FAILURE)
#endif
QDGL_EXC_TAKES(exc_not_enough_resources_t, exc_runtime_t)
QDGL_EXC_OWN(exc_not_enough_memory_t, exc_not_enough_resources_t, QDPL_RC_NO_MEMORY)
QDGL_EXC_OWN(exc_not_enough_disk_t, exc_not_enough_resources_t, QDGL_RC_NOT_ENOUGH_DISK)
QDGL_EXC_OWN(exc_not_enough_handles_t, exc_not_enough_resources_t, QDGL_RC_NOT_ENOUGH_HANDLES)
QDGL_EXC_TAKES(exc_timing_t, exc_runtime_t)
QDGL_EXC_OWN(exc_interrupt_t, exc_timing_t, QDGL_RC_INTERRUPT)
QDGL_EXC_OWN(exc_timeout_t, exc_timing_t, QDPL_RC_TIMEOUT)
QDGL_EXC_OWN(exc_object_busy_t, exc_timing_t, QDGL_RC_OBJECT_BUSY)
QDGL_EXC_OWN(exc_would_deadlock_t, exc_timing_t, QDGL_RC_WOULD_DEADLOCK)
QDGL_EXC_OWN(exc_owner_died_t, exc_runtime_t, QDGL_RC_OWNER_DIED)

QDGL_EXC_TAKES(exc_maybe_t, exc_t)
QDGL_EXC_OWN(exc_already_exists_t, exc_maybe_t, QDGL_RC_ALREADY_EXISTS)
QDGL_EXC_OWN(exc_does_not_exist_t, exc_maybe_t, QDGL_RC_DOES_NOT_EXIST)
QDGL_EXC_OWN(exc_end_of_input_t, exc_maybe_t, QDGL_RC_END_OF_INPUT)
QDGL_EXC_OWN(exc_permission_denied_t, exc_maybe_t, QDGL_RC_PERMISSION_DENIED)

QDGL_EXC_OWN(exc_unexpected_t, exc_t, QDGL_RC_UNEXPECTED)
QDGL_EXC_TAKES(exc_unmapped_t, exc_t)

#undef QDGL_EXC_OWN
#undef QDGL_EXC_TAKES
#undef QDGL_EXC_BOTH

class qdgl_output;
class qdgl_input;

// Text form of an exception: "exc ", the file name in single quotes, the
// line, the code in decimal and the text in single quotes, through the
// stream's own number and quoting formats.
qdgl_output& operator<<(qdgl_output& out, const exc_t& e);

// Throws exc_invalid_token_t whose text shows the input at hand:
// "Invalid token found near: <" + up to 80 characters read from in (up to a
// NUL or the end of input) + " ..." when the 80 ran out + ">".
[[noreturn]] void token_throw_fnc(const char* file, int line, qdgl_input& in);

QDGL_NAMESPACE_END
