// wyrs_timeserv_dll.h: the time service resource DLL ("wyrs_timeserv_dll.dll",
// resource DLL interface version 1.0, qdwin/resapi.h) for the type
// WYTimeServ (registered as "wytimeserv") of the resource WYTimeService in
// the product group WYClusterGroup.  The node's resource monitor resrcmon
// loads it.  Bringing the resource online starts nothing itself: a worker
// sends "event TIMESERVONLINE wyrstssm" to the node's resource services
// agent "wyrsl" on 127.0.0.1, and the resource is online once the agent
// accepted the event (the time-service machine does the rest, wyrstssm.h).
//
// Entry points (the function table of Startup; size: this build's table):
//   Startup(type, ...)   "WYTimeServ" without case, else 126; the status
//                        and log routines stored by the first call only
//   Open(name, key, h)   "Parameters" created below key, the entry (state
//                        Offline 3); null with the last error on failure
//   Close(id)            the worker stopped, key closed, entry freed
//   Online(id, &event)   the worker stopped and started again: 997; its
//                        start failing: state 4 and its status
//   Offline, Terminate   the worker stopped, state Offline; Offline 0
//   LooksAlive, IsAlive  TRUE
//   ResourceControl      0x01000000: 0 with nothing returned; others 1
// An identifier that is null (a line on standard output) or no entry of
// this DLL (a LogEvent of level 2) is refused: 5007 for Online, Offline and
// ResourceControl, FALSE for LooksAlive and IsAlive, nothing done for Close
// and Terminate.
//
// Online worker: no reply -> "WYTIMESERV 2.no reply from sendmessage.",
// a negative reply -> "WYTIMESERV 2.sendmessage error", each then "Error 1
// bringing resource online." and state 4; else state 2.  The state is
// reported with SetResourceStatus and kept in the entry.
//
// Threads: the monitor calls one resource's entries one at a time (but
// Terminate); the worker runs beside them and ends before Online, Offline,
// Terminate or Close go on.
#pragma once

#include "qdwin/resapi.h"

extern "C" {
qdwin::DWORD Startup(const wchar_t* type_name, qdwin::DWORD min_version, qdwin::DWORD max_version,
                     qdwin::PSET_RESOURCE_STATUS_ROUTINE set_status, qdwin::PLOG_EVENT_ROUTINE log_event,
                     qdwin::CLRES_FUNCTION_TABLE** table);
// Process attach (1): attaches the product's cluster API library, which
// its loader left to this entry; every reason succeeds.
int DllMain(void* module, uint32_t reason, void* reserved);
}
