// SVSuppMember: the abstract base of the two kinds of member of a process
// group, the provider (member type 1, takes part in protocols and votes) and
// the subscriber (member type 2, only watches the group).  A member is local,
// owned by a connected client (SSupplicant), or known only from daemon
// messages.  The base keeps what both share: the client's token, the
// daemon-wide identity, the name, the group and node with the member's
// positions in their lists, the status flags, the vote bookkeeping and the
// links to the protocols the member takes part in.  A provider leaving its
// group takes its queued protocols out of the group's queues.
//
// Callers: the group (adding, removing, failures, notices), the node table
// (SetNodeListPosition, RemoveFromNode, NodeFailed), the protocols and votes,
// and the supplicant (SupplicantFailed, ChangedResponsivenessResult,
// WriteShort).  Everything runs on the daemon's main thread; nothing locks.
//
// Failures: a wrong call (adding to a second group or node, positions
// without a group or node, removing from no node, a non-provider asked to
// vote or propose) is written to the trace at TRACE_ERROR and leaves the
// member unchanged; the caller gets FALSE, -1 or nothing.  Nothing throws.
#pragma once

#include <cstdint>

#include "Identifiers.h"
#include "SProviderId.h"
#include "SuppCounts.h"
#include "SuppTypes.h"
#include "TraceStream.h"

class DelayedJob;
class SGroup;
class SMemberName;
class SSuppNotice;
class SSupplicant;
class SVProtocol;
class SVote;

// Status flags of a member.
enum ESMemberStatus : uint32_t {
  NotIn = 0x1,
  MemberIn = 0x2,
  MemberDissolving = 0x4,
  MemberExpelled = 0x8,
  MemberLeaving = 0x10,
  MemberCastOut = 0x20,
  MemberFailed = 0x100,
  MemberNodeFailed = 0x200,
  MemberRejected = 0x1000,
};

// The node number of a member that has no node.
constexpr NodeNum kNoNode = 0xFFFF;

class SVSuppMember : public SuppCounted<SVSuppMember> {
 public:
  // Sets the fields (identity at its defaults, status NotIn, positions -1).
  // With a supplicant the member is local and files itself in the
  // supplicant's member list under st.  Takes name (may be null).
  // memberType: 1 provider, 2 subscriber.
  SVSuppMember(SToken st, SMemberName* name, NodeNum node, SSupplicant* supplicant, int memberType,
               SGroup* group, SVProtocol* lastRequest);
  SVSuppMember(const SVSuppMember&) = delete;
  SVSuppMember& operator=(const SVSuppMember&) = delete;

  // Reports a member still in a list, deletes a pending delayed-delete job
  // and the name.
  virtual ~SVSuppMember();

  // Takes the protocols that pproviderId proposed out of the member's own
  // group's queues (sent ones cleared, unsent ones disowned and deleted);
  // on the group leader also cancels its announcements and failures.
  virtual void RemoveProtocolsFromQueues(SProviderId* pproviderId, SGroup* sgroup);
  // FALSE when the member already has a group.
  virtual Boolean AddToGroup(SGroup* sg);
  virtual Boolean AddToGroup(SGroup* sg, SVSuppIndex svx);
  // FALSE when the member already has a node.
  virtual Boolean AddToNode(NodeNum nn);
  virtual Boolean AddToNode(NodeNum nn, SVSuppIndex svx);
  // Leaves the group (status NotIn, position -1; a provider's protocols are
  // taken out of the queues); returns the old group list position.
  virtual SVSuppIndex RemoveFromGroup();
  // Leaves the node; returns the old node list position, -1 without a node.
  virtual SVSuppIndex RemoveFromNode();
  virtual SVSuppIndex GetGroupListPosition() { return groupListPosition; }
  virtual SVSuppIndex GetNodeListPosition() { return nodeListPosition; }
  virtual SVSuppIndex GetConditionalListPosition() { return -1; }
  // FALSE without a group.
  virtual Boolean SetGroupListPosition(SVSuppIndex svx);
  // FALSE without a node.
  virtual Boolean SetNodeListPosition(SVSuppIndex svx);
  // The member's client failed.
  virtual void SupplicantFailed() = 0;
  // The member's node failed; last is TRUE for the last member of the
  // node's entry.  TRUE when the member cast the node's failure vote.
  virtual Boolean NodeFailed(Boolean _needVote, Boolean last) = 0;
  virtual Boolean SourceProvidersGone() { return FALSE; }
  virtual int ChangedResponsivenessResult(int /*_rc*/) { return 0; }
  virtual SProviderId* GetProviderId() { return &providerId; }
  // Sends the notice to the member's client.
  virtual void SendMessage(SSuppNotice* notice) = 0;
  // A non-voting member: the error is written and the vote deleted.
  virtual void RegisterVote(SVote* vote, Boolean fromClient);
  // A non-voting member: the error is written; the vote is not deleted.
  virtual void RegisterDelayedVote(SVote* vote);
  // An ineligible member: the error is written and the protocol deleted.
  virtual void HandleProtocolProposalMessage(SProviderId* _pId, SVProtocol* protocol);
  virtual int GetMemberType() { return memberType; }
  virtual Boolean IsLocal() { return local; }
  virtual NodeNum GetNodeNum() { return nodeNum; }
  virtual Boolean IsInNode() { return nodeListPosition != -1 ? TRUE : FALSE; }
  virtual SToken GetToken() { return token; }
  virtual Boolean IsFailed() { return Has(MemberFailed); }
  virtual Boolean IsNodeFailed() { return Has(MemberNodeFailed); }
  virtual Boolean IsCastOut() { return Has(MemberCastOut); }
  virtual Boolean IsGone() { return (IsFailed() || IsNodeFailed() || IsCastOut()) ? TRUE : FALSE; }
  virtual Boolean IsLeaving() { return Has(MemberLeaving); }
  virtual Boolean IsExpelled() { return Has(MemberExpelled); }
  // Sets MemberFailed whatever the reason.
  virtual void MarkAsFailed(int /*_failReason*/) { status |= MemberFailed; }
  virtual void SetFailureRunning() { failureRunning = TRUE; }
  // The failure protocol for this member runs (with a failure reason of the
  // voting protocols).
  virtual void RunningYourFailure(int /*_fReason*/) { SetFailureRunning(); }
  virtual SVProtocol* GetLastRequest() { return lastRequest; }
  // Forgets the last request when it is _prot.
  virtual void ClearLastProtocol(SVProtocol* _prot);
  // A non-voting member: the error is written.
  virtual void SetVotingProtocol(SVProtocol* protocol);
  virtual void ClearVotingProtocol(SVProtocol* _prot);
  virtual SVProtocol* GetVotingProtocol() { return votingProtocol; }
  // The delayed-delete job calls it when it runs.
  virtual void ClearDelayedDelete() { delayedDelete = nullptr; }
  virtual void WriteData(TraceStream& ts);
  virtual void WriteData(TraceStream& ts, TraceLevel level);
  virtual void WriteShort(TraceStream& ts, TraceLevel level);
  // "status[" and the names of the set flags, each followed by a blank, "]".
  virtual void WriteStatus(TraceStream& ts);
  // The member's one-line form, ending its line.
  virtual void WriteShort(TraceStream& ts) = 0;

  uint32_t GetStatus() const { return status; }

 protected:
  Boolean Has(uint32_t flag) const { return (status & flag) ? TRUE : FALSE; }

  SToken token;
  SProviderId providerId;
  int memberType;
  SMemberName* name;  // owned
  Boolean local;
  SSupplicant* supplicant;  // not owned
  uint32_t status = NotIn;
  SGroup* sGroup;  // not owned
  Boolean failureRunning = FALSE;
  NodeNum nodeNum;
  SVSuppIndex groupListPosition = -1;
  SVSuppIndex nodeListPosition = -1;
  Boolean needVote = FALSE;
  Boolean voted = FALSE;
  SVProtocol* votingProtocol = nullptr;  // not owned
  SVProtocol* lastRequest;               // not owned
  DelayedJob* delayedDelete = nullptr;   // owned
};

TraceStream& operator<<(TraceStream& ts, SVSuppMember& member);

// Maps a client's vote value 0, 1, 2 or 3 (no vote value, approve,
// continue, reject) to the same vote value; any other value is written to
// the product log and gives 0.
int ConvertVoteValue(int vote);
