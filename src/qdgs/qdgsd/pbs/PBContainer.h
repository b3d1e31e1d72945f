// PBContainer: the reference-counted buffer of one daemon-to-daemon message,
// its 16-byte wire header PBMessageHeader, the message kinds, acknowledgement
// flags and NACK reasons, the NACK body, and their printers.
//
// Every message between group services daemons is one container: a header
// followed by payloadLength payload bytes, in one heap block that goes onto
// the wire byte for byte (16-bit fields little-endian).  A container is made
// with one reference by its builder; every holder that keeps it beyond the
// current call takes a reference with incRef and gives it back with decRef;
// the last decRef deletes it.
//
// Threads: the daemon's main thread only (no lock; the counters are plain).
// Nothing here fails: a negative payload length is taken as 0 (with a
// TRACE_ERROR line); allocation failure ends the process (std::new).
#pragma once

#include <bit>
#include <cstdint>

#include "CodeLevel.h"
#include "Identifiers.h"
#include "TraceStream.h"

static_assert(std::endian::native == std::endian::little,
              "the message header goes onto the wire in memory order (little-endian)");

// Sizes of the wire image.
constexpr int kPBHeaderLength = 16;
// The largest payload any daemon reads (0x27F0); every send refuses more.
constexpr int kPBMaxPayloadLength = 10224;
// The node-messaging header in front of every datagram.
constexpr int kPBPrmHeaderLength = 56;
// One whole received datagram: node-messaging header, PB header, payload.
constexpr int kPBReceiveBufferLength = kPBPrmHeaderLength + kPBHeaderLength + kPBMaxPayloadLength;

// Header byte 13: the kind of message.
enum EPBMessageType : uint8_t {
  kPB_ACK = 0,
  kPB_GIME = 1,
  kPB_MG_BCAST = 2,
  kPB_SUPP_BCAST = 3,
  kPB_MG_MSG = 4,
  kPB_SUPP_MSG = 5,
  kPB_NACK = 6,
  kPB_PING = 7,
  kPB_PING_RSP = 8,
  kPB_RECOVER = 9,
  kPB_ARQ = 10,
  kPB_SOLICIT_RECOVER = 11,
};

// Header byte 12: the acknowledgement mode.
enum EPBAckFlag : uint8_t {
  kPBPlain = 0,      // pbs_send, ACK messages
  kPBSubmitted = 1,  // pbs_submit: a type-1 message to the group leader
  kPBAckLazy = 2,    // acknowledged broadcast, acknowledged lazily
  kPBNoAck = 3,      // unacknowledged broadcast, retransmission and recovery requests
  kPBAckNow = 4,     // acknowledged broadcast, acknowledged at once
  kPBAnswered = 5,   // delivered unnumbered, answered by a message or a NACK
  kPBSticky = 6,     // pbs_sticky_submit
};

// The first 32 bits of a NACK's payload.
enum EPBNackReason : uint32_t {
  NameServerNack = 0,
  UnknownDomain = 1,
  UnknownGroup = 2,
  UnknownMessageType = 3,
  NotGroupLeader = 4,
  UnknownACKFlag = 5,
  YoureNotInMyGroup = 6,
  ImAPotatoe = 7,
  UnknownCodeLevel = 8,
};

// The 16-byte header at the start of every message.
struct PBMessageHeader {
  uint16_t domainNode;
  uint16_t domainIncarnation;
  uint16_t groupNumber;
  uint16_t groupSequence;
  uint16_t hwm;
  uint16_t lwm;
  uint8_t ackFlag;
  uint8_t messageType;
  uint8_t mgMessageType;
  uint8_t codeLevel;

  NodeId domain() const { return NodeId{domainNode, SequenceNum(domainIncarnation)}; }
  void setDomain(const NodeId& d) {
    domainNode = d.nodeNumber;
    domainIncarnation = d.incarnation.value();
  }
  GroupId group() const { return GroupId{groupNumber, SequenceNum(groupSequence)}; }
  void setGroup(const GroupId& g) {
    groupNumber = g.groupNumber;
    groupSequence = g.sequence.value();
  }
};
static_assert(sizeof(PBMessageHeader) == kPBHeaderLength);

// The 20-byte payload of a NACK: the reason, then the refused message's
// header bytes 0 to 13 (domain, group, HWM, LWM, ackFlag, messageType) in
// their wire order, then two reserved bytes.  Built with PBNackBody::For.
struct PBNackBody {
  uint32_t reason;
  uint8_t refused[14];
  uint8_t reserved[2];

  // The body refusing the message with this header (reserved bytes zero).
  static PBNackBody For(EPBNackReason reason, const PBMessageHeader& refused);
  // The refused header's fields (mgMessageType and codeLevel zero).
  PBMessageHeader Refused() const;
};
static_assert(sizeof(PBNackBody) == 20);

class PBContainer {
 public:
  // A container of payloadLength payload bytes (zeroed), one reference, the
  // daemon's code level in codeLevel and header byte 15.
  explicit PBContainer(int payloadLength);
  virtual ~PBContainer();
  PBContainer(const PBContainer&) = delete;
  PBContainer& operator=(const PBContainer&) = delete;

  void incRef();
  // Deletes the container when the last reference goes.
  void decRef();
  int32_t refcount() const { return refcount_; }

  PBMessageHeader* header() { return reinterpret_cast<PBMessageHeader*>(buffer_); }
  const PBMessageHeader* header() const {
    return reinterpret_cast<const PBMessageHeader*>(buffer_);
  }
  char* payload() { return buffer_ + kPBHeaderLength; }
  const char* payload() const { return buffer_ + kPBHeaderLength; }
  // The whole wire image: header and payload, wireLength() bytes.
  char* wire() { return buffer_; }
  const char* wire() const { return buffer_; }
  int32_t wireLength() const { return kPBHeaderLength + payloadLength_; }

  int32_t payloadLength() const { return payloadLength_; }
  // The payload bytes the buffer holds (the length it was made with).
  int32_t capacity() const { return capacity_; }
  // Receiving into a reused container: the new length, at most capacity();
  // false (nothing changed) for a negative or too large one.
  bool setPayloadLength(int32_t length);

  ECodeLevel codeLevel() const { return codeLevel_; }
  // On receipt: the sender's level (a line when it differs).
  void setCodeLevel(ECodeLevel level);

  // On receipt: the node the datagram came from, as node messaging gave it
  // (it accepts a datagram only from the address configured for the node it
  // names).  0xFFFF for a container built on this daemon.
  NodeNum sourceNode() const { return sourceNode_; }
  void setSourceNode(NodeNum node) { sourceNode_ = node; }

  // Process-wide counts of containers made and deleted.
  static uint32_t Constructed();
  static uint32_t Destroyed();

 private:
  char* buffer_;
  int32_t payloadLength_;
  ECodeLevel codeLevel_;
  int32_t refcount_;
  int32_t capacity_;
  NodeNum sourceNode_ = 0xFFFF;
};

// "Container at 0x... (D=n.i G=g.s HWM=h LWM=l[ Type-f] TYPE DRL=c[...][ plLen=n])"
TraceStream& operator<<(TraceStream& ts, const PBContainer& c);
// The names of the two tables; other values as "MessageType=<n>" and the
// number.
TraceStream& operator<<(TraceStream& ts, EPBMessageType type);
TraceStream& operator<<(TraceStream& ts, EPBNackReason reason);
// The name of a message type, or null for an unknown value.
const char* PBMessageTypeName(uint8_t type);
// The name of a NACK reason, or null for one printed as its number.
const char* PBNackReasonName(uint32_t reason);
