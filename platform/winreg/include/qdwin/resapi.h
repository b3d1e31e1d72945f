// The resource DLL interface of the cluster (function table version 1.0)
// and the resource utility library (libresutils, loaded by the name
// "resutils.dll"), with C linkage.
//
// A resource DLL exports Startup.  The node's resource monitor resrcmon
// (standins/mscs) loads the DLL of a resource type, calls Startup once per
// type and then the table's entries for each resource of the type:
//
//   Startup(type name, min version, max version, set status, log event,
//           &table)          0 and the table (version 0x100), or an error
//                            (126 for a type the DLL does not serve)
//   Open(name, key, handle)  the resource's id, null on failure (reason by
//                            the last error); key is the resource's key of
//                            the cluster hive (Resources\<id>), open through
//                            the cluster library while the resource is open
//   Online(id, &event)       0 online, 997 pending (the DLL reports the end
//                            with SetResourceStatus), another error: failed
//   Offline(id)              0 offline, 997 pending, another error: failed
//   Terminate(id), Close(id)
//   LooksAlive(id)           at the type's LooksAlivePollInterval; FALSE
//                            leads to IsAlive
//   IsAlive(id)              at the type's IsAlivePollInterval; FALSE: failed
//   ResourceControl, ResourceTypeControl   a control code of the resource
//                            or its type; null, or an answer of
//                            ERROR_INVALID_FUNCTION (1): the cluster's own
//                            answer
//   Arbitrate, Release       quorum resources only; may be null
//
// The table's TableSize is sizeof(CLRES_FUNCTION_TABLE) with this
// machine's pointers.  The monitor calls the entries of one resource one
// at a time except Terminate, which may come while another call of the
// resource has not returned.  SetResourceStatus and LogEvent may be called
// from any thread of the DLL; a status for a resource that is not pending
// (or closed) is dropped.
#pragma once
#include <cstdint>

#include "qdwin/cluster.h"

namespace qdwin {

using RESID = void*;
using RESOURCE_HANDLE = void*;

constexpr DWORD CLRES_VERSION_V1_00 = 0x100;
constexpr DWORD CLUSCTL_RESOURCE_UNKNOWN = 0x01000000;  // the unknown control of a resource

enum LOG_LEVEL : DWORD {
  LOG_INFORMATION = 0,
  LOG_WARNING = 1,
  LOG_ERROR = 2,
  LOG_SEVERE = 3,
};

struct RESOURCE_STATUS {
  CLUSTER_RESOURCE_STATE ResourceState;
  DWORD CheckPoint;
  DWORD WaitHint;
  HANDLE EventHandle;
};

using PSET_RESOURCE_STATUS_ROUTINE = DWORD (*)(RESOURCE_HANDLE resource, RESOURCE_STATUS* status);
// format is FormatMessage's ("%1!u!"); the inserts follow in order.
using PLOG_EVENT_ROUTINE = void (*)(RESOURCE_HANDLE resource, LOG_LEVEL level, LPCWSTR format, ...);
using PQUORUM_RESOURCE_LOST = void (*)(RESOURCE_HANDLE resource);

using POPEN_ROUTINE = RESID (*)(LPCWSTR name, HKEY resource_key, RESOURCE_HANDLE resource);
using PCLOSE_ROUTINE = void (*)(RESID id);
using PONLINE_ROUTINE = DWORD (*)(RESID id, HANDLE* event);
using POFFLINE_ROUTINE = DWORD (*)(RESID id);
using PTERMINATE_ROUTINE = void (*)(RESID id);
using PIS_ALIVE_ROUTINE = BOOL (*)(RESID id);
using PLOOKS_ALIVE_ROUTINE = BOOL (*)(RESID id);
using PARBITRATE_ROUTINE = DWORD (*)(RESID id, PQUORUM_RESOURCE_LOST lost);
using PRELEASE_ROUTINE = DWORD (*)(RESID id);
using PRESOURCE_CONTROL_ROUTINE = DWORD (*)(RESID id, DWORD code, void* in, DWORD in_size, void* out,
                                            DWORD out_size, DWORD* returned);
using PRESOURCE_TYPE_CONTROL_ROUTINE = DWORD (*)(LPCWSTR type_name, DWORD code, void* in, DWORD in_size,
                                                 void* out, DWORD out_size, DWORD* returned);

struct CLRES_V1_FUNCTIONS {
  POPEN_ROUTINE Open;
  PCLOSE_ROUTINE Close;
  PONLINE_ROUTINE Online;
  POFFLINE_ROUTINE Offline;
  PTERMINATE_ROUTINE Terminate;
  PLOOKS_ALIVE_ROUTINE LooksAlive;
  PIS_ALIVE_ROUTINE IsAlive;
  PARBITRATE_ROUTINE Arbitrate;
  PRELEASE_ROUTINE Release;
  PRESOURCE_CONTROL_ROUTINE ResourceControl;
  PRESOURCE_TYPE_CONTROL_ROUTINE ResourceTypeControl;
};

struct CLRES_FUNCTION_TABLE {
  DWORD TableSize;
  DWORD Version;
  union {
    CLRES_V1_FUNCTIONS V1Functions;
  };
};

using PSTARTUP_ROUTINE = DWORD (*)(LPCWSTR type_name, DWORD min_version, DWORD max_version,
                                   PSET_RESOURCE_STATUS_ROUTINE set_status, PLOG_EVENT_ROUTINE log_event,
                                   CLRES_FUNCTION_TABLE** table);

// A worker thread of the utility library: its thread and terminate flag.
struct CLUS_WORKER {
  HANDLE hThread;
  BOOL Terminate;
};
using PWORKER_START_ROUTINE = DWORD (*)(CLUS_WORKER* worker, void* parameter);

extern "C" {

// Starts routine(worker, parameter) on a new thread: 0, or the error of the
// thread not started (the worker then stays as never started).
DWORD ClusWorkerCreate(CLUS_WORKER* worker, PWORKER_START_ROUTINE routine, void* parameter);
// Whether the worker was told to end (ClusWorkerTerminate).
BOOL ClusWorkerCheckTerminate(CLUS_WORKER* worker);
// Sets the terminate flag and returns once the worker's thread has ended;
// at once for a worker never started or already ended.  Not from the
// worker's own thread.
void ClusWorkerTerminate(CLUS_WORKER* worker);

// The DWORD property name of a property list (cluster.h's layout) of size
// bytes: 0 and *value; ERROR_FILE_NOT_FOUND (2) when it is absent;
// ERROR_INVALID_DATA (13) for a malformed list; ERROR_INVALID_PARAMETER
// for a null argument.  Names compare without case.
DWORD ResUtilFindDwordProperty(const void* list, DWORD size, LPCWSTR name, DWORD* value);

}  // extern "C"

}  // namespace qdwin
