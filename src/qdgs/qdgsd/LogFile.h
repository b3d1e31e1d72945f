// LogFile: the group services daemon's log file set-up at start-up.
//
// The setting logfile_names is a ';'-separated list of file names; the first
// is the daemon's log, the others hold the logs of earlier runs.  OpenLogFile
// shifts the files of earlier runs down the list (the last one and its
// ".bak" are removed), resolves the first name into the node's log directory
// through the configuration-access library, opens it (truncating) and
// attaches the trace stream's log output to it.  From then on the trace
// stream switches the file itself every logfile_length + 1 lines.
//
// Names are plain file names: a name that is empty or holds '/', '\\' or
// ".." is refused.  A refused first name is a log that cannot be opened; a
// refused later name ends the rotation there, as a name that cannot be
// resolved does.
//
// Threads: the main thread, once, after the settings were read and the
// global trace level was set.  OpenLogFile returns only when the log file is
// open; otherwise it ends the process with exit code 3.
#pragma once

#include <string>
#include <vector>

void OpenLogFile();

// Shifts the files of the list (n names) down by one; 0, or -1 when its
// working copy cannot be made.
int RotateLogFiles(const char* logfileNames);

// Whether name may be used as a log file name.
bool LogFileNameAcceptable(const char* name);
// The names of a ';'-separated list, in order (empty names kept).
std::vector<std::string> SplitLogFileNames(const char* names);
