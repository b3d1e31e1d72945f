// Name-server messages (NsMsg): the payload of a container of group number
// 0, a 32-bit kind holding one ASCII character and the kind's body; their
// builders and bounded readers; and NsIncoming, which filters every message
// of group 0 and dispatches it to the meta-group handling of the name
// server's own meta-group or, by kind, to the kind's handler.
//
// Wire rules: integers little-endian; a NodeId and a GroupId are two u16
// each; offsets below are from the start of the payload; senders write zero
// into reserved and spare bytes.  A received message is read only within its
// payload: a body shorter than its kind needs, a name without a NUL inside
// the payload, or counts that run past the payload are refused with one
// TRACE_ERROR line and dropped.
//
// Main thread only (the dispatcher).  Containers handed in stay the
// caller's; builders return a container with one reference, which the
// sender drops after handing it to a send.
#pragma once

#include <cstdint>

#include "Identifiers.h"
#include "MGGroup.h"
#include "PBContainer.h"
#include "TraceStream.h"

class NS;

namespace NsMsg {

enum ENsMsgType : uint32_t {
  kLookup = 'L',
  kLookupResponse = 'R',
  kUpdate = 'U',
  kDelete = 'D',
  kProclaim = 'P',
  kGrovel = 'G',
  kMyLeaderIs = 'M',
  kAbort = 'A',
  kInsertPhase1 = 'I',
  kDumpStateV1 = 'S',
  kDumpState = 's',
  kDieDomainDie = 'X',
  kTakeOverPhase1 = 'T',
  kTakeOverPhase2 = 'O',
  kTakeOverCommit = 'C',
};

// Body offsets and fixed lengths.
constexpr int kLookupNameOffset = 20;
constexpr int kLookupSpare = 11;
constexpr int kUpdateNameOffset = 10;
constexpr int kDeleteNameOffset = 8;
constexpr int kNameSpare = 5;
constexpr int kProclaimLength = 20;
constexpr int kGrovelLength = 10;
constexpr int kMyLeaderIsLength = 16;
constexpr int kAbortLength = 12;
constexpr int kDieDomainDieLength = 9;
constexpr int kTakeOverPhase1Length = 16;
constexpr int kTakeOverCommitLength = 12;

// The kLookup / kLookupResponse fields (the name follows at offset 20).
struct LookupFields {
  uint32_t kind;
  uint32_t lookupType;
  uint16_t gl;
  uint16_t groupNumber;
  uint16_t groupSequence;
  uint16_t reserved;
  uint32_t rc;
};
static_assert(sizeof(LookupFields) == kLookupNameOffset);

// Builders: a new container of the exact payload length with the fields
// set, or null when the name would make the payload exceed the largest a
// daemon reads (kPBMaxPayloadLength).
PBContainer* BuildLookup(ENsMsgType kind, ELookup type, NodeNum gl, const GroupId& token,
                         uint32_t rc, const char* name);
PBContainer* BuildUpdate(const GroupId& token, SequenceNum seq, const char* name);
PBContainer* BuildDelete(const GroupId& token, const char* name);
// The election messages (fixed lengths; reserved bytes zero).
PBContainer* BuildProclaim(const NodeId& domainId, SequenceNum hwm, uint32_t domainSize);
PBContainer* BuildGrovel(NodeIncarnation incarnation);
PBContainer* BuildMyLeaderIs(const NodeId& leader, NodeIncarnation own, SequenceNum seq);

// Read access to a received payload, never past its end.
class Reader {
 public:
  explicit Reader(const PBContainer* c)
      : p_(reinterpret_cast<const uint8_t*>(c->payload())), n_(c->payloadLength()) {}
  int32_t length() const { return n_; }
  bool has(int32_t offset, int32_t bytes) const {
    return offset >= 0 && bytes >= 0 && offset <= n_ && bytes <= n_ - offset;
  }
  // 0 when the field is not inside the payload (callers check has first).
  uint16_t u16(int32_t offset) const;
  uint32_t u32(int32_t offset) const;
  // The NUL-terminated text at offset when its NUL lies inside the payload.
  const char* name(int32_t offset) const;

 private:
  const uint8_t* p_;
  int32_t n_;
};

}  // namespace NsMsg

// "NsMsg::ENsMsgType(<c>):<name>" or "Undefined".
TraceStream& operator<<(TraceStream& ts, NsMsg::ENsMsgType kind);

// The entry for every received message of group 0.
void NsIncoming(NS& ns, NodeNum source, PBContainer* container);

// Kind handlers: the name server object, the source node, the body
// (payload offset 4; for the lookup handler the payload itself) and the
// container.  The body pointer is only a position: handlers read through
// an NsMsg::Reader of the container.
void NsHandleLookup(NS& ns, NodeNum source, char* payload, PBContainer* container);
void NsHandleUpdate(NS& ns, NodeNum source, char* body, PBContainer* container);
void NsHandleDelete(NS& ns, NodeNum source, char* body, PBContainer* container);
// The election messages (a body shorter than its kind is refused).
void NsHandleGrovel(NS& ns, NodeNum source, char* body, PBContainer* container);
void NsHandleProclaim(NS& ns, NodeNum source, char* body, PBContainer* container);
void NsHandleMyLeaderIs(NS& ns, NodeNum source, char* body, PBContainer* container);

// A kMyLeaderIs naming leader with seqNum to node, on the grovel group.
void NsSendMyLeaderIs(NS& ns, NodeNum node, const NodeId& leader, SequenceNum seqNum);
// Puts the groveller onto the insertion list of nsGroup (a node already
// there gets the new incarnation); a new or newer groveller's header code
// level becomes the name server's own.
void NsAddGroveller(NS& ns, const NodeId& groveller, PBContainer* container);

// The take-over, dump-state, abort and dissolution messages.
void NsHandleAbort(NS& ns, NodeNum source, char* body, PBContainer* container);
void NsHandleTakeOverPhase1(NS& ns, NodeNum source, char* body, PBContainer* container);
// Take-over phase 2 (meta-group kind 9, the delete layout read from the
// container's payload).
void NsHandleTakeOverPhase2(NS& ns, NodeNum source, char* body, PBContainer* container);
void NsHandleTakeOverCommit(NS& ns, NodeNum source, char* body, PBContainer* container);
void NsHandleDumpStateV1(NS& ns, NodeNum source, char* body, PBContainer* container);
void NsHandleDumpState(NS& ns, NodeNum source, char* body, PBContainer* container);
void NsHandleDieDomainDie(NS& ns, NodeNum source, char* body, PBContainer* container);
// This daemon's report of its groups to the new name server (pbs_submit
// on nsGroup); a report larger than one message is not sent (traced).
void NsSendDumpState(NS& ns);

// Clears the newNode flag of every member of the name server's meta-group.
void NsClearNewNodeFlags(NS& ns);
