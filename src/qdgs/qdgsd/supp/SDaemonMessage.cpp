// The daemon message object: construction, header image, printing.
#include "SDaemonMessage.h"

#include <cstring>
#include <vector>

#include "PBContainer.h"
#include "SGroup.h"
#include "SGroupAttributes.h"
#include "SProtocolMgr.h"
#include "SProtocolToken.h"
#include "SProvider.h"
#include "SProviderId.h"
#include "SProviderMessage.h"
#include "SStateValue.h"
#include "SSuppBuilders.h"
#include "SSuppSeam.h"
#include "STSuppNames.h"
#include "SVProtocol.h"
#include "SVSuppMember.h"

namespace {

// Byte offsets in the 28-byte message header. The first six fields take 2 bytes each; the token at
// 12 takes 8 (sequence at 12, count at 16), which puts the 8-byte provider identity at 20 and the
// body at 28.
constexpr int kOffFlags = 0;
constexpr int kOffLevel = 2;
constexpr int kOffType = 4;
constexpr int kOffLength = 6;
constexpr int kOffRequest = 8;
constexpr int kOffSender = 10;
constexpr int kOffToken = 12;
constexpr int kOffProvider = 20;

// Stores the low byte first whatever the host's byte order, and needs no alignment: 0x1234 becomes
// 34 12. The other three helpers below keep the same order, so readers and writers must go through
// them.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint8_t* U8(char* p) { return reinterpret_cast<uint8_t*>(p); }
const uint8_t* U8(const char* p) { return reinterpret_cast<const uint8_t*>(p); }

// Writes a 32-bit value at payload offset off.
void Put32At(char* payload, int off, uint32_t v) { Put32(U8(payload + off), v); }

// Rounds a non-negative position up to a multiple of 4; a negative term of
// a length formula counts as 0.
int Align4(int v) { return v <= 0 ? 0 : (v + 3) & ~3; }
// Rounds the distance from base, not the address itself, so padding depends only on the position
// in the payload. A position 53 bytes in moves to 56, and 56 stays.
char* Align4(char* base, char* at) { return base + Align4(static_cast<int>(at - base)); }

// Body sizes of the forms.
constexpr int kJoinRequestLength = 176;
constexpr int kLeaveRequestLength = 84;
// The header alone: a priming request needs no body, since the sender field already says who wants
// the answer.
constexpr int kPrimeRequestLength = 28;
constexpr int kAnnouncementRequestLength = 32;
// Larger than the 48 bytes at which the optional parts start: a 28-byte header and five 4-byte
// fields end at 48. The readers check a payload's length against its header, so the value belongs
// to the wire format.
constexpr int kVoteFixedLength = 52;
constexpr int kBcastFixedLength = 56;
// Offset of the provider count in priming information: the header (28), the error (4), the
// attributes marker (4) and the packed attributes (148) come before it.
constexpr int kPrimeProvidersOffset = 184;
constexpr int kPrimeProvidersOffsetLevel1 = 88;
// Vote contents flags.
constexpr int32_t kVotePlain = 0x1;
// These bits say which optional parts follow a vote's fixed fields. The parts stand in the order
// state, message, failures, and both the writer and HandleVoteSubmission depend on that order.
constexpr int32_t kVoteState = 0x2;
constexpr int32_t kVoteMessage = 0x4;
constexpr int32_t kVoteFailures = 0x8;

// Indexed by the message type's number, so an entry's place matters. The null entry keeps slot 20
// free and kMetaGroupDeleteMsg at 21; TypeName returns null for it just as for a number outside
// the table.
constexpr const char* kTypeNames[] = {
    "kJoinRequestMsg",     "kLeaveRequestMsg",     "kExpelRequestMsg",
    "kFailingProviderMsg", "kFailingNodeMsg",      "kStateRequestMsg",
    "kPBMRequestMsg",      "kSourceReflectionMsg", "kMergeRequestMsg",
    "kPrimeRequestMsg",    "kVoteSubmissionMsg",   "kAnnouncementRequestMsg",
    "kJoinRefusalMsg",     "kPrimeGroupInfoMsg",   "kFirstPhaseBcastMsg",
    "kNPhaseBcastMsg",     "kApprovedBcastMsg",    "kRejectedBcastMsg",
    "kOnePhaseBcastMsg",   "kWeAreGroupLeaderMsg", nullptr,
    "kMetaGroupDeleteMsg",
};

// Indexed by the request kind in the header, the number RequestTypeOf produces; for example
// protocol type 7 gives kind 1, printed as GVK_JOIN.
constexpr const char* kRequestNames[] = {
    "GVK_RESPONSIVENESS",
    "GVK_JOIN",
    "GVK_FAILURE_LEAVE",
    "GVK_LEAVE",
    "GVK_EXPEL",
    "GVK_STATE_VALUE_CHANGE",
    "GVK_PROVIDER_MESSAGE",
    "GVK_CAST_OUT",
    "GVK_SOURCE_STATE_REFLECTION",
    "GVK_MERGE",
};

struct FlagName {
  int bit;
  const char* name;
};

// The order the flags print in.
constexpr FlagName kUpdateFlags[] = {
    {0x01, "Membership"},       {0x02, "State value"}, {0x08, "Source state value"},
    {0x04, "Provider message"}, {0x10, "Expel"},       {0x20, "Leave"},
};

}  // namespace

// Starts a message whose final type is not settled yet. Only the level goes into the header here;
// PrimeGroupInfo later writes the type and sender, and the token and identity come from the group
// or from RefuseJoinRequest.
SDaemonMessage::SDaemonMessage(SGroup* _group) : type(kJoinRefusalMsg), group(_group) {
  Put16(header + kOffLevel, kLevel);
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG3
               << "Constructed an empty outgoing supp daemon message." << endl;
}

// Fills the header image inside the object; no payload exists until a Create method calls
// NewPayload, which copies this image. A null token is sent as a default sequence with count -1,
// and a null proposer as a default identity. A proposer that is given must have an identity.
SDaemonMessage::SDaemonMessage(ESDaemonMsgType etype, SGroup* _group, SVProtocol* _protocol,
                               const SProtocolToken* token, SVSuppMember* proposer)
    : type(etype), group(_group), protocol(_protocol) {
  Put16(header + kOffFlags, 0);
  Put16(header + kOffLevel, kLevel);
  Put16(header + kOffType, static_cast<uint16_t>(etype));
  Put16(header + kOffSender, gMyNodeId.nodeNumber);
  const SProtocolToken tok = token != nullptr ? *token : SProtocolToken(SequenceNum(), -1);
  Put32(header + kOffToken, tok.Sequence().value());
  Put32(header + kOffToken + 4, static_cast<uint32_t>(tok.Count()));
  const SProviderId id = proposer != nullptr ? *proposer->GetProviderId() : SProviderId();
  id.PackDaemonForm(header + kOffProvider);
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << "Constructed an outgoing supp daemon message."
               << endl;
}

SDaemonMessage::~SDaemonMessage() {
  // A message promoted to the future queue has handed its container reference to the new object.
  // Releasing it here as well would drop the reference the promoted message still reads from.
  if (ownsContainer) {
    if (container != nullptr) container->decRef();
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Destroying SDaemonMessage:" << endl;
  } else {
    gTraceStream << TRACE_LOCATION << TRACE_FYI
                 << "Message contents promoted to future.  Do not delete container." << endl;
  }
}

uint16_t SDaemonMessage::HeaderFlags() const { return Get16(header + kOffFlags); }

void SDaemonMessage::SetHeaderFlags(uint16_t flags) {
  Put16(header + kOffFlags, flags);
  // The payload got its own copy of the header in NewPayload, so a later flag change has to be
  // written to both. For a received message of level 2 or higher this pointer is the received
  // payload, and the change lands there.
  if (outgoingPayload != nullptr) Put16(reinterpret_cast<uint8_t*>(outgoingPayload), flags);
}

void SDaemonMessage::MessageToGL(Boolean _goToGL) {
  const uint16_t flags = HeaderFlags();
  SetHeaderFlags(_goToGL ? (flags | kFlagToGL) : (flags & ~kFlagToGL));
}

void SDaemonMessage::MessageBcastType(int _bType) {
  // Clears the earlier acknowledgement bits first, so the message carries the bit of one type
  // only: 2 sets 0x20, 3 sets 0x40, 4 sets 0x80. For another value the error is traced and the
  // message stays marked as a broadcast with no such bit.
  uint16_t flags = (HeaderFlags() & ~kFlagAckTypes) | kFlagBroadcast;
  switch (_bType) {
    case 2: flags |= 0x20; break;
    case 3: flags |= 0x40; break;
    case 4: flags |= 0x80; break;
    default:
      gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Setting invalid bcast type[" << _bType
                   << "]in supp message." << endl;
      WriteData(gTraceStream, TRACE_FYI);
      break;
  }
  SetHeaderFlags(flags);
}

// Translates a protocol type into the request kind of the header, where the numbers differ: 10
// becomes 3 and 12 becomes 5. A type without a case, such as 18, is traced and gives 0, the same
// kind that 19 has.
int SDaemonMessage::RequestTypeOf(int protocolType) {
  switch (protocolType) {
    case 0: return 2;
    case 1: return 7;
    case 3: return 9;
    case 5: return 8;
    case 7: return 1;
    case 9: return 4;
    case 10: return 3;
    case 12: return 5;
    case 13: return 6;
    case 19: return 0;
    default:
      gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Unknown daemon message request type["
                   << protocolType << "]" << endl;
      return 0;
  }
}

const char* SDaemonMessage::TypeName(int t) {
  if (t < 0 || t >= static_cast<int>(sizeof kTypeNames / sizeof kTypeNames[0])) return nullptr;
  return kTypeNames[t];
}

void SDaemonMessage::WriteData(TraceStream&) const {}

void SDaemonMessage::WriteData(TraceStream& ts, TraceLevel lvl) const {
  TraceLevelScope keep(ts);
  ts << lvl;
  WriteData(ts);
}

void SDaemonMessage::WriteType(TraceStream& ts) const {
  const char* name = TypeName(type);
  ts << "type:[" << (name != nullptr ? name : "Unknown message type!") << "]";
}

void SDaemonMessage::WriteUpdateFlags(TraceStream& ts, int flags) const {
  ts << "[";
  const char* sep = "";
  // Prints names in table order, which puts 0x08 before 0x04. Bits without an entry, 0x40 and
  // 0x80, print nothing, so contents of 0x80 come out as empty brackets.
  for (const FlagName& f : kUpdateFlags) {
    if ((flags & f.bit) == 0) continue;
    ts << sep << f.name;
    sep = " ";
  }
  ts << "]" << endl;
}

void SDaemonMessage::WriteRequest(TraceStream& ts) const {
  const uint16_t r = Get16(header + kOffRequest);
  ts << "request["
     << (r < sizeof kRequestNames / sizeof kRequestNames[0] ? kRequestNames[r]
                                                            : "Unknown request type!")
     << "]";
}

// Makes a local callback: an event of this daemon that waits its turn behind the group's received
// messages. It has no container, and ReadMessage relies on that to tell it from a message that
// came over the network.
SDaemonMessage::SDaemonMessage(SGroup* _group, ESDaemonMsgType _type, NodeNum _node)
    : type(_type), group(_group), node(_node) {
  Put16(header + kOffLevel, kLevel);
  Put16(header + kOffType, static_cast<uint16_t>(_type));
  // From here on the queue refers to this object, and ReadQueuedMessages deletes it after reading,
  // so it has to be created with new.
  AppendIncomingMessage();
  if (type == kWeAreGroupLeaderMsg)
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG3
                 << "Constructed WeAreGroupLeader callback message ." << endl;
  else
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << "Constructed node [" << node
                 << "] deleted callback message ." << endl;
}

SDaemonMessage::SDaemonMessage(SDaemonMessage* _dMsg)
    : type(_dMsg->type),
      group(_dMsg->group),
      protocol(_dMsg->protocol),
      level(_dMsg->level),
      container(_dMsg->container),
      incomingPayload(_dMsg->incomingPayload),
      incomingLength(_dMsg->incomingLength),
      outgoingPayload(_dMsg->outgoingPayload),
      malformed(_dMsg->malformed),
      node(_dMsg->node) {
  std::memcpy(oldHeader, _dMsg->oldHeader, sizeof oldHeader);
  std::memcpy(header, _dMsg->header, sizeof header);
  // The container changes hands without a new reference: the copy takes over the one the original
  // held. Clearing the original's ownership keeps its destructor, which runs when
  // ReadQueuedMessages deletes it, from releasing the payload.
  _dMsg->ownsContainer = FALSE;
  AppendIncomingFutureMessage();
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << "Constructed future deamon message." << endl;
}

// The two queues of a group, as one view with the lines each writes.
struct SDaemonMessage::QueueView {
  // References to the group's own fields, so AppendTo and RemoveFrom change the real queue through
  // the view. The view must not outlive the group; it is built afresh for each operation.
  SDaemonMessage*& head;
  SDaemonMessage*& tail;
  int& count;
  const char* countText;
  const char* queuedText;
  const char* emptyText;
  const char* lastText;
  const char* dequeuedText;
};

SDaemonMessage::QueueView SDaemonMessage::IncomingQueue(SGroup* g) {
  return QueueView{g->messageQueueHead,
                   g->messageQueueTail,
                   g->queuedMessages,
                   "Queued msg count [",
                   "queued incoming message, now have [",
                   "Reading a daemon message, but queue is empty??",
                   "On last message, but next pointer wasn't NULL!",
                   "dequeued message for reading, now have ["};
}

SDaemonMessage::QueueView SDaemonMessage::FutureQueue(SGroup* g) {
  return QueueView{g->futureQueueHead,
                   g->futureQueueTail,
                   g->futureQueued,
                   "Queued future msg count [",
                   "queued incoming future message, now have [",
                   "Reading a future daemon message, but queue is empty??",
                   "On last future message, but next pointer wasn't NULL!",
                   "dequeued future message for reading, now have ["};
}

// Links m in at the tail. In an empty queue m becomes head and tail at once; otherwise the old
// tail is linked to it first, because q.tail is overwritten right after.
void SDaemonMessage::AppendTo(const QueueView& q, SDaemonMessage* m, SGroup* group) {
  // A count above zero without a tail means the queue's fields disagree. This is traced with the
  // message and the group, and the append goes on.
  if (q.count != 0 && q.tail == nullptr) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << q.countText << q.count
                 << "] but last queue pointer is NULL!" << endl;
    m->WriteData(gTraceStream, TRACE_FYI);
    group->WriteData(gTraceStream, TRACE_FYI);
  }
  m->SetNext(nullptr);
  if (q.head == nullptr || q.tail == nullptr) {
    if (q.head == nullptr) q.head = m;
  } else {
    q.tail->SetNext(m);
  }
  q.tail = m;
  ++q.count;
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << q.queuedText << q.count << "] on queue." << endl;
}

// Unlinks m and returns its successor, which is how ReadQueuedMessages moves along. m is not
// deleted here; the caller still handles it and then frees it.
SDaemonMessage* SDaemonMessage::RemoveFrom(const QueueView& q, SDaemonMessage* m, SGroup* group) {
  if (q.count == 0) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << q.emptyText << endl;
    m->WriteData(gTraceStream, TRACE_FYI);
    group->WriteData(gTraceStream, TRACE_FYI);
  }
  if (q.head != m) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Not reading the first message in the queue!?!"
                 << endl;
    m->WriteData(gTraceStream, TRACE_FYI);
    group->WriteData(gTraceStream, TRACE_FYI);
  }
  // The successor must be fetched before SetNext(nullptr) below clears the link, or the rest of
  // the queue could not be reached from m.
  SDaemonMessage* next = m->Next();
  if (q.head == m) q.head = next;
  if (q.count > 0) --q.count;
  // The last message is leaving, so the tail would point at an object about to be deleted. A head
  // that is still set at this point contradicts the count and is traced.
  if (q.count == 0) {
    q.tail = nullptr;
    if (q.head != nullptr) gTraceStream << TRACE_LOCATION << TRACE_FYI << q.lastText << endl;
  }
  m->SetNext(nullptr);
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << q.dequeuedText << q.count << "] queued messages."
               << endl;
  return next;
}

void SDaemonMessage::AppendIncomingMessage() {
  if (group != nullptr) AppendTo(IncomingQueue(group), this, group);
}

SDaemonMessage* SDaemonMessage::RemoveIncomingMessage() {
  // Without a group the message was not put on a queue by AppendIncomingMessage, so there are no
  // queue fields to update and its own link is returned.
  return group != nullptr ? RemoveFrom(IncomingQueue(group), this, group) : next;
}

void SDaemonMessage::AppendIncomingFutureMessage() {
  if (group == nullptr) return;
  AppendTo(FutureQueue(group), this, group);
  // Counts promotions over the group's life: unlike the queue's own count, it is not lowered when
  // a message is removed again.
  ++group->futureCumulative;
}

SDaemonMessage* SDaemonMessage::RemoveIncomingFutureMessage() {
  return group != nullptr ? RemoveFrom(FutureQueue(group), this, group) : next;
}

int SDaemonMessage::ReadQueuedMessages(SDaemonMessage* _dMsg, Boolean meGL, Boolean future) {
  FunctionTrace trace(TRACE_BLOCK, "SDaemonMessage::ReadQueuedMessages(SDaemonMessage *_dMsg,");
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG
               << (future ? "Reading incoming future message queue!"
                          : "Reading incoming message queue!")
               << endl;
  int count = 0;
  // Bounded by the messages queued: each pass removes one.
  while (_dMsg != nullptr) {
    // ReadMessage returns the successor because it has already unlinked _dMsg, whose own link is
    // null by now. The delete must come after it, since the handlers work on the message itself
    // and may even send it back as the answer.
    SDaemonMessage* following = _dMsg->ReadMessage(meGL, future);
    delete _dMsg;
    ++count;
    _dMsg = following;
  }
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Read [" << count << "] incoming messages."
               << endl;
  return count;
}

// ---- Received messages ---------------------------------------------------------

SDaemonMessage::SDaemonMessage(SGroup* _group, PBContainer* _container, SVProtocol* executing)
    : type(static_cast<ESDaemonMsgType>(-1)),
      group(_group),
      protocol(executing),
      container(_container) {
  if (container != nullptr) {
    // The message keeps raw pointers into the container's payload, so it takes its own reference;
    // the destructor gives it back.
    container->incRef();
    incomingPayload = container->payload();
    incomingLength = container->payloadLength();
  }
  // A malformed message is only marked here and still queued below. ReadMessage drops, traces and
  // counts it when its turn comes, so the constructor needs no failure path. The type stays -1 if
  // the header could not be read.
  if (incomingLength < kHeaderSize) {
    malformed = "payload shorter than the 28-byte header";
  } else {
    const uint8_t* in = U8(incomingPayload);
    level = Get16(in + kOffLevel);
    if (level == 0) {
      // A level of 0 is read as level 1, which selects the level 1 forms for identities and
      // attributes from here on.
      gTraceStream << TRACE_LOCATION << TRACE_WEIRD
                   << "Incoming SDaemonMessage has level zero!  Assume Fernhollow." << endl;
      level = 1;
    }
    // Level 1 headers are kept apart in oldHeader, because their identity bytes have another form.
    // Readers of header fields go through InHeader, which picks the right copy by level.
    std::memcpy(level == 1 ? oldHeader : header, in, kHeaderSize);
    if (level != 1) outgoingPayload = container->payload();
    type = static_cast<ESDaemonMsgType>(Get16(in + kOffType));
    // The lengths must match exactly: a payload of 60 bytes whose header says 56 is malformed just
    // as one that says 64.
    if (Get16(in + kOffLength) != incomingLength) malformed = "header length is not the payload's";
  }
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Incoming SDaemonMessage of level [" << level
               << "]" << endl;
  AppendIncomingMessage();
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << "Received incoming supp daemon message."
               << endl;
}

const uint8_t* SDaemonMessage::InHeader() const { return level == 1 ? oldHeader : header; }

// The sequence sits in a 32-bit field but only its low 16 bits count, so 0x00010005 reads as 5.
// The count is signed: 0xFFFFFFFF reads as -1, the value written when a message is built without a
// token.
SProtocolToken SDaemonMessage::HeaderToken() const {
  const uint8_t* h = InHeader();
  return SProtocolToken(SequenceNum(static_cast<uint16_t>(Get32(h + kOffToken))),
                        static_cast<int32_t>(Get32(h + kOffToken + 4)));
}

SProviderId SDaemonMessage::HeaderProviderId() const {
  const uint8_t* h = InHeader() + kOffProvider;
  return level == 1 ? SProviderId::FromLevel1Form(h) : SProviderId::FromDaemonForm(h);
}

NodeNum SDaemonMessage::HeaderSenderNode() const { return Get16(InHeader() + kOffSender); }
uint16_t SDaemonMessage::HeaderRequestKind() const { return Get16(InHeader() + kOffRequest); }
uint16_t SDaemonMessage::HeaderLength() const { return Get16(InHeader() + kOffLength); }

// The node the transport names as the source, as opposed to the sender field written by the other
// daemon. A message without a container gives 0xFFFF, which SenderIsGenuine does not accept as a
// match.
NodeNum SDaemonMessage::ReceivedFrom() const {
  return container != nullptr ? container->sourceNode() : static_cast<NodeNum>(0xFFFF);
}

// Tests the raw payload before a message object exists. The flags are the first two bytes, so a
// payload of 0 or 1 bytes answers FALSE.
Boolean SDaemonMessage::IsMessageToGL(PBContainer* _container) {
  if (_container == nullptr || _container->payloadLength() < 2) return FALSE;
  return (Get16(U8(_container->payload())) & kFlagToGL) ? TRUE : FALSE;
}

// Offsets count from the start of the payload, header included, so 28 is the first body byte.
// Levels above 1 are folded into 2, as the cursor only distinguishes level 1 forms from the later
// ones.
SDaemonMessage::Cursor SDaemonMessage::Body(int offset) const {
  return Cursor(incomingPayload, incomingLength, offset, level == 1 ? 1 : 2);
}

void SDaemonMessage::CountDrop() {
  if (group == nullptr) return;
  ++group->droppedTotal;
  ++group->droppedDaemonMsg;
}

// Keeps the pointer what, so pass a string literal or other text that outlives the message.
// Setting malformed also tells a caller that the step it called has given up, as
// OurJoinWasRefusedHowRude checks after priming.
void SDaemonMessage::DropMalformed(const char* what) {
  gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Dropping malformed daemon message (" << what
               << "): ";
  WriteType(gTraceStream);
  gTraceStream << " level[" << level << "] length[" << incomingLength << "] from node["
               << ReceivedFrom() << "]" << endl;
  WriteData(gTraceStream, TRACE_FYI);
  CountDrop();
  malformed = what;  // the rest of the handling reads nothing more
}

// Compares the node the message came from with the one its header names. A mismatch is traced and
// counted as a drop, and ReadMessage then skips the request. The leader's handlers use the header
// field to answer a joiner and to file votes, so this check must come before them.
Boolean SDaemonMessage::SenderIsGenuine() {
  const NodeNum from = ReceivedFrom();
  const NodeNum named = HeaderSenderNode();
  if (from == named && from != 0xFFFF) return TRUE;
  gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Dropping daemon request ";
  WriteType(gTraceStream);
  gTraceStream << " whose sender field names node [" << named << "], received from node [" << from
               << "]." << endl;
  CountDrop();
  return FALSE;
}

// ---- Cursor ----------------------------------------------------------------------

Boolean SDaemonMessage::Cursor::Fail() {
  // Failure is sticky: once ok_ is FALSE, later reads on this cursor fail too. A chain of reads
  // may therefore be checked at its end. The return value lets callers write "return Fail()".
  ok_ = FALSE;
  return FALSE;
}

const char* SDaemonMessage::Cursor::Take(int n) {
  // Compares n with the bytes left and does not add it to the position, which a huge n could
  // overflow. With length 10 and position 8, asking for 4 fails because only 2 are left. The
  // position_ > length_ test covers an Align4 that stepped past the end, for example from 10 to
  // 12.
  if (!ok_ || base_ == nullptr || n < 0 || position_ > length_ || n > length_ - position_) {
    Fail();
    return nullptr;
  }
  const char* at = base_ + position_;
  position_ += n;
  return at;
}

// Consumes slot bytes but decodes the first two. With a slot of 4 this reads a 16-bit value stored
// in a 32-bit field, such as the phases of a request, and ignores the upper half.
Boolean SDaemonMessage::Cursor::ReadU16Slot(uint16_t* value, int slot) {
  const char* at = Take(slot);
  if (at == nullptr) return FALSE;
  *value = Get16(U8(at));
  return TRUE;
}

Boolean SDaemonMessage::Cursor::ReadU16(uint16_t* value) { return ReadU16Slot(value, 2); }
Boolean SDaemonMessage::Cursor::ReadU16In32(uint16_t* value) { return ReadU16Slot(value, 4); }

Boolean SDaemonMessage::Cursor::ReadI32(int32_t* value) {
  const char* at = Take(4);
  if (at == nullptr) return FALSE;
  *value = static_cast<int32_t>(Get32(U8(at)));
  return TRUE;
}

Boolean SDaemonMessage::Cursor::ReadToken(SProtocolToken* token) {
  const char* at = Take(SProtocolToken::kWireSize);
  if (at == nullptr) return FALSE;
  *token = SProtocolToken(SequenceNum(static_cast<uint16_t>(Get32(U8(at)))),
                          static_cast<int32_t>(Get32(U8(at) + 4)));
  return TRUE;
}

// The slot says how far to advance, the level how to decode, and the two are separate on purpose
// of the callers: lists and paired entries space their identities differently.
Boolean SDaemonMessage::Cursor::ReadIdSlot(SProviderId* id, int slot) {
  const char* at = Take(slot);
  if (at == nullptr) return FALSE;
  *id = level_ == 1 ? SProviderId::FromLevel1Form(at) : SProviderId::FromDaemonForm(at);
  return TRUE;
}

int SDaemonMessage::Cursor::ListIdSize() const {
  return level_ == 1 ? SProviderId::kLevel1FormSize : SProviderId::kDaemonFormSize;
}

// For plain lists, whose entries are as wide as the level's own form. Use ReadPairedId for an
// identity that stands next to a reason or in the leave information.
Boolean SDaemonMessage::Cursor::ReadListId(SProviderId* id) { return ReadIdSlot(id, ListIdSize()); }

Boolean SDaemonMessage::Cursor::ReadPairedId(SProviderId* id) {
  // The slot has the daemon form's width at both levels, while the bytes are still decoded by the
  // level. This is why entries of a reason and an identity are checked as 12 bytes (4 + 8) without
  // asking for the level.
  return ReadIdSlot(id, SProviderId::kDaemonFormSize);
}

const char* SDaemonMessage::Cursor::TakeAttributes() {
  return Take(level_ == 1 ? SGroupAttributes::kLevel1PackedSize : SGroupAttributes::kPackedSize);
}

// Reads a 32-bit length, that many bytes, and the padding to the next multiple of 4. With a length
// of 5 at offset 36 the bytes are 40 to 44 and the cursor ends at 48. A length of 0 succeeds with
// a null pointer; a negative one fails. The bytes are not copied, so they last no longer than the
// container.
Boolean SDaemonMessage::Cursor::ReadCounted(uint32_t* length, const char** bytes) {
  int32_t n = 0;
  if (!ReadI32(&n)) return FALSE;
  if (n < 0) return Fail();
  const char* at = Take(n);
  if (at == nullptr) return FALSE;
  *length = static_cast<uint32_t>(n);
  *bytes = n > 0 ? at : nullptr;
  Align4();
  return TRUE;
}

void SDaemonMessage::Cursor::Align4() {
  // Padding at the very end of a payload may be missing; a later read
  // then fails on its own.
  position_ = (position_ + 3) & ~3;
}

// ---- Writers ------------------------------------------------------------------

char* SDaemonMessage::NewPayload(int length, int requestKind) {
  // Length and kind must be in the image before the copy below. Changes made to the header after
  // this call do not reach the payload, except flags set through SetHeaderFlags.
  Put16(header + kOffLength, static_cast<uint16_t>(length));
  Put16(header + kOffRequest, static_cast<uint16_t>(requestKind));
  // Rebuilding a message releases the payload of the earlier build. A container that was handed to
  // a future message is left alone.
  if (container != nullptr && ownsContainer) container->decRef();
  container = new PBContainer(length);
  ownsContainer = TRUE;
  // These pointed into the container just replaced. With them cleared, a cursor made on this
  // message fails on its first read.
  incomingPayload = nullptr;
  incomingLength = 0;
  outgoingPayload = container->payload();
  std::memcpy(outgoingPayload, header, kHeaderSize);
  return outgoingPayload;
}

int SDaemonMessage::CreateJoinRequest(SGroupAttributes* _gAttr) {
  FunctionTrace trace(TRACE_BLOCK, "SDaemonMessage::CreateJoinRequest(SGroupAttributes *_gAttr)");
  // The 176 bytes are the header and the packed attributes (28 + 148). HandleJoinRequest takes the
  // attributes from directly after the header.
  char* p = NewPayload(kJoinRequestLength, 1);
  if (_gAttr != nullptr)
    _gAttr->Pack(p + kHeaderSize);
  else
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Join request without attributes!" << endl;
  return kJoinRequestLength;
}

int SDaemonMessage::CreateLeaveRequest(int _numLeaving, uint16_t numPhases, uint16_t timeLimit) {
  FunctionTrace trace(TRACE_BLOCK, "SDaemonMessage::CreateLeaveRequest(int _numLeaving,");
  char* p = NewPayload(kLeaveRequestLength, 3);
  Put32At(p, 28, numPhases);
  Put32At(p, 32, timeLimit);
  // HandleLeaveRequest reads offsets 36, 40 and 44 as the number leaving, the number of entries
  // and the leave code. The first two are fixed at 1, so the _numLeaving argument ends up as the
  // leave code on the other side.
  Put32At(p, 36, 1);
  Put32At(p, 40, 1);
  Put32At(p, 44, static_cast<uint32_t>(_numLeaving));
  // The leaver is the header's own provider. The receiver compares the two and traces a
  // difference.
  std::memcpy(p + 48, header + kOffProvider, SProviderId::kDaemonFormSize);
  return kLeaveRequestLength;
}

int SDaemonMessage::CreateExpelRequest(int _count, uint16_t numPhases, uint16_t timeLimit,
                                       SProviderId* expellees, uint16_t deactPhase,
                                       STSuppNames* deactFlag) {
  FunctionTrace trace(TRACE_BLOCK, "SDaemonMessage::CreateExpelRequest(int _count,");
  // A missing array counts as no expellees, so the loop below cannot read through a null pointer.
  const int n = (_count > 0 && expellees != nullptr) ? _count : 0;
  const int m = deactFlag != nullptr ? static_cast<int>(deactFlag->Length()) : 0;
  // For 3 expellees and a 5-byte flag this gives 88 + 16 + 8 = 112, while the data ends at 48 + 24
  // + 5 = 77. With no expellees the term 8 * n - 8 is negative and Align4 turns it into 0.
  const int length = Align4(88 + Align4(8 * n - 8) + Align4(m));
  char* p = NewPayload(length, 4);
  Put32At(p, 28, numPhases);
  Put32At(p, 32, timeLimit);
  Put32At(p, 36, deactPhase);
  Put32At(p, 40, static_cast<uint32_t>(m));
  Put32At(p, 44, static_cast<uint32_t>(n));
  char* at = p + 48;
  for (int i = 0; i < n; ++i) at = expellees[i].PackDaemonForm(at);
  // HandleExpelRequest aligns its cursor at the same point before it takes the flag, so the two
  // steps have to change together.
  at = Align4(p, at);
  if (m > 0) deactFlag->CopyOut(at);
  return length;
}

int SDaemonMessage::CreateFailureRequest(int _numFailures, int* reasons, SProviderId* ids) {
  FunctionTrace trace(TRACE_BLOCK, "SDaemonMessage::CreateFailureRequest(int _numFailures,");
  // One count covers both arrays, so if either is missing the request goes out with no entries.
  // Each entry is a 4-byte reason and an 8-byte identity; two of them fill offsets 32 to 55 of an
  // 84-byte payload.
  const int n = (_numFailures > 0 && reasons != nullptr && ids != nullptr) ? _numFailures : 0;
  const int length = Align4(60 + 12 * n);
  char* p = NewPayload(length, 2);
  Put32At(p, 28, static_cast<uint32_t>(n));
  char* at = p + 32;
  for (int i = 0; i < n; ++i) {
    Put32(U8(at), static_cast<uint32_t>(reasons[i]));
    at = ids[i].PackDaemonForm(at + 4);
  }
  return length;
}

namespace {

// The body shared by the state and provider-message requests.
void WriteValueRequest(char* p, const STSuppNames* value, uint16_t numPhases, uint16_t timeLimit) {
  // Phases at 28 and time limit at 32 are the fields HandleTransientData reads for every transient
  // request; the counted value at 36 is where HandleValueRequest continues. A null value is sent
  // as a length of 0.
  Put32At(p, 28, numPhases);
  Put32At(p, 32, timeLimit);
  if (value != nullptr)
    value->Pack(4, p + 36);
  else
    Put32At(p, 36, 0);
}

}  // namespace

int SDaemonMessage::CreateStateRequest(SStateValue* _state, uint16_t numPhases,
                                       uint16_t timeLimit) {
  FunctionTrace trace(TRACE_BLOCK, "SDaemonMessage::CreateStateRequest(SStateValue *_state,");
  const int n = _state != nullptr ? static_cast<int>(_state->Length()) : 0;
  // The value's bytes begin at 40, after its length field. A 5-byte state gives 72 + 5 = 77,
  // rounded up to 80.
  const int length = Align4(72 + n);
  WriteValueRequest(NewPayload(length, 5), _state, numPhases, timeLimit);
  return length;
}

int SDaemonMessage::CreatePBMRequest(SProviderMessage* _pbm, uint16_t numPhases,
                                     uint16_t timeLimit) {
  FunctionTrace trace(TRACE_BLOCK, "SDaemonMessage::CreatePBMRequest(SProviderMessage *_pbm,");
  const int n = _pbm != nullptr ? static_cast<int>(_pbm->Length()) : 0;
  const int length = Align4(72 + n);
  // The same layout as a state request. Only the kind, 6 in place of 5, and the message type set
  // at construction tell them apart.
  WriteValueRequest(NewPayload(length, 6), _pbm, numPhases, timeLimit);
  return length;
}

int SDaemonMessage::CreatePrimeRequest() {
  FunctionTrace trace(TRACE_BLOCK, "SDaemonMessage::CreatePrimeRequest()");
  NewPayload(kPrimeRequestLength, 0);
  return kPrimeRequestLength;
}

int SDaemonMessage::CreateAnnouncementRequest(int _why) {
  FunctionTrace trace(TRACE_BLOCK, "SDaemonMessage::CreateAnnouncementRequest(int _why)");
  // Puts the client's new result directly after the header. The provider concerned is the one in
  // the header, so the body needs nothing more.
  Put32At(NewPayload(kAnnouncementRequestLength, 0), 28, static_cast<uint32_t>(_why));
  return kAnnouncementRequestLength;
}

// Turns a received join request into its own refusal, so that the answer carries the joiner's
// token and identity.
int SDaemonMessage::RefuseJoinRequest() {
  FunctionTrace trace(TRACE_BLOCK, "SDaemonMessage::RefuseJoinRequest()");
  // Both values come from the received header, in the form its level asks for. They must be read
  // before the level is changed and the header cleared below.
  SProtocolToken token = HeaderToken();
  SProviderId id = HeaderProviderId();
  if (container != nullptr && ownsContainer) container->decRef();
  // Set to null after the release so that NewPayload does not release the same container a second
  // time.
  container = nullptr;
  incomingPayload = nullptr;
  incomingLength = 0;
  outgoingPayload = nullptr;
  // The answer is written in this daemon's level even when the request came in level 1; from here
  // on InHeader reads the new header image.
  level = kLevel;
  std::memset(header, 0, sizeof header);
  Put16(header + kOffLevel, kLevel);
  return RefuseJoinRequest(&id, &token, kMismatchedAttributes);
}

// Only builds the refusal; PrimeGroupInfo returns before its sending step when refusal is TRUE.
// The caller sends it, and the node list passed below goes unused.
int SDaemonMessage::RefuseJoinRequest(SProviderId* _pId, SProtocolToken* token, int error) {
  FunctionTrace trace(TRACE_BLOCK, "SDaemonMessage::RefuseJoinRequest(SProviderId *_pId,");
  const SProtocolToken tok = token != nullptr ? *token : SProtocolToken(SequenceNum(), -1);
  Put32(header + kOffToken, tok.Sequence().value());
  Put32(header + kOffToken + 4, static_cast<uint32_t>(tok.Count()));
  (_pId != nullptr ? *_pId : SProviderId()).PackDaemonForm(header + kOffProvider);
  NodeNum none = 0;
  return PrimeGroupInfo(&none, 1, TRUE, error);
}

// Builds priming information or a refusal, which share one layout. Priming is also sent from here:
// to the listed nodes, or as a broadcast when _nodes is null. A refusal, or a message without a
// group, is built and left to the caller.
int SDaemonMessage::PrimeGroupInfo(NodeNum* _nodes, int count, Boolean refusal, int error) {
  FunctionTrace trace(TRACE_BLOCK, "SDaemonMessage::PrimeGroupInfo(NodeNum *_nodes,");
  type = refusal ? kJoinRefusalMsg : kPrimeGroupInfoMsg;
  Put16(header + kOffType, static_cast<uint16_t>(type));
  Put16(header + kOffSender, gMyNodeId.nodeNumber);
  if (!refusal && group != nullptr) {
    // The members take the group's token from the priming header.
    const SProtocolToken& tok = group->ProtocolToken();
    Put32(header + kOffToken, tok.Sequence().value());
    Put32(header + kOffToken + 4, static_cast<uint32_t>(tok.Count()));
  }
  const int providers = group != nullptr ? group->NumberOfProviders() : 0;
  const int stateLength = group != nullptr ? group->StateValueLength() : 0;
  // For 3 providers and a 10-byte state: 204 + 16 + 16 = 236. The content ends at 184 + 4 + 24 + 4
  // + 10 = 226. An empty group without a state gives 204 + 4 + 4 = 212.
  const int length = Align4(204 + Align4(providers > 0 ? 8 * providers - 8 : 4) +
                            Align4(stateLength > 0 ? stateLength + 4 : 4));
  char* p = NewPayload(length, 1);
  Put32At(p, 28, static_cast<uint32_t>(error));
  SGroupAttributes* attributes = group != nullptr ? group->GetAttributes() : nullptr;
  // Tells the reader whether the attribute bytes mean anything. The space is filled either way,
  // with the character '0' when there are none, so the provider count stays at its fixed offset.
  Put32At(p, 32, attributes != nullptr ? 1 : 0);
  if (attributes != nullptr)
    attributes->Pack(p + 36);
  else
    std::memset(p + 36, '0', SGroupAttributes::kPackedSize);
  char* at = p + kPrimeProvidersOffset;
  if (group != nullptr) {
    // The width of 4 puts a count in front of the identities. The state information starts at the
    // next multiple of 4, where HandlePrimeTheGroup looks for it after aligning its cursor.
    at = group->FillCurrProviders(providers, 4, at, FALSE);
    at = group->FillCurrStateInfo(4, Align4(p, at));
  }
  if (refusal || group == nullptr) return length;
  if (_nodes != nullptr) {
    // One built message serves all the listed nodes, taken from the last to the first.
    for (int i = count - 1; i >= 0; --i) group->SendMessage(this, _nodes[i]);
  } else {
    group->SendBroadcast(this, FALSE);
  }
  return length;
}

int SDaemonMessage::CreateVoteSubmission(SVote::ESuppVoteValue _vote, int defaultVote,
                                         int numVoters, SStateValue* state, SProviderMessage* pbm,
                                         int numFailures, int* failureVotes, SProviderId* failed) {
  FunctionTrace trace(TRACE_BLOCK, "SDaemonMessage::CreateVoteSubmission(ESuppVoteValue _vote,");
  // The count, the votes and the identities belong together: if one of the arrays is missing, the
  // vote goes out without failure reports.
  const int failures =
      (numFailures > 0 && failureVotes != nullptr && failed != nullptr) ? numFailures : 0;
  // The plain bit is set in every vote built here and the others are added to it. The receiver's
  // short path compares for equality, so a vote with a state (0x3) takes the long one.
  int32_t contents = kVotePlain;
  int length = kVoteFixedLength;
  if (state != nullptr) {
    contents |= kVoteState;
    // A 5-byte state adds its 4-byte length and padding: 4 + 5 rounds up to 12, for 64 bytes in
    // total. Two failure reports would add another 24.
    length += Align4(4 + static_cast<int>(state->Length()));
  }
  if (pbm != nullptr) {
    contents |= kVoteMessage;
    length += Align4(4 + static_cast<int>(pbm->Length()));
  }
  if (failures > 0) {
    contents |= kVoteFailures;
    length += Align4(12 * failures);
  }
  char* p = NewPayload(length, 0);
  Put32At(p, 28, static_cast<uint32_t>(numVoters));
  Put32At(p, 32, static_cast<uint32_t>(_vote));
  Put32At(p, 36, static_cast<uint32_t>(defaultVote));
  Put32At(p, 40, static_cast<uint32_t>(contents));
  Put32At(p, 44, static_cast<uint32_t>(failures));
  // The parts must be written in the order state, message, failures. Nothing but the contents bits
  // marks where one begins, so the reader has to walk them in the same order.
  char* at = p + 48;
  if (state != nullptr) at = Align4(p, state->Pack(4, at));
  if (pbm != nullptr) at = Align4(p, pbm->Pack(4, at));
  for (int i = 0; i < failures; ++i) {
    Put32(U8(at), static_cast<uint32_t>(failureVotes[i]));
    at = failed[i].PackDaemonForm(at + 4);
  }
  if (group != nullptr) group->SendToGL(this, FALSE);
  return length;
}

int SDaemonMessage::CreateVoteSubmission() {
  FunctionTrace trace(TRACE_BLOCK, "SDaemonMessage::CreateVoteSubmission()");
  // Offset 40 is the contents field. The plain value sends the receiver down its short path, which
  // looks for no state, message or failure reports.
  Put32At(NewPayload(kVoteFixedLength, 0), 40, kVotePlain);
  if (group != nullptr) group->SendToGL(this, FALSE);
  return kVoteFixedLength;
}

// Adds up the room for each section that the contents bits select; arguments of sections not
// selected have no effect. An announcement of 3 providers (0x80) gives 56 + 28 = 84. Membership
// (0x01) with 4 identities and a 6-byte state gives 56 + 188 + 8 + 4 = 256.
int SDaemonMessage::ProtocolBcastLength(int contents, int stateLength, int providers, int expellees,
                                        int deactFlagLength, int entries, int proposedLength,
                                        int messageLength, int sourceLength, int announced) {
  int length = kBcastFixedLength;
  if (contents & 0x01) length += Align4(164 + 8 * providers - 8) + Align4(stateLength) + 4;
  if (contents & 0x02) length += Align4(proposedLength) + 4;
  if (contents & 0x04) length += Align4(messageLength) + 4;
  if (contents & 0x08) length += Align4(sourceLength) + 4;
  if (contents & 0x10) length += Align4(8 * expellees + 16) + Align4(deactFlagLength);
  // 0x20 and 0x40 share one section, so it is counted once even if both bits are set.
  if (contents & 0x60) length += Align4(16 * entries + 4);
  if (contents & 0x80) length += Align4(8 * announced + 4);
  return Align4(length);
}

// Computes the length first, allocates once, and then writes the selected sections in the order of
// their bits, each filled by the group or the protocol. The method does not send; its callers get
// the length back.
int SDaemonMessage::CreateProtocolBcast(int reqType, int contents, int protocolState, int count,
                                        int announced, int deactFlagLength) {
  FunctionTrace trace(TRACE_BLOCK, "SDaemonMessage::CreateProtocolBcast(int reqType,");
  // An expel and a leave section exclude each other, and membership goes with neither. Such a
  // combination is traced and the broadcast is built as asked.
  if (((contents & 0x10) && (contents & 0x20)) || ((contents & 0x01) && (contents & 0x30))) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI
                 << "Illegal combination of intended broadcast contents:";
    WriteUpdateFlags(gTraceStream, contents);
  }
  SVProtocol* proto = protocol;
  if (proto == nullptr) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Protocol broadcast without a protocol!"
                 << endl;
    // Clearing the contents keeps the section code below from calling through the null protocol;
    // what remains is the fixed part.
    contents = 0;
  }
  const int n = count > 0 ? count : 0;
  const int a = announced > 0 ? announced : 0;
  const int current = (contents & 0x01) && group != nullptr ? group->NumberOfProviders() : 0;
  const int stateLength = (contents & 0x01) && group != nullptr ? group->StateValueLength() : 0;
  // The same n stands in for the changing providers, the expellees and the leave entries, since
  // the contents bits decide which of them is counted. Membership needs room for two lists, hence
  // current + n.
  const int length = ProtocolBcastLength(
      contents, stateLength, current + n, n, deactFlagLength > 0 ? deactFlagLength : 0, n,
      (contents & 0x02) ? static_cast<int>(proto->ProposedStateLength()) : 0,
      (contents & 0x04) ? static_cast<int>(proto->ProviderMessageLength()) : 0,
      (contents & 0x08) ? static_cast<int>(proto->SourceStateLength()) : 0, a);
  char* p = NewPayload(length, RequestTypeOf(reqType));
  if (proto != nullptr) {
    // Phases and current phase are two 16-bit values sharing the word at 28. Requests differ here:
    // they give the phases a 32-bit field of their own.
    Put16(U8(p + 28), static_cast<uint16_t>(proto->GetNumberPhases()));
    Put16(U8(p + 30), static_cast<uint16_t>(proto->GetThisPhase()));
    Put32At(p, 32, proto->GetTimeLimit());
    Put32At(p, 36, static_cast<uint32_t>(proto->GetSummaryCode()));
    Put32At(p, 40, static_cast<uint32_t>(proto->GetDefaultVote()));
  }
  Put32At(p, 44, static_cast<uint32_t>(protocolState));
  Put32At(p, 48, static_cast<uint32_t>(contents));
  char* at = p + 52;
  if (contents & 0x01) {
    if (SGroupAttributes* attributes = group != nullptr ? group->GetAttributes() : nullptr)
      attributes->Pack(at);
    // Moves past the attributes even when the group has none, so the two counts keep their place.
    at += SGroupAttributes::kPackedSize;
    // Both counts stand before both lists. The fills that follow therefore get a width of 0,
    // because a count in front of each list would be written twice.
    Put32(U8(at), static_cast<uint32_t>(current));
    Put32(U8(at + 4), static_cast<uint32_t>(n));
    at += 8;
    if (group != nullptr) at = group->FillCurrProviders(current, 0, at, FALSE);
    at = proto->FillChangingProviders(n, 0, at, FALSE);
    at = Align4(p, at);
    if (group != nullptr) at = group->FillCurrStateInfo(4, at);
    at = Align4(p, at);
  }
  // Each optional section begins on a multiple of 4 from the payload's start, which the rounding
  // terms in ProtocolBcastLength account for.
  if (contents & 0x02) at = Align4(p, proto->FillProposedStateInfo(4, at));
  if (contents & 0x04) at = Align4(p, proto->FillProviderMessageInfo(4, at));
  if (contents & 0x08) at = Align4(p, proto->FillSourceStateInfo(4, at));
  if (contents & 0x10) at = Align4(p, proto->FillExpelInfo(n, at));
  if (contents & 0x60) at = Align4(p, proto->FillLeaveInfo(n, at));
  if (contents & 0x80) at = Align4(p, proto->FillAnnouncementInfo(a, 4, at, FALSE));
  // Compares the end of the written data with the computed length. A change to what a Fill method
  // writes needs the matching change in ProtocolBcastLength.
  if (at > p + length) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Protocol broadcast sections wrote ["
                 << (at - p) << "] bytes into a payload of [" << length << "]!" << endl;
  }
  return length;
}

// ---- Dispatch ---------------------------------------------------------------------

SDaemonMessage* SDaemonMessage::ReadMessage(Boolean _meGL, Boolean future) {
  FunctionTrace trace(TRACE_BLOCK, "SDaemonMessage::ReadMessage(Boolean _meGL, Boolean future)");
  // Unlinks the message before looking at it, so that every way out of this method, a drop
  // included, leaves the queue moved on and can return the successor.
  SDaemonMessage* following = future ? RemoveIncomingFutureMessage() : RemoveIncomingMessage();
  if (malformed != nullptr) {
    DropMalformed(malformed);
    return following;
  }
  if (type < 0 || type > kMetaGroupDeleteMsg) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Got unknown message type [" << type << "]"
                 << endl;
    WriteData(gTraceStream, TRACE_FYI);
  }
  // Numbers above the last broadcast type are local callbacks, and a type of -1 from an unread
  // header would land here too. A local callback has no container; with one, the message came from
  // a daemon and is counted as dropped.
  if (type > kOnePhaseBcastMsg || type < 0) {
    if (container != nullptr) {
      // The local callbacks never travel: one from another daemon is no
      // callback of ours.
      if (type >= kWeAreGroupLeaderMsg && type <= kMetaGroupDeleteMsg)
        gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Received callback message [" << type
                     << "] from node [" << ReceivedFrom() << "]; dropped." << endl;
      CountDrop();
      return following;
    }
    switch (type) {
      // The callbacks act on the group directly. They are queued like messages so that they take
      // effect after the messages that arrived before them.
      case kWeAreGroupLeaderMsg: group->HandleGroupLeadership(); break;
      case kMetaGroupDeleteMsg: group->HandleMetaGroupDelete(node); break;
      case kMetaGroupInsertDoneMsg: group->HandleMetaGroupInsertDone(node); break;
      default:
        gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Unknown callback message [" << type << "]"
                     << endl;
        WriteData(gTraceStream, TRACE_FYI);
        break;
    }
    return following;
  }
  if (_meGL) {
    // The leader handles directed requests only. A broadcast or an answer that reaches it is
    // traced and skipped, and the drop counters do not change.
    if (type > kAnnouncementRequestMsg) {
      gTraceStream << TRACE_LOCATION << TRACE_ERROR
                   << "I am GL, but received non-request directed message!" << endl;
      WriteData(gTraceStream, TRACE_FYI);
      return following;
    }
    if (!SenderIsGenuine()) return following;
    switch (type) {
      case kJoinRequestMsg: HandleJoinRequest(); break;
      case kLeaveRequestMsg: HandleLeaveRequest(); break;
      case kExpelRequestMsg: HandleExpelRequest(); break;
      case kFailingProviderMsg:
      case kFailingNodeMsg: HandleFailureRequest(); break;
      case kStateRequestMsg: HandleChangeStateRequest(); break;
      case kPBMRequestMsg: HandlePBMRequest(); break;
      case kSourceReflectionMsg: HandleSourceReflRequest(); break;
      case kMergeRequestMsg: HandleMergeRequest(); break;
      case kPrimeRequestMsg: HandlePrimeGroupRequest(); break;
      case kVoteSubmissionMsg: HandleVoteSubmission(); break;
      case kAnnouncementRequestMsg: HandleAnnouncementRequest(); break;
      default: break;
    }
    return following;
  }
  // A request reaching a daemon that is not the leader is traced and has no case in the switch
  // below, so it ends in the default branch without any effect on the group.
  if (type <= kAnnouncementRequestMsg) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR
                 << "Not GL, but received a directed request message!" << endl;
    WriteData(gTraceStream, TRACE_FYI);
  }
  switch (type) {
    case kJoinRefusalMsg: OurJoinWasRefusedHowRude(); break;
    case kPrimeGroupInfoMsg: HandlePrimeTheGroup(FALSE); break;
    // The five broadcast types share one handler, which has to tell them apart by the type itself.
    case kFirstPhaseBcastMsg:
    case kNPhaseBcastMsg:
    case kApprovedBcastMsg:
    case kRejectedBcastMsg:
    case kOnePhaseBcastMsg: HandleProtocolBroadcasts(); break;
    default:
      gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Unknown protocol broadcast type [" << type
                   << "]" << endl;
      WriteData(gTraceStream, TRACE_FYI);
      break;
  }
  return following;
}

// ---- Requests on the group leader ----------------------------------------------

void SDaemonMessage::HandleJoinRequest() {
  FunctionTrace trace(TRACE_BLOCK, "SDaemonMessage::HandleJoinRequest()");
  Cursor body = Body(kHeaderSize);
  const char* attributes = body.TakeAttributes();
  if (attributes == nullptr) {
    DropMalformed("join request shorter than its attributes");
    return;
  }
  // Must be read before RefuseJoinRequest, which rewrites the header: afterwards the sender field
  // names this daemon, and the refusal would go to the wrong node.
  const NodeNum sender = HeaderSenderNode();
  // The comparison gets the level because packed attributes differ between level 1 and later ones.
  if (group->CompareAttributes(const_cast<char*>(attributes), body.Level())) {
    const SProviderId id = HeaderProviderId();
    // The joiner: it enters the group through its own join protocol.
    new SProvider(sender, id.instance, id.serial, group, TRUE, TRUE, id.clientLevel, id.suppLevel);
    return;
  }
  // This message object itself becomes the answer. ReadQueuedMessages deletes it once the handler
  // has returned.
  RefuseJoinRequest();
  group->SendMessage(this, sender);
}

// The common first step of state, message, leave and expel requests. TRUE means that r is
// completely filled, with a proposer that is not null. FALSE means the request is already dealt
// with (dropped, or moved to the future queue), and the handler has to return without touching the
// payload.
Boolean SDaemonMessage::HandleTransientData(TransientRequest* r) {
  FunctionTrace trace(TRACE_BLOCK, "SDaemonMessage::HandleTransientData(SProtocolToken*,");
  Cursor body = Body(kHeaderSize);
  if (!body.ReadU16In32(&r->phases) || !body.ReadU16In32(&r->timeLimit)) {
    DropMalformed("request shorter than its phases and time limit");
    return FALSE;
  }
  SProtocolToken* token = &r->token;
  *token = HeaderToken();
  if (!group->TokenIsCurrent(*token)) {
    // Only a token that is not current gets here. If the group accepts it as a future one, the
    // request is kept for later; otherwise it is behind the group's token and counted as a drop.
    if (group->AcceptFutureRequests(token)) {
      gTraceStream << TRACE_LOCATION << TRACE_FYI << "Queueing future request with protocol token "
                   << *token << endl;
      new SDaemonMessage(this);  // joins the future queue and takes the container
      return FALSE;
    }
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG
                 << "Dropping transient protocol request, backlevel protocol token." << endl;
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << "Current " << group->ProtocolToken()
                 << " given " << *token << endl;
    CountDrop();
    return FALSE;
  }
  // The identity is kept in r and not in a local, because Propose later passes its address on
  // together with the protocol.
  r->id = HeaderProviderId();
  r->proposer = group->FindProvider(&r->id);
  // The proposer has left or failed since it sent the request. This is an ordinary race, traced
  // but not counted among the dropped messages.
  if (r->proposer == nullptr) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Received a transient proposal from " << r->id
                 << " who is failed." << endl;
    return FALSE;
  }
  return TRUE;
}

namespace {

// Hands a protocol made from a request to its proposer (nothing when the
// builder refused it).
void Propose(SDaemonMessage::TransientRequest& r, SVProtocol* protocol) {
  if (protocol != nullptr) r.proposer->HandleProtocolProposalMessage(&r.id, protocol);
}

}  // namespace

void SDaemonMessage::HandleChangeStateRequest() {
  FunctionTrace trace(TRACE_BLOCK, "SDaemonMessage::HandleChangeStateRequest()");
  HandleValueRequest(FALSE);
}

void SDaemonMessage::HandlePBMRequest() {
  FunctionTrace trace(TRACE_BLOCK, "SDaemonMessage::HandlePBMRequest()");
  HandleValueRequest(TRUE);
}

void SDaemonMessage::HandleValueRequest(Boolean pbm) {
  TransientRequest r;
  if (!HandleTransientData(&r)) return;
  // Starts after the phases (28) and the time limit (32), which HandleTransientData has read with
  // a cursor of its own.
  Cursor body = Body(36);
  uint32_t length = 0;
  const char* bytes = nullptr;
  if (!body.ReadCounted(&length, &bytes)) {
    DropMalformed(pbm ? "provider-message request shorter than its message"
                      : "state request shorter than its state value");
    return;
  }
  // The builder is given its own heap copy of the token, as r ends with this method.
  SProtocolToken* t = new SProtocolToken(r.token);
  Propose(r, pbm ? SuppBuilders().NewPBMProtocol(t, r.phases, r.timeLimit,
                                                 new SProviderMessage(bytes, length), nullptr)
                 : SuppBuilders().NewStateProtocol(t, r.phases, r.timeLimit,
                                                   new SStateValue(bytes, length), nullptr));
}

void SDaemonMessage::HandleLeaveRequest() {
  FunctionTrace trace(TRACE_BLOCK, "SDaemonMessage::HandleLeaveRequest()");
  TransientRequest r;
  if (!HandleTransientData(&r)) return;
  Cursor body = Body(36);
  int32_t leaving = 0, entries = 0, leaveCode = 0;
  SProviderId leaver;
  if (!body.ReadI32(&leaving) || !body.ReadI32(&entries) || !body.ReadI32(&leaveCode) ||
      !body.ReadPairedId(&leaver)) {
    DropMalformed("leave request shorter than its leave information");
    return;
  }
  // The entry is expected to repeat the header's provider. A difference is only traced: the
  // protocol below is proposed for the provider of the header, and of the leave information only
  // the code is used.
  if (leaving != 1 || entries != 1 || leaver != r.id) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Bad leave info in leave request." << endl;
    WriteData(gTraceStream, TRACE_FYI);
  }
  Propose(r, SuppBuilders().NewLeaveProtocol(new SProtocolToken(r.token), r.phases, r.timeLimit,
                                             static_cast<uint32_t>(leaveCode), nullptr));
}

void SDaemonMessage::HandleExpelRequest() {
  FunctionTrace trace(TRACE_BLOCK, "SDaemonMessage::HandleExpelRequest()");
  TransientRequest r;
  if (!HandleTransientData(&r)) return;
  Cursor body = Body(36);
  uint16_t deactPhase = 0;
  int32_t m = 0, n = 0;
  // The flag's length comes before the number of expellees, the order in which CreateExpelRequest
  // writes them.
  if (!body.ReadU16In32(&deactPhase) || !body.ReadI32(&m) || !body.ReadI32(&n)) {
    DropMalformed("expel request shorter than its counts");
    return;
  }
  if (n < 1) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI
                 << "Bad expel information (count is zero) in expel request!" << endl;
    WriteData(gTraceStream, TRACE_FYI);
    // Turns a negative count into 0 before it is used as a size. The request still goes to the
    // builder, with no expellees and a null array.
    n = 0;
  }
  // The count comes from the message, so it is checked against the bytes left before it sizes an
  // allocation. After this the reads in the loop have their bytes.
  if (!body.Holds(n, body.ListIdSize())) {
    DropMalformed("expel request shorter than its expellees");
    return;
  }
  SProviderId* ids = n > 0 ? new SProviderId[n] : nullptr;
  for (int i = 0; i < n; ++i) body.ReadListId(&ids[i]);
  body.Align4();
  STSuppNames* flag = nullptr;
  if (m >= 1) {
    const char* text = body.Take(m);
    if (text == nullptr) {
      // The identities have not been passed to the builder yet, so this path has to free them
      // itself.
      delete[] ids;
      DropMalformed("expel request shorter than its deactivate flag");
      return;
    }
    flag = new STSuppNames(text, static_cast<uint32_t>(m));
  }
  Propose(
      r, SuppBuilders().NewExpelProtocol(new SProtocolToken(r.token), r.phases, r.timeLimit,
                                         deactPhase, static_cast<uint32_t>(n), ids, flag, nullptr));
}

// Works without HandleTransientData: the group's token is not compared and no proposer is looked
// up, so failure reports are taken whatever protocol the group is at.
void SDaemonMessage::HandleFailureRequest() {
  FunctionTrace trace(TRACE_BLOCK, "SDaemonMessage::HandleFailureRequest()");
  Cursor body = Body(kHeaderSize);
  int32_t n = 0;
  // 12 bytes an entry: the reason (4) and the identity in its 8-byte slot, as CreateFailureRequest
  // writes them.
  if (!body.ReadI32(&n) || !body.Holds(n, 12)) {
    DropMalformed("failure request shorter than its entries");
    return;
  }
  int* reasons = new int[n > 0 ? n : 1];
  SProviderId* ids = new SProviderId[n > 0 ? n : 1];
  for (int i = 0; i < n; ++i) {
    body.ReadI32(&reasons[i]);
    body.ReadPairedId(&ids[i]);
  }
  // The arrays are freed as soon as this returns, so the receiver of the call must copy what it
  // wants to keep.
  SuppSeam().FailedProviders(group, n, reasons, ids);
  delete[] reasons;
  delete[] ids;
}

// Just notes that priming is wanted; no answer is sent from here.
void SDaemonMessage::HandlePrimeGroupRequest() {
  FunctionTrace trace(TRACE_BLOCK, "SDaemonMessage::HandlePrimeGroupRequest()");
  const int outstanding = group->AddPrimingRequest();
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Node [" << HeaderSenderNode()
               << "] wants priming, [" << outstanding << "] priming requests outstanding." << endl;
}

void SDaemonMessage::HandleVoteSubmission() {
  FunctionTrace trace(TRACE_BLOCK, "SDaemonMessage::HandleVoteSubmission()");
  // The protocol of arrival counts only while it still executes: one that
  // ended since is gone.
  SVProtocol* running = protocol;
  // Compares the pointer without following it, since the protocol may have been deleted while the
  // vote was queued. It is used only when it equals the one the group executes now.
  if (running != nullptr && running != group->ExecutingProtocol()) running = nullptr;
  if (running == nullptr) {
    gTraceStream << TRACE_LOCATION << TRACE_WEIRD << "Received a vote, but no running protocol!"
                 << endl;
    WriteData(gTraceStream, TRACE_FYI);
    return;
  }
  Cursor body = Body(kHeaderSize);
  int32_t voters = 0, value = 0, defaultVote = 0, contents = 0, n = 0;
  if (!body.ReadI32(&voters) || !body.ReadI32(&value) || !body.ReadI32(&defaultVote) ||
      !body.ReadI32(&contents) || !body.ReadI32(&n)) {
    DropMalformed("vote shorter than its fixed part");
    return;
  }
  const SProtocolToken token = HeaderToken();
  const NodeNum sender = HeaderSenderNode();
  // Equality, not a bit test: a vote with further parts also has this bit set. The failure count n
  // is ignored on this path.
  if (contents == kVotePlain) {
    running->RegisterVote(new SVote(token, value, defaultVote, voters, 0, nullptr, 0, nullptr),
                          sender);
    return;
  }
  uint32_t stateLength = 0, messageLength = 0;
  const char* state = nullptr;
  const char* message = nullptr;
  // The optional parts have to be read in the order they were written, because each one starts
  // where the one before it ended.
  if ((contents & kVoteState) && !body.ReadCounted(&stateLength, &state)) {
    DropMalformed("vote shorter than its state value");
    return;
  }
  if ((contents & kVoteMessage) && !body.ReadCounted(&messageLength, &message)) {
    DropMalformed("vote shorter than its provider message");
    return;
  }
  int failures = 0;
  int* failureVotes = nullptr;
  SProviderId* failed = nullptr;
  if (contents & kVoteFailures) {
    // The bit without a positive count is traced, and the vote is still registered, without
    // failure reports.
    if (n > 0) {
      gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "vote submission received:[" << n
                   << "] failure reports!" << endl;
      if (!body.Holds(n, 12)) {
        DropMalformed("vote shorter than its failure reports");
        return;
      }
      failures = n;
      failureVotes = new int[n];
      failed = new SProviderId[n];
      for (int i = 0; i < n; ++i) {
        body.ReadI32(&failureVotes[i]);
        body.ReadPairedId(&failed[i]);
      }
    } else {
      gTraceStream << TRACE_LOCATION << TRACE_FYI
                   << "Vote contents say we have failures, but failure count is zero!" << endl;
      WriteData(gTraceStream, TRACE_FYI);
    }
  }
  SVote* vote =
      new SVote(token, value, defaultVote, voters, stateLength, state, messageLength, message);
  // Both arrays are deleted right after this, so the vote may not hold on to the pointers.
  // Deleting them is harmless when there were no failures, as they are then null.
  if (failures > 0) vote->SetFailures(failed, failureVotes, failures);
  delete[] failureVotes;
  delete[] failed;
  // Registration comes last, when the vote is complete, because the protocol may act on it at
  // once.
  running->RegisterVote(vote, sender);
}

void SDaemonMessage::HandleAnnouncementRequest() {
  FunctionTrace trace(TRACE_BLOCK, "SDaemonMessage::HandleAnnouncementRequest()");
  Cursor body = Body(kHeaderSize);
  int32_t why = 0;
  if (!body.ReadI32(&why)) {
    DropMalformed("announcement request shorter than its reason");
    return;
  }
  SProviderId id = HeaderProviderId();
  // The provider is found by the identity in the header, which BuildMessage set from the
  // announcement's proposer. If it is gone by now, there is nobody to announce and the request
  // ends here.
  SProvider* provider = group->FindProvider(&id);
  if (provider == nullptr) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI
                 << "Received an announcement proposal, but no matching provider!" << endl;
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Sending provider id " << id << endl;
    return;
  }
  // why is 0 when the client does not answer. The group takes it from here and decides on the
  // announcement.
  group->ChangedResponsivenessResult(provider, &id, why);
}

void SDaemonMessage::HandleSourceReflRequest() {
  FunctionTrace trace(TRACE_BLOCK, "SDaemonMessage::HandleSourceReflRequest()");
  gTraceStream << TRACE_LOCATION << TRACE_ERROR
               << "We received a source reflection protocol request?  Bad news." << endl;
  WriteData(gTraceStream, TRACE_FYI);
  group->WriteData(gTraceStream, TRACE_FYI);
}

void SDaemonMessage::HandleMergeRequest() {
  FunctionTrace trace(TRACE_BLOCK, "SDaemonMessage::HandleMergeRequest()");
  gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Not yet implemented - HandleMergeRequest"
               << endl;
  WriteData(gTraceStream, TRACE_FYI);
  group->WriteData(gTraceStream, TRACE_FYI);
}

// ---- Answers on the other daemons ------------------------------------------------

void SDaemonMessage::OurJoinWasRefusedHowRude() {
  FunctionTrace trace(TRACE_BLOCK, "SDaemonMessage::OurJoinWasRefusedHowRude()");
  // A refusal has the layout of priming information, so the same reader takes the token and
  // attributes from it first. The local join is ended after that.
  HandlePrimeTheGroup(TRUE);
  if (malformed != nullptr) return;  // logged and counted by the priming step
  Cursor body = Body(kHeaderSize);
  int32_t error = 0;
  // The result needs no check: the priming step has already read this field from the same offset,
  // and a payload too short for it was caught above.
  body.ReadI32(&error);
  SProviderId id = HeaderProviderId();
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Local join was bad, provider[" << id
               << "] error[ " << error << "]" << endl;
  FindLocalProtocol(&id, Join, TRUE, error);
}

void SDaemonMessage::HandlePrimeTheGroup(Boolean _refusalMsg) {
  FunctionTrace trace(TRACE_BLOCK, "SDaemonMessage::HandlePrimeTheGroup(Boolean _refusalMsg)");
  // A refusal goes on even if the group is primed, since the local joiner still has to learn of
  // it.
  if (!group->Has(kNeedsPriming) && !_refusalMsg) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Group is already primed!" << endl;
    WriteData(gTraceStream, TRACE_DEBUG3);
    // A broadcast with the membership (a join's) primed the group before
    // this answer came; a subscription that asked for it and waits since
    // is served from what the group now holds.
    group->FulfillWaitingSubscribers(TRUE);
    return;
  }
  // The whole body is read before the group changes.
  Cursor body = Body(kHeaderSize);
  int32_t error = 0, hasAttributes = 0, count = 0;
  const char* attributes = nullptr;
  // The attributes are taken inside the condition, so they are read only if both numbers before
  // them were. One message covers the three failures.
  if (!body.ReadI32(&error) || !body.ReadI32(&hasAttributes) ||
      (attributes = body.TakeAttributes()) == nullptr) {
    DropMalformed("priming information shorter than its attributes");
    return;
  }
  // Identities are collected here and turned into providers further down. A body that proves too
  // short in its state value then leaves the group as it was.
  std::vector<SProviderId> members;
  uint32_t stateLength = 0;
  const char* state = nullptr;
  // A refusal also carries the leader's providers and state, but nothing in them is read: the
  // group does not take its membership from a refusal.
  if (!_refusalMsg) {
    if (!body.ReadI32(&count) || !body.Holds(count, body.ListIdSize())) {
      DropMalformed("priming information shorter than its providers");
      return;
    }
    members.resize(static_cast<size_t>(count));
    for (SProviderId& member : members) body.ReadListId(&member);
    body.Align4();
    if (!body.ReadCounted(&stateLength, &state)) {
      DropMalformed("priming information shorter than its state value");
      return;
    }
  }
  // For priming this is the leader's current token. For a refusal it is the one the join request
  // carried, which RefuseJoinRequest copied into the answer.
  group->SetProtocolToken(HeaderToken());
  if (hasAttributes && group->AssignAttributesIfNeeded(const_cast<char*>(attributes), body.Level()))
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Grabbed attributes from "
                 << (_refusalMsg ? "join refused" : "priming") << " message." << endl;
  if (_refusalMsg) return;
  for (const SProviderId& member : members) {
    // An existing member: it enters the group at once.
    new SProvider(member.node, member.instance, member.serial, group, FALSE, FALSE,
                  member.clientLevel, member.suppLevel);
  }
  group->StoreNewStateValue(new SStateValue(state, stateLength), FALSE);
  // Cleared once members and state are in place and before the waiting subscribers are served.
  // From then on a second priming message takes the early way out at the top.
  group->ClearFlag(kNeedsPriming);
  gTraceStream << TRACE_LOCATION << TRACE_FYI
               << "Grabbed group membership and state value from priming message." << endl;
  group->FulfillWaitingSubscribers(TRUE);
}

// ---- Protocol manager forwarders ---------------------------------------------------

SProvider* SDaemonMessage::FindLocalProtocol(SProviderId* id, int protocolType, int inError,
                                             int errCode) {
  FunctionTrace trace(TRACE_BLOCK, "SDaemonMessage::FindLocalProtocol(SProviderId *pId,");
  // The forwarders here look up the group's protocol manager and give null when the group or its
  // manager is missing, so callers need no check of their own before the call.
  SProtocolMgr* manager = group != nullptr ? group->GetProtocolMgr() : nullptr;
  return manager != nullptr ? manager->FindLocalProtocol(id, protocolType, inError, errCode)
                            : nullptr;
}

SProvider* SDaemonMessage::FindLocalFailureProtocol(SProviderId* id, int reason, int protocolType) {
  FunctionTrace trace(TRACE_BLOCK, "SDaemonMessage::FindLocalFailureProtocol(SProviderId *pId,");
  SProtocolMgr* manager = group != nullptr ? group->GetProtocolMgr() : nullptr;
  return manager != nullptr ? manager->FindLocalFailureProtocol(id, reason, protocolType) : nullptr;
}

SVProtocol* SDaemonMessage::FindAndClearUnsentProtocol(SProviderId* id, int protocolType,
                                                       int flags) {
  FunctionTrace trace(TRACE_BLOCK, "SDaemonMessage::FindAndClearUnsentProtocol(SProviderId *pId,");
  SProtocolMgr* manager = group != nullptr ? group->GetProtocolMgr() : nullptr;
  return manager != nullptr ? manager->FindAndClearUnsentProtocol(id, protocolType, flags)
                            : nullptr;
}
