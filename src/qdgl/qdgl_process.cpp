// Child processes started synchronously, asynchronously or detached, and
// the launcher of single-instance daemons (core build).
#include "qdgl_process.h"

#include <stdlib.h>
#include <string.h>

#include <memory>

#include "qdgl_output.h"
#include "qdgl_process_os.h"
#include "qdgl_sync.h"
#include "qdwin/errors.h"

// Starts child processes through a replaceable table of system calls and waits for them. launch()
// keeps the new child's handle, collect() later trades that handle for the exit code, and
// get_result() answers only while no handle is held. The sync, async and daemon classes build on
// this with a fixed mode, and the sync one collects in its constructor. qdgl_process_make_daemon()
// runs in two processes: the launcher creates a named semaphore and waits on it, while the
// instance it started prepares its streams and directory.
QDGL_NAMESPACE_BEGIN

namespace {

qdgl_process_os_calls real_calls() {
  return {qdwin::create_process,       qdwin::wait_process,      qdwin::get_exit_code_process,
          qdwin::close_process,        qdwin::close_std_handles, qdwin::set_std_error_file,
          qdwin::set_current_directory};
}

[[noreturn]] void throw_should_not_execute(const char* file, int line) {
  throw exc_should_not_execute_t(file, line, "exc_should_not_execute");
}

// Throws the calling thread's last Windows error; a failure that left none
// is still thrown (as ERROR_GEN_FAILURE), never taken for success.
[[noreturn]] void throw_system_error(const char* file, int line) {
  uint32_t e = qdwin::get_last_error();
  if (e == 0) e = qdwin::ERROR_GEN_FAILURE;
  exc_t::throw_w32_error(file, line, e);
  throw_should_not_execute(file, line);
}

uint32_t creation_flags(qdgl_process::mode m) {
  // The switch is on the int value so that a mode outside the enumerators reaches the default and
  // throws; launch() asks for the flags first, so nothing has been started by then.
  switch (static_cast<int>(m)) {
    case qdgl_process::daemon_mode:
      return qdwin::DETACHED_PROCESS | qdwin::CREATE_NEW_PROCESS_GROUP;
    case qdgl_process::async_mode: return qdwin::DETACHED_PROCESS;
    case qdgl_process::sync_mode: return 0;
    default: throw exc_invalid_parameter_t(__FILE__, __LINE__, "exc_invalid_parameter");
  }
}

}  // namespace

// The table is filled on first use and handed out by reference: a replaced entry takes effect at
// the next call, for objects that already hold a child too.
qdgl_process_os_calls& qdgl_process_os() {
  static qdgl_process_os_calls calls = real_calls();
  return calls;
}

void qdgl_process_reset_os() { qdgl_process_os() = real_calls(); }

// Processes.

qdgl_process::qdgl_process() : handle_(nullptr), exit_code_(0) {}

namespace {

// Ends an argument list however its user leaves.
struct va_end_on_exit {
  va_list& args;
  ~va_end_on_exit() { va_end(args); }
};

}  // namespace

qdgl_process::qdgl_process(const char* program, mode m, const char* first_argument, ...)
    : handle_(nullptr), exit_code_(0) {
  va_list args;
  va_start(args, first_argument);
  const va_end_on_exit end{args};
  init(program, m, first_argument, args);
}

qdgl_process::qdgl_process(const char* program, mode m, const char* first_argument, va_list args)
    : handle_(nullptr), exit_code_(0) {
  init(program, m, first_argument, args);
}

qdgl_process::~qdgl_process() {
  if (handle_) qdgl_process_os().close_process(handle_);
}

// Joins the parts with single spaces and adds no quoting: "prog", "a", "b", null becomes "prog a
// b". The list must end with a null pointer; when first_argument itself is null, the variable
// arguments are not read at all.
void qdgl_process::init(const char* program, mode m, const char* first_argument, va_list args) {
  if (!program) throw exc_invalid_parameter_t(__FILE__, __LINE__, "exc_invalid_parameter");
  std::string line = program;
  if (first_argument) {
    line += ' ';
    line += first_argument;
    va_list rest;
    // Reads through a copy, so the caller's list stays where it was and the caller still ends it
    // itself.
    va_copy(rest, args);
    for (const char* a = va_arg(rest, const char*); a; a = va_arg(rest, const char*)) {
      line += ' ';
      line += a;
    }
    va_end(rest);
  }
  launch(line, m);
}

void qdgl_process::start(const char* program, mode m) {
  if (!program) throw exc_invalid_parameter_t(__FILE__, __LINE__, "exc_invalid_parameter");
  launch(program, m);
}

// The old handle is closed only after the new child exists, so a failed start throws with the
// earlier child and exit code untouched.
void qdgl_process::launch(const std::string& command_line, mode m) {
  const uint32_t flags = creation_flags(m);
  qdwin::process_handle h = qdgl_process_os().create_process(command_line.c_str(), flags);
  if (!h) throw_system_error(__FILE__, __LINE__);
  // A child held before is let go (it runs on), not leaked.
  if (handle_) qdgl_process_os().close_process(handle_);
  handle_ = h;
  exit_code_ = 0;
}

unsigned long qdgl_process::get_result() {
  if (handle_) throw exc_object_busy_t(__FILE__, __LINE__, "exc_object_busy");
  return exit_code_;
}

void qdgl_process::collect() {
  if (collect(qdwin::INFINITE) != 0) throw_should_not_execute(__FILE__, __LINE__);
}

// Returns 0 once the child has ended and its code is stored, or 1 when ms ran out; after a 1 the
// handle is still held and the call may be repeated. A timeout under a negative ms, which sets no
// limit, is an error.
int qdgl_process::collect(long ms) {
  // No child to wait for: as a wait on a null handle fails.
  if (!handle_) exc_t::throw_w32_error(__FILE__, __LINE__, qdwin::ERROR_INVALID_HANDLE);
  switch (qdgl_process_os().wait_process(handle_, ms)) {
    case qdwin::WAIT_OBJECT_0: break;
    case qdwin::WAIT_TIMEOUT:
      if (ms >= 0) return 1;
      throw_should_not_execute(__FILE__, __LINE__);
    case qdwin::WAIT_FAILED: throw_system_error(__FILE__, __LINE__);
    default: throw_should_not_execute(__FILE__, __LINE__);
  }
  uint32_t code = 0;
  if (!qdgl_process_os().get_exit_code_process(handle_, &code) || code == qdwin::STILL_ACTIVE)
    throw_should_not_execute(__FILE__, __LINE__);
  qdwin::process_handle h = handle_;
  // Cleared before the close, so that if the close fails and throws, the destructor does not close
  // the same handle again and get_result() can still give the code.
  handle_ = nullptr;
  exit_code_ = code;
  if (!qdgl_process_os().close_process(h)) throw_should_not_execute(__FILE__, __LINE__);
  return 0;
}

qdgl_process_sync::qdgl_process_sync(const char* command) {
  start(command, sync_mode);
  collect();
}

qdgl_destroyable::~qdgl_destroyable() = default;

qdgl_process_non_sync::qdgl_process_non_sync() = default;

qdgl_process_non_sync::qdgl_process_non_sync(const char* command, mode m) { start(command, m); }

void qdgl_process_non_sync::wait() { collect(); }

int qdgl_process_non_sync::wait(long milliseconds) { return collect(milliseconds); }

qdgl_process_async::qdgl_process_async(const char* command)
    : qdgl_process_non_sync(command, async_mode) {}

qdgl_process_daemon::qdgl_process_daemon(const char* command)
    : qdgl_process_non_sync(command, daemon_mode) {}

qdgl_process_daemon::qdgl_process_daemon(const char* program, const char* first_argument, ...) {
  va_list args;
  va_start(args, first_argument);
  const va_end_on_exit end{args};
  init(program, daemon_mode, first_argument, args);
}

// Daemons.

namespace {

// The launching instance: starts "argv[0] daemon" and waits for its ready
// post.  A daemon instance that ends before it posted is a failure whatever
// its exit code; one that posted and then ended has still reported ready.
int launch_daemon(const char* program, const char* ready_name) {
  const bool was_quiet = exc_t::be_quiet(true);
  qdgl_sync_sema_shared* ready = nullptr;
  // Creating the semaphore doubles as the single-instance test: if the name exists, another daemon
  // holds it. It must also come before the child, which needs it in place to post. The quiet
  // setting is put back on every way out of here.
  try {
    ready = new qdgl_sync_sema_shared(ready_name, qdgl_action_create, qdgl_sync_sema::state_reset);
  } catch (const exc_already_exists_t&) {
    exc_t::be_quiet(was_quiet);
    qdgl_output_file& err = qdgl_output_file::std_error();
    err << "Ravelmoor Daemon is already running\r\n"
        << "\tyou may kill it using " << program << " off\r\n"
        << "\tor using the Task Manager (Ctrl-Alt-Delete T)\r\n";
    err.flush();
    exit(2);
  } catch (...) {
    exc_t::be_quiet(was_quiet);
    throw;
  }
  exc_t::be_quiet(was_quiet);
  std::unique_ptr<qdgl_sync_sema_shared> ready_hold(ready);
  std::unique_ptr<qdgl_process_daemon> child(
      new qdgl_process_daemon(program, "daemon", static_cast<const char*>(nullptr)));
  // There is no overall limit: a daemon that is alive but slow keeps the launcher looping, about
  // 5.1 seconds a round.
  for (;;) {
    if (ready->wait(5000) == qdgl_wait_acquired) return 1;
    if (child->wait(100) == 0) {
      // The daemon may have posted after the wait above timed out and then ended within the 100
      // ms, so the semaphore is looked at once more before this counts as a failure.
      if (ready->wait(0) == qdgl_wait_acquired) return 1;
      const uint32_t code = static_cast<uint32_t>(child->get_result());
      exc_t::throw_w32_error(__FILE__, __LINE__, code);
      // Reached when the call above returns without throwing for this code, so an early end is
      // still reported.
      throw exc_unexpected_t(__FILE__, __LINE__, "the daemon ended before it reported ready");
    }
  }
}

}  // namespace

// Returns 1 in the launcher once the daemon is ready and 0 in the daemon instance, which then
// carries on as the service. Nothing here posts ready_name for the daemon: its caller has to, or
// the launcher keeps waiting.
int qdgl_process_make_daemon(int argc, const char** argv, const char* ready_name,
                             const char* log_name) {
  if (argc != 2) throw exc_assertion_failed_t(__FILE__, __LINE__, "assertion failed: argc == 2");
  if (strcmp(argv[1], "on") == 0) return launch_daemon(argv[0], ready_name);
  if (strcmp(argv[1], "daemon") != 0)
    throw exc_assertion_failed_t(__FILE__, __LINE__,
                                 "assertion failed: qdgl_str_compare(argv[1], \"daemon\") == 0");
  // Standard handles go to /dev/null rather than away, so that the files
  // opened later never take descriptors 0 to 2.
  if (!qdgl_process_os().close_std_handles()) throw_system_error(__FILE__, __LINE__);
  if (!qdgl_process_os().set_std_error_file(log_name)) throw_system_error(__FILE__, __LINE__);
  if (!qdgl_process_os().set_current_directory("/")) throw_system_error(__FILE__, __LINE__);
  return 0;
}

// True means only that the stop request was posted, not that the daemon has ended. A missing
// semaphore and any other library exception both give false.
bool qdgl_process_stop_daemon(const char* stop_name) {
  try {
    qdgl_sync_sema_shared stop(stop_name, qdgl_action_open);
    stop.post();
    return true;
  } catch (const exc_t&) {
    return false;
  }
}

QDGL_NAMESPACE_END
