// wyrs_timeserv_os.h: the calls of the time service resource DLL that a
// test must be able to vary, behind one table (qdtest::scoped_os): the
// cluster registry key of the resource's parameters, the allocation of its
// entry, the agent message and the worker thread.
//
// The defaults are the product's: ClusterRegCreateKey and
// ClusterRegCloseKey of the product's cluster API library (which passes the
// monitor's keys to the Microsoft library), a zero-filled allocation
// (LocalAlloc's fixed and zero-init form), SendAgentMessage of the resource
// agent library, ClusWorkerCreate and ClusWorkerTerminate of the resource
// utility library.  The monitor's threads and the online worker call them;
// replace entries only while no resource of the DLL is open, and keep
// replacements alive until the override ends.
#pragma once

#include <stddef.h>

#include "qdwin/resapi.h"

struct AgentReply;

struct wyrs_timeserv_os_calls {
  qdwin::DWORD (*create_key)(qdwin::HKEY key, const wchar_t* sub, qdwin::REGSAM access, qdwin::HKEY* result);
  qdwin::DWORD (*close_key)(qdwin::HKEY key);
  // Zero-filled memory of size bytes, null when there is none; freed by
  // release.
  void* (*allocate)(size_t size);
  void (*release)(void* block);
  // One request to the agent; the reply (freed by free_reply) or null.
  AgentReply* (*send)(const char* text, const char* host, const char* agent);
  void (*free_reply)(AgentReply* reply);
  qdwin::DWORD (*worker_create)(qdwin::CLUS_WORKER* worker, qdwin::PWORKER_START_ROUTINE routine, void* parameter);
  void (*worker_terminate)(qdwin::CLUS_WORKER* worker);
};

wyrs_timeserv_os_calls& wyrs_timeserv_os();
void wyrs_timeserv_reset_os();
