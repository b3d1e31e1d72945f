// The driver's name-server double (see driver_ns_double.h).
#include "driver_ns_double.h"
#include "driver_timing.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "GsdTrace.h"
#include "MGDelayedJobs.h"
#include "MGGroupList.h"
#include "MGNameServerCalls.h"
#include "MGNodeInfo.h"
#include "MGProtocols.h"
#include "NodeList.h"
#include "PBDomain.h"
#include "PBRecovery.h"
#include "PBThread.h"
#include "PBTracking.h"
#include "PBUpcalls.h"
#include "UpperLayers.h"

namespace {

// ---- Recording --------------------------------------------------------------

enum Call {
  kLookup,
  kUpdate,
  kDelete,
  kSent,
  kAcked,
  kNacked,
  kRecovered,
  kIncoming,
  kVelk,
  kPotatoe,
  kDeaths,
  kJoins,
  kCallKinds
};
const char* const kCallNames[kCallKinds] = {"Lookup", "Update",  "Delete",    "Sent",
                                            "Acked",  "Nacked",  "Recovered", "Incoming",
                                            "Velk",   "Potatoe", "Deaths",    "Joins"};
long gCalls[kCallKinds] = {};

TraceStream& Line(Call call) {
  ++gCalls[call];
  return gTraceStream << TRACE_LOCATION << TRACE_FYI << "Name-server double: ";
}

// ---- The shared lookup table ------------------------------------------------

constexpr size_t kMaxTableBytes = 1 << 20;
constexpr size_t kMaxGroupName = 256;
constexpr unsigned kMaxGroupNumber = 0xFFFE;

struct Entry {
  unsigned number = 0;
  unsigned sequence = 1;
  long gl = -1;  // -1: no group leader
  std::string name;
};

std::string TablePath() {
  if (const char* p = std::getenv("QDGSD_DRIVER_NS_TABLE"); p && *p) return p;
  const char* dir = std::getenv("QD_INSTANCE_DIR");
  if (dir == nullptr || *dir == '\0') dir = std::getenv("QD_INSTALL_DIR");
  return std::string(dir ? dir : ".") + "/../ns_table";
}

bool Parse(const std::string& text, std::vector<Entry>* table) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    Entry e;
    int used = 0;
    if (std::sscanf(line.c_str(), "%u %u %ld %n", &e.number, &e.sequence, &e.gl, &used) < 3 ||
        used <= 0 || static_cast<size_t>(used) >= line.size() || e.number > kMaxGroupNumber ||
        e.sequence == 0 || e.sequence >= SequenceNum::kNil || e.gl < -1 || e.gl >= kMAX_NODES)
      return false;
    e.name = line.substr(static_cast<size_t>(used));
    if (e.name.size() > kMaxGroupName) return false;
    table->push_back(e);
  }
  return true;
}

// Runs change on the table under the file's exclusive lock and writes the
// table back when change returns true.  False (traced) when the file cannot
// be used or does not parse.
template <typename Change>
bool WithTable(Change change) {
  const std::string path = TablePath();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Name-server double: cannot open "
                 << path.c_str() << ": " << std::strerror(errno) << endl;
    return false;
  }
  bool ok = false;
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {}
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) <= kMaxTableBytes) {
    text.resize(static_cast<size_t>(st.st_size));
    ssize_t got = text.empty() ? 0 : ::pread(fd, text.data(), text.size(), 0);
    std::vector<Entry> table;
    if (got == static_cast<ssize_t>(text.size()) && Parse(text, &table)) {
      ok = true;
      if (change(table)) {
        std::ostringstream out;
        for (const Entry& e : table)
          out << e.number << " " << e.sequence << " " << e.gl << " " << e.name << "\n";
        const std::string s = out.str();
        ok = ::ftruncate(fd, 0) == 0 &&
             ::pwrite(fd, s.data(), s.size(), 0) == static_cast<ssize_t>(s.size());
      }
    }
  }
  ::close(fd);  // releases the lock
  if (!ok)
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Name-server double: table " << path.c_str()
                 << " unusable" << endl;
  return ok;
}

Entry* Find(std::vector<Entry>& table, const char* name) {
  for (Entry& e : table)
    if (e.name == name) return &e;
  return nullptr;
}

// ---- The answer of a lookup ---------------------------------------------------

// Hands the answer to the meta-group layer on a later dispatcher pass, with
// the group's token; cancelled with the group's other jobs when the group is
// reset or destroyed.  An answer naming a GL that this node does not see in
// the domain (dead, or not yet reported up) waits a second: the meta-group
// layer asks again at once, and the retries must leave the dispatcher room
// for the topology's news.
class LookupAnswer : public MGDelayedCallback {
 public:
  LookupAnswer(MGGroup* g, NodeNum gl, bool ok, GroupId token)
      : MGDelayedCallback(g, "DriverNsLookupAnswer",
                          ok && MGGroupsInNode::locate(0, gl, 0) == nullptr ? 1 : 0),
        gl_(gl),
        ok_(ok),
        token_(token) {}

 protected:
  void run() override {
    if (ok_) group->gid = token_;
    MGLookupCallback(group, gl_, ok_ ? 1 : 0);
  }

 private:
  NodeNum gl_;
  bool ok_;
  GroupId token_;
};

// ---- Domain and membership ----------------------------------------------------

bool gDomain = false;
MGGroup* gNsGroup = nullptr;
std::set<NodeNum> gUp;    // what topology reports up
std::set<NodeNum> gDied;  // reported dead and not up again since

bool IsTableGroup(MGGroup* group) { return group != nullptr && !group->isNameServerGroup(); }

void Join(NodeNum node) {
  gUp.insert(node);
  gDied.erase(node);
  if (gNsGroup == nullptr || MGGroupsInNode::locate(0, node, 1) != nullptr) return;
  Line(kJoins) << "node " << static_cast<int>(node) << " joins the domain" << endl;
  if (MGNodeInfo* m = MGCreateMGNodeInfo(gNsGroup, NodeId{node, SequenceNum(1)}))
    m->removeOnAbort = 0;
}

// A death as the name server reports it: its meta-group member presumed
// down (the double runs no protocol in that group, so the broadcast
// service keeps no state for it), then the node leaves every meta-group,
// which tells the broadcast service (pbs_node_down) for each.
void Death(NodeNum node) {
  gUp.erase(node);
  gDied.insert(node);
  if (gNsGroup == nullptr || node == gMyNodeId.nodeNumber) return;
  driver_timing::Death();
  Line(kDeaths) << "node " << static_cast<int>(node) << " died" << endl;
  if (MGNodeInfo* m = MGGroupsInNode::locate(0, node, 1)) m->status = MGNodeInfo::kPresumedDown;
  MGNodeDown(node);
  gNsGroup->deletionList.remove(node);
  gNsGroup->layer.inRecovery = 0;
}

std::vector<NodeNum> Nodes(const PMNodeList& list) {
  PMNodeList copy(list);
  std::vector<NodeNum> out;
  uint16_t n = 0;
  for (bool more = copy.GetFirstNode(n); more; more = copy.GetNextNode(n)) out.push_back(n);
  return out;
}

// The frame's logging stand-in writes each event and reports the daemon
// ready; the double then acts on it.
NameServerSeam* gStandIn = nullptr;

class DoubleSeam : public NameServerSeam {
 public:
  int PMEvent(const PMNodeList& nodes, EPMEvent kind) override {
    gStandIn->PMEvent(nodes, kind);
    const std::vector<NodeNum> listed = Nodes(nodes);
    switch (kind) {
      case kPMNodesJoined:
        for (NodeNum n : listed) Join(n);
        break;
      case kPMNodesDied:
        for (NodeNum n : listed) Death(n);
        break;
      case kPMNewNodeGroup: {
        const std::set<NodeNum> now(listed.begin(), listed.end());
        const std::set<NodeNum> before = gUp;
        for (NodeNum n : before)
          if (!now.count(n)) Death(n);
        for (NodeNum n : listed) Join(n);
        break;
      }
    }
    return 0;
  }
  void SetNumberOfConfiguredNodes(int count) override {
    gStandIn->SetNumberOfConfiguredNodes(count);
  }
};

void RecordVelk(MGGroup*, MGNodeInfo* member) {
  Line(kVelk) << "NodeIsVelk " << member->nodeId << endl;
}
void RecordPotatoe(MGGroup*, MGNodeInfo* member) {
  Line(kPotatoe) << "NodeIsaPotatoe " << member->nodeId << endl;
}
void NodeDownToService(MGGroup* group, MGNodeInfo* member) { pbs_node_down(group, member); }

}  // namespace

// The double as the meta-group layer's name server (below its calls).
void RegisterDoubleCalls();

void DriverNsInstall() {
  RegisterDoubleCalls();
  MGRegisterUpcalls();
  static DoubleSeam seam;
  gStandIn = gNameServerSeam;
  gNameServerSeam = &seam;
  gPbsNameServerHooks.nodeIsVelk = RecordVelk;
  gPbsNameServerHooks.nodeIsaPotatoe = RecordPotatoe;
  gPbsNodeDown = NodeDownToService;
  gPbsPurgeNode = PBPendingMessage::PurgeNode;
}

bool DriverNsStart() {
  const char* env = std::getenv("QDGSD_DRIVER_DOMAIN");
  if (env == nullptr || *env == '\0') return false;
  char* end = nullptr;
  const long former = std::strtol(env, &end, 10);
  if (*end != '\0' || former < 0 || former >= kMAX_NODES) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Name-server double: bad QDGSD_DRIVER_DOMAIN "
                 << env << endl;
    return false;
  }
  gNsGroup = new MGGroup(kNameServerGroupName);
  gNsGroup->gid = GroupId{0, SequenceNum(1)};
  gNsGroup->layer.justCreated = 0;
  gNsGroup->layer.resendLookupOnGLFailure = 0;
  const NodeId domain{static_cast<NodeNum>(former), SequenceNum(0)};
  if (former == gMyNodeId.nodeNumber) {
    pbs_form_domain(gNsGroup, &domain);
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Name-server double: formed domain " << domain
                 << endl;
  } else {
    // Joining without an announcement: the new current record, then the
    // name server's meta-group in it.
    const NodeId initial = domainList->domainId;
    pbs_new_domain_ID(&initial, &domain, nullptr);
    domainEstablished = true;
    pbs_create_group(gNsGroup);
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Name-server double: joined domain " << domain
                 << endl;
  }
  gNsGroup->nodeInfoList.pbsGroupCreated = 1;
  gDomain = true;
  const std::set<NodeNum> up = gUp;
  Join(gMyNodeId.nodeNumber);
  for (NodeNum n : up) Join(n);
  return true;
}

bool DriverNsDomain() { return gDomain; }

std::string DriverNsCalls() {
  std::ostringstream o;
  for (int i = 0; i < kCallKinds; ++i) o << (i ? " " : "") << kCallNames[i] << "=" << gCalls[i];
  return o.str();
}

namespace double_calls {

int Lookup(MGGroup* group, ELookup lookup) {
  if (!gDomain || !IsTableGroup(group)) {
    Line(kLookup) << "Lookup " << group->name << " " << lookup << ": no name server" << endl;
    return 1;
  }
  const NodeNum me = gMyNodeId.nodeNumber;
  bool found = false;
  Entry answer;
  const bool read = WithTable([&](std::vector<Entry>& table) {
    Entry* e = Find(table, group->name.text());
    const bool subscriber = lookup == kSubscriber;
    if (e == nullptr) {
      if (subscriber) return false;
      unsigned number = 1;
      for (const Entry& x : table) number = std::max(number, x.number + 1);
      if (number > kMaxGroupNumber) return false;
      table.push_back(Entry{number, 1, me, group->name.text()});
      e = &table.back();
    } else if (e->gl < 0 || (e->gl != me && gDied.count(static_cast<NodeNum>(e->gl)))) {
      // No GL, or one that topology reported dead (as the name server drops
      // a dead node's leaderships): the asker takes the group.  A GL not yet
      // reported up at all is named; the answer then waits (LookupAnswer).
      if (subscriber) return false;
      e->gl = me;
      e->sequence = e->sequence + 1 >= SequenceNum::kNil ? 1 : e->sequence + 1;
    } else {
      found = true;
      answer = *e;
      return false;
    }
    found = true;
    answer = *e;
    return true;
  });
  if (!read) return 1;
  const GroupId token{static_cast<GroupNum>(answer.number),
                      SequenceNum(static_cast<uint16_t>(answer.sequence))};
  const NodeNum gl = found ? static_cast<NodeNum>(answer.gl) : 0;
  if (found) {
    Line(kLookup) << "Lookup " << group->name << " " << lookup << ": GL " << static_cast<int>(gl)
                  << ", token " << token << endl;
  } else {
    Line(kLookup) << "Lookup " << group->name << " " << lookup << ": no such group" << endl;
  }
  if (new (std::nothrow) LookupAnswer(group, gl, found, token) == nullptr) return 1;
  return 0;
}

int Update(MGGroup* group) {
  Line(kUpdate) << "Update " << group->name << " token " << group->gid << " HWM " << group->HWM
                << endl;
  if (!gDomain || !IsTableGroup(group)) return 0;
  const long me = gMyNodeId.nodeNumber;
  WithTable([&](std::vector<Entry>& table) {
    Entry* e = Find(table, group->name.text());
    if (e == nullptr) {
      table.push_back(
          Entry{group->gid.groupNumber, group->gid.sequence.value(), me, group->name.text()});
    } else {
      e->gl = me;
      e->number = group->gid.groupNumber;
      e->sequence = group->gid.sequence.value();
    }
    return true;
  });
  return 0;
}

int Delete(MGGroup* group) {
  Line(kDelete) << "Delete " << group->name << " token " << group->gid << endl;
  if (!gDomain || !IsTableGroup(group)) return 0;
  const long me = gMyNodeId.nodeNumber;
  WithTable([&](std::vector<Entry>& table) {
    Entry* e = Find(table, group->name.text());
    if (e == nullptr || e->gl != me) return false;
    e->gl = -1;
    return true;
  });
  return 0;
}

void Sent() { Line(kSent) << "Sent" << endl; }
void Acked() { Line(kAcked) << "Acked" << endl; }
void Nacked() { Line(kNacked) << "Nacked" << endl; }
void Recovered() { Line(kRecovered) << "Recovered" << endl; }

void Incoming(NodeNum source, PBContainer* message) {
  Line(kIncoming) << "message from node " << static_cast<int>(source) << " of "
                  << message->payloadLength() << " bytes" << endl;
}

}  // namespace double_calls

void RegisterDoubleCalls() {
  MGNameServerTable calls;
  calls.lookup = double_calls::Lookup;
  calls.update = double_calls::Update;
  calls.remove = double_calls::Delete;
  calls.sent = double_calls::Sent;
  calls.acked = double_calls::Acked;
  calls.nacked = double_calls::Nacked;
  calls.recovered = double_calls::Recovered;
  calls.incoming = double_calls::Incoming;
  MGRegisterNameServer(calls);
}
