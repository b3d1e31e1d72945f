// meshwatch's command line and service frame.
//
// `meshwatch` [option]: "-install", "-remove", "-debug" ("/" for "-", any
// case) run the command-line modes, each tracing into its own log in the
// current directory (MESHWTCH.INS, MESHWTCH.RMV, MESHWTCH.LOG) and ending
// with exit code 0; any other option does nothing (exit 0); no option, or
// a first argument without "-" or "/", starts the service dispatcher.
//
// The service frame: the registry read, the service log, the
// administrator check, WinSock, the removal of this node's leftover
// switch managers, the adapters (devices <instance>/dev/mervoxvr20 and 21)
// with their registration tables and switch-manager links, the command
// server thread, the status reports, the stop event and the orderly exit
// (each found adapter's link closed, its switch manager ended, its
// consoles sent the exit record).
//
// State diagram of the service (status reports):
//   START_PENDING --ServiceStart step 15--> RUNNING
//   RUNNING --control stop (1)--> STOP_PENDING --ServiceExit(10)--> STOPPED
//   any --start-up failure--> ServiceExit(code) --> STOPPED
// Transitions: (START_PENDING, registry read fails, exit 1, ServiceExit);
// (START_PENDING, log not opened, exit 3, ServiceExit); (START_PENDING,
// no administrator, exit 5); (START_PENDING, WinSock not 2.2, exit 6);
// (START_PENDING, no adapter, exit 13); (START_PENDING, link fails, exit
// 11); (RUNNING, command or discovery socket fails, stop event, exit 10,
// StopService); (RUNNING, stop or
// shutdown control, STOP_PENDING, ServiceCtrl); (STOP_PENDING, stop event,
// STOPPED, ServiceExit).
//
// Threads: main runs the dispatcher (or a command-line mode); ServiceMain
// and ServiceStart run on the dispatcher's service thread; ServiceCtrl on
// its control thread (only signals and reports).
#pragma once
#include <cstdint>

namespace fsd {

int meshwatch_main(int argc, char** argv);

void CmdInstallService();
void CmdRemoveService();
void CmdDebugService(int argc, char** argv);

// The debug mode: from now on no status is reported.
void set_debug_mode();

void ServiceMain(uint32_t argc, char** argv);
void ServiceStart(uint32_t argc, char** argv);
[[noreturn]] void ServiceExit(int code);
// Whether the process may act as the Administrators group (it can enable
// SeTakeOwnershipPrivilege).
bool IsAdministrator();
void StopService();
int ReportStatus(uint32_t state, uint32_t exit_code, uint32_t wait_hint);
void ServiceCtrl(uint32_t control);

}  // namespace fsd
