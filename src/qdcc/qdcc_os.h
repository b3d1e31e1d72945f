// The operating-system calls of daemon control (the manager qdccmgr and the
// controller qdccd), behind one table that tests may replace: process
// creation, the proof that a pid still is the process a record names, its
// termination, the outside commands (the trace command, "net start crashnt")
// and the node shutdown request.
//
// Processes are only ever ended through a process descriptor (pidfd) that
// was opened before the proof, so a pid that the system hands to another
// process meanwhile never reaches that stranger: the descriptor names the
// process it was opened on, and a signal to an ended process fails.
//
// Called by the main thread of either program and by the controller's exit
// watcher (sleep only).  Replace entries only while no other thread uses the
// table (tests use qdtest::scoped_os); a replacement stays valid until
// qdcc_reset_os().
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qdwin/winproc.h"

struct qdcc_os_calls {
  // Starts argv[0] (an absolute path) with exactly argv, detached from any
  // console, at high priority when the system allows it; the child's
  // handle, or null with the Win32 error in *error.
  qdwin::process_handle (*create)(const std::vector<std::string>& argv, uint32_t* error);
  // A process descriptor of pid (close-on-exec), -1 when there is no such
  // process.
  int (*open_pid)(uint32_t pid);
  // Whether the process behind pidfd still runs (not a zombie) and runs the
  // program at path (its executable, resolved).
  bool (*runs_program)(int pidfd, uint32_t pid, const std::string& path);
  // The process whose thread tid is a component's daemon-control watcher
  // (by the watcher's thread name), 0 when there is none: how a component
  // is found once it has cleared its pid but still runs.
  uint32_t (*watcher_process)(uint32_t tid);
  // SIGKILL through the descriptor; false when the process had ended.
  bool (*kill)(int pidfd);
  // Runs argv[0] with exactly argv (never a shell), waits for it at most
  // timeout_ms; its exit code, or 0xFFFFFFFF when it could not be run or
  // did not end in time (it is then killed).
  uint32_t (*run)(const std::vector<std::string>& argv, long timeout_ms);
  // InitiateSystemShutdown of the local computer (qdwin/shutdown.h: the
  // request is recorded in the node's "log/shutdown.log"): message, delay in
  // seconds, force applications closed, restart afterwards.  0, or a Win32
  // error.
  uint32_t (*shutdown)(const std::string& message, uint32_t delay_seconds, bool force,
                       bool reboot);
  // Sleeps ms milliseconds.
  void (*sleep)(long ms);
};

// The table in use.
qdcc_os_calls& qdcc_os();
// Back to the real calls.
void qdcc_reset_os();

// String 1 of the controller's resources in the language of the user
// interface (LC_ALL, LC_MESSAGES, LANG: "ja..." Japanese, else English).
std::string qdcc_shutdown_message();
// LoadString of the controller's own string resources into a buffer of
// chars characters: the string's length (cut to chars - 1), 0 with the
// last error ERROR_RESOURCE_NAME_NOT_FOUND (1814) for an id it does not
// hold (it holds 1, qdcc_shutdown_message), 0 with ERROR_INSUFFICIENT_BUFFER
// (122) for no buffer.
int qdcc_load_string(uint32_t id, char* buffer, int chars);
