// qdgsd_nstest: the group services daemon as qdgsd builds it (the real name
// server above the broadcast service and the meta-group layer), plus the
// test driver's control channel (driver_control.h) with the meta-group
// commands of driver_groups.h and the status query, for the multi-node
// tests and benchmarks of the name server; the data-path fault shim is
// installed as in the driver.  Commands:
//   insert NAME [provider|subscriber|none]   MGInsertSelf with a recording SGroup
//   bcast NAME COUNT FLAG [SIZE]   numbered broadcasts through MGBcast
//   leave NAME            MGDeleteSelf
//   delivered NAME        what this node delivered in the group
//   upcalls NAME          how often each SGroup upcall came
//   group NAME            members, marks, caches, protocol state
//   seqstart NAME V       an idle group's sequence numbers set to V
//   deliverylog on|off    each delivery and BroadcastSent into the log
//   dumpall, pbsstatus    MGGroup::dumpAll, pbs_status into the log
//   nscalls               "none": no double's counts here
//   query FORM [MASK]     the status report and the diagnostic database
//   stream, streamstat, recovery   the timed runs of driver_timing.h
//   clients               the client section of a status query's snapshot
//   hold SECONDS          keeps the main thread busy that long (at most 60 s),
//                         so that the daemon's input waits meanwhile; logs
//                         "Test hold of the main thread begins" first
// QD_PBS_TIMER_DIVISOR (1 to 100, unset 1) divides the broadcast service's
// retry and sync timers, for long randomized runs.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "GsdStart.h"
#include "GsdTrace.h"
#include "NsInstall.h"
#include "PBTimers.h"
#include "SSuppControl.h"
#include "SuppInstall.h"
#include "driver_control.h"
#include "driver_groups.h"
#include "driver_ns_double.h"
#include "driver_timing.h"
#include "net_shim.h"

namespace {

std::string Hold(const driver_control::Args& a) {
  long seconds = 0;
  if (!driver_groups::ToLong(a[1], 0, 60, &seconds)) return "error bad seconds";
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Test hold of the main thread begins" << endl;
  sleep(static_cast<unsigned>(seconds));
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Test hold of the main thread ends" << endl;
  return "ok";
}

std::string Clients(const driver_control::Args&) {
  SSuppControl* control = SSuppControl::Instance();
  if (!control) return "error no client layer";
  unsigned size = 1000;
  char* text = static_cast<char*>(qdpl_malloc(static_cast<int>(size)));
  if (!text) return "error no memory";
  std::memset(text, 0, size);
  control->DisplaySnapshot(text, size);
  std::string reply = std::string("ok ") + text;
  qdpl_free(text);
  return reply;
}

void (*gInitNameServer)() = nullptr;

// The name server's start-up, then the commands' machinery.
void InitLayers() {
  gsd_net_shim_install();  // before the broadcast service opens node messaging
  gInitNameServer();
  driver_groups::Start();
  std::vector<driver_control::Command> commands = driver_groups::Commands();
  commands.push_back({"clients", 0, 0, "clients", Clients});
  commands.push_back({"hold", 1, 1, "hold SECONDS", Hold});
  driver_control::Open(commands);
}

}  // namespace

// The name server here is the real one: the meta-group commands' report on
// the double (nscalls, not served here) has nothing to count.
std::string DriverNsCalls() { return "none"; }

int main(int argc, char** argv) {
  if (const char* d = std::getenv("QD_PBS_TIMER_DIVISOR")) {
    const long v = std::strtol(d, nullptr, 10);
    if (v >= 1 && v <= 100) gPBTimerDivisor = static_cast<uint32_t>(v);
  }
  UpperLayerStart layers = InstallSupplicantLayer(InstallNameServer(UpperLayerStart{}));
  gInitNameServer = layers.initNameServer;
  layers.initNameServer = InitLayers;
  GsdMain(argc, argv, layers);
}
