// The fan-out over node threads (service start and stop, hive
// initialisation): one wyrg_node_job and one detached thread per node of the
// node list, then the results in list order.
#pragma once

#include <stdint.h>

#include "wyrg.h"

struct wyrg_fan_plan {
  const wchar_t* service;
  uint32_t timeout_s;
  const wchar_t* argument;  // may be null
  wyrg_service::mode mode;
  // The node body: takes its wyrg_node_job, sets result and posts done.
  void (*body)(void* job);
  // Detail texts (each with the node index), null for none, and the failure
  // summary (the result twice).
  const char* before_record;
  const char* before_thread;
  const char* before_wait;
  const char* summary;
};

// Runs the node bodies and waits for every one; the last failing node's
// result in list order, or 0.  A list of WYRG_MAX_SIZE nodes or more, a
// null list or a refused thread: the caught result (threads already
// started are waited for before their records go).  Calling thread only.
uint32_t wyrg_fan_out(uint32_t id, const wyrg_fan_plan& plan);
