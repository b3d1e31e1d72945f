// Lookups, updates and deletes: the meta-group layer's calls on every
// daemon, the request queue, the local answer job, the name server's
// handling against the group table and the message handlers.
#include <cstring>

#include "GsdTrace.h"
#include "NS.h"
#include "NsAnchor.h"
#include "NsLower.h"
#include "NsMsg.h"

namespace {

// Ids that open the GsdFunctionRecord of the functions below. Each is used by exactly one function
// here, so a record can be matched to its function by id; a new function needs a value of its own.
constexpr uint32_t kIdLookup = 0x33010700;
constexpr uint32_t kIdUpdate = 0x33010800;
constexpr uint32_t kIdDelete = 0x33010900;
constexpr uint32_t kIdSendUpdate = 0x33010A00;
constexpr uint32_t kIdSendDelete = 0x33010B00;
constexpr uint32_t kIdFLookup = 0x33010C00;
constexpr uint32_t kIdFUpdate = 0x33010D00;
constexpr uint32_t kIdFDelete = 0x33010E00;
constexpr uint32_t kIdGroupLookup = 0x33010F00;
constexpr uint32_t kIdGroupUpdate = 0x33011000;
constexpr uint32_t kIdRemoveNode = 0x33011100;
constexpr uint32_t kIdServeQ = 0x33011200;
constexpr uint32_t kIdDeleteNode = 0x33011300;
constexpr uint32_t kIdHandleLookup = 0x33012E00;
constexpr uint32_t kIdHandleUpdate = 0x33012F00;
constexpr uint32_t kIdHandleDelete = 0x33013000;

unsigned long TokenWord(const GroupId& t) {
  // Packs both halves of a token into one word for the function records: group number 5 with
  // sequence 3 gives 0x00050003.
  return (static_cast<unsigned long>(t.groupNumber) << 16) | t.sequence.value();
}

// Sends a message of the name server's meta-group to one node and drops
// the sender's reference.
void SendToNode(NS& ns, NodeNum node, PBContainer* c) {
  // The lower-layer calls come through a table of function pointers, so an unset entry is reported
  // through NsLowerMissing instead of being called.
  if (gNsLower.pbsSend)
    gNsLower.pbsSend(ns.nsGroup, node, c);
  else
    NsLowerMissing("pbs_send");
  // Runs whether or not the send was possible, so a caller must not use c afterwards unless it
  // took a further reference first, as NsHandleLookup does.
  c->decRef();
}

// The acceptance test of requests: this daemon is the name server of the
// message's domain.  Otherwise writes the tail of the "Ignoring" line.
bool ForOurDomain(const NS& ns, const PBContainer* c) {
  // Both parts matter: a daemon that has since stopped being the name server, and one that serves
  // a newer domain than the message was sent in, must each leave the group table alone.
  return ns.WeAreTheNS() && c->header()->domain() == ns.domainId;
}

// Appends to a line the caller has begun and leaves it open, so the caller supplies the endl.
TraceStream& IgnoringTail(TraceStream& ts, const NS& ns, const PBContainer* c) {
  return ts << ".\nMy domainId = " << ns.domainId << " msg.domainId = " << c->header()->domain()
            << " noNS = " << (ns.noNS ? 1 : 0) << ", there is " << (ns.noNS ? "no" : "an")
            << " NS.";
}

// The lookup answer to a node: a local job for this daemon, else a fresh
// kLookupResponse.
NS* gAnsweringNS = nullptr;

void DeliverAnswer(NodeNum node, const char* name, ELookup type, NodeNum gl, const GroupId& token,
                   bool success) {
  // The delivery hook has no NS parameter, so the instance comes from the enclosing
  // AnsweringScope. A path that opens none, such as NsAnchor::DeleteNode called on its own, falls
  // back to the process's name server.
  NS& ns = gAnsweringNS ? *gAnsweringNS : TheNameServer();
  if (node == gMyNodeId.nodeNumber) {
    MGGroup* group = MGGroup::locate(name);
    // The group may have gone while its lookup waited in the queue; the answer is then dropped.
    if (!group) return;
    // Set before the job is made, because the job carries only the GL and the result and main()
    // reads the token from the group. A failure coming from ServeLookupQ stores group number
    // 0xFFFF here, which NS::Lookup treats as no earlier token.
    group->gid = token;
    new NsLookupResponseCallBack(group, gl, success);
    return;
  }
  // A waiting node's request container is not kept, so a late answer is built anew. When the
  // builder returns null, nothing is sent.
  PBContainer* c = NsMsg::BuildLookup(NsMsg::kLookupResponse, type, gl, token, success, name);
  if (c) SendToNode(ns, node, c);
}

// Makes one NS the answering instance for the length of a block. The previous value is saved and
// put back, so scopes can nest and an early return cannot leave the pointer behind. Open one
// around any call that may end in ServeLookupQ.
struct AnsweringScope {
  NS* saved;
  explicit AnsweringScope(NS* ns) : saved(gAnsweringNS) { gAnsweringNS = ns; }
  ~AnsweringScope() { gAnsweringNS = saved; }
};

}  // namespace

// ServeLookupQ sends its answers through this pointer, which keeps the group records independent
// of how an answer travels and lets the delivery be replaced.
NsDeliverAnswer gNsDeliverAnswer = DeliverAnswer;

// ---- Request elements and queue ----------------------------------------------

NsDeleteRQE::~NsDeleteRQE() { FunctionTrace trace(TRACE_BLOCK, "NsDeleteRQE::~NsDeleteRQE"); }

// Consumes the element: it must come from new, be out of the queue already, and not be touched by
// the caller afterwards.
void NsDeleteRQE::Send(NS& ns) {
  ns.SendDelete(name.text(), token);
  delete this;
}

void NsDeleteRQE::print(TraceStream& ts) const { ts << "NsDeleteRQE " << name << " " << token; }

NsUpdateRQE::~NsUpdateRQE() { FunctionTrace trace(TRACE_BLOCK, "NsUpdateRQE::~NsUpdateRQE"); }

// Replays the token and sequence number stored when the request was queued, not the group's
// present ones. SendUpdate decides at this moment whether the name server is local or remote.
void NsUpdateRQE::Send(NS& ns) {
  ns.SendUpdate(name.text(), token, seqNum);
  delete this;
}

void NsUpdateRQE::print(TraceStream& ts) const {
  ts << "NsUpdateRQE " << name << " " << token << " " << seqNum;
}

// The queue owns what is still in it. Update elements are deleted here through an NsDeleteRQE
// pointer too, so that class needs its virtual destructor.
NsRequestQ::~NsRequestQ() {
  while (NsDeleteRQE* e = Dequeue()) delete e;
}

// Adding at the end while Dequeue takes from the front keeps request order, so an update queued
// before a delete of the same group also leaves before it.
void NsRequestQ::Enqueue(NsDeleteRQE* element) { queue_.addAsLast(element); }

// Hands the element over to the caller, who must Send or delete it; null means the queue is empty.
NsDeleteRQE* NsRequestQ::Dequeue() {
  if (queue_.numberOfElements() == 0) return nullptr;
  auto* e = static_cast<NsDeleteRQE*>(queue_.firstElement());
  queue_.removeFirst();
  return e;
}

// ---- Local answer job ----------------------------------------------------------

NsLookupResponseCallBack::NsLookupResponseCallBack(MGGroup* group, NodeNum gl, bool success)
    : DelayedJob("NsLookupResponseCallBack", 0, 0, true), group_(group), gl_(gl), rc_(success) {
  TraceStream& ts = gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Constructing ";
  print(ts);
  ts << "." << endl;
  // A group has at most one undelivered answer. Deleting the older job makes its destructor clear
  // the group's pointer, which is then set to this job.
  if (DelayedJob* older = group_->layer.lookupResponse) {
    gTraceStream << TRACE_LOCATION << TRACE_WEIRD
                 << "NsLookupResponseCallBack group: " << group_->name
                 << ": a newer answer replaces the one not yet delivered" << endl;
    delete older;
  }
  group_->layer.lookupResponse = this;
}

NsLookupResponseCallBack::~NsLookupResponseCallBack() {
  TraceStream& ts = gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Destructing ";
  print(ts);
  ts << "." << endl;
  // After main() has run, group_ is null and the group is not touched, since it may be gone by
  // then. The comparison keeps a job from clearing a pointer that belongs to another one.
  if (group_ && group_->layer.lookupResponse == this) group_->layer.lookupResponse = nullptr;
}

void NsLookupResponseCallBack::main() {
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "NsLookupResponseCallBack group: " << group_->name
               << ", GL: " << gl_ << ", token: " << group_->gid
               << ", rc = " << (rc_ ? "success" : "failure") << endl;
  // Runs once: the group no longer points at it, and the callback may
  // release the group, so the job forgets it before the call.
  MGGroup* group = group_;
  group->layer.lookupResponse = nullptr;
  group_ = nullptr;
  if (gNsLower.mgLookupCallback)
    gNsLower.mgLookupCallback(group, gl_, rc_ ? 1 : 0);
  else
    NsLowerMissing("MGLookupCallback");
}

void NsLookupResponseCallBack::print(TraceStream& ts) const { ts << "NsLookupResponseCallBack"; }

// ---- The meta-group layer's calls ------------------------------------------------

int NS::Lookup(MGGroup* group, ELookup type) {
  GsdFunctionRecord record(kIdLookup, GsdFunctionRecord::kInternal, "*group = %p, lookupType = %x",
                           static_cast<void*>(group), (unsigned)type);
  FunctionTrace trace(TRACE_BLOCK, "NS::Lookup");
  // Besides null and unknown types, the name server's own group is refused: it is the group that
  // carries these requests, and is not itself looked up through them.
  if (!group || (type != kProvider && type != kSubscriber) ||
      std::strcmp(group->name.text(), kNameServerGroupName) == 0) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR
                 << "Bad input: group = " << static_cast<const void*>(group) << " "
                 << static_cast<const void*>(group)
                 << " group name = " << (group ? group->name.text() : "")
                 << " lookupType = " << type << endl;
    return record.Result(-1);
  }
  // Unlike Update and Delete, nothing goes into requestQ_ here. The result 1 tells the caller that
  // the lookup was not issued and will have to be made again once there is a name server.
  if (noNS) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "noNS.  \"Queueing\" for group " << group->name
                 << " type " << type << "." << endl;
    return record.Result(1);
  }
  gTraceStream << TRACE_LOCATION << TRACE_FYI << " for group " << group->name << " type " << type
               << "." << endl;
  if (WeAreTheNS()) {
    // Saved first because fLookup receives group->gid by reference and overwrites it on success;
    // the comparison below needs the earlier token.
    GroupId old = group->gid;
    NodeNum gl = kNoLocalGL;
    AnsweringScope scope(this);
    int rc = fLookup(group->name.text(), gMyNodeId.nodeNumber, type, gl, group->gid);
    // The lookup waits in the group's queue. Its answer comes later from ServeLookupQ through
    // DeliverAnswer, so making a job here as well would answer twice.
    if (rc == 1) return record.Result(0);
    if (rc == 0 && old.groupNumber != 0xFFFF && old != group->gid)
      gTraceStream << TRACE_LOCATION << TRACE_WEIRD << "New groupId for " << group->name << " is "
                   << group->gid << " old groupId was " << old << endl;
    // Here rc is 0 for success or 2 for failure. Both go through the job, so the meta-group layer
    // hears of a local answer by the same callback as of a remote one.
    auto* cb = new NsLookupResponseCallBack(group, gl, rc == 0);
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG
                 << "setup callback. &cb = " << static_cast<const void*>(cb)
                 << " group = " << static_cast<const void*>(group)
                 << " cb.rc = " << (rc == 0 ? 1 : 0) << " cb.GL = " << gl << endl;
    return record.Result(0);
  }
  // The zero GL, token and result are placeholders: the name server writes its answer over them
  // and sends the same container back.
  PBContainer* c = NsMsg::BuildLookup(NsMsg::kLookup, type, 0, GroupId{0, SequenceNum(0)}, 0,
                                      group->name.text());
  if (!c) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Bad input: group name of "
                 << group->name.length() << " characters does not fit a message" << endl;
    return record.Result(-1);
  }
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Sending LookupMsg to node " << domainId
               << " for group " << group->name << " type " << type << endl;
  SendToNode(*this, NSNode(), c);
  return record.Result(0);
}

int NS::EnqueueRequest(MGGroup* group, NsDeleteRQE* element) {
  // An unexpected state is only logged; the element is queued all the same. Ownership passes to
  // the queue, and the result 0 means accepted, not yet carried out.
  if (!inRecovery && nsState != kBecomeNS && nsState != kCertain)
    gTraceStream << TRACE_LOCATION << TRACE_WEIRD << "noNS & not inRecovery!"
                 << "  group = " << group->name << " nsState = " << nsState << endl;
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Enqueueing for group " << group->name
               << " currentGroupToken = " << group->gid << " highWaterMark = " << group->HWM
               << endl;
  requestQ_.Enqueue(element);
  return 0;
}

int NS::Update(MGGroup* group) {
  GsdFunctionRecord record(kIdUpdate, GsdFunctionRecord::kInternal, "*group = %p",
                           static_cast<void*>(group));
  FunctionTrace trace(TRACE_BLOCK, "NS::Update");
  // The queued element is built from the group's name, token and high-water mark rather than from
  // a pointer to the group, so it can still be sent after the group is gone.
  if (noNS)
    return record.Result(
        EnqueueRequest(group, new NsUpdateRQE(group->name.text(), group->gid, group->HWM)));
  return record.Result(SendUpdate(group->name.text(), group->gid, group->HWM));
}

int NS::Delete(MGGroup* group) {
  GsdFunctionRecord record(kIdDelete, GsdFunctionRecord::kInternal, "*group = %p, group = %x",
                           static_cast<void*>(group), (unsigned)TokenWord(group->gid));
  FunctionTrace trace(TRACE_BLOCK, "NS::Delete");
  // As in Update, the request is kept by name and token, which matters more here since the group
  // being deleted may not outlive the wait.
  if (noNS)
    return record.Result(EnqueueRequest(group, new NsDeleteRQE(group->name.text(), group->gid)));
  return record.Result(SendDelete(group->name.text(), group->gid));
}

int NS::SendUpdate(const char* name, const GroupId& token, SequenceNum seq) {
  GsdFunctionRecord record(kIdSendUpdate, GsdFunctionRecord::kInternal,
                           "*groupName = %p, groupId = %x,                             "
                           "sequenceNumber = %x",
                           static_cast<const void*>(name), (unsigned)TokenWord(token),
                           (unsigned)seq.value());
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "for group " << name << " GroupToken = " << token
               << " sequenceNumber = " << seq << endl;
  // On the name server itself the caller gets fUpdate's result. On other nodes the result is 0
  // even if the name server later rejects the update, because an Update message has no reply.
  if (WeAreTheNS()) {
    // Needed because an accepted update can release queued lookups, and their answers look for the
    // NS in this scope.
    AnsweringScope scope(this);
    return record.Result(fUpdate(name, token, gMyNodeId.nodeNumber, seq));
  }
  if (PBContainer* c = NsMsg::BuildUpdate(token, seq, name)) SendToNode(*this, NSNode(), c);
  return record.Result(0);
}

int NS::SendDelete(const char* name, const GroupId& token) {
  GsdFunctionRecord record(kIdSendDelete, GsdFunctionRecord::kInternal,
                           "*groupName = %p, groupId = %x", static_cast<const void*>(name),
                           (unsigned)TokenWord(token));
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "for group " << name << " GroupToken = " << token
               << endl;
  if (WeAreTheNS()) {
    // Removing the last member can restart the group for a waiting node, which sends an answer
    // from inside fDelete.
    AnsweringScope scope(this);
    return record.Result(fDelete(name, token, gMyNodeId.nodeNumber));
  }
  if (PBContainer* c = NsMsg::BuildDelete(token, name)) SendToNode(*this, NSNode(), c);
  return record.Result(0);
}

// ---- The name server's handling ------------------------------------------------

int NS::fLookup(const char* name, NodeNum node, ELookup type, NodeNum& gl, GroupId& token) {
  GsdFunctionRecord record(kIdFLookup, GsdFunctionRecord::kInternal, "node = %lx, lookupType = %lx",
                           (unsigned long)node, (unsigned long)type);
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "fLookup: name: " << name << " node: " << node
               << " lookup_type: " << (type == kProvider ? "PROVIDER" : "SUBSCRIBER") << endl;
  // Results are 0 for answered, with gl and token filled in, 1 for queued and 2 for failed. On 1
  // and 2 the caller's gl and token stay as they were.
  NsGroup* g = gNsAnchor.Lookup(name);
  if (!g) {
    // A subscriber needs an existing group; only a provider's lookup may create one.
    if (type == kSubscriber) {
      gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Subscriber lookup failed" << endl;
      return record.Result(2);
    }
    g = new NsGroup(name, node);
    if (!g->registered()) {
      // No token left: the asker gets a failure, nothing is kept.
      delete g;
      return record.Result(2);
    }
  }
  // Nothing may use g after this call, as NsGroup::Lookup can end in the group's destruction.
  return record.Result(g->Lookup(node, type, gl, token));
}

void NS::ReportNotFound(const char* name, const GroupId& token) {
  TraceStream& ts = gTraceStream << TRACE_LOCATION << TRACE_ERROR << "group named " << name
                                 << " with gid " << token << " not found!";
  NsGroup* byToken = nullptr;
  {
    // Validity only: the lookup's own "invalid token: " lines were written
    // already by the caller.
    TraceLevel saved = gTraceStream.GlobalLevel();
    // The level is global, so it must be put back straight after the lookup; otherwise tracing
    // would stay off for the whole daemon.
    gTraceStream.SetGlobalLevel(TRACE_NONE);
    byToken = gNsAnchor.Lookup(token);
    gTraceStream.SetGlobalLevel(saved);
  }
  // Goes from the exact token to the bare number. With token 5/2 reported and slot 5 now holding
  // 5/3, the token lookup finds nothing but the number still leads to the record, which shows a
  // stale sequence.
  if (byToken && std::strcmp(byToken->name.text(), name) != 0) {
    ts << " group gid " << token << " is named " << byToken->name << ".";
  } else if (NsGroup* byNumber = gNsAnchor.Get(token.groupNumber)) {
    ts << " group name " << byNumber->name << " is gid " << token;
  } else {
    ts << " group number " << token.groupNumber << " not known.";
  }
  // Checked independently of the token, so one line can show both who holds the token and which
  // token the name has now.
  if (NsGroup* byName = gNsAnchor.Lookup(name))
    ts << " group name " << name << " is gid " << byName->gid;
  else
    ts << " group name " << name << " not known.";
  ts << endl;
}

int NS::fUpdate(const char* name, const GroupId& token, NodeNum newGL, SequenceNum seq) {
  GsdFunctionRecord record(kIdFUpdate, GsdFunctionRecord::kInternal,
                           "name = %s, token = %lx, NodeNum GL = %lx, seqno = %lx", name,
                           TokenWord(token), (unsigned long)newGL, (unsigned long)seq.value());
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "name: " << name << " token: " << token
               << " newGL: " << newGL << " seqnum: " << seq << endl;
  NsGroup* g = gNsAnchor.Lookup(token);
  // Token and name must both match, so a request carrying another group's token cannot change that
  // group. Results are 1 for not found, -1 for a GL that is no member, and otherwise 0.
  if (g && std::strcmp(g->name.text(), name) == 0) return record.Result(g->Update(newGL, seq));
  ReportNotFound(name, token);
  return record.Result(1);
}

int NS::fDelete(const char* name, const GroupId& token, NodeNum node) {
  GsdFunctionRecord record(kIdFDelete, GsdFunctionRecord::kInternal,
                           "name = %s, token = %lx, node = %lx", name, TokenWord(token),
                           (unsigned long)node);
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "name: " << name << " token: " << token
               << " node: " << node << endl;
  NsGroup* g = gNsAnchor.Lookup(token);
  if (g && std::strcmp(g->name.text(), name) == 0) {
    // A node outside the member set is only logged. RemoveNode still runs, because the node may
    // have a lookup waiting that has to be dropped.
    if (!g->theIPS.In(node))
      gTraceStream << TRACE_LOCATION << TRACE_WEIRD << "group: " << name << " token: " << token
                   << " node " << node << " not in IPS!" << endl;
    // RemoveNode may delete g, so its result is returned directly and g is not read again.
    return record.Result(g->RemoveNode(node, false));
  }
  ReportNotFound(name, token);
  return record.Result(1);
}

// ---- Group records ---------------------------------------------------------------

int NsGroup::Lookup(NodeNum node, ELookup type, NodeNum& gl, GroupId& token) {
  GsdFunctionRecord record(kIdGroupLookup, GsdFunctionRecord::kInternal,
                           "node = %lx, lookupType = %lx", (unsigned long)node,
                           (unsigned long)type);
  // With a GL known, the answer is immediate and the asker becomes a member. A repeated lookup
  // leaves the set as it is and gets the same answer.
  if (!noGL) {
    if (theIPS.In(node))
      gTraceStream << TRACE_LOCATION << TRACE_WEIRD << " node " << node
                   << " already in IPS for group " << name << " with GL " << GL << "!" << endl;
    else
      theIPS.Insert(node);
    gl = GL;
    token = gid;
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << " name: " << name << " node: " << node
                 << " GL: " << gl << " groupId: " << token << endl;
    return record.Result(0);
  }
  // The first asker of an empty group is told that it is the GL itself, but noGL stays set until
  // its Update arrives. Example: node 4 gets gl = 4; node 7 asks next and is queued; node 4's
  // Update then releases node 7 with gl = 4.
  if (theIPS.IsEmpty()) {
    theIPS.Insert(node);
    gl = node;
    token = gid;
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << " creating group name: " << name
                 << " node: " << node << " groupId: " << token << endl;
    return record.Result(0);
  }
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << " queueing lookup for group " << name
               << " for node " << node << endl;
  // Must come before RemoveNode, which deletes the group when member set and queue are both empty.
  lookupQ.Enqueue(node, type);
  // The waiting node leaves the member set (its lookup stays queued); the
  // set is not empty, so the group survives.
  if (theIPS.In(node)) RemoveNode(node, true);
  // No member may be read here. If the asker was the last member, RemoveNode has already served
  // the queue and may have deleted the group. The result is still 1, since any answer went out
  // through gNsDeliverAnswer.
  return record.Result(1);
}

int NsGroup::Update(NodeNum newGL, SequenceNum seq) {
  GsdFunctionRecord record(kIdGroupUpdate, GsdFunctionRecord::kInternal,
                           "newGL = %lx, seqnum = %lx", (unsigned long)newGL,
                           (unsigned long)seq.value());
  // Only a node that has joined through a lookup can become GL, which keeps GL inside the member
  // set and lets RemoveNode notice when it leaves.
  if (!theIPS.In(newGL)) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << " node " << newGL << " not in IPS for group "
                 << name << endl;
    return record.Result(-1);
  }
  // A repeat of the saved number is accepted as well as a later one: with 7 saved, 7 and 8 both
  // pass. A nil saved number accepts anything, which lets the first update after a restart of the
  // group through. A rejected update is logged and still returns 0.
  if (seq == seqNum || seq > seqNum || seqNum.isNil()) {
    GL = newGL;
    seqNum = seq;
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << " name: " << name << " newGL: " << GL << endl;
    if (noGL) {
      // Cleared before the queue is served. Otherwise Lookup would put each dequeued node back,
      // since the group has members, and the loop would never empty the queue.
      noGL = 0;
      ServeLookupQ(false);
    }
  } else {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR
                 << " Rejected due to bad seqnums. saved: " << seqNum << " new: " << seq
                 << " from node: " << newGL << " group " << name << endl;
  }
  return record.Result(0);
}

void NsGroup::ServeLookupQ(bool stopAtFirstAnswer) {
  GsdFunctionRecord record(kIdServeQ, GsdFunctionRecord::kInternal, " flag = %lx",
                           (unsigned long)stopAtFirstAnswer);
  NodeNum gl = 0;
  // A failed answer carries these starting values: GL 0 and group number 0xFFFF with a default
  // sequence.
  GroupId token{0xFFFF, SequenceNum()};
  while (!lookupQ.IsEmpty()) {
    NodeNum node = 0;
    ELookup type = kNoLookup;
    lookupQ.Dequeue(node, type);
    // A subscriber must not reach Lookup while the set is empty, because Lookup would make it the
    // first member and GL. Callers ensure that noGL is clear or the set is empty, so Lookup does
    // not queue the node again from here.
    int rc = (type == kSubscriber && theIPS.IsEmpty()) ? 2 : Lookup(node, type, gl, token);
    gNsDeliverAnswer(node, name.text(), type, gl, token, rc == 0);
    // Used when the group restarts: the first provider becomes the member that has yet to report
    // as GL, and the rest wait for its Update. With subscriber 2, provider 5 and subscriber 6
    // queued, 2 fails, 5 gets gl = 5 and 6 stays.
    if (stopAtFirstAnswer && rc == 0) return;
  }
}

int NsGroup::RemoveNode(NodeNum node, bool keepLookups) {
  GsdFunctionRecord record(kIdRemoveNode, GsdFunctionRecord::kInternal, "node = %lx, flag = %lx",
                           (unsigned long)node, (unsigned long)keepLookups);
  // A node that really leaves also loses its waiting lookups. NsGroup::Lookup passes true because
  // it has just queued the one that must survive.
  if (!keepLookups) lookupQ.DeleteNode(node);
  if (theIPS.IsEmpty()) return 0;
  theIPS.Remove(node);
  // GL keeps its old value; noGL alone says that it no longer counts, and lookups queue from here
  // on.
  if (node == GL) noGL = 1;
  if (!theIPS.IsEmpty()) return 0;
  // With no members and nobody waiting the record has no use. It deletes itself, so groups must
  // come from new and callers must not use the pointer after this call.
  if (lookupQ.IsEmpty()) {
    delete this;
    return 0;
  }
  // The old numbering ends with the old members: a reset number lets the next GL's first Update
  // pass whatever it carries. The incarnation is renewed before the queue is served because Lookup
  // copies gid into the answers.
  seqNum = SequenceNum();
  gNsAnchor.NewIncarnation(gid);
  ServeLookupQ(true);
  // Still empty means that only subscribers were waiting and all of them failed. No answer carried
  // the new incarnation, so it is taken back before the record goes.
  if (theIPS.IsEmpty()) {
    gNsAnchor.PreviousIncarnation(gid);
    delete this;
  }
  return 0;
}

void NsAnchor::DeleteNode(NodeNum node) {
  GsdFunctionRecord record(kIdDeleteNode, GsdFunctionRecord::kInternal, "node = %x",
                           (unsigned)node);
  // NextGroup stores the slot it found here. The walk resumes from this number rather than from g,
  // which may already be deleted.
  uint32_t number = 0;
  // RemoveNode may destroy the group; the walk goes on from the next slot.
  for (NsGroup* g = NextGroup(1, number); g; g = NextGroup(number + 1, number))
    g->RemoveNode(node, false);
}

// ---- Message handlers --------------------------------------------------------------

void NsHandleLookup(NS& ns, NodeNum source, char* payload, PBContainer* c) {
  GsdFunctionRecord record(kIdHandleLookup, GsdFunctionRecord::kInternal, "sourceNode = %lx",
                           (unsigned long)source);
  NsMsg::Reader r(c);
  auto kind = static_cast<NsMsg::ENsMsgType>(r.u32(0));
  // The name is checked before any field is used, so a message without a complete name is dropped
  // before it can reach the group table.
  const char* name = r.name(NsMsg::kLookupNameOffset);
  if (!name) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Malformed " << kind << " from node " << source
                 << ": no group name inside its " << c->payloadLength() << " bytes.  Ignoring."
                 << endl;
    return;
  }
  NsMsg::LookupFields f;
  // Works on a local copy. Changes to f reach the container only through the memcpy back, so a
  // queued or ignored request leaves the message unaltered.
  std::memcpy(&f, payload, sizeof f);
  auto type = static_cast<ELookup>(f.lookupType);
  GroupId token{f.groupNumber, SequenceNum(f.groupSequence)};
  if (kind == NsMsg::kLookup) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "from " << source << " " << kind
                 << " name = " << name << " lookupType = " << type << "." << endl;
    if (!ForOurDomain(ns, c)) {
      IgnoringTail(gTraceStream << TRACE_LOCATION << TRACE_WEIRD
                                << " NsIncoming: Ignoring unexpected lookup " << kind << " name = "
                                << name << " lookupType = " << type << "from " << source,
                   ns, c)
          << endl;
      return;
    }
    if (type != kProvider && type != kSubscriber) {
      // Only the two kinds of lookup exist; anything else would create
      // groups for a lookup nobody asked.
      gTraceStream << TRACE_LOCATION << TRACE_ERROR << "lookup of group " << name << " from node "
                   << source << " with bad lookupType " << type << ".  Ignoring." << endl;
      return;
    }
    NodeNum gl = f.gl;
    // The lookup may release other nodes' waiting requests, and those answers are sent from inside
    // fLookup.
    AnsweringScope scope(&ns);
    int rc = ns.fLookup(name, source, type, gl, token);
    // No reply now: the node hears from ServeLookupQ in a fresh message when the group has a GL or
    // restarts.
    if (rc == 1) {
      gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Lookup queued. group = " << name << endl;
      return;
    }
    // The request becomes its own reply. Only the GL, token, result and kind change; name and
    // lookup type stay in place for the asker to read.
    f.gl = gl;
    f.groupNumber = token.groupNumber;
    f.groupSequence = token.sequence.value();
    // Turns the internal code into the message's flag: 0 becomes 1 for success, 2 becomes 0 for
    // failure.
    f.rc = rc == 0 ? 1 : 0;
    f.kind = NsMsg::kLookupResponse;
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "setup MGSend. group = " << name
                 << " node = " << source << " lookupType = " << type << " msg.GL = " << gl
                 << " msg.gid = " << token << " msg.rc = " << f.rc << endl;
    std::memcpy(payload, &f, sizeof f);
    c->incRef();  // the container stays the caller's: send under our own reference
    SendToNode(ns, source, c);
    return;
  }
  if (kind != NsMsg::kLookupResponse) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "LookMsg got bad message type " << kind
                 << endl;
    return;
  }
  bool success = f.rc != 0;
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "from " << source << " " << kind
               << " lookupType = " << type << " GL = " << f.gl << " gid = " << token
               << " rc = " << (success ? "success" : "failure") << " name = " << name << "."
               << endl;
  // An answer counts only if this node is a client of a current name server and the message comes
  // from that node in that domain. A late answer from an earlier name server must not overwrite a
  // token.
  if (ns.noNS || ns.WeAreTheNS() || c->header()->domain() != ns.domainId || source != ns.NSNode()) {
    IgnoringTail(gTraceStream << TRACE_LOCATION << TRACE_WEIRD
                              << " NsIncoming: Ignoring unexpected LookupResponse " << kind
                              << " name = " << name << " lookupType = " << type << " GL = " << f.gl
                              << " gid = " << token << " rc = " << f.rc << "from " << source,
                 ns, c)
        << endl;
    return;
  }
  MGGroup* group = MGGroup::locate(name);
  if (!group) {
    gTraceStream << TRACE_LOCATION << TRACE_WEIRD << " Got " << (success ? "successful" : "failed")
                 << " LookupResponse for group " << name
                 << ", but the group no longer exists!  Ignoring." << endl;
    return;
  }
  // Number 0xFFFF means that the group has no token yet. A differing token is logged but still
  // adopted, as the name server decides.
  if (group->gid.groupNumber != 0xFFFF && group->gid != token)
    gTraceStream << TRACE_LOCATION << TRACE_WEIRD << "New groupId for " << name << " is " << token
                 << " old groupId was " << group->gid << endl;
  // Stored before the callback, which is passed the group, GL and result but not the token.
  group->gid = token;
  if (gNsLower.mgLookupCallback)
    gNsLower.mgLookupCallback(group, f.gl, success ? 1 : 0);
  else
    NsLowerMissing("MGLookupCallback");
}

void NsHandleUpdate(NS& ns, NodeNum source, char* body, PBContainer* c) {
  GsdFunctionRecord record(kIdHandleUpdate, GsdFunctionRecord::kInternal, "sourceNode = %lx",
                           (unsigned long)source);
  NsMsg::Reader r(c);
  const char* name = r.name(NsMsg::kUpdateNameOffset);
  if (!name) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Malformed Update from node " << source
                 << ": no group name inside its " << c->payloadLength() << " bytes.  Ignoring."
                 << endl;
    return;
  }
  // Token number and sequence sit at offsets 4 and 6, the update's sequence number at 8; these
  // must agree with NsMsg::BuildUpdate.
  GroupId token{r.u16(4), SequenceNum(r.u16(6))};
  SequenceNum seq(r.u16(8));
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "from " << source << " Update "
               << " gid = " << token << " seqNum = " << seq << " name = " << name << "." << endl;
  if (!ForOurDomain(ns, c)) {
    IgnoringTail(gTraceStream << TRACE_LOCATION << TRACE_WEIRD
                              << " NsIncoming: Ignoring unexpected Update "
                              << "from " << source << " group name = " << name << " gid = " << token
                              << " seqNum = " << seq,
                 ns, c)
        << endl;
    return;
  }
  AnsweringScope scope(&ns);
  // The sender itself becomes the GL, since the message names no other node. The result is not
  // used because updates are not answered.
  ns.fUpdate(name, token, source, seq);
}

void NsHandleDelete(NS& ns, NodeNum source, char* body, PBContainer* c) {
  GsdFunctionRecord record(kIdHandleDelete, GsdFunctionRecord::kInternal, "sourceNode = %lx",
                           (unsigned long)source);
  NsMsg::Reader r(c);
  const char* name = r.name(NsMsg::kDeleteNameOffset);
  if (!name) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Malformed Delete from node " << source
                 << ": no group name inside its " << c->payloadLength() << " bytes.  Ignoring."
                 << endl;
    return;
  }
  // Same token offsets as in an Update, but without the sequence number that follows there.
  GroupId token{r.u16(4), SequenceNum(r.u16(6))};
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "from " << source << " Delete "
               << " gid = " << token << " name = " << name << "." << endl;
  if (!ForOurDomain(ns, c)) {
    IgnoringTail(
        gTraceStream << TRACE_LOCATION << TRACE_WEIRD << " NsIncoming: Ignoring unexpected Delete "
                     << "from " << source << " group name = " << name << " gid = " << token,
        ns, c)
        << endl;
    return;
  }
  AnsweringScope scope(&ns);
  // The node removed is the sender, so a daemon can withdraw only its own membership by this
  // message.
  ns.fDelete(name, token, source);
}
