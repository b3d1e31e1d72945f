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
#include <unistd.h>

#include <cstring>
#include <iterator>

#include "GsdStart.h"
#include "GsdTrace.h"
#include "NsInstall.h"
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

const driver_control::Command kCommands[] = {
    {"insert", 1, 2, "insert NAME [provider|subscriber|none]", driver_groups::Insert},
    {"bcast", 3, 4, "bcast NAME COUNT FLAG [SIZE]", driver_groups::Bcast},
    {"leave", 1, 1, "leave NAME", driver_groups::Leave},
    {"delivered", 1, 1, "delivered NAME", driver_groups::Delivered},
    {"upcalls", 1, 1, "upcalls NAME", driver_groups::Upcalls},
    {"group", 1, 1, "group NAME", driver_groups::Group},
    {"seqstart", 2, 2, "seqstart NAME SEQUENCE", driver_groups::SeqStart},
    {"deliverylog", 1, 1, "deliverylog on|off", driver_groups::DeliveryLog},
    {"dumpall", 0, 0, "dumpall", driver_groups::DumpAll},
    {"pbsstatus", 0, 0, "pbsstatus", driver_groups::PbsStatus},
    {"nscalls", 0, 0, "nscalls", driver_groups::NsCalls},
    {"query", 1, 2, "query FORM [MASK]", driver_control::Query},
    {"stream", 5, 5, "stream NAME RUN FLAG COUNT SIZE", driver_timing::Stream},
    {"streamstat", 2, 2, "streamstat NAME RUN", driver_timing::StreamStat},
    {"recovery", 1, 2, "recovery NAME [reset]", driver_timing::Recovery},
    {"clients", 0, 0, "clients", Clients},
    {"hold", 1, 1, "hold SECONDS", Hold},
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
  UpperLayerStart layers = InstallSupplicantLayer(InstallNameServer(UpperLayerStart{}));
  gInitNameServer = layers.initNameServer;
  layers.initNameServer = InitLayers;
  GsdMain(argc, argv, layers);
}
