// Recording stand-ins of the broadcast service, the name server and a
// supplicant group.
#include "mg_standins.h"

#include <sstream>

#include "MGNameServerCalls.h"
#include "PBDomain.h"

namespace {

// Copies the kind, type and fields out of the message, so the record stays usable after the
// message is released. Without a message the kind and type keep -1 and the fields stay empty. The
// group is kept as a bare pointer and must not be followed once the group is deleted.
MGCall Record(const std::string& what, MGGroup* group, PBContainer* c) {
  MGCall call;
  call.what = what;
  call.group = group;
  if (c) {
    call.kind = c->header()->mgMessageType;
    call.type = c->header()->messageType;
    // Only whole fields are read: a payload of 5 bytes gives the fields at 0 and 2, and the last
    // byte is left out.
    for (int at = 0; at + 2 <= c->payloadLength(); at += 2)
      call.fields.push_back(MGGetField(c, at));
  }
  return call;
}

std::string Name(MGGroup* g) { return g ? g->name.text() : "?"; }

}  // namespace

// One recorder serves the whole program and is made on first use; SetUp assigns a fresh one before
// each test.
MGRecorder& Recorder() {
  static MGRecorder r;
  return r;
}

// Returns copies in call order, so the result stays valid when later calls extend the record.
std::vector<MGCall> MGRecorder::Of(const std::string& what) const {
  std::vector<MGCall> out;
  for (const MGCall& c : calls)
    if (c.what == what) out.push_back(c);
  return out;
}

// The call is recorded before a refusal is decided, so refused broadcasts are counted too. No
// reference to the message is taken or dropped, here or in pbs_send and pbs_submit.
int pbs_broadcast(MGGroup* group, PBContainer* message, int ackflag, SequenceNum& seqNum) {
  MGCall call = Record("broadcast", group, message);
  call.ackFlag = ackflag;
  Recorder().calls.push_back(call);
  if (Recorder().refuseBroadcasts) {
    seqNum = SequenceNum();
    return 1;
  }
  if (Recorder().numberBroadcasts) {
    // A group that has no number yet starts at 0, otherwise the next one is used: an HWM of 77
    // gives 78. With numberBroadcasts off, the call still succeeds but leaves the HWM and seqNum
    // as they were.
    group->HWM = group->HWM.isNil() ? SequenceNum(0) : group->HWM + 1;
    seqNum = group->HWM;
  }
  return 0;
}

int pbs_send(MGGroup* group, NodeNum destination, PBContainer* message) {
  MGCall call = Record("send", group, message);
  call.node = destination;
  Recorder().calls.push_back(call);
  return 0;
}

int pbs_submit(MGGroup* group, PBContainer* message) {
  Recorder().calls.push_back(Record("submit", group, message));
  return 0;
}

int pbs_recovered(MGGroup* group) {
  Recorder().calls.push_back(Record("recovered", group, nullptr));
  return 0;
}

int pbs_send_pending_ack(MGGroup* group) {
  Recorder().calls.push_back(Record("ack", group, nullptr));
  return 0;
}

int pbs_create_group(MGGroup* group) {
  Recorder().calls.push_back(Record("create", group, nullptr));
  return 0;
}

int pbs_delete_group(MGGroup* group) {
  Recorder().calls.push_back(Record("delete", group, nullptr));
  return 0;
}

int pbs_new_node(MGGroup* group, MGNodeInfo* node) {
  MGCall call = Record("newnode", group, nullptr);
  // The node number is stored and not the pointer, so the record outlives the member.
  call.node = node->nodeId.nodeNumber;
  Recorder().calls.push_back(call);
  return 0;
}

// The name server's calls, registered as the program starts.
namespace {

// The functions ask for Recorder() when they are called, so a lookupResult set in the middle of a
// test takes effect at the next lookup.
MGNameServerTable RecordingNameServer() {
  MGNameServerTable t;
  t.lookup = [](MGGroup* group, ELookup lookup) {
    Recorder().ns.push_back("Lookup " + Name(group) + " " + std::to_string(lookup));
    return Recorder().lookupResult;
  };
  t.update = [](MGGroup* group) {
    Recorder().ns.push_back("Update " + Name(group));
    return 0;
  };
  t.remove = [](MGGroup* group) {
    Recorder().ns.push_back("Delete " + Name(group));
    return 0;
  };
  t.sent = [] { Recorder().ns.push_back("Sent"); };
  t.acked = [] { Recorder().ns.push_back("Acked"); };
  t.nacked = [] { Recorder().ns.push_back("Nacked"); };
  t.recovered = [] { Recorder().ns.push_back("Recovered"); };
  t.incoming = [](NodeNum source, PBContainer*) {
    Recorder().ns.push_back("NsIncoming " + std::to_string(source));
  };
  return t;
}
// The comma expression drops the result of the registration and yields true; the constant exists
// only to have the call made during static initialisation.
const bool gRegistered = (MGRegisterNameServer(RecordingNameServer()), true);

}  // namespace

// ---- RecordingSGroup ----

void RecordingSGroup::IncomingMessage(PBContainer* c) {
  log.push_back("IncomingMessage " + std::to_string(c->header()->messageType));
}
void RecordingSGroup::SelfInsertedCallback(int goodness, int groupLeader) {
  log.push_back("SelfInserted " + std::to_string(goodness) + " " + std::to_string(groupLeader));
}
void RecordingSGroup::SelfDeletedCallback() {
  log.push_back("SelfDeleted");
  deleted = true;
}
void RecordingSGroup::MetaGroupInsertDone(NodeNum node) {
  log.push_back("InsertDone " + std::to_string(node));
}
void RecordingSGroup::MetaGroupDeleteDone(NodeNum node) {
  log.push_back("DeleteDone " + std::to_string(node));
}
int RecordingSGroup::Count(const std::string& entry) const {
  int n = 0;
  // Whole entries are compared, so "InsertDone 3" does not count "InsertDone 30".
  for (const std::string& s : log) n += s == entry;
  return n;
}
std::string RecordingSGroup::Text() const {
  std::ostringstream out;
  for (const std::string& s : log) out << s << ";";
  return out.str();
}

// ---- fixture ----

void MGTest::SetUp() {
  // The mask is 0xFFDF: all of the low 16 trace bits but 0x20.
  trace_ = new FrameTrace(static_cast<TraceLevel>(0xFFFF & ~0x20));
  MGGroupsInNode::initialize();
  MGInsertedGroups::initialize();
  gMyNodeId = NodeId{2, SequenceNum(5)};
  DelayedJob::SetCurrentTime(TimeClass(now_, 0));
  // A whole new recorder also resets numberBroadcasts, refuseBroadcasts and lookupResult, which
  // Clear leaves alone.
  Recorder() = MGRecorder();
}

void MGTest::TearDown() {
  // Groups first: they cancel their jobs; then the trace capture empties
  // the queues of whatever is left.
  MGGroup::deleteAll();
  EXPECT_EQ(MGGroup::numberOfGroups(), 0);
  // This has to be checked before the trace capture is deleted, because that empties the queues
  // and would hide a job left behind.
  EXPECT_EQ(DelayedJob::LowPriorityQueue().noElements(), 0u) << "a job outlived its group";
  delete trace_;
  trace_ = nullptr;
  gPbsNodeDown = nullptr;
}

MGGroup* MGTest::NsGroup(std::vector<NodeNum> members) {
  auto* g = new MGGroup(kNameServerGroupName);
  g->gid = GroupId{0, SequenceNum(1)};
  for (NodeNum n : members) {
    // The members are built by hand, so the back pointer and the cleared removeOnAbort, which
    // makes them committed, must be set here. Unlike Established, this leaves the recorder as it
    // is.
    auto* m = new MGNodeInfo(NodeId{n, SequenceNum(1)});
    m->groupBackPointer = g;
    m->removeOnAbort = 0;
    g->nodeInfoList.append(m, false);
  }
  g->layer.justCreated = 0;
  g->layer.resendLookupOnGLFailure = 0;
  g->nodeInfoList.pbsGroupCreated = 1;
  return g;
}

MGGroup* MGTest::Established(const char* name, GroupNum number, std::vector<NodeNum> members) {
  auto* g = new MGGroup(name);
  g->gid = GroupId{number, SequenceNum(3)};
  g->nodeInfoList.pbsGroupCreated = 1;
  for (NodeNum n : members) {
    MGNodeInfo* m = MGCreateMGNodeInfo(g, NodeId{n, SequenceNum()});
    m->removeOnAbort = 0;
  }
  g->layer.justCreated = 0;
  g->layer.resendLookupOnGLFailure = 0;
  // Forgets the calls made while the group was built, and with them all earlier ones, so create
  // the groups before the actions whose calls are to be checked.
  Recorder().Clear();
  return g;
}

// Walks the member list itself and not the group's virtual iteration, so members that a group
// hides are listed as well.
std::vector<NodeNum> MGTest::Members(MGGroup* g) {
  std::vector<NodeNum> out;
  for (MGNodeInfo* m = g->nodeInfoList.initIteration(); m; m = g->nodeInfoList.iterateNext())
    out.push_back(m->nodeId.nodeNumber);
  g->nodeInfoList.endIteration();
  return out;
}

// The caller owns the one reference and releases it with decRef. Field i lies at byte 2 * i, so
// {1, 9} makes a 4-byte payload; no check is made that the fields suit the kind.
PBContainer* MGTest::Message(MGGroup* g, EMGMessageType kind, EPBMessageType type,
                             std::vector<uint16_t> fields) {
  auto* c = new PBContainer(static_cast<int>(2 * fields.size()));
  c->header()->setGroup(g->gid);
  c->header()->mgMessageType = kind;
  c->header()->messageType = type;
  for (size_t i = 0; i < fields.size(); ++i) MGSetField(c, static_cast<int>(2 * i), fields[i]);
  return c;
}

// A job due exactly now runs as well, since only a due time after the clock stops the loop. An
// empty queue ends it before DueTime is asked for.
void MGTest::RunJobs() {
  // Bounded: a job that reschedules itself moves into the future.
  for (int i = 0; i < 1000 && DelayedJob::LowPriorityQueue().top() &&
                  !(currentTime < DelayedJob::LowPriorityQueue().top()->DueTime());
       ++i)
    DelayedJob::RunNextDueJob();
}

// The clock jumps in one step: from 1000, Advance(10) sets 1010, and a job that was due at 1003
// sees 1010 when it runs.
void MGTest::Advance(uint32_t seconds) {
  DelayedJob::SetCurrentTime(TimeClass(currentTime.seconds + seconds, 0));
  RunJobs();
}
