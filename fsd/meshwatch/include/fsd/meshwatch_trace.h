// The switch service's trace log: every part of meshwatch reports through
// TraceMessage, one time-stamped line per call into the open log file.
//
// Lines: "MM/DD/YY HH:MM:SS. ms -  thread = N Function text \n" (the
// milliseconds unpadded), the text taken from the service's string table by
// number and filled by kind; kind 6 dumps a switch-manager message field by
// field instead.  After each call the file is flushed; once it passes
// 3000000 bytes the service log (the node's log/MESHWTCH.LOG) is moved to
// MESHWTCH.LOG.last, replacing an older one, and a new empty service log is
// opened -- also when a command-line log (MESHWTCH.INS ...) was the open one.
//
// Threads: any thread may call; the trace lock keeps one call's lines
// together and covers the rotation.  No open log: calls do nothing.
//
// Invariants:
//   1. At most one log file is open, process-wide.
//   2. A log is opened after the same name was deleted, with mode "w".
//   3. The open file never grows past 3000000 bytes plus one call's lines.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace fsd {

// How a message's placeholders are filled.
enum TraceKind : int {
  kTraceText = 0,          // the text unchanged
  kTraceString = 1,        // the pointer argument as a string
  kTraceNumber = 2,        // the number
  kTraceStringNumber = 3,  // the pointer argument, then the number
  kTraceNumberString = 4,  // the number, then the pointer argument
  kTraceStringError = 5,   // the pointer argument, then the last error's text
  kTraceDump = 6,          // the MeshmgrResponse the pointer argument points to
};

inline constexpr long kTraceRotateBytes = 3000000;

// The message text of a number, or null when the table lacks it.
const char* trace_text(int number);

void TraceMessage(int number, const char* function, int kind, const void* pointer, long number_arg);

// The system's text of code with " (0x<last error>)" in buffer (size bytes);
// empty when there is no text or it does not fit.  Returns buffer.
char* FormatSystemError(uint32_t code, char* buffer, size_t size);

// The product's paths below the install directory, as this node keeps
// them: "log\X" is the node's log directory, "top\X" <instance>/top,
// "meshmgr.exe" the installation's bin/meshmgr; anything else stays below
// the install directory.  The one mapping of these names.
std::string meshwatch_path(const std::string& install_dir, const std::string& below);

// The service log: log/MESHWTCH.LOG of the node.
std::string service_log_path();

// Opens path as the log (closing an open one); "rotate" first moves an
// existing file to path + ".last" (the service log's start), else deletes
// it.  false when the file cannot be opened (no log then).
bool open_trace_log(const std::string& path, bool rotate);
void close_trace_log();
bool trace_log_open();

}  // namespace fsd
