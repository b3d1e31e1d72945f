// The member base: group and node membership, removal of a departing
// provider's protocols, the refusals of non-voting members and printing.
#include "SVSuppMember.h"

#include "DelayedJob.h"
#include "SMemberName.h"
#include "SProvider.h"
#include "SSuppSeam.h"
#include "SSupplicant.h"
#include "qdlg.h"

namespace {

// Protocol types searched in a departing provider's queues.
constexpr int kFirstProtocolType = -1;
// Both ends are searched, since the loop in RemoveProtocolsFromQueues compares with <=. From -1
// through 19 that makes 21 passes for one departing provider.
constexpr int kLastProtocolType = 19;
// FindAndClearUnsentProtocol: leave it out of the unsent queue and hand it
// back.
constexpr int kTakeOutAndHandBack = 6;

void WriteGroupName(TraceStream& ts, SGroup* group) {
  SuppSeam().WriteGroup(ts, group, kGroupPrintName, 0);
}

}  // namespace

// local is derived from the supplicant pointer and is not set again in this class. group and node
// go straight into the fields, so a member built with them already counts as being in a group or
// node: AddToGroup and AddToNode will refuse it, and only its list positions can still be set.
// Pass a null group and kNoNode for a member that is to be added later.
SVSuppMember::SVSuppMember(SToken st, SMemberName* _name, NodeNum node, SSupplicant* _supplicant,
                           int _memberType, SGroup* group, SVProtocol* _lastRequest)
    : token(st),
      memberType(_memberType),
      name(_name),
      local(_supplicant != nullptr ? TRUE : FALSE),
      supplicant(_supplicant),
      sGroup(group),
      nodeNum(node),
      lastRequest(_lastRequest) {
  FunctionTrace trace(TRACE_BLOCK, "SVSuppMember::SVSuppMember(SToken st,");
  // The supplicant receives this while only the base part of the member exists. A virtual call
  // made on the member from here reaches this class's version, and the pure virtual ones must not
  // be called yet.
  if (supplicant != nullptr) supplicant->AddMember(this, st);
  if (gTraceStream.WouldWrite(TRACE_DEBUG)) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "\nConstructor: ";
    // WriteData is usable here because this class defines it. WriteShort would end in a pure
    // virtual that the derived class has not supplied at this point.
    WriteData(gTraceStream, TRACE_DEBUG);
  }
}

SVSuppMember::~SVSuppMember() {
  FunctionTrace trace(TRACE_BLOCK, "SVSuppMember::~SVSuppMember()");
  if (gTraceStream.WouldWrite(TRACE_DEBUG)) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "SVSuppMember Destructor: ";
    WriteData(gTraceStream, TRACE_DEBUG);
  }
  // The job calls ClearDelayedDelete when it runs, so a pointer that is still set means the job is
  // pending. The member owns it and ends it together with itself.
  if (delayedDelete != nullptr) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI
                 << "This member had a delayed delete, we beat it to the punch." << endl;
    delete delayedDelete;
    delayedDelete = nullptr;
  }
  // This only reports; the destructor does not leave the group or node. Call RemoveFromGroup and
  // RemoveFromNode first, which set the positions back to -1.
  if (groupListPosition != -1 || nodeListPosition != -1) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI
                 << "Deleted member still in group: groupListPosition = " << groupListPosition
                 << " nodeListPosition = " << nodeListPosition << endl;
    WriteData(gTraceStream, TRACE_FYI);
  }
  delete name;
}

void SVSuppMember::RemoveProtocolsFromQueues(SProviderId* pproviderId, SGroup* /*sgroup*/) {
  FunctionTrace trace(TRACE_BLOCK,
                      "SVSuppMember::RemoveProtocolsFromQueues(SProviderId *pproviderId, SGroup "
                      "*sgroup");
  // The callers pass the member's own group; the member's field is used.
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "sGroup is " << static_cast<void*>(sGroup)
               << endl;
  // RemoveFromGroup clears sGroup after calling this method, so a later call for the same member
  // ends here without touching a queue.
  if (sGroup == nullptr) return;
  SSuppSeam& seam = SuppSeam();
  for (int type = kFirstProtocolType; type <= kLastProtocolType; ++type) {
    // The sent protocol is tried first. When one was cleared, the unsent queue is not searched for
    // that type and the loop moves on.
    if (seam.ClearSentProtocol(sGroup, pproviderId, type)) {
      gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Provider being deleted: (" << *pproviderId
                   << ") sent protocol of type " << type << " removed." << endl;
      continue;
    }
    SVProtocol* unsent =
        seam.FindAndClearUnsentProtocol(sGroup, pproviderId, type, kTakeOutAndHandBack);
    if (unsent != nullptr) {
      // The protocol now belongs to this method, having been taken out of the queue. It is
      // disowned before it is destroyed, and the trace below prints its address while it still
      // exists.
      seam.DisownProtocol(unsent);
      gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Provider being deleted: (" << *pproviderId
                   << ") unsent protocol of type " << type << " at [" << static_cast<void*>(unsent)
                   << "] removed." << endl;
      seam.DestroyProtocol(unsent);
    } else {
      gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Provider being deleted: (" << *pproviderId
                   << ") had no queued (sent and unsent) protocol of type " << type << endl;
    }
  }
  // Announcement, failure and transient protocols are cancelled on the group leader only; other
  // daemons stop after the queues.
  if (seam.WeAreGL(sGroup)) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Cancelling announcement protocols for ["
                 << *pproviderId << "]" << endl;
    seam.CancelAnnouncementProtocols(sGroup, pproviderId);
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Cancelling failure protocols for ["
                 << *pproviderId << "]" << endl;
    seam.CancelFailureProtocol(sGroup, pproviderId, 1, 1, 0);
    // A provider on its way out is no longer in the group's tables: it is
    // this member itself.
    SProvider* provider = dynamic_cast<SProvider*>(this);
    // The cast gives null for a member that is not a provider. The group's table is searched in
    // that case, and also when pproviderId names a provider other than this member.
    if (!provider || !(*provider->GetProviderId() == *pproviderId))
      provider = seam.FindProvider(sGroup, pproviderId);
    if (provider) seam.DeleteTransientProtocol(sGroup, provider);
  }
}

// Only sGroup changes here; the status flags and the list position stay as they were. Any group
// already set causes a refusal, even when it is the same one as sg.
Boolean SVSuppMember::AddToGroup(SGroup* sg) {
  FunctionTrace trace(TRACE_BLOCK, "SVSuppMember::AddToGroup(SGroup *sg)");
  if (sGroup != nullptr) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "ERROR:";
    WriteShort(gTraceStream, TRACE_ERROR);
    gTraceStream << TRACE_ERROR << "adding to group, but already in group!  Current group name: ";
    WriteGroupName(gTraceStream, sGroup);
    gTraceStream << " trying to add to group name: ";
    WriteGroupName(gTraceStream, sg);
    gTraceStream << endl;
    return FALSE;
  }
  sGroup = sg;
  if (gTraceStream.WouldWrite(TRACE_DEBUG)) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG;
    WriteShort(gTraceStream, TRACE_DEBUG);
    gTraceStream << TRACE_DEBUG << " added to group name: ";
    WriteGroupName(gTraceStream, sGroup);
    gTraceStream << endl;
  }
  return TRUE;
}

Boolean SVSuppMember::AddToGroup(SGroup* sg, SVSuppIndex svx) {
  FunctionTrace trace(TRACE_BLOCK, "SVSuppMember::AddToGroup(SGroup *sg,");
  Boolean result = AddToGroup(sg);
  // The order matters, because SetGroupListPosition refuses a member without a group. After a
  // refused add the position is not touched: a member at position 4 that is offered another group
  // at position 7 stays at 4 and the caller gets FALSE.
  if (result) result = SetGroupListPosition(svx);
  return result;
}

Boolean SVSuppMember::AddToNode(NodeNum nn) {
  FunctionTrace trace(TRACE_BLOCK, "SVSuppMember::AddToNode(NodeNum nn)");
  // Absence of a node is marked by kNoNode, 0xFFFF, and not by zero, so node number 0 counts as a
  // node.
  if (nodeNum != kNoNode) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "ERROR: ";
    WriteShort(gTraceStream, TRACE_ERROR);
    gTraceStream << TRACE_ERROR
                 << " adding to node, but already in node!  Current node number: " << nodeNum
                 << " new node: " << nn << endl;
    return FALSE;
  }
  nodeNum = nn;
  if (gTraceStream.WouldWrite(TRACE_DEBUG)) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG;
    WriteShort(gTraceStream, TRACE_DEBUG);
    gTraceStream << TRACE_DEBUG << " added to node number: " << nn << endl;
  }
  return TRUE;
}

Boolean SVSuppMember::AddToNode(NodeNum nn, SVSuppIndex svx) {
  FunctionTrace trace(TRACE_BLOCK, "SVSuppMember::AddToNode(NodeNum nn,");
  Boolean result = AddToNode(nn);
  // As with groups, the node must be set before its list position, and a refused add leaves the
  // old position alone.
  if (result) result = SetNodeListPosition(svx);
  return result;
}

Boolean SVSuppMember::SetGroupListPosition(SVSuppIndex svx) {
  FunctionTrace trace(TRACE_BLOCK, "SVSuppMember::SetGroupListPosition(SVSuppIndex svx)");
  if (sGroup == nullptr) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "ERROR: ";
    WriteShort(gTraceStream, TRACE_ERROR);
    gTraceStream << TRACE_ERROR << " trying to set group list position but sGroup == NULL" << endl;
    return FALSE;
  }
  if (gTraceStream.WouldWrite(TRACE_DEBUG3)) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG3;
    WriteShort(gTraceStream, TRACE_DEBUG3);
    gTraceStream << TRACE_DEBUG3 << " group list position being reordered, to " << svx << "from "
                 << groupListPosition << endl;
  }
  // The value is stored without a check of range or duplicates, so the owner of the list must keep
  // positions distinct. A value of -1 reads as not being in the list.
  groupListPosition = svx;
  return TRUE;
}

Boolean SVSuppMember::SetNodeListPosition(SVSuppIndex svx) {
  FunctionTrace trace(TRACE_BLOCK, "SVSuppMember::SetNodeListPosition(SVSuppIndex svx)");
  if (nodeNum == kNoNode) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "ERROR: ";
    WriteShort(gTraceStream, TRACE_ERROR);
    gTraceStream << TRACE_ERROR << " trying to set node list position but nodeNum == -1" << endl;
    return FALSE;
  }
  if (gTraceStream.WouldWrite(TRACE_DEBUG)) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG;
    WriteShort(gTraceStream, TRACE_DEBUG);
    gTraceStream << TRACE_DEBUG << " node list position set to " << svx << " from "
                 << nodeListPosition << endl;
  }
  // IsInNode looks at this field and not at nodeNum, so a member that has a node number but no
  // position is not yet reported as in the node.
  nodeListPosition = svx;
  return TRUE;
}

// A missing group is reported but does not stop the method: status and position are reset all the
// same. RemoveFromNode differs, returning at once when there is no node.
SVSuppIndex SVSuppMember::RemoveFromGroup() {
  FunctionTrace trace(TRACE_BLOCK, "SVSuppMember::RemoveFromGroup(void)");
  // Saved before the reset below, so that the caller can still learn which slot the member held.
  SVSuppIndex old = groupListPosition;
  if (sGroup == nullptr) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Group is NULL, but member [" << providerId
                 << "] being removed from group." << endl;
    WriteData(gTraceStream, TRACE_FYI);
  }
  if (gTraceStream.WouldWrite(TRACE_DEBUG3)) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG3;
    WriteShort(gTraceStream, TRACE_DEBUG3);
    gTraceStream << TRACE_DEBUG3 << "removed from group named ";
    // The test is needed because the missing-group case above falls through to this point.
    if (sGroup != nullptr) WriteGroupName(gTraceStream, sGroup);
    gTraceStream << endl;
  }
  // Only the two membership flags change; the reasons for going are kept. A failed member with
  // status 0x102 becomes 0x101, so IsFailed and IsGone still answer TRUE after the removal.
  status &= ~static_cast<uint32_t>(MemberIn);
  status |= NotIn;
  groupListPosition = -1;
  // This must come before sGroup is cleared, since RemoveProtocolsFromQueues works from the field
  // and returns at once when it is null. Subscribers, type 2, skip it.
  if (memberType == 1) RemoveProtocolsFromQueues(&providerId, sGroup);
  sGroup = nullptr;
  return old;
}

SVSuppIndex SVSuppMember::RemoveFromNode() {
  FunctionTrace trace(TRACE_BLOCK, "SVSuppMember::RemoveFromNode(void)");
  if (nodeNum == kNoNode) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "ERROR: ";
    WriteShort(gTraceStream, TRACE_ERROR);
    gTraceStream << TRACE_ERROR << " member removed from node, but node pointer is -1!" << endl;
    // A member that has a node but was never given a position also yields -1, so the return value
    // alone does not tell the two cases apart.
    return -1;
  }
  if (gTraceStream.WouldWrite(TRACE_DEBUG3)) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG3;
    WriteShort(gTraceStream, TRACE_DEBUG3);
    gTraceStream << TRACE_DEBUG3 << " removed from node number " << nodeNum << endl;
  }
  SVSuppIndex old = nodeListPosition;
  nodeNum = kNoNode;
  nodeListPosition = -1;
  return old;
}

// The vote passes to this method, and the caller must not use it afterwards. RegisterDelayedVote,
// in contrast, leaves the vote with its caller.
void SVSuppMember::RegisterVote(SVote* vote, Boolean /*fromClient*/) {
  FunctionTrace trace(TRACE_BLOCK, "SVSuppMember::RegisterVote(SVote *vote,");
  gTraceStream << TRACE_LOCATION << TRACE_ERROR
               << "ERROR: Non-voting member is trying to vote.  Not good news." << endl;
  WriteData(gTraceStream, TRACE_ERROR);
  if (vote != nullptr) {
    // WriteVote takes no level argument, so the stream's level is set for it here; the scope
    // object confines that change to this block.
    TraceLevelScope keep(gTraceStream);
    gTraceStream << TRACE_ERROR;
    SuppSeam().WriteVote(gTraceStream, vote);
    SuppSeam().DestroyVote(vote);
  }
}

void SVSuppMember::RegisterDelayedVote(SVote* vote) {
  FunctionTrace trace(TRACE_BLOCK, "SVSuppMember::RegisterDelayedVote(SVote *vote)");
  gTraceStream << TRACE_LOCATION << TRACE_ERROR
               << "ERROR: Non-voting member is trying to delayed vote.  Not good news." << endl;
  WriteData(gTraceStream, TRACE_ERROR);
  if (vote != nullptr) {
    TraceLevelScope keep(gTraceStream);
    gTraceStream << TRACE_ERROR;
    SuppSeam().WriteVote(gTraceStream, vote);
  }
}

// Both arguments are taken over, and null is accepted for either. _pId must be a separate heap
// object, never the pointer GetProviderId returns, because that one points into a member.
void SVSuppMember::HandleProtocolProposalMessage(SProviderId* _pId, SVProtocol* protocol) {
  FunctionTrace trace(TRACE_BLOCK,
                      "SVSuppMember::HandleProtocolProposalMessage(SProviderId *_pId,");
  gTraceStream << TRACE_LOCATION << TRACE_ERROR
               << "ERROR: Ineligible member attempting to issue protocol proposal..." << endl;
  WriteData(gTraceStream, TRACE_ERROR);
  if (protocol != nullptr) {
    SuppSeam().WriteProtocol(gTraceStream, protocol, TRACE_ERROR);
    SuppSeam().DestroyProtocol(protocol);
  }
  delete _pId;  // the proposer's identity was handed to us
}

// votingProtocol is not set, and the protocol stays with the caller.
void SVSuppMember::SetVotingProtocol(SVProtocol* protocol) {
  gTraceStream << TRACE_LOCATION << TRACE_ERROR
               << "ERROR: Non-voting member is being set up in voting protocl.  Not good news."
               << endl;
  WriteData(gTraceStream, TRACE_ERROR);
  if (protocol != nullptr) SuppSeam().WriteProtocol(gTraceStream, protocol, TRACE_ERROR);
}

// Nothing is cleared here: votingProtocol keeps its value and _prot is not deleted.
void SVSuppMember::ClearVotingProtocol(SVProtocol* _prot) {
  gTraceStream << TRACE_LOCATION << TRACE_ERROR
               << "ERROR: Non-voting member is clearing voting protocl.  Not good news." << endl;
  WriteData(gTraceStream, TRACE_ERROR);
  if (_prot != nullptr) SuppSeam().WriteProtocol(gTraceStream, _prot, TRACE_ERROR);
}

void SVSuppMember::ClearLastProtocol(SVProtocol* _prot) {
  FunctionTrace trace(TRACE_BLOCK, "SVSuppMember::ClearLastProtocol(SVProtocol *_prot)");
  if (lastRequest == nullptr) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG
                 << "Told to clear last protocol request, but I have none!" << endl;
    WriteData(gTraceStream, TRACE_DEBUG3);
  }
  // Protocols are compared by address, so the end of an older protocol does not wipe out a newer
  // request. The protocol itself is not deleted.
  if (_prot == lastRequest) lastRequest = nullptr;
}

// Writes several lines at whatever level the stream has; the overload with a level sets it first.
// The constructor and destructor call this, so it must not come to depend on pure virtual methods.
void SVSuppMember::WriteData(TraceStream& ts) {
  ts << "SVSuppMember: ";
  if (supplicant != nullptr) {
    ts << "[owned by:";
    supplicant->WriteData(ts);
    ts << "]";
  }
  ts << " token[" << token << "] ";
  WriteStatus(ts);
  if (name != nullptr) {
    ts << " name[";
    name->WriteData(ts);
    ts << "]";
  }
  ts << endl;
  ts << " supp ptr: " << static_cast<void*>(supplicant)
     << " group ptr: " << static_cast<void*>(sGroup) << " groupListPosition: " << groupListPosition
     << " nodeListPosition: " << nodeListPosition << " Need Vote/Voted Yet[" << needVote << "/"
     << voted << "]" << endl;
  if (votingProtocol != nullptr) {
    ts << "Voting Protocol:" << static_cast<void*>(votingProtocol) << endl;
  }
  if (lastRequest != nullptr) ts << " Last Request:" << static_cast<void*>(lastRequest) << endl;
}

void SVSuppMember::WriteData(TraceStream& ts, TraceLevel level) {
  // The scope must be opened before the new level is written, so that the caller's level is the
  // one restored on return.
  TraceLevelScope keep(ts);
  ts << level;
  WriteData(ts);
}

void SVSuppMember::WriteShort(TraceStream& ts, TraceLevel level) {
  TraceLevelScope keep(ts);
  ts << level;
  WriteShort(ts);
}

// Flags are tested one by one, so several names can appear, in table order. A status of 0x101
// prints as "status[NotIn MemberFailed ]".
void SVSuppMember::WriteStatus(TraceStream& ts) {
  static constexpr struct {
    uint32_t flag;
    const char* text;
  } kNames[] = {
      {NotIn, "NotIn "},
      {MemberIn, "MemberIn "},
      {MemberDissolving, "MemberDissolving "},
      {MemberExpelled, "MemberExpelled "},
      {MemberCastOut, "MemberCastOut "},
      {MemberFailed, "MemberFailed "},
      {MemberRejected, "MemberRejected "},
  };
  ts << "status[";
  for (const auto& n : kNames) {
    if (status & n.flag) ts << n.text;
  }
  ts << "]";
}

TraceStream& operator<<(TraceStream& ts, SVSuppMember& member) {
  member.WriteData(ts);
  return ts;
}

int ConvertVoteValue(int vote) {
  // Negative values fail the first test and values from 4 up the second; both kinds are logged
  // below.
  if (vote >= 0 && vote <= 3) return vote;
  // The value goes through uint32_t before it is widened for %lx. This way -1 is logged as
  // ffffffff even where long has 64 bits, instead of being sign-extended to sixteen digits.
  qdlg_log_write(0x3340201,
                 "QDGS Daemon:  Trying to convert vote value,                          got "
                 "garbage, vote = %lx \n",
                 static_cast<unsigned long>(static_cast<uint32_t>(vote)));
  // The caller cannot tell this 0 from a valid vote value of 0; only the log entry marks the
  // difference.
  return 0;
}
