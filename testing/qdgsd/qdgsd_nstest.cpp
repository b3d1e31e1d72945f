// qdgsd_nstest: the group services daemon as qdgsd builds it (the real name
// server above the broadcast service and the meta-group layer), plus the
// test driver's control channel (driver_control.h) with the meta-group
// commands of driver_groups.h and the status query, for the multi-node
// tests and benchmarks of the name server; the data-path fault shim is
// installed as in the driver.  Commands:
//   insert NAME [provider|subscriber|none]   MGInsertSelf with a recording SGroup
//   leave NAME            MGDeleteSelf
//   upcalls NAME          how often each SGroup upcall came
//   group NAME            members, marks, caches, protocol state
//   dumpall, pbsstatus    MGGroup::dumpAll, pbs_status into the log
//   query FORM [MASK]     the status report and the diagnostic database
#include <iterator>

#include "GsdStart.h"
#include "NsInstall.h"
#include "StandInLayers.h"
#include "driver_control.h"
#include "driver_groups.h"
#include "driver_ns_double.h"
#include "net_shim.h"

namespace {

const driver_control::Command kCommands[] = {
    {"insert", 1, 2, "insert NAME [provider|subscriber|none]", driver_groups::Insert},
    {"leave", 1, 1, "leave NAME", driver_groups::Leave},
    {"upcalls", 1, 1, "upcalls NAME", driver_groups::Upcalls},
    {"group", 1, 1, "group NAME", driver_groups::Group},
    {"dumpall", 0, 0, "dumpall", driver_groups::DumpAll},
    {"pbsstatus", 0, 0, "pbsstatus", driver_groups::PbsStatus},
    {"query", 1, 2, "query FORM [MASK]", driver_control::Query},
};

void (*gInitNameServer)() = nullptr;

// The name server's start-up, then the commands' machinery.
void InitLayers() {
  gsd_net_shim_install();  // before the broadcast service opens node messaging
  gInitNameServer();
  driver_groups::Start();
  driver_control::Open(kCommands, std::size(kCommands));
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
