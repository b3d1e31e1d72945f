// qdwinproc internals: the process object, shared by the child calls
// (winproc.cpp), the exit records (exit_record.cpp) and the process list
// (proc_list.cpp).
//
// A handle is a child of ours (child: reaped by waitpid, its status ours)
// or a process opened by id (its end seen on the process descriptor only).
// State: running --end seen (reaped, or descriptor readable)--> ended; the
// exit code is fixed at that step and never changes.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace qdwin {

struct process_object {
  pid_t pid;
  int pidfd;  // -1 when the system gives none (children only: waits then poll)
  bool child;
  bool ended;
  uint32_t exit_code;
  uint64_t start_time;  // clock ticks after boot (/proc stat), 0 when unknown
};

namespace winproc_impl {

// The start time of pid, 0 when it does not exist (or is unreadable).
uint64_t start_time_of(pid_t pid);

// Record kinds: ended through exit_process, or killed by terminate_process.
constexpr char kExited = 'e';
constexpr char kKilled = 'k';

// What a shell sees of a 32-bit code.
inline int shell_status(uint32_t code) {
  const int low = static_cast<int>(code & 0xFF);
  return code == 0 ? 0 : low != 0 ? low : 1;
}

// Writes the record of the process (pid, start); false when the private
// directory is unusable.
bool write_record(pid_t pid, uint64_t start, char kind, uint32_t code);
// Reads it; remove: delete it once read (its parent does).  false when none.
bool read_record(pid_t pid, uint64_t start, char* kind, uint32_t* code, bool remove);

}  // namespace winproc_impl
}  // namespace qdwin
