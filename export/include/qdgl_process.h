// qdgl_process.h: child processes and single-instance daemons (core build).
//
// A qdgl_process starts a child from a program and its arguments: the
// command line is the program followed by each argument after one blank,
// unquoted (an argument holding a blank reaches the child as two words),
// and the child is started from that line directly, never through a shell
// (qdwin/winproc.h: program search, no inherited descriptors).  The mode
// chooses how it is started:
//   daemon_mode  detached (own session, standard handles on /dev/null) in a
//                process group of its own;
//   async_mode   detached;
//   sync_mode    sharing the parent's standard handles.
// qdgl_process_sync runs a child to its end in its constructor;
// qdgl_process_async and qdgl_process_daemon start it and wait later.
// Destroying an object never stops its child.
//
// qdgl_process_make_daemon turns a command-line program into a
// single-instance daemon: "prog on" relaunches "prog daemon" detached, waits
// until that instance posts the named semaphore ready_name, and returns 1;
// "prog daemon" detaches from its standard handles (standard error becomes
// the file log_name) and returns 0.  The daemon instance must open
// ready_name, post it once it serves and keep it open while it runs: a
// later "prog on" then prints that the daemon is already running and ends
// the process with exit code 2.  "prog off" is the program's own command.
//
// Failures:
//   - a mode other than the three: exc_invalid_parameter_t
//     ("exc_invalid_parameter"); a null program as well;
//   - a child that cannot be started: the exception of the Windows error
//     (exc_does_not_exist_t for a program that is not found); a failed wait
//     likewise; an impossible wait outcome or a failure to read the exit
//     code: exc_should_not_execute_t ("exc_should_not_execute");
//   - get_result while a child is held (never waited for, or running):
//     exc_object_busy_t ("exc_object_busy");
//   - make_daemon: argc other than 2 or an unknown argv[1]:
//     exc_assertion_failed_t; a daemon instance that ends before it posted
//     ready_name: the exception of its exit code taken as a Windows error,
//     or exc_unexpected_t when that code is 0.
//
// Threads: one process object is used by one thread at a time.
// qdgl_process_make_daemon is called once, at the start of main, before
// other threads exist.
#pragma once

#if !defined(QDGL_BUILD_CORE)
#error "qdgl_process.h belongs to the core build (link qdgl)"
#endif

#include <stdarg.h>
#include <stdint.h>

#include <string>

#include "qdgl_build.h"
#include "qdgl_exc.h"
#include "qdwin/winproc.h"

QDGL_NAMESPACE_BEGIN

class qdgl_process {
 public:
  enum mode { daemon_mode = 0, async_mode = 1, sync_mode = 2 };

  // No child.
  qdgl_process();
  // Starts program with the arguments from first_argument up to a null
  // pointer (first_argument null: the program alone).  End the list with
  // (const char*)nullptr: a bare nullptr as fourth argument would choose the
  // va_list form.
  qdgl_process(const char* program, mode m, const char* first_argument, ...);
  qdgl_process(const char* program, mode m, const char* first_argument, va_list args);
  qdgl_process(const qdgl_process&) = delete;
  qdgl_process& operator=(const qdgl_process&) = delete;
  // Lets go of the child's handle; the child runs on.
  virtual ~qdgl_process();

  // Starts a child as the constructor does; a child held before is let go.
  void init(const char* program, mode m, const char* first_argument, va_list args);
  // The exit code collected by a wait.
  unsigned long get_result();

 protected:
  // Starts program alone.
  void start(const char* program, mode m);
  // Waits without limit for the child's end and collects it.
  void collect();
  // Waits at most ms (negative: without limit): 1 when the time ran out, 0
  // when the end was collected.
  int collect(long ms);

 private:
  void launch(const std::string& command_line, mode m);

  qdwin::process_handle handle_;
  uint32_t exit_code_;
};

// Runs command (no further arguments) sharing the parent's standard handles
// and waits for its end; get_result() then gives its exit code.
class qdgl_process_sync : public qdgl_process {
 public:
  explicit qdgl_process_sync(const char* command);
};

// A base without data, through which a child object may also be destroyed.
class qdgl_destroyable {
 public:
  virtual ~qdgl_destroyable();
};

// A child that is waited for later.
class qdgl_process_non_sync : public qdgl_process, public qdgl_destroyable {
 public:
  qdgl_process_non_sync();
  qdgl_process_non_sync(const char* command, mode m);

  // Waits without limit for the child's end and collects its exit code.
  void wait();
  // Waits at most milliseconds (negative: without limit): 1 when the time
  // ran out (the child is still held; wait again), 0 when the child ended
  // (exit code collected).  Without a child both waits throw the exception
  // of ERROR_INVALID_HANDLE (exc_invalid_handle_t).
  int wait(long milliseconds);
};

class qdgl_process_async : public qdgl_process_non_sync {
 public:
  explicit qdgl_process_async(const char* command);
};

class qdgl_process_daemon : public qdgl_process_non_sync {
 public:
  explicit qdgl_process_daemon(const char* command);
  // program with the arguments up to a null pointer.
  qdgl_process_daemon(const char* program, const char* first_argument, ...);
};

// 1 in the launching instance ("on") once the daemon instance is ready, 0 in
// the daemon instance ("daemon") after it detached.
int qdgl_process_make_daemon(int argc, const char** argv, const char* ready_name,
                             const char* log_name);

// The program's "off" command: posts the running daemon instance's stop
// semaphore stop_name (a shared semaphore it created).  true once posted;
// false, posting nothing, when no instance holds stop_name or the post
// fails.  Any thread.
bool qdgl_process_stop_daemon(const char* stop_name);

QDGL_NAMESPACE_END
