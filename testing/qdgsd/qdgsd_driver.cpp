// qdgsd_driver: the group services daemon's frame with the broadcast service
// and the meta-group layer, for the multi-node tests.  Its name server is a
// double (driver_ns_double.h): with QDGSD_DRIVER_DOMAIN set it forms or
// joins a static domain and answers lookups from a table shared by the
// cluster's drivers; its start-up runs pbs_init with a grovel group of its
// own.  A control channel (a qdpl session server named "qdgsd_driver", or
// what QDGSD_DRIVER_CONTROL names) takes text commands, one per message,
// from clients of the same user; each runs on the main thread and is
// answered with one text message ("ok ..." or "error ...").
//
// The data-path fault shim (net_shim.h) is installed before PrmInit when
// QD_NET_SHIM_FILE names its table.
//
// Commands (the table of Commands() below and driver_groups::Commands(); a
// new command is one function and one row):
//   create NAME NUMBER NODE...   a meta-group record set up by hand for
//                                point-to-point sends (no protocol)
//   delete NAME                  its teardown
//   send NAME NODE COUNT SIZE [LASTSIZE]   numbered SUPP-MSGs to NODE
//   status                       pbs_status and dumpAll into the log
//   counts                       container counts and pending sends
//   received                     what "create" groups received, per sender
//   insert NAME [provider|subscriber|none]   MGInsertSelf with a recording
//                                SGroup (default provider)
//   bcast NAME COUNT FLAG [SIZE] COUNT numbered broadcasts through MGBcast
//                                (FLAG 2, 3 or 4; SIZE 8 to 16384 bytes)
//   leave NAME                   MGDeleteSelf
//   delivered NAME               the delivery counters and order check
//   upcalls NAME                 how often each SGroup upcall came
//   group NAME                   members, marks, caches, protocol state
//   seqstart NAME SEQUENCE       an idle group's numbering starts there
//   deliverylog on|off           a log line per delivery and BroadcastSent
//   dumpall, pbsstatus           MGGroup::dumpAll, pbs_status into the log
//   nscalls                      the name-server double's call counts
//   stream NAME RUN FLAG COUNT SIZE   a "bcast" run timed inside the daemons
//   streamstat NAME RUN          that run's send and delivery times
//   recovery NAME [reset]        the last death's and recovery's times
// driver_groups.h gives the replies and log lines of the meta-group
// commands, driver_timing.h those of the timings.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DelayedJob.h"
#include "DispatchControl.h"
#include "GsdStart.h"
#include "Identifiers.h"
#include "MGGroup.h"
#include "MGGroupList.h"
#include "NS.h"
#include "NsInstall.h"
#include "NsReport.h"
#include "PBContainer.h"
#include "PBDomain.h"
#include "PBSend.h"
#include "PBThread.h"
#include "StandInLayers.h"
#include "driver_client.h"
#include "driver_control.h"
#include "driver_groups.h"
#include "driver_ns_double.h"
#include "driver_timing.h"
#include "net_shim.h"
#include "qdpl.h"
#include "qdpl_session.h"

namespace {

using Args = std::vector<std::string>;

// ---- What the receiver hands up ------------------------------------------

// Microseconds of the monotonic clock, comparable between the processes of
// the machine.
long long MonotonicUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Per sending node: the containers received and the stream of numbered
// messages (a payload of 4 bytes or more begins with the sender's counter,
// little-endian), and when the latest container came (MonotonicUs).
struct Stream {
  long containers = 0;
  long bytes = 0;
  long numbered = 0;
  long first = -1;
  long next = -1;
  long outOfOrder = 0;
  long long lastAt = 0;
};
std::map<int, Stream> gReceived;

int RecordContainer(int node, PBContainer* container) {
  Stream& s = gReceived[node];
  ++s.containers;
  s.lastAt = MonotonicUs();
  s.bytes += container->payloadLength();
  if (container->payloadLength() >= 4) {
    uint32_t counter = 0;
    std::memcpy(&counter, container->payload(), sizeof counter);
    ++s.numbered;
    if (s.first < 0) s.first = counter;
    if (s.next >= 0 && static_cast<long>(counter) != s.next) ++s.outOfOrder;
    s.next = static_cast<long>(counter) + 1;
  }
  return 0;  // the container is read into again
}

// With a domain: the ordering layer for everything but the point-to-point
// messages of groups that "create" made (no SGroup), which are recorded.
PBInputHandler gInhale = nullptr;

int DomainInput(int node, PBContainer* container) {
  const PBMessageHeader& h = *container->header();
  if (h.messageType == kPB_SUPP_MSG) {
    PBDomain* d = pbs_find_domain(h.domain());
    MGGroup* g = d && h.groupNumber < d->numGroups ? d->groups[h.groupNumber] : nullptr;
    if (g != nullptr && g->sGroup == nullptr) return RecordContainer(node, container);
  }
  return gInhale(node, container);
}

// ---- Commands -------------------------------------------------------------

using driver_groups::ToLong;

// create NAME NUMBER NODE...: a meta-group record of group NUMBER with the
// members in that order (the first leads), set up for the broadcast service.
std::string CreateGroup(const Args& a) {
  long number = 0;
  if (!ToLong(a[2], 1, 0xFFFE, &number)) return "error bad group number";
  if (MGGroup::locate(a[1].c_str()) != nullptr) return "error group exists";
  std::vector<NodeNum> members;
  for (size_t i = 3; i < a.size(); ++i) {
    long node = 0;
    if (!ToLong(a[i], 0, kMAX_NODES - 1, &node)) return "error bad node " + a[i];
    members.push_back(static_cast<NodeNum>(node));
  }
  auto* g = new MGGroup(a[1].c_str());
  g->gid = GroupId{static_cast<GroupNum>(number), SequenceNum(1)};
  for (NodeNum n : members) {
    auto* m = new MGNodeInfo(NodeId{n, SequenceNum(1)});
    m->groupBackPointer = g;
    g->nodeInfoList.append(m, false);
  }
  pbs_create_group(g);
  return "ok";
}

// delete NAME: tears the group's broadcast state down and frees the record.
std::string DeleteGroup(const Args& a) {
  MGGroup* g = MGGroup::locate(a[1].c_str());
  if (g == nullptr) return "error no group " + a[1];
  pbs_delete_group(g);
  delete g;
  return "ok";
}

// send NAME NODE COUNT SIZE [LASTSIZE]: COUNT point-to-point messages
// (SUPP-MSG) to NODE through the group, with payload sizes spread evenly
// from SIZE to LASTSIZE.  A payload of 4 bytes or more begins with this
// node's counter of messages to NODE.  The answer gives when the first
// send began (at=, MonotonicUs).
std::map<long, uint32_t> gSentTo;

std::string Send(const Args& a) {
  MGGroup* g = MGGroup::locate(a[1].c_str());
  if (g == nullptr) return "error no group " + a[1];
  long node = 0, count = 0, size = 0, last = 0;
  if (!ToLong(a[2], 0, 0xFFFF, &node) || !ToLong(a[3], 1, 100000, &count) ||
      !ToLong(a[4], 0, 65536, &size) || !ToLong(a.size() > 5 ? a[5] : a[4], 0, 65536, &last))
    return "error bad numbers";
  uint32_t& counter = gSentTo[node];
  const long long at = MonotonicUs();
  for (long i = 0; i < count; ++i) {
    const long length = count == 1 ? size : size + (last - size) * i / (count - 1);
    auto* c = new PBContainer(static_cast<int>(length));
    c->header()->messageType = kPB_SUPP_MSG;
    c->header()->mgMessageType = 0;
    if (length >= 4) std::memcpy(c->payload(), &counter, sizeof counter);
    ++counter;
    pbs_send(g, static_cast<NodeNum>(node), c);
    c->decRef();
  }
  return "ok sent=" + std::to_string(count) + " next=" + std::to_string(counter) +
         " at=" + std::to_string(at);
}

// status: pbs_status and dumpAll into the log.
std::string WriteStatus(const Args&) {
  pbs_status();
  MGGroup::dumpAll();
  return "ok";
}

// counts: the container counts (also into the log) and the sends whose
// result is still awaited.
std::string Counts(const Args&) {
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "PB Containers (PBContainer) ......... ["
               << PBContainer::Constructed() << "]/[" << PBContainer::Destroyed() << "]" << endl;
  std::ostringstream o;
  o << "ok constructed=" << PBContainer::Constructed() << " destroyed=" << PBContainer::Destroyed()
    << " pending=" << PBPrmResultTarget::Count() << " groups=" << MGGroup::numberOfGroups();
  return o.str();
}

// received: one "from=N containers= bytes= numbered= first= next=
// outOfOrder= lastAt=" group per sending node, in node order.
std::string Received(const Args&) {
  std::ostringstream o;
  o << "ok";
  for (const auto& [node, s] : gReceived)
    o << " from=" << node << " containers=" << s.containers << " bytes=" << s.bytes
      << " numbered=" << s.numbered << " first=" << s.first << " next=" << s.next
      << " outOfOrder=" << s.outOfOrder << " lastAt=" << s.lastAt;
  return o.str();
}

// This driver's own rows, then the meta-group rows it shares with qdgsd_nstest.
std::vector<driver_control::Command> Commands() {
  std::vector<driver_control::Command> table = {
      {"create", 2, 64, "create NAME NUMBER NODE...", CreateGroup},
      {"delete", 1, 1, "delete NAME", DeleteGroup},
      {"send", 4, 5, "send NAME NODE COUNT SIZE [LASTSIZE]", Send},
      {"status", 0, 0, "status", WriteStatus},
      {"counts", 0, 0, "counts", Counts},
      {"received", 0, 0, "received", Received},
  };
  const std::vector<driver_control::Command> groups = driver_groups::Commands();
  table.insert(table.end(), groups.begin(), groups.end());
  return table;
}

// ---- Start-up -------------------------------------------------------------

// Drives node messaging's retransmissions once a second, as the broadcast
// service's own redrive timer will (until it exists; one second rather
// than its 15, so that streams under loss finish within a test).
class DriverRedrive : public DelayedJob {
 public:
  DriverRedrive() : DelayedJob("DriverRedrive", 1, 0, false) {}
  void main() override {
    if (PrmRetry() != 0)
      gTraceStream << TRACE_LOCATION << TRACE_ERROR << "PrmRetry() failed, PrmErrno = " << PrmErrno
                   << endl;
    Reschedule(TimeClass(1, 0));
  }
};

void InitLayers() {
  gsd_net_shim_install();
  MGGroupsInNode::initialize();
  MGInsertedGroups::initialize();
  auto* grovel = new MGGroup(" theGROVELgroup");
  grovel->gid = GroupId{0, SequenceNum()};
  gInhale = gPbsInputHandler;
  gPbsInputHandler = RecordContainer;
  pbs_init(grovel);
  driver_timing::Install();
  if (DriverNsStart()) gPbsInputHandler = DomainInput;
  new DriverRedrive;  // lives as long as the process
  driver_groups::Start();
  driver_control::Open(Commands());
}

}  // namespace

void InstallDriverNameServerStandIn();

int main(int argc, char** argv) {
  InstallDriverNameServerStandIn();
  UpperLayerStart layers = InstallStandInLayers();
  DriverNsInstall();
  layers.initNameServer = InitLayers;
  GsdMain(argc, argv, layers);
}
