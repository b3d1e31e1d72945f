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
//   resend NAME AT PLUS   sends this daemon's last submission (type-1) of the
//                         meta-group NAME to the node it went to once more,
//                         byte AT of its wire image (header first) raised by
//                         PLUS: a replayed or corrupted datagram that node
//                         messaging lets through; logs "Test resend of "
// QD_PBS_TIMER_DIVISOR (1 to 100, unset 1) divides the broadcast service's
// retry and sync timers, for long randomized runs.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "GsdStart.h"
#include "GsdTrace.h"
#include "MGGroup.h"
#include "NsInstall.h"
#include "PBTimers.h"
#include "PBTracking.h"
#include "SSuppControl.h"
#include "SuppInstall.h"
#include "driver_control.h"
#include "driver_groups.h"
#include "driver_ns_double.h"
#include "driver_timing.h"
#include "net_shim.h"
#include "pbs_prm_os.h"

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

// The last submission sent in each meta-group (by group number): where it
// went and its wire image, kept by the sending seam below for "resend".
struct Submission {
  int node = -1;
  std::string wire;
};
std::map<uint16_t, Submission> gLastSubmission;
int (*gProductSendTo)(int, const char*, int, int, unsigned long) = nullptr;
bool gResending = false;  // a resend is not recorded

int RecordingSendTo(int node, const char* data, int length, int handle, unsigned long options) {
  if (length >= kPBHeaderLength && !gResending) {
    const auto* h = reinterpret_cast<const PBMessageHeader*>(data);
    if (h->ackFlag == kPBSubmitted)
      gLastSubmission[h->groupNumber] = {node, std::string(data, static_cast<size_t>(length))};
  }
  return gProductSendTo(node, data, length, handle, options);
}

std::string Resend(const driver_control::Args& a) {
  MGGroup* group = MGGroup::locate(a[1].c_str());
  if (!group) return "error no group " + a[1];
  auto it = gLastSubmission.find(group->gid.groupNumber);
  if (it == gLastSubmission.end()) return "error nothing submitted in " + a[1];
  const Submission& s = it->second;
  long at = 0, plus = 0;
  if (!driver_groups::ToLong(a[2], 0, static_cast<long>(s.wire.size()) - 1, &at) ||
      !driver_groups::ToLong(a[3], 0, 255, &plus))
    return "error bad byte or change";
  auto* c = new PBContainer(static_cast<int>(s.wire.size()) - kPBHeaderLength);
  std::memcpy(c->wire(), s.wire.data(), s.wire.size());
  c->wire()[at] = static_cast<char>(static_cast<unsigned char>(c->wire()[at]) + plus);
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Test resend of " << *c << " to node " << s.node
               << endl;
  gResending = true;
  const int rc = pbs_send_tracked(static_cast<NodeNum>(s.node), c, new PBPrmTrackingObject(c),
                                  kPbsDatagram);
  gResending = false;
  c->decRef();
  return rc == 0 ? "ok" : "error send refused";
}

void (*gInitNameServer)() = nullptr;

// The name server's start-up, then the commands' machinery.
void InitLayers() {
  gsd_net_shim_install();  // before the broadcast service opens node messaging
  gProductSendTo = pbs_prm_os().sendTo;
  pbs_prm_os().sendTo = RecordingSendTo;
  gInitNameServer();
  driver_groups::Start();
  std::vector<driver_control::Command> commands = driver_groups::Commands();
  commands.push_back({"clients", 0, 0, "clients", Clients});
  commands.push_back({"hold", 1, 1, "hold SECONDS", Hold});
  commands.push_back({"resend", 3, 3, "resend NAME AT PLUS", Resend});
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
