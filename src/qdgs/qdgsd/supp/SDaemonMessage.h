// SDaemonMessage: one message that the daemons of the domain exchange about
// one process group (requests to the group leader, the leader's answers to
// one daemon, protocol broadcasts), and the three local callbacks of the
// meta-group layer (we became group leader, a node's insert is done, a
// node's delete is done), which travel through the group's queue in the same
// order as the messages.
//
// A message rides as the whole payload of one PBContainer: a 28-byte header
// (u16 flags, u16 level, u16 type, u16 length, u16 request kind, u16 sender
// node, 8-byte protocol token, 8-byte provider id) and the body of its kind,
// little-endian, every 32-bit field and every section at a multiple of 4.
// The writers (Create..., RefuseJoinRequest, PrimeGroupInfo) compute the
// payload length by the kind's formula, make the container and write the
// header image and body; the group sends it.  This daemon writes level 2;
// level 1 (and 0, read as 1) messages of the older release carry 6-byte ids
// in id lists and 52-byte attributes.
//
// A received message is read only within its container's payload: a payload
// shorter than the header, a header length that is not the payload's, or a
// body that ends before the fields its kind reads is dropped with one
// TRACE_ERROR line and counted in the group's droppedTotal and
// droppedDaemonMsg.  The requests (kinds 0 to 11) are taken only from the
// node they name as sender: the container records the node the broadcast
// service received it from, and a request whose sender field names another
// node is dropped and counted the same way.
//
// The object holds one reference on its container while it owns it.
// Main thread of the daemon only; nothing locks.
#pragma once

#include <cstdint>

#include "Identifiers.h"
#include "SProtocolToken.h"
#include "SProviderId.h"
#include "SVote.h"
#include "SuppCounts.h"
#include "SuppTypes.h"
#include "TraceStream.h"

class PBContainer;
class SGroup;
class SGroupAttributes;
class SAnnouncementProtocol;
class SProvider;
class SProviderMessage;
class SStateValue;
class STSuppNames;
class SVProtocol;
class SVSuppMember;

enum ESDaemonMsgType : int32_t {
  kJoinRequestMsg = 0,
  kLeaveRequestMsg = 1,
  kExpelRequestMsg = 2,
  kFailingProviderMsg = 3,
  kFailingNodeMsg = 4,
  kStateRequestMsg = 5,
  kPBMRequestMsg = 6,
  kSourceReflectionMsg = 7,
  kMergeRequestMsg = 8,
  kPrimeRequestMsg = 9,
  kVoteSubmissionMsg = 10,
  kAnnouncementRequestMsg = 11,
  kJoinRefusalMsg = 12,
  kPrimeGroupInfoMsg = 13,
  kFirstPhaseBcastMsg = 14,
  kNPhaseBcastMsg = 15,
  kApprovedBcastMsg = 16,
  kRejectedBcastMsg = 17,
  kOnePhaseBcastMsg = 18,
  kWeAreGroupLeaderMsg = 19,
  kMetaGroupInsertDoneMsg = 20,
  kMetaGroupDeleteMsg = 21,
};

class SDaemonMessage : public SuppCounted<SDaemonMessage> {
 public:
  static constexpr int kHeaderSize = 28;
  static constexpr uint16_t kLevel = 2;
  // Header flags.
  static constexpr uint16_t kFlagToGL = 0x01;
  static constexpr uint16_t kFlagBroadcast = 0x10;
  static constexpr uint16_t kFlagAckTypes = 0xE0;  // 0x20, 0x40, 0x80: types 2, 3, 4

  // An empty outgoing message of the group (level 2, zero header).
  explicit SDaemonMessage(SGroup* _group);
  // An outgoing message of a protocol: flags 0, level 2, the type, this
  // daemon's node as sender, the token (default when null) and the
  // proposer's provider id (the default id when null).
  SDaemonMessage(ESDaemonMsgType etype, SGroup* group, SVProtocol* protocol,
                 const SProtocolToken* token, SVSuppMember* proposer);
  // A local callback of kind 19, 20 or 21 (no container; node kept for 20
  // and 21); it joins the group's incoming queue.
  SDaemonMessage(SGroup* group, ESDaemonMsgType type, NodeNum node);
  // The future copy of an incoming request that arrived ahead of its
  // protocol: it takes over the container and joins the future queue; the
  // original no longer owns the container.
  explicit SDaemonMessage(SDaemonMessage* _dMsg);
  // Drops the container reference when the message owns its container.
  virtual ~SDaemonMessage();
  SDaemonMessage(const SDaemonMessage&) = delete;
  SDaemonMessage& operator=(const SDaemonMessage&) = delete;

  // An incoming message of the group (SGroup::IncomingMessage): takes one
  // reference on container, reads the level (0 is taken as 1) and the
  // header, checks the payload's bounds and joins the incoming queue.
  // executing is the group's executing protocol at arrival (may be null).
  SDaemonMessage(SGroup* group, PBContainer* container, SVProtocol* executing);

  // ---- Writers.  Each returns the payload length (the container's size).
  // The container is new and owned by the message; the caller sends it
  // through the group and deletes the message.
  // Join request: the attributes (148 bytes).  176.
  virtual int CreateJoinRequest(SGroupAttributes* _gAttr);
  // Expel request: count expellees, no deactivate flag when deactFlag is
  // null.  align4(88 + align4(8 count - 8) + align4(m)), the middle term
  // never below 0.
  virtual int CreateExpelRequest(int _count, uint16_t numPhases, uint16_t timeLimit,
                                 SProviderId* expellees, uint16_t deactPhase,
                                 STSuppNames* deactFlag);
  // Leave request; _numLeaving is the leave code.  84.
  virtual int CreateLeaveRequest(int _numLeaving, uint16_t numPhases, uint16_t timeLimit);
  // Failure request of _numFailures {reason, id} entries.  align4(60 + 12n).
  virtual int CreateFailureRequest(int _numFailures, int* reasons, SProviderId* ids);
  // State and provider-message requests.  align4(72 + value length).
  virtual int CreateStateRequest(SStateValue* _state, uint16_t numPhases, uint16_t timeLimit);
  virtual int CreatePBMRequest(SProviderMessage* _pbm, uint16_t numPhases, uint16_t timeLimit);
  // Header only.  28.
  virtual int CreatePrimeRequest();
  // The reason.  32.
  virtual int CreateAnnouncementRequest(int _why);
  // Turns a received join request into its refusal (error 2, the request's
  // token and provider id); the caller sends it to the sender node.
  virtual int RefuseJoinRequest();
  // On an empty message: the refusal of the join of _pId with error.
  virtual int RefuseJoinRequest(SProviderId* _pId, SProtocolToken* token, int error);
  // Priming information of the group (attributes, current providers, state
  // value; error at offset 28).  A refusal is only built.  Otherwise it is
  // sent at once: to each of the count nodes (the last first), or, when
  // _nodes is null, as a broadcast with acknowledgement type 3.
  // align4(204 + align4(p > 0 ? 8p - 8 : 4) + align4(state length + 4, or 4)).
  virtual int PrimeGroupInfo(NodeNum* _nodes, int count, Boolean refusal, int error);
  // The vote body (state and pbm may be null; failures only when
  // numFailures > 0), sent at once to the group leader, not sticky.
  // 52 + align4(4 + state) + align4(4 + message) + align4(12 n), each term
  // only when present.
  virtual int CreateVoteSubmission(SVote::ESuppVoteValue _vote, int defaultVote, int numVoters,
                                   SStateValue* state, SProviderMessage* pbm, int numFailures,
                                   int* failureVotes, SProviderId* failed);
  // The dummy vote: contents flags 1, everything else 0; 52; sent at once.
  virtual int CreateVoteSubmission();
  // The protocol broadcast of the message's protocol: fixed part from the
  // protocol, then the sections the contents (update flags) select, in the
  // order 0x01, 0x02, 0x04, 0x08, 0x10, 0x20 or 0x40, 0x80.  count is the
  // number of joiners (0x01), expellees (0x10) or entries (0x20, 0x40);
  // announced the providers of 0x80.  The sections' writers:
  //   0x01  attributes, i32 c, i32 j, SGroup::FillCurrProviders(c, 0, ...)
  //         and the protocol's FillChangingProviders(j, 0, ...), align 4,
  //         SGroup::FillCurrStateInfo(4, ...), align 4;
  //   0x02, 0x04, 0x08  the protocol's FillProposedStateInfo,
  //         FillProviderMessageInfo, FillSourceStateInfo (4-byte length),
  //         align 4;
  //   0x10  the protocol's FillExpelInfo(count, ...): the whole section
  //         (phase, m, n, ids, align, text);
  //   0x20, 0x40  the protocol's FillLeaveInfo(count, ...): i32 n and the
  //         n 16-byte entries;
  //   0x80  the protocol's FillAnnouncementInfo(announced, 4, ..., FALSE):
  //         i32 n and the ids.
  // Each section starts at a multiple of 4; no writer may pass the room
  // the length formula gives it (the rest stays zero).
  virtual int CreateProtocolBcast(int reqType, int contents, int protocolState, int count,
                                  int announced, int deactFlagLength);
  // The payload length of a broadcast by the formula.
  static int ProtocolBcastLength(int contents, int stateLength, int providers, int expellees,
                                 int deactFlagLength, int entries, int proposedLength,
                                 int messageLength, int sourceLength, int announced);
  // Flag 0x01 of a container's payload.
  static Boolean IsMessageToGL(PBContainer* _container);

  // Reads the chain from _dMsg (the head of the group's incoming queue, or
  // of its future queue): each message is handled, then deleted.  A message
  // appended while the last queued one is handled stays for the next call.
  // Returns how many were read.
  static int ReadQueuedMessages(SDaemonMessage* _dMsg, Boolean meGL, Boolean future);
  // Takes the message off the head of its queue, handles it and returns the
  // message that followed it.  On the group leader the requests (0 to 11)
  // go to their handlers; elsewhere the answers (12, 13) and broadcasts
  // (14 to 18); kinds 19 to 21 to the group's handlers.  A message of the
  // wrong side is logged and not handled.
  virtual SDaemonMessage* ReadMessage(Boolean _meGL, Boolean future);

  // ---- Handlers (from ReadMessage; each reads within the payload) ----
  void HandleJoinRequest();
  void HandleLeaveRequest();
  void HandleExpelRequest();
  void HandleFailureRequest();
  void HandleChangeStateRequest();
  void HandlePBMRequest();
  void HandleSourceReflRequest();
  void HandleMergeRequest();
  void HandlePrimeGroupRequest();
  void HandleVoteSubmission();
  void HandleAnnouncementRequest();
  // What the common first step of a transient request hands back.
  struct TransientRequest {
    SProtocolToken token;
    SProviderId id;
    SProvider* proposer = nullptr;
    uint16_t phases = 0;
    uint16_t timeLimit = 0;
  };
  // The common first step of the state, provider-message, leave and expel
  // requests: TRUE with the token, the proposer's id, the proposer and the
  // phases and time limit when the request is for the group's current
  // token and its proposer is known; FALSE when it was put in the future
  // queue, dropped as back-level (counted), malformed or its proposer is
  // unknown.
  Boolean HandleTransientData(TransientRequest* r);
  void OurJoinWasRefusedHowRude();
  void HandlePrimeTheGroup(Boolean _refusalMsg);
  // Kinds 14 to 18, on a daemon that is not the group leader: a broadcast
  // whose sections do not fit its payload is dropped and counted; otherwise
  // its handler runs and, when it updated the protocol, the group's
  // executing protocol runs as its state says.
  void HandleProtocolBroadcasts();
  // The handlers of the five kinds; TRUE when the protocol was updated.
  // A first-phase (N TRUE) or one-phase broadcast creates the protocol by
  // its request kind; the others update the executing protocol.  A group
  // that still needs priming drops them (first-phase N and next-phase ones
  // after a dummy vote).
  Boolean HandleFirstPhaseBroadcast(Boolean _nPhase);
  Boolean HandleNPhaseBroadcast();
  Boolean HandleApprovalBroadcast();
  Boolean HandleRejectionBroadcast();
  Boolean HandleOnePhaseBroadcast();
  // Copies the fixed part (phases, phase, time limit, state flags, summary
  // code, token) into the message's protocol, made first when
  // _createProtocol; the update flags into *contents and the header's
  // provider id into *proposer.  The position of the first section, or
  // null when there is no protocol to update.
  const char* UpdateProtocol(Boolean _createProtocol, int* contents, SProviderId* proposer);
  // The section readers: each reads its section at position (where the
  // broadcast's layout put it) into the protocol.
  void UpdateProtocolMembership(const char* position, SProviderId* proposer,
                                Boolean* proposerIsJoiner);
  void UpdateProtocolStateValue(const char* position);
  void UpdateProtocolSourceState(const char* position);
  void UpdateProtocolPBM(const char* position);
  void UpdateProtocolExpel(const char* position);
  void UpdateProtocolLeave(const char* position);
  void UpdateProtocolFailures(const char* position);
  // Time-out providers of a later broadcast go into the protocol's
  // time-limit announcement (made when it has none); those of a first
  // phase into the announcement protocol itself.
  void UpdateProtocolTimeOut(const char* position);
  void UpdateProtocolResponsiveness(const char* position);
  // Sends the group leader a vote with no vote value and the wild-card
  // token, so that this daemon holds up no protocol while unprimed.
  void SubmitDummyVote();

  // Forwarders to the group's protocol manager; each returns what the
  // manager returns (null without a manager).
  SProvider* FindLocalProtocol(SProviderId* id, int protocolType, int inError, int errCode);
  SProvider* FindLocalFailureProtocol(SProviderId* id, int reason, int protocolType);
  virtual SVProtocol* FindAndClearUnsentProtocol(SProviderId* id, int protocolType, int flags);

  // A bounded little-endian reader of a received payload.  Every read
  // checks that its bytes lie within the payload; the first one that does
  // not fails, and so does every read after it (Ok() turns FALSE).
  class Cursor {
   public:
    Cursor(const char* base, int length, int position, uint16_t level)
        : base_(base), length_(length), position_(position), level_(level) {}
    Boolean Ok() const { return ok_; }
    int Position() const { return position_; }
    // The message level the ids and attributes are read by (1 or 2).
    uint16_t Level() const { return level_; }
    Boolean ReadU16(uint16_t* value);
    // A 16-bit value in a 32-bit slot (the high half is ignored).
    Boolean ReadU16In32(uint16_t* value);
    Boolean ReadI32(int32_t* value);
    // A protocol token (u32 sequence in its low half, i32 count).
    Boolean ReadToken(SProtocolToken* token);
    // An id of a list of ids: 8 bytes, or 6 at level 1.
    Boolean ReadListId(SProviderId* id);
    // An id paired with other fields: 8 bytes at both levels (level 1 uses
    // the first 6).
    Boolean ReadPairedId(SProviderId* id);
    // The packed attributes (148 bytes, 52 at level 1): their address.
    const char* TakeAttributes();
    // n bytes: their address (null for a negative n or too few bytes).
    const char* Take(int n);
    // TRUE when count (not negative) items of size bytes each still fit.
    Boolean Holds(int count, int size) const {
      return count >= 0 && position_ <= length_ && count <= (length_ - position_) / size ? TRUE
                                                                                      : FALSE;
    }
    // The size of an id of a list of ids (8 bytes, 6 at level 1).
    int ListIdSize() const;
    // Counted bytes: a u32 length, the bytes, then align 4.  *bytes is
    // null for length 0.
    Boolean ReadCounted(uint32_t* length, const char** bytes);
    void Align4();

   private:
    Boolean Fail();
    Boolean ReadU16Slot(uint16_t* value, int slot);
    Boolean ReadIdSlot(SProviderId* id, int slot);
    const char* base_;
    int length_;
    int position_;
    uint16_t level_;
    Boolean ok_ = TRUE;
  };
  // A cursor over the received payload at offset.
  Cursor Body(int offset) const;
  // The received header's fields (level 1 ids with derived levels).
  SProtocolToken HeaderToken() const;
  SProviderId HeaderProviderId() const;
  NodeNum HeaderSenderNode() const;
  uint16_t HeaderRequestKind() const;
  uint16_t HeaderLength() const;
  // The received payload and its length (null and 0 for others).
  const char* IncomingPayload() const { return incomingPayload; }
  int IncomingLength() const { return incomingLength; }
  // The node the broadcast service received the container from (0xFFFF
  // when none).
  NodeNum ReceivedFrom() const;
  // Logs a malformed body of this message (what was short) and counts the
  // drop in the group.
  void DropMalformed(const char* what);
  // The group's queues: append at the tail, remove the head (returning the
  // next message).  Inconsistencies are logged and the operation goes on.
  void AppendIncomingMessage();
  SDaemonMessage* RemoveIncomingMessage();
  void AppendIncomingFutureMessage();
  SDaemonMessage* RemoveIncomingFutureMessage();

  // Sets (TRUE) or clears flag 0x01 in the header image and the payload.
  void MessageToGL(Boolean _goToGL);
  // Sets 0x10 and the acknowledgement bit of type 2, 3 or 4 (0x20, 0x40,
  // 0x80); any other type is logged and leaves only 0x10 of the three set.
  void MessageBcastType(int _bType);

  // The request kind (gvk_request_t) of a protocol type; 0 (and a
  // TRACE_ERROR line) for an unknown type.
  static int RequestTypeOf(int protocolType);
  // The enumerator name of a kind; null for 20 and unknown kinds.
  static const char* TypeName(int type);

  // Writes nothing (a dump of a message is this call).
  virtual void WriteData(TraceStream& ts) const;
  virtual void WriteData(TraceStream& ts, TraceLevel level) const;
  // "type:[" name "]" ("Unknown message type!" for 20 and unknown kinds).
  virtual void WriteType(TraceStream& ts) const;
  // "[" the names of the set flags of 0x01 0x02 0x08 0x04 0x10 0x20 "]" and
  // an end of line.
  virtual void WriteUpdateFlags(TraceStream& ts, int flags) const;
  // "request[" name of the header's request kind "]".
  virtual void WriteRequest(TraceStream& ts) const;

  ESDaemonMsgType GetType() const { return type; }
  SGroup* GetGroup() const { return group; }
  SVProtocol* GetProtocol() const { return protocol; }
  NodeNum GetNode() const { return node; }
  uint16_t GetLevel() const { return level; }
  PBContainer* GetContainer() const { return container; }
  Boolean OwnsContainer() const { return ownsContainer; }
  // The outgoing header image (kHeaderSize bytes).
  const uint8_t* HeaderImage() const { return header; }
  uint16_t HeaderFlags() const;
  SDaemonMessage* Next() const { return next; }
  void SetNext(SDaemonMessage* n) { next = n; }

 private:
  struct QueueView;
  static QueueView IncomingQueue(SGroup* g);
  static QueueView FutureQueue(SGroup* g);
  static void AppendTo(const QueueView& q, SDaemonMessage* m, SGroup* group);
  static SDaemonMessage* RemoveFrom(const QueueView& q, SDaemonMessage* m, SGroup* group);
  void SetHeaderFlags(uint16_t flags);
  // The image of the received header (old header at level 1).
  const uint8_t* InHeader() const;
  // A new container of length bytes with the header image copied in, the
  // length and request kind stored first; the payload's start.
  char* NewPayload(int length, int requestKind);
  // Requests are taken only from the node they name.
  Boolean SenderIsGenuine();
  // Counts one dropped daemon message in the group.
  void CountDrop();
  // The state (pbm FALSE) or provider-message request after its transient
  // step.
  void HandleValueRequest(Boolean pbm);
  // Broadcast reading: the start of each section the contents name (by
  // bit number; null when absent); FALSE when one does not fit.
  Boolean BroadcastLayout(int contents, const char** positions);
  Boolean NeedsPriming() const;
  // The empty protocol of a first-phase broadcast's request kind; *known
  // FALSE for a kind no protocol has.
  SVProtocol* CreateProtocolOfKind(int kind, Boolean* known);
  SProvider* FindBroadcastProposer(SProviderId* id);
  void ReadSections(int contents, const char* const* positions, Boolean firstPhase);
  SProvider* NewJoiner(const SProviderId& id);
  Boolean ReadCountedSection(const char* position, uint32_t* length, const char** bytes);
  void AnnouncedProviders(const char* position, SAnnouncementProtocol* announcement);

  ESDaemonMsgType type;
  SGroup* group;                   // not owned
  SDaemonMessage* next = nullptr;  // link in the group's incoming or future queue
  SVProtocol* protocol = nullptr;  // not owned
  uint16_t level = kLevel;
  uint8_t oldHeader[kHeaderSize] = {};
  uint8_t header[kHeaderSize] = {};
  PBContainer* container = nullptr;  // one reference held while owned
  const char* incomingPayload = nullptr;
  int incomingLength = 0;
  char* outgoingPayload = nullptr;
  // Why a received payload cannot be read (null when it can).
  const char* malformed = nullptr;
  NodeNum node = 0xFFFF;
  Boolean ownsContainer = TRUE;
};
