// The broadcast container, its header printer and the NACK body.
#include "PBContainer.h"

#include <cstring>

namespace {

// Builds a daemon message as one zeroed heap block, header then payload, and frees it when the
// last reference is given back. The constructor leaves its builder holding the first reference;
// incRef and decRef move the count from there, and the two counters below tally creations and
// deletions for the whole process. The name tables feed the stream operators, which fall back to
// numbers for values that have no name.
uint32_t gConstructed = 0;
uint32_t gDestroyed = 0;

// Indexed by the wire value, so the order must follow EPBMessageType: 10 gives ARQ, while 12 is
// past the end and gives null.
const char* const kTypeNames[] = {
    "ACK",  "GIME", "MG-BCAST", "SUPP-BCAST", "MG-MSG", "SUPP-MSG",
    "NACK", "PING", "PING-RSP", "RECOVER",    "ARQ",    "SOLICIT-RECOVER",
};

// UnknownCodeLevel has no name: it is printed as its number.
const char* const kReasonNames[] = {
    "NameServerNack", "UnknownDomain",  "UnknownGroup",      "UnknownMessageType",
    "NotGroupLeader", "UnknownACKFlag", "YoureNotInMyGroup", "ImAPotatoe",
};

}  // namespace

const char* PBMessageTypeName(uint8_t type) {
  return type < sizeof(kTypeNames) / sizeof(kTypeNames[0]) ? kTypeNames[type] : nullptr;
}

const char* PBNackReasonName(uint32_t reason) {
  return reason < sizeof(kReasonNames) / sizeof(kReasonNames[0]) ? kReasonNames[reason] : nullptr;
}

PBNackBody PBNackBody::For(EPBNackReason reason, const PBMessageHeader& refused) {
  PBNackBody body{};
  body.reason = reason;
  // The size is that of the 14-byte destination, not of the 16-byte header, so the copy stops
  // after messageType.
  std::memcpy(body.refused, &refused, sizeof body.refused);
  return body;
}

PBMessageHeader PBNackBody::Refused() const {
  PBMessageHeader h{};
  std::memcpy(&h, refused, sizeof refused);
  return h;
}

PBContainer::PBContainer(int payloadLength) {
  FunctionTrace trace(TRACE_BLOCK, "PBContainer::PBContainer");
  // Must come before the allocation: a length of -20 would ask for 16 - 20 = -4 bytes.
  if (payloadLength < 0) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "PBContainer: negative payload length "
                 << payloadLength << " taken as 0" << endl;
    payloadLength = 0;
  }
  // The trailing parentheses zero the block, so a header field nobody sets goes out as 0.
  buffer_ = new char[kPBHeaderLength + payloadLength]();
  payloadLength_ = payloadLength;
  capacity_ = payloadLength;
  codeLevel_ = gCodeLevel.Level();
  header()->codeLevel = static_cast<uint8_t>(codeLevel_);
  refcount_ = 1;
  ++gConstructed;
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Container at " << static_cast<const void*>(this)
               << " allocated, refcount = 1" << endl;
}

PBContainer::~PBContainer() {
  ++gDestroyed;
  delete[] buffer_;
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Container at " << static_cast<const void*>(this)
               << " deleted" << endl;
}

void PBContainer::incRef() {
  ++refcount_;
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Container at " << static_cast<const void*>(this)
               << ", ++refcount = " << refcount_ << endl;
}

void PBContainer::decRef() {
  --refcount_;
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Container at " << static_cast<const void*>(this)
               << ", --refcount = " << refcount_ << endl;
  // The object may be gone after this line, which is why the count is traced first. It must have
  // come from new, and a caller giving up its last reference must not touch it again.
  if (refcount_ == 0) delete this;
}

bool PBContainer::setPayloadLength(int32_t length) {
  // Checked against the capacity, not the current length, so a shortened container can grow again:
  // made with 100 and set to 40, it still accepts 100 but refuses 101.
  if (length < 0 || length > capacity_) return false;
  payloadLength_ = length;
  return true;
}

void PBContainer::setCodeLevel(ECodeLevel level) {
  if (level != codeLevel_) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Changing codeLevel from " << codeLevel_
                 << " to " << level << endl;
    codeLevel_ = level;
  }
}

uint32_t PBContainer::Constructed() { return gConstructed; }
uint32_t PBContainer::Destroyed() { return gDestroyed; }

TraceStream& operator<<(TraceStream& ts, EPBMessageType type) {
  if (const char* name = PBMessageTypeName(type)) return ts << name;
  return ts << "MessageType=" << static_cast<unsigned int>(type);
}

TraceStream& operator<<(TraceStream& ts, EPBNackReason reason) {
  if (const char* name = PBNackReasonName(reason)) return ts << name;
  return ts << static_cast<unsigned int>(reason);
}

TraceStream& operator<<(TraceStream& ts, const PBContainer& c) {
  const PBMessageHeader& h = *c.header();
  ts << "Container at " << static_cast<const void*>(&c) << " (D=" << h.domain()
     << " G=" << h.group() << " HWM=" << SequenceNum(h.hwm) << " LWM=" << SequenceNum(h.lwm);
  if (h.ackFlag != 0) ts << " Type-" << static_cast<unsigned int>(h.ackFlag);
  ts << " " << static_cast<EPBMessageType>(h.messageType)
     << " DRL=" << static_cast<unsigned int>(h.codeLevel);
  if (h.messageType == kPB_MG_BCAST || h.messageType == kPB_MG_MSG) {
    ts << " MGMsgType=" << static_cast<unsigned int>(h.mgMessageType);
  } else if (h.messageType == kPB_NACK && c.payloadLength() >= 4) {
    // Copied out because the payload is plain bytes with no promised alignment. A NACK with under
    // four payload bytes prints without a reason.
    uint32_t reason;
    std::memcpy(&reason, c.payload(), sizeof reason);
    ts << "(" << static_cast<EPBNackReason>(reason) << ")";
  }
  if (c.payloadLength() != 0) ts << " plLen=" << c.payloadLength();
  return ts << ")";
}
