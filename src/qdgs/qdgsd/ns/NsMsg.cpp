// Name-server messages: builders, bounded reading and the dispatch of
// every message of group 0.
#include "NsMsg.h"

#include <cstring>

#include "GsdTrace.h"
#include "MGGroupList.h"
#include "MGNodeInfo.h"
#include "NS.h"
#include "NsLower.h"

namespace {

constexpr uint32_t kIdIncoming = 0x33012C00;
constexpr uint32_t kIdClearNewNodeFlags = 0x33012D00;

// MG-BCAST kinds that the name server's meta-group uses.
constexpr uint8_t kMGInsertBcastP1 = 1;
// NsIncoming compares these with the header's mgMessageType. A meta-group broadcast of another
// kind, such as 3, ends in its error trace and is dropped.
constexpr uint8_t kMGInsertCommit = 2;
constexpr uint8_t kMGDeleteBcast = 4;
constexpr uint8_t kMGTakeOverBcastP2 = 9;

// Returns null for a value without a name, which operator<< relies on to print "Undefined". A name
// here does not mean that NsIncoming dispatches the kind: kInsertPhase1 and kTakeOverPhase2 fall
// into its default case when they come as support messages.
const char* KindName(uint32_t kind) {
  switch (kind) {
    case NsMsg::kLookup: return "kLookup";
    case NsMsg::kLookupResponse: return "kLookupResponse";
    case NsMsg::kUpdate: return "kUpdate";
    case NsMsg::kDelete: return "kDelete";
    case NsMsg::kProclaim: return "kProclaim";
    case NsMsg::kGrovel: return "kGrovel";
    case NsMsg::kMyLeaderIs: return "kMyLeaderIs";
    case NsMsg::kAbort: return "kAbort";
    case NsMsg::kInsertPhase1: return "kInsertPhase1";
    case NsMsg::kDumpStateV1: return "kDumpStateV1";
    case NsMsg::kDumpState: return "kDumpState";
    case NsMsg::kDieDomainDie: return "kDieDomainDie";
    case NsMsg::kTakeOverPhase1: return "kTakeOverPhase1";
    case NsMsg::kTakeOverPhase2: return "kTakeOverPhase2";
    case NsMsg::kTakeOverCommit: return "kTakeOverCommit";
  }
  return nullptr;
}

// The payload's first word (0 when the payload is shorter).
NsMsg::ENsMsgType FirstWord(const PBContainer* c) {
  return static_cast<NsMsg::ENsMsgType>(NsMsg::Reader(c).u32(0));
}

// The caller gets the new container and must drop its reference. payloadLength has to be at least
// 4, because the kind is written without a bounds check, in the byte order of this machine.
PBContainer* NewMessage(int32_t payloadLength, NsMsg::ENsMsgType kind) {
  auto* c = new PBContainer(payloadLength);
  c->header()->messageType = kPB_SUPP_MSG;
  std::memcpy(c->payload(), &kind, 4);
  return c;
}

// fixed counts everything but the name's characters, so it includes the terminating NUL and the
// spare bytes. With a limit of 100 and fixed 30, a name of 70 characters fits and one of 71 does
// not. fixed must not exceed the limit, or the cast would turn a negative difference into a huge
// one.
bool NameFits(const char* name, int32_t fixed) {
  return std::strlen(name) <= static_cast<size_t>(kPBMaxPayloadLength - fixed);
}

// Does not check the offset; the builder must have allocated at least offset + 2 bytes. memcpy
// keeps the write valid at an unaligned address.
void Put16(PBContainer* c, int32_t offset, uint16_t v) {
  std::memcpy(c->payload() + offset, &v, 2);
}

// The refused body: one line, the message dropped.
void Malformed(NodeNum source, NsMsg::ENsMsgType kind, const PBContainer* c) {
  gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Malformed " << kind << " from node " << source
               << ": payload length " << c->payloadLength()
               << " too short for its fields, counts or name.  Ignoring." << endl;
}

// Whether the payload's lists (count words at 0 and 2, then that many node
// numbers, and for an insert the new ones' incarnations) lie inside it.
bool ListsFit(const NsMsg::Reader& r, bool insert) {
  // Has to succeed before the lists are walked. An insert with m = 3 and k = 2 has 3 + 2 * 2 = 7
  // entries, 14 bytes from offset 4, so it needs a payload of 18 bytes. Two counts of 65535 give
  // 393210 bytes, which still fits in int32_t. For a delete the count at offset 2 alone sets the
  // size.
  if (!r.has(0, 4)) return false;
  int32_t m = r.u16(0);
  int32_t k = insert ? r.u16(2) : 0;
  int32_t entries = insert ? m + 2 * k : r.u16(2);
  return r.has(4, 2 * entries);
}

// Looks at the first m entries only, so a node listed as new does not count as an old member.
bool IsListedOldMember(const NsMsg::Reader& r, NodeNum node) {
  int32_t m = r.u16(0);
  for (int32_t i = 0; i < m; ++i)
    if (r.u16(4 + 2 * i) == node) return true;
  return false;
}

// A daemon that the message does not list refuses as NameServerNack. A listed one answers
// UnknownDomain when it is settled or recovering, and ImAPotatoe in the other states.
// HandleDeleteBcast always passes true and so never sends NameServerNack.
EPBNackReason ReasonForListed(const NS& ns, bool listed) {
  if (!listed) return NameServerNack;
  return NS::IsSettled(ns.nsState) || NS::IsRecovering(ns.nsState) ? UnknownDomain : ImAPotatoe;
}

void Nack(NodeNum source, PBContainer* c, EPBNackReason reason) {
  if (gNsLower.pbsNackThis)
    gNsLower.pbsNackThis(source, c, reason);
  else
    NsLowerMissing("pbs_NACK_this");
}

// Looks in group 0, the name server's own meta-group. The result can be null, and both users test
// for that.
MGNodeInfo* MemberRecord(NodeNum node) { return MGGroupsInNode::locate(0, node, 0); }

// Decides by state whether the insert is wanted, refuses it with a NACK if not, and otherwise
// opens the insert protocol, which HandleInsertCommit closes. A payload too short for its lists is
// traced and dropped without a NACK.
void HandleInsertP1(NS& ns, NodeNum source, PBContainer* c) {
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Got an insertP1 from node " << source << endl;
  NsMsg::Reader r(c);
  // The first word of this broadcast holds the two list counts and not a message kind, so 0 is
  // passed for the trace.
  if (!ListsFit(r, true)) return Malformed(source, static_cast<NsMsg::ENsMsgType>(0), c);
  bool accepted = false;
  NodeIncarnation msgIncarnation;
  NodeId msgDomain = c->header()->domain();
  // Used while this daemon is not yet in a domain and cannot compare domain ids. It recognises
  // itself by incarnation instead: if it runs as 7 and the message lists 6, the insert was meant
  // for an earlier run and is refused.
  auto incarnationTest = [&] {
    if (gNsLower.mgInsertBcastP1Incarnation)
      gNsLower.mgInsertBcastP1Incarnation(msgIncarnation, c);
    else
      NsLowerMissing("MGInsertBcastP1Incarnation");
    accepted = msgIncarnation == gMyNodeId.incarnation;
    if (!accepted && msgIncarnation.isNil())
      gTraceStream << TRACE_LOCATION << TRACE_WEIRD << "Got an insertP1 from node " << source
                   << " and my incarnation number wasn't in it!" << endl;
  };
  // While grovelling, only an insert from the node in lnn is considered; with an insert pending,
  // only one from the domain in pendingNS. A member in one of the three states below accepts
  // inserts of its own domain. In the remaining states, kInserting among them, accepted stays
  // false.
  switch (ns.nsState) {
    case NS::kGrovel:
      if (source == ns.lnn) incarnationTest();
      break;
    case NS::kPendingInsert:
      if (msgDomain == ns.pendingNS) incarnationTest();
      break;
    case NS::kCertain:
    case NS::kRecoverAscend:
    case NS::kKowtow: accepted = msgDomain == ns.domainId; break;
    default: break;
  }
  // The refusal comes before any field of ns is changed, so an unwanted insert leaves the state as
  // it was.
  if (!accepted) {
    EPBNackReason reason = ReasonForListed(ns, IsListedOldMember(r, gMyNodeId.nodeNumber));
    gTraceStream << TRACE_LOCATION << TRACE_WEIRD << "Unwanted Insert Phase 1 Message from "
                 << source << " msgIncarnationNumber = " << msgIncarnation
                 << " nsState = " << ns.nsState << " lnn = " << ns.lnn
                 << " pendingNS = " << ns.pendingNS << " domainId = " << ns.domainId
                 << " msg.domainId = " << msgDomain << ".  NACKing with reasonCode " << reason
                 << " and ignoring." << endl;
    return Nack(source, c, reason);
  }
  // A repeated phase 1 that passes the tests above while a protocol is still open is dropped
  // without a NACK, so it cannot restart the running protocol.
  if (ns.protocolInProgress != NS::kNoProtocol) {
    gTraceStream << TRACE_LOCATION << TRACE_WEIRD << "Got an unexpected insert phase 1!"
                 << " nsState = " << ns.nsState << " protocolInProgress = " << ns.protocolInProgress
                 << ".  Ignoring it!" << endl;
    return;
  }
  ns.protocolInProgress = NS::kInsertProtocol;
  ns.outstandingBroadcast = NS::kInsertPhase1Bcast;
  // Read once, so that the join, the marking of new nodes and the final ChangeState all go by the
  // state in which the message arrived.
  NS::ENsState state = ns.nsState;
  bool joining = state == NS::kGrovel || state == NS::kPendingInsert;
  if (joining) {
    // From here on this is the domain that later inserts and deletes are compared with.
    ns.domainId = msgDomain;
    if (gNsLower.pbsJoinDomain)
      gNsLower.pbsJoinDomain(ns.nsGroup, c);
    else
      NsLowerMissing("pbs_join_domain");
  }
  // Must run before the loop below, which expects the new nodes to have records in the meta-group
  // and merely traces one that has none.
  if (gNsLower.mgHandleInsertBcastP1)
    gNsLower.mgHandleInsertBcastP1(ns.nsGroup, c);
  else
    NsLowerMissing("MGHandleInsertBcastP1");
  // Taken over from each accepted insert, also when this daemon was already a member.
  gCodeLevel = static_cast<ECodeLevel>(c->header()->codeLevel);
  // In kCertain neither flag is set, and the new nodes' records are left as the meta-group layer
  // made them.
  bool recovering = state == NS::kKowtow || state == NS::kRecoverAscend;
  if (joining || recovering) {
    int32_t m = r.u16(0);
    int32_t k = r.u16(2);
    for (int32_t i = 0; i < k; ++i) {
      // The new nodes follow the m old ones. With m = 3 and k = 2 they lie at offsets 10 and 12,
      // and their incarnations start at 14.
      NodeNum node = r.u16(4 + 2 * (m + i));
      MGNodeInfo* member = MemberRecord(node);
      if (!member) {
        gTraceStream << TRACE_LOCATION << TRACE_ERROR << "new node " << node
                     << " not found in meta-group!" << endl;
      } else if (joining) {
        member->newNode = 1;
      } else if (!ns.thePMNodeList.IsMember(node)) {
        // A recovering daemon cannot count on a new member that is not in thePMNodeList, so it
        // marks the member presumed down at once.
        member->status = MGNodeInfo::kPresumedDown;
      }
    }
  }
  // The commit completes the step from kInserting to kCertain. Members that were already in keep
  // their state.
  if (joining) ns.ChangeState(state, NS::kInserting);
}

// Closes what HandleInsertP1 opened. It reads nothing from the message, so its only guards are the
// state and the open insert protocol.
void HandleInsertCommit(NS& ns) {
  NS::ENsState s = ns.nsState;
  bool stateOk =
      s == NS::kInserting || s == NS::kCertain || s == NS::kKowtow || s == NS::kRecoverAscend;
  // A second commit finds kNoProtocol and stops here, so the insert is not committed twice. It is
  // dropped without a NACK.
  if (!stateOk || ns.protocolInProgress != NS::kInsertProtocol) {
    gTraceStream << TRACE_LOCATION << TRACE_WEIRD << "Got an unexpected insert phase 1 commit!"
                 << " nsState = " << s << " protocolInProgress = " << ns.protocolInProgress
                 << " Ignoring." << endl;
    return;
  }
  ns.protocolInProgress = NS::kNoProtocol;
  ns.outstandingBroadcast = NS::kNoBcast;
  if (gNsLower.mgInsertCommit)
    gNsLower.mgInsertCommit(ns.nsGroup);
  else
    NsLowerMissing("MGInsertCommit");
  // A commit settles the doubt whatever the state is. If the daemon is also in kInserting, the
  // flags are cleared twice, which does no harm.
  if (ns.unsure) {
    gTraceStream << TRACE_LOCATION << TRACE_WEIRD
                 << "Got IC, no longer unsure.  We're in and committed to recovery now!" << endl;
    ns.unsure = false;
    NsClearNewNodeFlags(ns);
  }
  if (ns.nsState == NS::kInserting) {
    NsClearNewNodeFlags(ns);
    ns.ChangeState(NS::kInserting, NS::kCertain);
  }
}

// Checks the whole list for this daemon itself and corrects unDownNodeCount before the meta-group
// layer handles the deletion. It opens no protocol of its own.
void HandleDeleteBcast(NS& ns, NodeNum source, PBContainer* c) {
  NsMsg::Reader r(c);
  if (!ListsFit(r, false)) return Malformed(source, static_cast<NsMsg::ENsMsgType>(0), c);
  NodeId msgDomain = c->header()->domain();
  NS::ENsState s = ns.nsState;
  bool stateOk = s == NS::kCertain || s == NS::kKowtow || s == NS::kRecoverAscend;
  // Unlike an insert, a delete that arrives during an open protocol is refused with a NACK and not
  // just dropped.
  if (msgDomain != ns.domainId || !stateOk || ns.protocolInProgress != NS::kNoProtocol) {
    EPBNackReason reason = ReasonForListed(ns, true);
    gTraceStream << TRACE_LOCATION << TRACE_WEIRD << "NACKing with reason code " << reason
                 << " and ignoring an unexpected Delete message from " << msgDomain
                 << " our domainId = " << ns.domainId << " nsState = " << s
                 << " protocolInProgress = " << ns.protocolInProgress << endl;
    return Nack(source, c, reason);
  }
  int32_t count = r.u16(2);
  for (int32_t i = 0; i < count; ++i) {
    NodeNum node = r.u16(4 + 2 * i);
    if (node == gMyNodeId.nodeNumber) {
      gTraceStream << TRACE_LOCATION << TRACE_WEIRD << "NSMG Delete message deleted me!" << endl;
      gTraceStream << TRACE_LOCATION << TRACE_WARNING << "NSMG Delete message deleted me!" << endl;
      // The return keeps a deletion of this daemon from reaching the meta-group layer if the call
      // comes back.
      gNsLower.exitProcess(13);
      return;
    }
    // unDownNodeCount must follow the members whose status is kUnDown. With a count of 2, deleting
    // one such member and one of another status leaves 1. The status has to be read before
    // mgHandleDeleteBcast below acts on the records.
    if (ns.unDownNodeCount > 0) {
      MGNodeInfo* member = MemberRecord(node);
      if (!member)
        gTraceStream << TRACE_LOCATION << TRACE_ERROR << "to-be-deleted node " << node
                     << " was not found in the NSMG!" << endl;
      else if (member->status == MGNodeInfo::kUnDown)
        --ns.unDownNodeCount;
    }
  }
  if (gNsLower.mgHandleDeleteBcast)
    gNsLower.mgHandleDeleteBcast(ns.nsGroup, c);
  else
    NsLowerMissing("MGHandleDeleteBcast");
}

// A kind whose handling belongs to a protocol this daemon does not run yet.
}  // namespace

namespace NsMsg {

// A read outside the payload gives 0, the same as a stored 0. Code that must tell them apart tests
// the length first, as ListsFit does. memcpy allows unaligned offsets.
uint16_t Reader::u16(int32_t offset) const {
  uint16_t v = 0;
  if (has(offset, 2)) std::memcpy(&v, p_ + offset, 2);
  return v;
}

uint32_t Reader::u32(int32_t offset) const {
  uint32_t v = 0;
  if (has(offset, 4)) std::memcpy(&v, p_ + offset, 4);
  return v;
}

// Returns null unless a NUL lies between offset and the end of the payload, so the result can be
// used as a C string without running past it. In a payload of 20 bytes a name at 16 has room for
// three characters and the NUL. The pointer refers to the payload itself and must not outlive the
// container.
const char* Reader::name(int32_t offset) const {
  if (offset < 0 || offset >= n_) return nullptr;
  if (std::memchr(p_ + offset, 0, static_cast<size_t>(n_ - offset)) == nullptr) return nullptr;
  return reinterpret_cast<const char*>(p_ + offset);
}

// Serves both the question and the answer, which share one layout and differ in kind. Returns null
// when the name does not fit, so the caller must test the result before sending.
PBContainer* BuildLookup(ENsMsgType kind, ELookup type, NodeNum gl, const GroupId& token,
                         uint32_t rc, const char* name) {
  if (!NameFits(name, kLookupNameOffset + 1 + kLookupSpare)) return nullptr;
  int32_t len = static_cast<int32_t>(std::strlen(name));
  PBContainer* c = NewMessage(len + kLookupNameOffset + 1 + kLookupSpare, kind);
  // The order and sizes of the members are the layout on the wire. The copy below writes the kind
  // again, over the one from NewMessage.
  LookupFields f{
      kind, static_cast<uint32_t>(type), gl, token.groupNumber, token.sequence.value(), 0, rc};
  std::memcpy(c->payload(), &f, sizeof f);
  // len + 1 takes the NUL along, which Reader::name requires. It follows the copy of the fields,
  // so any struct bytes past kLookupNameOffset would be overwritten by the name.
  std::memcpy(c->payload() + kLookupNameOffset, name, len + 1);
  return c;
}

// Returns null for a name that does not fit, like BuildLookup.
PBContainer* BuildUpdate(const GroupId& token, SequenceNum seq, const char* name) {
  if (!NameFits(name, kUpdateNameOffset + 1 + kNameSpare)) return nullptr;
  int32_t len = static_cast<int32_t>(std::strlen(name));
  PBContainer* c = NewMessage(len + kUpdateNameOffset + 1 + kNameSpare, kUpdate);
  // Offsets here count from the start of the payload. NsIncoming hands the update handler a body
  // that starts 4 bytes later, so the group number is at offset 0 there.
  Put16(c, 4, token.groupNumber);
  Put16(c, 6, token.sequence.value());
  Put16(c, 8, seq.value());
  std::memcpy(c->payload() + kUpdateNameOffset, name, len + 1);
  return c;
}

// Carries the token but, unlike an update, no further sequence number. Null again means that the
// name is too long.
PBContainer* BuildDelete(const GroupId& token, const char* name) {
  if (!NameFits(name, kDeleteNameOffset + 1 + kNameSpare)) return nullptr;
  int32_t len = static_cast<int32_t>(std::strlen(name));
  PBContainer* c = NewMessage(len + kDeleteNameOffset + 1 + kNameSpare, kDelete);
  Put16(c, 4, token.groupNumber);
  Put16(c, 6, token.sequence.value());
  std::memcpy(c->payload() + kDeleteNameOffset, name, len + 1);
  return c;
}

// Has a fixed length and no name, so it has no null result to test for. Bytes 10 and 11 are not
// written here; the 32-bit size starts at 12.
PBContainer* BuildProclaim(const NodeId& domainId, SequenceNum hwm, uint32_t domainSize) {
  PBContainer* c = NewMessage(kProclaimLength, kProclaim);
  Put16(c, 4, domainId.nodeNumber);
  Put16(c, 6, domainId.incarnation.value());
  Put16(c, 8, hwm.value());
  std::memcpy(c->payload() + 12, &domainSize, 4);
  return c;
}

PBContainer* BuildGrovel(NodeIncarnation incarnation) {
  PBContainer* c = NewMessage(kGrovelLength, kGrovel);
  Put16(c, 4, incarnation.value());
  return c;
}

// The leader's identity comes first, and the sender's own incarnation follows at offset 8.
// Swapping the two incarnations would still build a message of the right length.
PBContainer* BuildMyLeaderIs(const NodeId& leader, NodeIncarnation own, SequenceNum seq) {
  PBContainer* c = NewMessage(kMyLeaderIsLength, kMyLeaderIs);
  Put16(c, 4, leader.nodeNumber);
  Put16(c, 6, leader.incarnation.value());
  Put16(c, 8, own.value());
  Put16(c, 10, seq.value());
  return c;
}

}  // namespace NsMsg

TraceStream& operator<<(TraceStream& ts, NsMsg::ENsMsgType kind) {
  const char* name = KindName(kind);
  // The value itself is not printed, so a trace of an unknown kind shows just this word.
  if (!name) return ts << "Undefined";
  return ts << "NsMsg::ENsMsgType(" << static_cast<char>(kind) << "):" << name;
}

// Undoes the marking that HandleInsertP1 makes for a joining daemon. Without a group there is
// nothing to clear.
void NsClearNewNodeFlags(NS& ns) {
  GsdFunctionRecord record(kIdClearNewNodeFlags, GsdFunctionRecord::kInternal);
  if (!ns.nsGroup) return;
  MGNodeInfoList& list = ns.nsGroup->nodeInfoList;
  // The list keeps the position of the iteration itself, so the loop must reach endIteration and
  // should not gain an early return.
  for (MGNodeInfo* m = list.initIteration(); m; m = list.iterateNext()) m->newNode = 0;
  list.endIteration();
}

// Filters by sender, then by a running die protocol, then by message type, and passes the rest to
// one handler. The container stays the caller's on every path, so nothing is released here.
void NsIncoming(NS& ns, NodeNum source, PBContainer* c) {
  GsdFunctionRecord record(kIdIncoming, GsdFunctionRecord::kInternal, "source = %lx",
                           (unsigned long)source);
  const PBMessageHeader* h = c->header();
  // Read before the length is known, which works because a short payload gives 0. For a meta-group
  // broadcast the word holds other data and serves the traces only.
  NsMsg::ENsMsgType kind = FirstWord(c);
  // Comes before all dispatch, so a node that is not in thePMNodeList can change no state here. It
  // gets no NACK either.
  if (!ns.thePMNodeList.IsMember(source)) {
    gTraceStream << TRACE_LOCATION << TRACE_WEIRD << "got and ignored a MG kind "
                 << static_cast<unsigned>(h->mgMessageType) << " " << kind
                 << " message from down node " << source << endl;
    return;
  }
  if (ns.protocolInProgress == NS::kDieProtocol) {
    gTraceStream << TRACE_LOCATION << TRACE_WEIRD << "we're DIEING, and ignoring a MG kind "
                 << static_cast<unsigned>(h->mgMessageType) << " " << kind << " message from node "
                 << source << endl;
    return;
  }
  switch (h->messageType) {
    // Both support types carry a message kind in the first word and go on to the second switch.
    // Meta-group broadcasts return from within this one.
    case kPB_SUPP_BCAST:
    case kPB_SUPP_MSG: break;
    case kPB_MG_BCAST:
      switch (h->mgMessageType) {
        case kMGInsertBcastP1: return HandleInsertP1(ns, source, c);
        case kMGInsertCommit: return HandleInsertCommit(ns);
        case kMGDeleteBcast: return HandleDeleteBcast(ns, source, c);
        case kMGTakeOverBcastP2: return NsHandleTakeOverPhase2(ns, source, c->payload() + 4, c);
        default:
          gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Invalid mgMessageHeader "
                       << static_cast<unsigned>(h->mgMessageType) << " from node " << source
                       << endl;
          return;
      }
    default:
      gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Invalid pbMessageHeader.messageType "
                   << static_cast<unsigned>(h->messageType) << " from node " << source << endl;
      return;
  }
  // Guards the support messages, whose body pointer would otherwise lie past a payload shorter
  // than the kind word. The insert and delete broadcasts have returned by now and are checked with
  // ListsFit.
  if (c->payloadLength() < 4) return Malformed(source, kind, c);
  char* body = c->payload() + 4;
  switch (kind) {
    case NsMsg::kLookup:
    // Gets the payload from its start, because LookupFields includes the kind, which also tells a
    // question from an answer. The other handlers get the body after the kind.
    case NsMsg::kLookupResponse: return NsHandleLookup(ns, source, c->payload(), c);
    case NsMsg::kUpdate: return NsHandleUpdate(ns, source, body, c);
    case NsMsg::kDelete: return NsHandleDelete(ns, source, body, c);
    case NsMsg::kProclaim: return NsHandleProclaim(ns, source, body, c);
    case NsMsg::kGrovel: return NsHandleGrovel(ns, source, body, c);
    case NsMsg::kMyLeaderIs: return NsHandleMyLeaderIs(ns, source, body, c);
    case NsMsg::kAbort: return NsHandleAbort(ns, source, body, c);
    case NsMsg::kTakeOverPhase1: return NsHandleTakeOverPhase1(ns, source, body, c);
    case NsMsg::kTakeOverCommit: return NsHandleTakeOverCommit(ns, source, body, c);
    case NsMsg::kDumpStateV1: return NsHandleDumpStateV1(ns, source, body, c);
    case NsMsg::kDumpState: return NsHandleDumpState(ns, source, body, c);
    case NsMsg::kDieDomainDie: return NsHandleDieDomainDie(ns, source, body, c);
    default:
      gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Invalid ENsMsgType enum" << kind
                   << " from node " << source << endl;
      return;
  }
}
