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
#include "GsdStart.h"
#include "NsInstall.h"
#include "StandInLayers.h"
#include "driver_control.h"
#include "driver_groups.h"
#include "driver_ns_double.h"
#include "driver_timing.h"
#include "net_shim.h"

namespace {

void (*gInitNameServer)() = nullptr;

// The name server's start-up, then the commands' machinery.
void InitLayers() {
  gsd_net_shim_install();  // before the broadcast service opens node messaging
  gInitNameServer();
  driver_groups::Start();
  driver_control::Open(driver_groups::Commands());
}

}  // namespace

// The name server here is the real one: the meta-group commands' report on
// the double (nscalls, not served here) has nothing to count.
std::string DriverNsCalls() { return "none"; }

int main(int argc, char** argv) {
  UpperLayerStart layers = InstallNameServer(InstallStandInLayers());
  gInitNameServer = layers.initNameServer;
  layers.initNameServer = InitLayers;
  GsdMain(argc, argv, layers);
}
