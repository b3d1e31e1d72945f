// What the engine's own modules share beyond wyrs_engine.h: not for the
// command, builtin or action modules.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "wyrs_engine.h"

// A context with the storage its words point into.  The machine runs its
// actions with one box; a given-up action keeps its box (the monitor frees
// it once the action's thread has ended).
struct SmContextBox {
  SmActionContext ctx{};
  std::string text;          // the action text's copy
  char* words[kSmActionWords + 2] = {};
  std::atomic<bool> done{false};  // the action's routine has returned
  SmContextBox();
};

// Thrown by SmThreadExit on an engine thread; the thread's outer routine
// takes the code as its exit code.
struct SmThreadExitSignal {
  int code;
};
void SmMarkEngineThread();

// Table changes (under the table lock; they take the slot lock).
bool SmNameTaken(const char* name);
int SmInsertMachine(const SmMachineRef& m);   // the slot, or -1 with ENOSPC
SmMachineRef SmRemoveMachine(const SmMachine* m);  // null when not in the table
void SmSetMachineName(SmMachine* m, const char* name);

int SmInitializeDelayedEvents();
void SmFreeDelayedEvents();
void SmJoinThreadMonitor();

// The path checks: a definition file into the instance directory or the
// installation, an action library into the installation's lib directory or
// the instance directory (links followed).  The resolved path, or empty
// with errno (EACCES outside, ENOENT missing).
std::string SmResolveDefinitionPath(const char* path);
std::string SmResolveLibraryPath(const char* name);

// The machine thread's steps (wyrs_smcore.cpp).
int SM_MachineThread(SmMachine* m);
int SM_ProcessNextEvent(SmMachine* m);
int WaitForEvents(SmMachine* m);
int DoStateTransition(SmMachine* m, const char* event, const char* data);
int SM_PerformStateTransition(SmMachine* m, const char* event, const char* data);
SmState* CheckStateEntryCount(SmMachine* m, SmState* s);
int Transition(SmMachine* m, SmState* s, char* event_name, const char* data);
int ExecuteSMAction(SmMachine* m);
