// SDaemonMessage: one message that the daemons of the domain exchange about
// one process group (requests to the group leader, the leader's answers to
// one daemon, protocol broadcasts), and the three local callbacks of the
// meta-group layer (we became group leader, a node's insert is done, a
// node's delete is done), which travel through the group's queue in the same
// order as the messages.
//
// A message rides as the whole payload of one PBContainer: a 28-byte header
// image (flags, level, type, length, request kind, sender node, protocol
// token, provider id) and the body of its kind.  The object holds one
// reference on its container while it owns it.
//
// Main thread of the daemon only; nothing locks.
#pragma once

#include <cstdint>

#include "Identifiers.h"
#include "SuppCounts.h"
#include "SuppTypes.h"
#include "TraceStream.h"

class PBContainer;
class SGroup;
class SProtocolToken;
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

  // Builds the protocol broadcast of the message's protocol and returns its
  // payload length.  The wire writers are not built yet: this writes one
  // TRACE_WARNING line and returns 0 (no container).
  virtual int CreateProtocolBcast(int reqType, int contents, int protocolState, int count,
                                  int announced, int deactFlagLength);
  // The request of a responsiveness announcement (body: why); its payload
  // length.
  virtual int CreateAnnouncementRequest(int _why);

  // Reads the chain from _dMsg (the head of the group's incoming queue, or
  // of its future queue): each message is handled, then deleted.  A message
  // appended while the last queued one is handled stays for the next call.
  // Returns how many were read.
  static int ReadQueuedMessages(SDaemonMessage* _dMsg, Boolean meGL, Boolean future);
  // Takes the message off the head of its queue, handles it and returns the
  // message that followed it.  Kinds 19 to 21 go to the group's handlers;
  // the daemon-to-daemon kinds are not served yet (logged, dropped).
  virtual SDaemonMessage* ReadMessage(Boolean _meGL, Boolean future);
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

  ESDaemonMsgType type;
  SGroup* group;                   // not owned
  SDaemonMessage* next = nullptr;  // link in the group's incoming or future queue
  SVProtocol* protocol = nullptr;  // not owned
  uint16_t level = kLevel;
  uint8_t oldHeader[kHeaderSize] = {};
  uint8_t header[kHeaderSize] = {};
  PBContainer* container = nullptr;  // one reference held while owned
  const char* incomingPayload = nullptr;
  char* outgoingPayload = nullptr;
  NodeNum node = 0xFFFF;
  Boolean ownsContainer = TRUE;
};
