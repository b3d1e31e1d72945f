// The service manager's event log records, as Windows' manager writes them
// into the System log: event 7036 of the source "Service Control Manager",
// "The %1 service entered the %2 state.", when a service comes to run or
// stops.  Called by the manager's threads under its lock (one append each).
#pragma once

#include <cstdint>
#include <string>

namespace ntnode {

// The event's id: 7036, informational.
constexpr uint32_t kServiceStateEvent = 0x40001B7C;

// Reports that service display entered state (SERVICE_RUNNING or
// SERVICE_STOPPED; other states are not reported).  A record that cannot be
// written is dropped: the event log never holds a service up.
void report_service_state(const std::string& display, uint32_t state);

}  // namespace ntnode
