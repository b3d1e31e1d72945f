// The daemon message object: construction, header image, printing.
#include "SDaemonMessage.h"

#include <cstring>

#include "PBContainer.h"
#include "SGroup.h"
#include "SProtocolToken.h"
#include "SProviderId.h"
#include "SVSuppMember.h"

namespace {

constexpr int kOffFlags = 0;
constexpr int kOffLevel = 2;
constexpr int kOffType = 4;
constexpr int kOffRequest = 8;
constexpr int kOffSender = 10;
constexpr int kOffToken = 12;
constexpr int kOffProvider = 20;

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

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

SDaemonMessage::SDaemonMessage(SGroup* _group) : type(kJoinRefusalMsg), group(_group) {
  Put16(header + kOffLevel, kLevel);
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG3
               << "Constructed an empty outgoing supp daemon message." << endl;
}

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
  if (ownsContainer) {
    if (container != nullptr) container->decRef();
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Destroying SDaemonMessage:" << endl;
  } else {
    gTraceStream << TRACE_LOCATION << TRACE_FYI
                 << "Message contents promoted to future.  Do not delete container." << endl;
  }
}

int SDaemonMessage::CreateProtocolBcast(int reqType, int contents, int, int, int, int) {
  Put16(header + kOffRequest, static_cast<uint16_t>(RequestTypeOf(reqType)));
  gTraceStream << TRACE_LOCATION << TRACE_WARNING
               << "Protocol broadcasts between daemons are not yet served; contents";
  WriteUpdateFlags(gTraceStream, contents);
  return 0;
}

int SDaemonMessage::CreateAnnouncementRequest(int) {
  gTraceStream << TRACE_LOCATION << TRACE_WARNING
               << "Announcement requests between daemons are not yet served." << endl;
  return 0;
}

uint16_t SDaemonMessage::HeaderFlags() const { return Get16(header + kOffFlags); }

void SDaemonMessage::SetHeaderFlags(uint16_t flags) {
  Put16(header + kOffFlags, flags);
  if (outgoingPayload != nullptr) Put16(reinterpret_cast<uint8_t*>(outgoingPayload), flags);
}

void SDaemonMessage::MessageToGL(Boolean _goToGL) {
  const uint16_t flags = HeaderFlags();
  SetHeaderFlags(_goToGL ? (flags | kFlagToGL) : (flags & ~kFlagToGL));
}

void SDaemonMessage::MessageBcastType(int _bType) {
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

SDaemonMessage::SDaemonMessage(SGroup* _group, ESDaemonMsgType _type, NodeNum _node)
    : type(_type), group(_group), node(_node) {
  Put16(header + kOffLevel, kLevel);
  Put16(header + kOffType, static_cast<uint16_t>(_type));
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
      outgoingPayload(_dMsg->outgoingPayload),
      node(_dMsg->node) {
  std::memcpy(oldHeader, _dMsg->oldHeader, sizeof oldHeader);
  std::memcpy(header, _dMsg->header, sizeof header);
  _dMsg->ownsContainer = FALSE;
  AppendIncomingFutureMessage();
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << "Constructed future deamon message." << endl;
}

// The two queues of a group, as one view with the lines each writes.
struct SDaemonMessage::QueueView {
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

void SDaemonMessage::AppendTo(const QueueView& q, SDaemonMessage* m, SGroup* group) {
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
  SDaemonMessage* next = m->Next();
  if (q.head == m) q.head = next;
  if (q.count > 0) --q.count;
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
  return group != nullptr ? RemoveFrom(IncomingQueue(group), this, group) : next;
}

void SDaemonMessage::AppendIncomingFutureMessage() {
  if (group == nullptr) return;
  AppendTo(FutureQueue(group), this, group);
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
    SDaemonMessage* following = _dMsg->ReadMessage(meGL, future);
    delete _dMsg;
    ++count;
    _dMsg = following;
  }
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Read [" << count << "] incoming messages."
               << endl;
  return count;
}

SDaemonMessage* SDaemonMessage::ReadMessage(Boolean _meGL, Boolean future) {
  FunctionTrace trace(TRACE_BLOCK, "SDaemonMessage::ReadMessage(Boolean _meGL, Boolean future)");
  SDaemonMessage* following = future ? RemoveIncomingFutureMessage() : RemoveIncomingMessage();
  if (type < 0 || type > kMetaGroupDeleteMsg) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Got unknown message type [" << type << "]"
                 << endl;
    WriteData(gTraceStream, TRACE_FYI);
  }
  if (type > kOnePhaseBcastMsg || type < 0) {
    switch (type) {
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
  // The requests, answers and broadcasts between daemons are handled once
  // their readers exist.
  gTraceStream << TRACE_LOCATION << TRACE_WARNING << "Daemon message ";
  WriteType(gTraceStream);
  gTraceStream << " is not yet served " << (_meGL ? "on the group leader" : "off the group leader")
               << "; dropped." << endl;
  return following;
}
