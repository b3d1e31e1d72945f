// Meta-group messages: containers, builders and checks.
#include <new>

#include "MGMessages.h"

#include <cstring>

#include "MGGroupList.h"
#include "MGGroupUser.h"
#include "MGProtocols.h"
#include "MGTrace.h"
#include "qdlg.h"

namespace {

constexpr uint32_t kIdMessages = 0x3532;
constexpr uint32_t kMsgAllocFailed = 0x02350007;
constexpr uint32_t kMsgNoContainer = 0x03350104;
constexpr uint32_t kMsgSanityNull = 0x03350105;
constexpr uint32_t kMsgIncarnationSanity = 0x03350106;
constexpr uint32_t kMsgBadLength = 0x03350108;
constexpr uint32_t kMsgBadType = 0x03350109;

// The entry count sits at offset 12, so the entries start at 14. An entry is 2 bytes of group
// number, 2 of sequence, 17 of name, 1 leader byte and 2 of HWM, 24 in all; a dump of 3 groups
// takes 14 + 72 = 86 bytes.
constexpr int kDumpHeader = 14;
constexpr int kDumpEntry = 24;
constexpr int kDumpNameField = 17;

void ReportSanityNull() {
  qdlg_log_write(kMsgSanityNull, "QDGS Daemon:  sanityCheck ( container ) returned NULL.  \n");
}

// Shared by the kinds that have no body. Null is passed on to the caller, since MGCreateMessage
// has already logged the failure.
PBContainer* CreateEmpty(EMGMessageType kind, EPBMessageType type) {
  GsdFunctionRecord record(kIdMessages);
  PBContainer* c = MGCreateMessage(0, kind, type);
  if (c && !sanityCheck(c)) ReportSanityNull();
  return c;
}

// Predicate for firstElementWithProperty: picks a member that stays in the group, skipping those
// MGCreateDeleteBcast has marked as leaving.
int NotRemoveOnAbort(MGNodeInfo* m) { return m->removeOnAbort ? 0 : 1; }

}  // namespace

// The copy goes through memcpy because a field's offset need not be aligned for a 16-bit access.
// The offset is not checked here, so callers must compare it with payloadLength first.
uint16_t MGGetField(const PBContainer* c, int offset) {
  uint16_t v = 0;
  std::memcpy(&v, c->payload() + offset, sizeof v);
  return v;
}

void MGSetField(PBContainer* c, int offset, uint16_t value) {
  std::memcpy(c->payload() + offset, &value, sizeof value);
}

// Tests the pointer alone; length, type and body are left to the checks built on top of it.
bool sanityCheck(const PBContainer* container) {
  if (container == nullptr) {
    MG_LINE(TRACE_ERROR) << "PBContainer:Failed basic sanity check" << endl;
    return false;
  }
  return true;
}

// Returns a reference so that the type can be written as well as read. For a null container that
// reference is to one static byte shared by all calls, reset to 0xFF each time, so a write through
// it reaches no message.
uint8_t& MGPBMsgType(PBContainer* container) {
  static uint8_t dummy;
  if (!sanityCheck(container)) {
    ReportSanityNull();
    dummy = 0xFF;
    return dummy;
  }
  return container->header()->messageType;
}

PBContainer* MGCreateMessage(int payloadLength, EMGMessageType kind, EPBMessageType pbType) {
  // A body beyond what any daemon reads would be refused by every send (and
  // a 16-bit length would wrap): refuse it here, before anything is written.
  if (payloadLength < 0 || payloadLength > kPBMaxPayloadLength) {
    MG_LINE(TRACE_ERROR) << "MGCreateMessage: payload of " << payloadLength
                         << " bytes exceeds the limit of " << kPBMaxPayloadLength << endl;
    qdlg_log_write(kMsgAllocFailed,
                   "QDGS Daemon:  MGCreateMessage: failed to allocate a container.  \n");
    return nullptr;
  }
  // The nothrow form yields null instead of an exception, which lets a failed allocation be logged
  // and returned like an oversized request.
  auto* container = new (std::nothrow) PBContainer(payloadLength);
  if (container == nullptr) {
    qdlg_log_write(kMsgAllocFailed,
                   "QDGS Daemon:  MGCreateMessage: failed to allocate a container.  \n");
    qdlg_log_write(kMsgNoContainer,
                   "QDGS Daemon:  container (%lx) or container->message (%lx) is NULL.  \n", 0ul,
                   0ul);
    return nullptr;
  }
  // Only kind and type are filled in. The group id is left to the builder, as
  // MGCreateInsertBcastP1 does with setGroup.
  container->header()->mgMessageType = kind;
  MGPBMsgType(container) = pbType;
  return container;
}

// Tests null, then length, then type, and stops at the first failure so that one message is
// logged. The length must match exactly; a longer body fails too.
bool MGMessageSanity(const PBContainer* container, int expectedLength,
                     EPBMessageType expectedType) {
  if (!sanityCheck(container)) return false;
  if (container->payloadLength() != expectedLength) {
    qdlg_log_write(kMsgBadLength, "QDGS Daemon:  Incorrect message length:  %d.  Should be:  %d.\n",
                   container->payloadLength(), expectedLength);
    return false;
  }
  if (container->header()->messageType != expectedType) {
    qdlg_log_write(kMsgBadType, "QDGS Daemon:  Incorrect MG type:  %d.  Should be: %d.\n",
                   container->header()->messageType, static_cast<int>(expectedType));
    return false;
  }
  return true;
}

PBContainer* MGCreateInsertRequest() { return CreateEmpty(MGLayer::kInsertRequest, kPB_MG_MSG); }
// Commit and abort carry kPB_MG_BCAST, like the insert, delete and dump builders; the other four
// kinds without a body carry kPB_MG_MSG.
PBContainer* MGCreateInsertCommit() { return CreateEmpty(MGLayer::kInsertCommit, kPB_MG_BCAST); }
PBContainer* MGCreateInsertAbort() { return CreateEmpty(MGLayer::kInsertAbortMG, kPB_MG_BCAST); }
PBContainer* MGCreateDeleteRequest() { return CreateEmpty(MGLayer::kDeleteRequest, kPB_MG_MSG); }
PBContainer* MGCreateDeleteDone() { return CreateEmpty(MGLayer::kDeleteDone, kPB_MG_MSG); }
PBContainer* MGCreateIAmNotGL() { return CreateEmpty(MGLayer::kIAmNotGL, kPB_MG_MSG); }

// Two counts take 4 bytes, then 2 per node, and in group 0 another 2 per new node for its
// incarnation. With 3 old and 2 new nodes that is 18 bytes in group 0 and 14 elsewhere. Builder
// and check both size the body here, so a layout change must also be made in their offsets.
int MGInsertBodyLength(int oldCount, int newCount, GroupNum groupNumber) {
  return 4 + 2 * (oldCount + newCount) + (groupNumber == 0 ? 2 * newCount : 0);
}

// Both counts are taken before either list changes, because they fix the body's size and offsets.
// Incarnations are written when isNameServerGroup() holds but room for them is reserved when the
// group number is 0, so the two tests have to agree.
PBContainer* MGCreateInsertBcastP1(MGGroup* group) {
  GsdFunctionRecord record(kIdMessages, GsdFunctionRecord::kInterface, "MGGroup *group = %p",
                           static_cast<void*>(group));
  const int oldCount = group->nodeInfoList.numberOfElements();
  const int newCount = group->insertionList.numberOfElements();
  if (newCount == 0) MG_LINE(TRACE_WEIRD) << "There are no new nodes to insert" << endl;
  const bool ns = group->isNameServerGroup();
  PBContainer* c = MGCreateMessage(MGInsertBodyLength(oldCount, newCount, group->gid.groupNumber),
                                   MGLayer::kInsertBcastP1, kPB_MG_BCAST);
  // Returning before the first removeFirst leaves the insertion list and the member list as they
  // were.
  if (c == nullptr) return nullptr;
  // Must precede the sanity check below, which reads the group number from the header to decide
  // whether incarnations belong in the expected length.
  c->header()->setGroup(group->gid);
  MGSetField(c, 0, static_cast<uint16_t>(oldCount));
  MGSetField(c, 2, static_cast<uint16_t>(newCount));
  int written = 0;
  // The old members are copied before the next loop adds the new nodes to the group. The bound on
  // written keeps a list longer than its reported count from running into the new nodes' fields.
  for (MGNodeInfo* m = group->nodeInfoList.initIteration(); m && written < oldCount;
       m = group->nodeInfoList.iterateNext()) {
    MGSetField(c, 4 + 2 * written++, m->nodeId.nodeNumber);
  }
  group->nodeInfoList.endIteration();
  if (written < oldCount)
    MG_LINE(TRACE_ERROR) << "MGNodeInfoList datastructure is inconsistent" << endl;
  // With 3 old and 2 new nodes, the new nodes start at 10 and the incarnations at 14.
  const int newAt = 4 + 2 * oldCount;
  const int incAt = newAt + 2 * newCount;
  // Nodes are written in the order removeFirst yields them, with no sorting here, so the insertion
  // list must be ascending and free of duplicates for the check to pass.
  for (int i = 0; i < newCount; ++i) {
    NodeId id;
    if (!group->insertionList.removeFirst(id)) {
      MG_LINE(TRACE_ERROR) << "MGNodeIdList datastructure is inconsistent" << endl;
      break;
    }
    MGSetField(c, newAt + 2 * i, id.nodeNumber);
    if (ns) {
      MGSetField(c, incAt + 2 * i, id.incarnation.value());
    } else {
      MGInsertedGroups::remove(group, id.nodeNumber);
    }
    MGCreateMGNodeInfo(group, id);
  }
  (void)MGInsertBcastP1Sanity(c);
  // The trace reads the nodes back from the message because the insertion list has been drained by
  // now.
  gTraceStream << TRACE_LOCATION << TRACE_FYI << group->name << ":Built insert message. Old:";
  for (int i = 0; i < oldCount; ++i) gTraceStream << " " << MGGetField(c, 4 + 2 * i);
  gTraceStream << ". New:";
  for (int i = 0; i < newCount; ++i) gTraceStream << " " << MGGetField(c, newAt + 2 * i);
  gTraceStream << endl;
  return c;
}

bool MGInsertBcastP1Sanity(const PBContainer* c) {
  GsdFunctionRecord record(kIdMessages);
  if (!sanityCheck(c)) return false;
  // The counts themselves occupy 4 bytes, so this must hold before either is read.
  if (c->payloadLength() < 4) {
    MG_LINE(TRACE_ERROR) << "Insert P1 message failed sanity check because it has no counts"
                         << endl;
    return false;
  }
  const int oldCount = MGGetField(c, 0);
  const int newCount = MGGetField(c, 2);
  if (!MGMessageSanity(c, MGInsertBodyLength(oldCount, newCount, c->header()->groupNumber),
                       kPB_MG_BCAST))
    return false;
  const int newAt = 4 + 2 * oldCount;
  // Compares neighbours, so 5, 9 passes while 9, 5 and the duplicate 5, 5 fail. With no new node
  // or just one there is nothing to compare. The old members' order is not examined.
  for (int i = 0; i + 1 < newCount; ++i) {
    uint16_t a = MGGetField(c, newAt + 2 * i);
    uint16_t b = MGGetField(c, newAt + 2 * (i + 1));
    if (a >= b) {
      MG_LINE(TRACE_ERROR)
          << "Insert P1 message failed sanity check because the new nodes are not sorted:" << a
          << "," << b << endl;
      return false;
    }
  }
  return true;
}

void MGInsertBcastP1Incarnation(NodeIncarnation& out, const PBContainer* c) {
  GsdFunctionRecord record(kIdMessages);
  // Set first, so that each early return and a search without a match leave this value in out.
  out = SequenceNum();
  if (!MGInsertBcastP1Sanity(c)) {
    qdlg_log_write(kMsgIncarnationSanity,
                   "QDGS Daemon:  MGInsertBcastP1Sanity (containert returned NULL.  \n");
    // Nothing beyond the payload is read: a body that does not hold its
    // counts' worth of fields names no incarnation.
    if (c == nullptr || c->payloadLength() < 4) return;
  }
  // Only traced. In another group an intact body ends at incAt, so the loop returns on its first
  // pass and out keeps its initial value.
  if (c->header()->groupNumber != 0)
    MG_LINE(TRACE_WEIRD) << "Should only be called on the NS metagroup" << endl;
  const int oldCount = MGGetField(c, 0);
  const int newCount = MGGetField(c, 2);
  const int newAt = 4 + 2 * oldCount;
  const int incAt = newAt + 2 * newCount;
  for (int i = 0; i < newCount; ++i) {
    // Needed because the search goes on after a failed check. The incarnation lies behind its node
    // field, so this one bound covers both reads: with incAt 14 and a 16-byte body, entry 0 is
    // read and entry 1 ends the search.
    if (incAt + 2 * i + 2 > c->payloadLength()) return;
    if (MGGetField(c, newAt + 2 * i) == gMyNodeId.nodeNumber) {
      out = SequenceNum(MGGetField(c, incAt + 2 * i));
      return;
    }
  }
}

// Building the message also changes the group: the deletion list is drained, protocolInProgress is
// set and the nodes' removal is reported or marked. If no container can be made, it returns before
// any of this.
PBContainer* MGCreateDeleteBcast(MGGroup* group) {
  GsdFunctionRecord record(kIdMessages, GsdFunctionRecord::kInterface, "MGGroup *group = %p",
                           static_cast<void*>(group));
  // A node that is not the leader gets a trace line, but the message is still built.
  if (!group->iAmGL())
    MG_LINE(TRACE_ERROR) << "I must be GL of '" << group->name << "' to want to build this message"
                         << endl;
  const int count = group->deletionList.numberOfElements();
  PBContainer* c = MGCreateMessage(4 + 2 * count, MGLayer::kDeleteBcast, kPB_MG_BCAST);
  if (c == nullptr) return nullptr;
  // This node is named as leader by default; the field is overwritten at the end if it is itself
  // leaving.
  MGSetField(c, 0, gMyNodeId.nodeNumber);
  MGSetField(c, 2, static_cast<uint16_t>(count));
  // The starting value for the whole broadcast. A single entry with incarnation 1 in the loop
  // below switches it to kAckedDelete, whatever the other entries hold.
  group->protocolInProgress = unackedMGBcast;
  const bool ns = group->isNameServerGroup();
  int written = 0;
  for (int i = 0; i < count; ++i) {
    NodeId id;
    if (!group->deletionList.removeFirst(id)) {
      MG_GROUP_LINE(TRACE_ERROR, group) << ":MGDeletionList datastructure is inconsistent" << endl;
      break;
    }
    const NodeNum node = id.nodeNumber;
    MGSetField(c, 4 + 2 * written++, node);
    if (group->sGroup) {
      group->sGroup->MetaGroupDeleteDone(node);
    } else if (!ns) {
      MG_GROUP_LINE(TRACE_WEIRD, group) << ":sGroup == 0 for non-NS group" << endl;
    }
    if (ns) {
      MGNodeDown(node);
    } else if (id.incarnation.value() == 1) {
      group->protocolInProgress = kAckedDelete;
      MGNodeInfo* m = MGGroupsInNode::locate(group->gid.groupNumber, node, 0);
      if (m) {
        // The member is marked, not removed here. The mark has to be in place before the successor
        // search below, or a leaving node could be named as leader.
        m->removeOnAbort = 1;
      } else {
        MG_GROUP_LINE(TRACE_WEIRD, group) << ":node not in MGNodeInfoList" << endl;
      }
    }
  }
  gTraceStream << TRACE_LOCATION << TRACE_FYI << " " << group->gid << " " << group->name << ":";
  // Bounded by written, not count, so that only fields filled in above are traced if the list ran
  // out early.
  for (int i = 0; i < written; ++i) gTraceStream << " " << MGGetField(c, 4 + 2 * i);
  gTraceStream << endl;
  if (group->layer.deleteSubmitted) {
    if (ns)
      MG_GROUP_LINE(TRACE_ERROR, group) << ":Can't allow voluntary delete on NS group" << endl;
    // Takes the first member without the mark: with members 4, 7 and 9, and 4 and 7 marked, field
    // 0 becomes 9. If all are marked, it keeps this node's number.
    MGNodeInfo* next = group->nodeInfoList.firstElementWithProperty(NotRemoveOnAbort);
    if (next) {
      MGSetField(c, 0, next->nodeId.nodeNumber);
    } else {
      MG_GROUP_LINE(TRACE_WEIRD, group) << ":all nodes in the group have removeOnAbort set" << endl;
    }
  }
  (void)MGDeleteBcastSanity(c);
  return c;
}

bool MGDeleteBcastSanity(const PBContainer* c) {
  GsdFunctionRecord record(kIdMessages);
  if (!sanityCheck(c)) return false;
  // The length test comes first so that the count is read only when it is present. A count of 3
  // requires exactly 10 bytes; node order and message type are not checked.
  if (c->payloadLength() < 4 || c->payloadLength() != 4 + 2 * MGGetField(c, 2)) {
    MG_LINE(TRACE_ERROR) << "Delete message failed sanity check because of incorrect size" << endl;
    return false;
  }
  return true;
}

// Walks the groups twice, first to count the entries and size the body, then to fill them in.
PBContainer* MGCreateGroupDumpMessage() {
  GsdFunctionRecord record(kIdMessages);
  // Both passes must use this same test, or the entries would not match the count. Groups numbered
  // 0 and 0xFFFF are left out.
  auto dumped = [](MGGroup* g) { return g->gid.groupNumber != 0 && g->gid.groupNumber != 0xFFFF; };
  int all = 0;
  int n = 0;
  for (MGGroup* g = MGGroup::initGroupIteration(); g; g = MGGroup::iterateNextGroup()) {
    ++all;
    if (dumped(g)) ++n;
  }
  MGGroup::endGroupIteration();
  if (MGGroup::numberOfGroups() != all)
    MG_LINE(TRACE_ERROR) << "The collection of MGGroups is inconsistent"
                         << " MGGroup::numberOfGroups() = " << MGGroup::numberOfGroups()
                         << " i = " << all << endl;
  PBContainer* c =
      MGCreateMessage(kDumpHeader + kDumpEntry * n, MGLayer::kGroupDumpMessage, kPB_MG_BCAST);
  if (c == nullptr) return nullptr;
  MGSetField(c, 12, static_cast<uint16_t>(n));
  MG_LINE(TRACE_DEBUG) << " dumping " << n << " groups: " << endl;
  int i = 0;
  for (MGGroup* g = MGGroup::initGroupIteration(); g; g = MGGroup::iterateNextGroup()) {
    const bool gl = g->iAmGL();
    // The bound on i keeps the second pass within the entries reserved by the first.
    if (dumped(g) && i < n) {
      // Entry 2 starts at 14 + 48 = 62, with its name at 66, the final NUL at 82, the leader byte
      // at 83 and HWM at 84.
      const int at = kDumpHeader + kDumpEntry * i;
      MGSetField(c, at, g->gid.groupNumber);
      MGSetField(c, at + 2, g->gid.sequence.value());
      // strncpy fills the rest of the 16 bytes with NULs after a short name but adds none after a
      // name of 16 or more characters, hence the explicit NUL that follows.
      std::strncpy(c->payload() + at + 4, g->name.text(), kDumpNameField - 1);
      c->payload()[at + 4 + kDumpNameField - 1] = '\0';
      c->payload()[at + 21] = gl ? 1 : 0;
      MGSetField(c, at + 22, g->HWM.value());
      MG_LINE(TRACE_DEBUG) << i << ": " << g->name << " gid = " << g->gid
                           << (gl ? " I*AM*GL" : " IamNotGL") << " seqNum = " << g->HWM << endl;
      ++i;
    } else {
      MG_LINE(TRACE_DEBUG) << " not dumping group " << g->name << " gid = " << g->gid
                           << (gl ? " I*AM*GL" : " IamNotGL") << " seqNum = " << g->HWM
                           << " outstandingLookup = "
                           << static_cast<unsigned>(g->layer.outstandingLookup) << endl;
    }
  }
  MGGroup::endGroupIteration();
  if (i != n)
    MG_LINE(TRACE_ERROR) << "The number of MGGroups to dump is inconsistent"
                         << " numberOfGroupsToDump = " << n << " i = " << i << endl;
  (void)MGGroupDumpSanity(c);
  return c;
}

bool MGGroupDumpSanity(const PBContainer* c) {
  GsdFunctionRecord record(kIdMessages);
  if (!sanityCheck(c)) return false;
  // The count at offset 12 is read only once the 14-byte header is known to be there.
  if (c->payloadLength() < kDumpHeader ||
      c->payloadLength() != kDumpHeader + kDumpEntry * MGGetField(c, 12)) {
    MG_LINE(TRACE_ERROR) << " GroupDump message failed sanity check because of incorrect size"
                         << endl;
    return false;
  }
  return true;
}

TraceStream& operator<<(TraceStream& ts, MGLayer::EMGMessageType kind) {
  // Indexed by the enumerator's value, so the order must follow EMGMessageType. A new kind needs
  // its name at the same position and, if it comes last, a new upper bound in the test below.
  static const char* const kNames[] = {"MGLayer::kInsertRequest", "MGLayer::kInsertBcastP1",
                                       "MGLayer::kInsertCommit",  "MGLayer::kInsertAbortMG",
                                       "MGLayer::kDeleteBcast",   "MGLayer::kDeleteRequest",
                                       "MGLayer::kDeleteDone",    "MGLayer::kGroupDumpMessage",
                                       "MGLayer::kIAmNotGL",      "MGLayer::kTakeOverBcastP2"};
  // The number is printed before the range test, so an undefined kind still shows its value.
  ts << "MGLayer::EMGMessageType(" << static_cast<unsigned>(kind) << "):";
  if (kind <= MGLayer::kTakeOverBcastP2) return ts << kNames[kind];
  return ts << "Undefined MGLayer::EMGMessageType";
}
