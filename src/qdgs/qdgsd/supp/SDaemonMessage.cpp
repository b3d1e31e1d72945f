// The daemon message object: construction, header image, printing.
#include "SDaemonMessage.h"

#include <cstring>

#include "PBContainer.h"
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
