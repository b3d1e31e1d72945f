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
// Built as qdgsd_nsdriver (QDGSD_DRIVER_REAL_NAME_SERVER), it runs the
// daemon's own name server instead of the double, with the same control
// channel and meta-group commands (the double's commands then report an
// idle double).
//
// The data-path fault shim (net_shim.h) is installed before PrmInit when
// QD_NET_SHIM_FILE names its table.
//
// Commands (the table kCommands below; a new command is one function and
// one row):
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
// driver_groups.h gives the replies and log lines of the meta-group
// commands.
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
#include "driver_groups.h"
#include "driver_ns_double.h"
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

// query FORM [MASK]: a client's status query until the client connections
// answer it: with form bit 0 the snapshot (the name server's status report
// between its start and end lines) is the reply; with bit 1 the snapshot
// and the sections of MASK go into qdgs_info.db.
std::string Query(const Args& a) {
  long form = 0, mask = 0;
  if (!ToLong(a[1], 0, 3, &form)) return "error bad form";
  if (a.size() > 2 && !ToLong(a[2], 0, 0x3FFF, &mask)) return "error bad mask";
  std::string snapshot;
  if (form & 1) {
    int capacity = 5000;
    char* buffer = static_cast<char*>(qdpl_malloc(capacity));
    if (!buffer) return "error no memory";
    int seconds = 0, milliseconds = 0;
    qdpl_query_init_time(&seconds, &milliseconds);
    std::snprintf(buffer, static_cast<size_t>(capacity),
                  "\nStart of Snapshot Query Info:  Time = %ld.%d sec.\n",
                  static_cast<long>(seconds), milliseconds);
    TheNameServer().Display(buffer, capacity);
    snapshot = std::string(buffer) + "\nEnd of Snapshot Query Info.  \n";
    qdpl_free(buffer);
  }
  if (form & 2) {
    if (form & 1) {  // the snapshot as plain text; the sections follow it
      gQueryStringSize = static_cast<int>(snapshot.size()) + 20000;
      gQueryString = static_cast<char*>(qdpl_malloc(gQueryStringSize));
      if (!gQueryString) return "error no memory";
      std::memset(gQueryString, 0, static_cast<size_t>(gQueryStringSize));
      std::memcpy(gQueryString, snapshot.data(), snapshot.size());
    }
    gQueryInProgress = 1;
    gTraceStream.BeginQueryString();
    RQCSocket::OtherReq(TheNameServer(), static_cast<uint32_t>(mask), static_cast<uint32_t>(form));
    gQueryInProgress = 0;
    gTraceStream.EndQueryString();
    qdpl_free(gQueryString);
    gQueryString = nullptr;
    gQueryStringSize = 20000;
  }
  return "ok " + snapshot;
}

struct Command {
  const char* name;
  size_t minArgs;  // words after the name
  size_t maxArgs;
  const char* usage;
  std::string (*run)(const Args& words);
};

const Command kCommands[] = {
    {"create", 2, 64, "create NAME NUMBER NODE...", CreateGroup},
    {"delete", 1, 1, "delete NAME", DeleteGroup},
    {"send", 4, 5, "send NAME NODE COUNT SIZE [LASTSIZE]", Send},
    {"status", 0, 0, "status", WriteStatus},
    {"counts", 0, 0, "counts", Counts},
    {"received", 0, 0, "received", Received},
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
    {"query", 1, 2, "query FORM [MASK]", Query},
};

std::string Run(const std::string& text) {
  Args words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  if (words.empty()) return "error empty command";
  for (const Command& c : kCommands) {
    if (words[0] != c.name) continue;
    if (words.size() - 1 < c.minArgs || words.size() - 1 > c.maxArgs)
      return std::string("error usage: ") + c.usage;
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Driver command: " << text.c_str() << endl;
    return c.run(words);
  }
  return "error unknown command " + words[0];
}

// ---- Control channel ------------------------------------------------------

// The channel's thread accepts one session at a time, takes each command
// message, posts this descriptor and waits until the main thread has run
// the command; then it writes the reply.  Only sessions of this process's
// user are served.
class DriverControl : public KgsDescriptor {
 public:
  explicit DriverControl(qdpl_server server) : server_(server) {
    std::thread([this] { Serve(); }).detach();
  }

  void HandleInput() override {
    std::string command;
    {
      std::lock_guard<std::mutex> g(lock_);
      command = command_;
    }
    std::string reply = Run(command);
    {
      std::lock_guard<std::mutex> g(lock_);
      reply_ = reply;
      done_ = true;
    }
    cv_.notify_all();
  }

  void WriteData(TraceStream& ts) override { ts << "DriverControl"; }

 private:
  void Serve() {
    for (;;) {
      qdpl_session session = nullptr;
      if (qdpl_session_server_new(&session, server_) != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      unsigned uid = 0;
      if (qdpl_session_peer(session, nullptr, &uid, nullptr) == 0 && uid == geteuid())
        Converse(session);
      qdpl_session_delete(session);
    }
  }

  void Converse(qdpl_session session) {
    for (;;) {
      qdpl_inmsg msg;
      void* data = nullptr;
      int length = 0;
      if (qdpl_read_block(&msg, session, &data, &length, nullptr) != 0) return;
      std::string text;
      if (length > 0 && length <= qdgsd_driver::kMaxCommand)
        text.assign(static_cast<const char*>(data), static_cast<size_t>(length));
      qdpl_inmsg_delete(msg);
      std::string reply = text.empty() ? "error bad command length" : Execute(text);
      if (reply.size() > static_cast<size_t>(qdgsd_driver::kMaxReply))
        reply.resize(qdgsd_driver::kMaxReply);
      qdpl_outmsg out;
      void* area = nullptr;
      if (qdpl_outmsg_new(&out, session, static_cast<int>(reply.size()), &area) != 0) return;
      std::memcpy(area, reply.data(), reply.size());
      qdpl_rc rc = qdpl_write_block(out);
      qdpl_outmsg_delete(out);
      if (rc != 0) return;
    }
  }

  // Hands the command to the main thread and waits for its reply.
  std::string Execute(const std::string& text) {
    std::unique_lock<std::mutex> g(lock_);
    command_ = text;
    done_ = false;
    g.unlock();
    gDispatchControl->Post(this);
    g.lock();
    cv_.wait(g, [this] { return done_; });
    return reply_;
  }

  qdpl_server server_;
  std::mutex lock_;
  std::condition_variable cv_;
  std::string command_;
  std::string reply_;
  bool done_ = false;
};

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

void OpenControlChannel() {
  const char* name = std::getenv("QDGSD_DRIVER_CONTROL");
  qdpl_server server = nullptr;
  qdpl_rc rc = qdpl_server_new(&server, name ? name : qdgsd_driver::kDefaultControlName, 0, 0, 0, 0,
                               0, 0, 0);
  if (rc != 0) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR
                 << "Driver: no control channel, rc = " << static_cast<unsigned long>(rc) << endl;
    return;
  }
  new DriverControl(server);  // lives as long as the process
}

// Unused in the build with the real name server.
[[maybe_unused]] void InitLayers() {
  gsd_net_shim_install();
  MGGroupsInNode::initialize();
  MGInsertedGroups::initialize();
  auto* grovel = new MGGroup(" theGROVELgroup");
  grovel->gid = GroupId{0, SequenceNum()};
  gInhale = gPbsInputHandler;
  gPbsInputHandler = RecordContainer;
  pbs_init(grovel);
  if (DriverNsStart()) gPbsInputHandler = DomainInput;
  new DriverRedrive;  // lives as long as the process
  driver_groups::Start();
  OpenControlChannel();
}

}  // namespace

void InstallDriverNameServerStandIn();

#ifdef QDGSD_DRIVER_REAL_NAME_SERVER
// The daemon's own name server (election, domain, group table) in place of
// the double; the control channel and the meta-group commands on top.
void (*gRealNameServerInit)() = nullptr;

void InitRealNameServer() {
  gsd_net_shim_install();
  gRealNameServerInit();
  driver_groups::Start();
  OpenControlChannel();
}

int main(int argc, char** argv) {
  UpperLayerStart layers = InstallNameServer(InstallStandInLayers());
  gRealNameServerInit = layers.initNameServer;
  layers.initNameServer = InitRealNameServer;
  GsdMain(argc, argv, layers);
}
#else
int main(int argc, char** argv) {
  InstallDriverNameServerStandIn();
  UpperLayerStart layers = InstallStandInLayers();
  DriverNsInstall();
  layers.initNameServer = InitLayers;
  GsdMain(argc, argv, layers);
}
#endif
