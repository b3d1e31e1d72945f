// Child processes as CreateProcess and its process handle give them, and the
// standard handles and directory of the calling process.
//
//  - A command line is split into words as the Windows C run time splits it
//    (blanks and tabs separate words, double quotes group, backslashes
//    escape quotes) and the program is started with that argument vector
//    directly, never through a shell.  The first word names the program: a
//    word holding '/' is used as it is, otherwise the directory of the
//    running program, the current directory and then PATH are searched.
//  - The child inherits the environment and the current directory, and no
//    descriptor beyond the standard ones; signal dispositions and the mask
//    start at their defaults.  DETACHED_PROCESS: the child has no console:
//    its own session, and its standard handles on /dev/null.
//    CREATE_NEW_PROCESS_GROUP alone: a process group of its own.
//  - Exit codes are 32 bits.  exit_process and terminate_process leave the
//    code in a record of a per-user private directory (/tmp/qdwinproc-<uid>,
//    mode 0700, used only when it is a directory of this user's closed to
//    everybody else), named by the process id and its start time, so a
//    reused id never meets an old record.  The process's own exit status
//    is the code's low byte, or 1 when that is 0 and the code is not: what a
//    shell sees.  get_exit_code_process gives the recorded code when the
//    record agrees with how the process ended, else the exit status; a
//    child that ended by a signal without a record reads 128 + the signal.
//    A process opened by id (not our child) that ended without a record
//    reads 0, as its status is its parent's alone.  Records nobody read are
//    removed once their process has been gone for ten minutes.
//  - A handle keeps its process (a process descriptor): once that process
//    ended, a new one with its id is never waited for nor terminated
//    through it.
//  - Closing the handle of a child that still runs never stops it, and the
//    child is still reaped when it ends (no zombie remains).
//
// Failures return null/false/WAIT_FAILED and set the last error (errors.h):
// ERROR_FILE_NOT_FOUND for a program that cannot be found.
//
// Threads: any call from any thread; one process handle is used by one
// thread at a time.  The standard-handle calls are meant for the start of
// main, before other threads exist.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qdwin/kobj.h"  // WAIT_OBJECT_0, WAIT_TIMEOUT, WAIT_FAILED, STILL_ACTIVE

namespace qdwin {

struct process_object;
using process_handle = process_object*;

// Creation flags.
enum : uint32_t {
  DETACHED_PROCESS = 0x8,
  CREATE_NEW_PROCESS_GROUP = 0x200,
};

// The words of a command line, as the child's argument vector.
std::vector<std::string> command_line_words(const char* command_line);

// Starts the command line's program.  An empty command line fails with
// ERROR_INVALID_PARAMETER.
process_handle create_process(const char* command_line, uint32_t flags);
// The user and group a child is to run as.
struct process_identity {
  uint32_t uid;
  uint32_t gid;
};

// Starts argv[0] with exactly these arguments (no shell, no splitting): a
// first word holding '/' is executed as it stands, relative to directory,
// otherwise it is searched as for create_process.  directory (null: the
// caller's) and identity (null: the caller's) are set in the child only,
// the identity (supplementary groups cleared, then gid, then uid) before the
// directory, so the directory is entered with the child's own rights.  The
// environment is inherited; descriptors, signals and exit codes as for
// create_process.
// Fails, with nothing started: an empty argv (ERROR_INVALID_PARAMETER); an
// identity other than the caller's when the caller is not root
// (ERROR_ACCESS_DENIED); a program not found, a directory that cannot be
// entered, an identity that cannot be taken or a failed exec, as the
// child's error (ERROR_FILE_NOT_FOUND for a missing program).
process_handle create_process_argv(const std::vector<std::string>& argv, const char* directory,
                                   const process_identity* identity, uint32_t flags);
uint32_t process_id(process_handle h);
// Waits at most ms (negative: without end) for the process to end:
// WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED.
uint32_t wait_process(process_handle h, long ms);
// The exit code, or STILL_ACTIVE while the process runs.
bool get_exit_code_process(process_handle h, uint32_t* code);
bool close_process(process_handle h);

// ---- 32-bit exit codes, other processes, the node's process list ----------

// ExitProcess: flushes the standard streams, records code and ends the
// process at once (no destructors, no atexit handlers).
[[noreturn]] void exit_process(uint32_t code);
// TerminateProcess: records code for the process and kills it (SIGKILL).
// ERROR_INVALID_HANDLE for null; ERROR_ACCESS_DENIED for a process that has
// already ended.  The caller's own pseudo handle (current_process() of
// qdwin/security.h) ends the caller.
bool terminate_process(process_handle h, uint32_t code);
// OpenProcess: a handle on the running process pid, of this user only.
// ERROR_INVALID_PARAMETER (87) when no such process runs (or it has ended),
// ERROR_ACCESS_DENIED for another user's.
process_handle open_process(uint32_t pid);

// EnumProcesses: the ids of the node's own processes -- those of this user
// whose environment names the caller's instance directory (QD_INSTANCE_DIR,
// else QD_INSTALL_DIR, compared once resolved) -- into ids (bytes long);
// *returned the bytes filled (== bytes: the array may have been too small).
// Processes of other nodes and users are never listed.
bool EnumProcesses(uint32_t* ids, uint32_t bytes, uint32_t* returned);
// GetModuleBaseName of the main module: the program file's name as Windows
// shows it ("meshmgr" runs as "meshmgr.exe"), copied with its terminator
// and cut to size; the length copied, 0 on failure (null handle or
// buffer: 6 / 87; a process that has ended: ERROR_INVALID_HANDLE).
uint32_t GetModuleBaseName(process_handle h, char* name, uint32_t size);
// The base name rule alone: the last part of path, ".exe" added unless it
// ends so (any case).
std::string windows_base_name(const std::string& path);

// Joins words into one command line with the Windows C run time's quoting,
// so command_line_words gives the words back.
std::string quoted_command_line(const std::vector<std::string>& words);
// GetCommandLine: the calling process's arguments, joined so.
std::string get_command_line();

// WaitForMultipleObjects over process handles, wait-any: WAIT_OBJECT_0 + the
// lowest index of an ended process, WAIT_TIMEOUT, or WAIT_FAILED (count 0
// or above MAXIMUM_WAIT_OBJECTS, a null handle: 87 / 6).  ms < 0: no end.
uint32_t wait_multiple(uint32_t count, const process_handle* handles, long ms);

// Reopens standard input, output and error on /dev/null, so that files
// opened later never take descriptors 0 to 2.
bool close_std_handles();
// Creates path anew (an existing file is emptied) for reading and writing,
// sharing both, and makes it the standard error.
bool set_std_error_file(const char* path);
bool set_current_directory(const char* path);

}  // namespace qdwin
