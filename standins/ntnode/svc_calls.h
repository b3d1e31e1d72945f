// What the service commands ntsc and net share beyond their texts: a
// service's status as a text view, its display name, the wait while it is
// pending, and net's log.  Called from the programs' one thread.
#pragma once

#include <string>
#include <vector>

#include "qdwin/svc.h"
#include "svc_text.h"

namespace svc_calls {

// The status of service name as svc_text prints it.
svc_text::status_view view_of(const std::string& name, const qdwin::SERVICE_STATUS& s,
                              const std::string& display_name = "");

// The service's display name from its configuration; name when it has none
// or it cannot be read.
std::string display_name_of(qdwin::SC_HANDLE service, const std::string& name);

// Queries the service until its state is not pending (START_PENDING,
// STOP_PENDING, ...), at most timeout_ms, every 100 ms; on_wait runs about
// once a second meanwhile (net's dots).  false with the last error when a
// query fails; *status holds the last status read.
bool wait_while_pending(qdwin::SC_HANDLE service, int timeout_ms, qdwin::SERVICE_STATUS* status,
                        void (*on_wait)() = nullptr);

// The configuration's dependencies ("A\0B\0\0") as a list.
std::vector<std::string> split_multi(const char* list);

// Appends line and a line break to the node's log/net.log in one write
// (mode 0600); false when it cannot.
bool append_net_log(const std::string& line);

// How long the commands wait for a service to leave a pending state: 90 s,
// divided by QD_SVC_TIME_DIVISOR (1 to 1000) as the manager's limits are.
int pending_limit_ms();

}  // namespace svc_calls
