// linkdepd: the IP dependency services MERVOXVR2_IP_0 and MERVOXVR2_IP_1,
// one per switch adapter, in one share process.  Each reports RUNNING only
// once its adapter's IP address is up on the node, then starts the command
// of its "CommandToInvoke" and runs until stopped; services that need the
// switch network depend on them.  The program also installs and removes
// them (a removal first strips the service from its dependents' lists).
//
//   linkdepd                          the dispatcher of both services
//   linkdepd (-a0|-a1) -install       install that adapter's service
//   linkdepd (-a0|-a1) -remove        stop, strip from dependents, delete
//   linkdepd (-a0|-a1) -debug         adapter 0's service logic in the console
//
// Options compare without case.  Exit codes: 0 done, 4 the command line
// was refused, 5 the command failed (each after the usage line).
//
// Where things are on a node: the adapter's address is "IPAddress" of the
// adapter driver's service named by entry n of MERVOXVR2N\Linkage "Bind"
// (the node's registry); "up" is an entry of the node's interface list
// (qdwin/wsaioctl.h) with that address and the up flag; the log is
// linkdepd.log in the node's log directory, truncated at each start, every
// message also on standard output; event 0xC0000001 goes to the node's
// event log under the service's own source.
//
// State diagram of one service (status reports; the checkpoint counter is
// one for both adapters, 0 in RUNNING and STOPPED):
//
//   START_PENDING --address up--> RUNNING --stop--> STOP_PENDING --> STOPPED(0)
//   START_PENDING --stop during the wait------------------------> STOPPED(0)
//   START_PENDING --StartingTimeout seconds passed, event------> STOPPED(1066/1)
//   START_PENDING --initialisation failed----------------------> STOPPED(1066/3|4)
//
// Transitions (from, event, to, function):
//   (START_PENDING, a second passed without the address, START_PENDING, ServiceStart)
//   (START_PENDING, address up, RUNNING, ServiceStart)
//   (START_PENDING, stop event, STOPPED code 0, ServiceStart -> ServiceMain)
//   (START_PENDING, timeout reached, STOPPED code 1, ServiceStart -> ServiceMain)
//   (RUNNING, control stop, STOP_PENDING, ServiceControl)
//   (STOP_PENDING, stop event, STOPPED code 0, ServiceStart -> ServiceMain)
//
// Threads: main runs the dispatcher or a command-line action; each
// ServiceMain runs on a dispatcher thread of its own, the control handlers
// on the dispatcher's control thread (they only report and set the stop
// event).  The shared state is the checkpoint counter and the log, each
// under a lock.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace fsd {

// "MERVOXVR2_IP_0" or "MERVOXVR2_IP_1".
std::string linkdepd_service_name(int adapter);

// The program's message table: the text of event id with its inserts (the
// event viewer's view of a record), "" for an id it does not hold.
constexpr uint32_t kEventAddressNotUp = 0xC0000001u;
std::string linkdepd_event_text(uint32_t id, const std::vector<std::string>& inserts);

// The whole program; argv as main gets it.
int linkdepd_main(int argc, char** argv);

}  // namespace fsd
