// GsdStart: the group services daemon's start-up, command line and the
// handlers that end it.
//
// GsdMain brings the daemon's layers up in order (settings, log level,
// command line, daemon control, console handlers, code level, dispatcher,
// log file, incarnation, topology, then the upper layers given in
// UpperLayerStart) and enters the dispatcher loop, which never returns.
//
// Command line: the program name, optionally followed by -cc (any letter
// case, '-' or '/'), which registers the daemon with daemon control.  Any
// other option prints "Usage:  <program>" to standard error and ends the
// process with exit code 1; the parse stops silently at the first argument
// that is no option.
//
// Under -cc SIGTERM is daemon control's stop request (DaemonStopCallback,
// which ends the daemon as if by signal 6); by hand it is CTRL-BREAK.
//
// Exit codes: the settings read's result (5 or 33); 1 for a bad option, a
// failed registration with daemon control, a failed incarnation update, and
// a stop request, CTRL-C or CTRL-BREAK; 9 for one of those three before the
// topology services first answered; 3 when the log cannot be opened; 4 after
// two failed topology reads in a row; the negation of a negative result of
// the client endpoint's set-up.  Every end goes through GsdExit.
//
// Threads: GsdMain on the main thread.  The handlers run on the platform
// layer's or daemon control's thread and touch only the product log and the
// process exit.
#pragma once

#include <cstdint>

#include "UpperLayers.h"
#include "qdcc.h"
#include "qdpl_session.h"

// Set by -cc.
extern int32_t gUnderDaemonControl;
// Set by -cc; the name server clears it when it first becomes certain and
// then reports readiness to daemon control.
extern int32_t gReportReadyPending;
// Heap copy of the program name.
extern char* gProgramName;

// Looks at each argument after the program name: 1 null argument, 2 an
// argument that is no option, 3 "-" or "/" alone, 0 all looked at.  A bad
// option ends the process (exit code 1).
int ParseCommandLine(int argc, char** argv);

void ConsoleControlHandler(int sig);
void FatalSignalHandler(int sig);
void DaemonStopCallback();

// Reports readiness once, when -cc asked for it (called by the name server
// when it first becomes certain).
void ReportReadyIfPending();

[[noreturn]] void GsdMain(int argc, char** argv, const UpperLayerStart& layers);
