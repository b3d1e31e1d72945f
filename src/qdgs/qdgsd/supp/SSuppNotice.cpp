// Notices to clients: the bodies of every kind byte by byte, the per
// recipient tokens, the printers; and the shared value writer.
#include "SSuppNotice.h"

#include <cstring>
#include <utility>

#include "SProtocolToken.h"
#include "SProviderId.h"
#include "SSuppContainer.h"
#include "SSuppSeam.h"
#include "STSuppNames.h"
#include "SVProtocol.h"

namespace {

// Header, then the body.
constexpr uint32_t kHeaderSize = sizeof(kgs_msg_hdr);
// The fixed part of a protocol notice body.
constexpr uint32_t kProtocolFixedSize = kgs::protocol_notice::kFields;

// Used by the trace printers only. Values outside the list give a text too, so the result can be
// streamed without a null test.
const char* NoticeTypeName(int32_t t) {
  switch (t) {
    case kNoticeResponsiveness: return "Responsiveness";
    case kNoticeQuery: return "Query";
    case kNoticeDelayedError: return "DelayedError";
    case kNoticeNPhase: return "NPhase";
    case kNoticeApproved: return "Approved";
    case kNoticeRejected: return "Rejected";
    case kNoticeAnnouncement: return "Announcement";
    case kNoticeSubscription: return "Subscription";
    case kNoticeMerge: return "Merge";
    default: return "Unknown message type?!?";
  }
}

// The counterpart for the request. Both switches work on the daemon's own numbers, not on the
// values ClientNoticeType and ClientRequestType put into a body.
const char* RequestName(int32_t r) {
  switch (r) {
    case kRequestResponsiveness: return "Responsiveness";
    case kRequestJoin: return "Join";
    case kRequestFailureLeave: return "FailureLeave";
    case kRequestLeave: return "Leave";
    case kRequestExpel: return "Expel";
    case kRequestStateChange: return "StateChange";
    case kRequestPBM: return "PBM";
    case kRequestCastOut: return "CastOut";
    case kRequestSourceReflection: return "SourceReflection";
    case kRequestMerge: return "Merge";
    case kRequestSubscribe: return "Subscribe";
    default: return "Unknwown request?!?";
  }
}

// Returns the position after the four bytes, so calls can be nested: in Put32(Put32(p, a), b) the
// inner call runs first, putting a at p and b at p + 4.
uint8_t* Put32(uint8_t* p, uint32_t v) {
  return reinterpret_cast<uint8_t*>(PackValue(static_cast<int>(v), 4, p));
}
// Keeps the low 16 bits of v. Writing a value and then a zero this way fills a whole 4-byte word.
uint8_t* Put16(uint8_t* p, uint32_t v) {
  return reinterpret_cast<uint8_t*>(PackValue(static_cast<int>(v), 2, p));
}
// Rounds up to a multiple of four: 9 gives 12, while 8 and 0 stay as they are.
uint32_t Padded(uint32_t n) { return (n + 3) & ~3u; }

// The client form of an identity (u16 instance, u16 node); zeros for none.
uint8_t* PutClientId(uint8_t* p, const SProviderId* id) {
  // Four zero bytes, the same size as a real identity, so the positions after it do not depend on
  // whether there is one.
  if (id == nullptr) return Put16(Put16(p, 0), 0);
  return reinterpret_cast<uint8_t*>(id->PackClientForm(p));
}

}  // namespace

// Writes the low byte first whatever the host's byte order: 0x0102 with size 4 becomes 02 01 00
// 00. Sizes below 4 drop the high bytes, larger sizes are filled with zeros, and a size of 0 or
// less writes nothing and returns dest.
char* PackValue(int value, int size, void* dest) {
  auto* p = static_cast<char*>(dest);
  auto v = static_cast<uint32_t>(value);
  // The test for i < 4 also keeps the shift below 32, since shifting a 32-bit value by 32 or more
  // is undefined.
  for (int i = 0; i < size; ++i) p[i] = static_cast<char>(i < 4 ? (v >> (8 * i)) & 0xFF : 0);
  return size > 0 ? p + size : p;
}

// Known kinds pass through unchanged. Any other value is traced as an error and goes out as a
// merge, so the Create methods always get a usable type.
int32_t SSuppNotice::ClientNoticeType(int32_t nType) {
  if (nType >= kNoticeResponsiveness && nType <= kNoticeMerge) return nType;
  gTraceStream << TRACE_LOCATION << TRACE_ERROR
               << "\nERROR: Unknown notification type.  Very depressing." << endl;
  return kNoticeMerge;
}

// Subscribe and query are translated ahead of the range test because their client numbers differ
// from the daemon's: a query goes out under the number the daemon uses for subscribe. The
// remaining known requests keep their value, and an unknown one is traced and sent as GVK_MERGE.
int32_t SSuppNotice::ClientRequestType(int32_t request) {
  if (request == kRequestSubscribe) return GVK_SUBSCRIPTION_REQUEST;
  if (request == kRequestQuery) return kRequestSubscribe;
  if (request >= kRequestResponsiveness && request <= kRequestMerge) return request;
  gTraceStream << TRACE_LOCATION << TRACE_ERROR
               << "\nERROR: Unknown notification request.  Very depressing." << endl;
  return GVK_MERGE;
}

void SSuppNotice::InitFields(std::initializer_list<uint16_t> ids) {
  for (uint16_t id : ids) fields_[FieldIndex(id)].id = id;
}

// Turns a field's bit into its array position, for example 0x0008 into 3. The argument must have
// exactly one bit set: zero or a combination matches nothing and yields 0, the slot of bit 0x0001.
int SSuppNotice::FieldIndex(uint16_t bit) const {
  for (int i = 0; i < kFieldCount; ++i) {
    if (bit == (1u << i)) return i;
  }
  return 0;
}

SSuppNotice::SSuppNotice(ESSuppNoticeTypes nType, SVProtocol* protocol, ESSuppRequestTypes request)
    : protocol_(protocol), noticeType_(nType), request_(request) {
  FunctionTrace trace(TRACE_BLOCK, "SSuppNotice::SSuppNotice(ESSuppNoticeTypes nType,");
  // The three protocol kinds can carry any field, so slot i gets the id 1 << i.
  // CreateProtocolNotification writes these ids out as they stand.
  if (nType == kNoticeNPhase || nType == kNoticeApproved || nType == kNoticeRejected) {
    for (int i = 0; i < kFieldCount; ++i) fields_[i].id = static_cast<uint16_t>(1u << i);
  }
}

// Takes no protocol: the contents come later from a source notice or from the group, chosen by the
// subscription bits stored here.
SSuppNotice::SSuppNotice(Subscriptions _subRequest)
    : noticeType_(kNoticeSubscription),
      request_(kRequestSubscribe),
      subscriptionRequest_(_subRequest) {
  FunctionTrace trace(TRACE_BLOCK, "SSuppNotice::SSuppNotice(Subscriptions _subRequest)");
  InitFields({KGS_CURRENT_PROVIDERS_FIELD, KGS_CHANGING_PROVIDERS_FIELD,
              KGS_CURRENT_GROUP_STATE_FIELD, KGS_SUBSCRIPTION_SPECIAL_FIELD});
}

// For notices whose contents are handed to the Create method directly, such as the status query's.
SSuppNotice::SSuppNotice(ESSuppNoticeTypes nType, ESSuppRequestTypes request)
    : noticeType_(nType), request_(request) {
  FunctionTrace trace(TRACE_BLOCK, "SSuppNotice::SSuppNotice(ESSuppNoticeTypes nType,");
}

SSuppNotice::~SSuppNotice() {
  FunctionTrace trace(TRACE_BLOCK, "SSuppNotice::~SSuppNotice");
  // AllocateMessage sets buffer and length together, so a buffer with length 0 is reported. It is
  // deleted all the same.
  if (bodyLength_ == 0 && message_ != nullptr) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "No message length, but message ptr !NULL ["
                 << static_cast<const void*>(message_) << "]." << endl;
  }
  delete[] message_;
}

// Makes one buffer for header and body and returns the start of the body. A body from an earlier
// call is deleted first, so positions remembered in it are no longer valid. clientType_ must be
// set before this, because it goes into the header here.
uint8_t* SSuppNotice::AllocateMessage(uint32_t bodyLength) {
  delete[] message_;
  bodyLength_ = bodyLength;
  // The trailing parentheses zero the buffer. The Create methods count on that for padding,
  // terminators and fields they leave unwritten.
  message_ = new uint8_t[kHeaderSize + bodyLength]();
  header_.type = static_cast<uint16_t>(clientType_);
  header_.length = static_cast<uint16_t>(bodyLength);
  Put16(Put16(message_, header_.type), header_.length);
  return message_ + kHeaderSize;
}

int SSuppNotice::CreateQueryNotification(gvk_query_detail_t detail, gvk_query_target_t target,
                                         gvk_query_detail_mask_t detail_mask, const char* text) {
  FunctionTrace trace(TRACE_BLOCK,
                      "SSuppNotice::CreateQueryNotification(gvk_query_detail_t detail,");
  clientType_ = ClientNoticeType(noticeType_);
  clientRequest_ = ClientRequestType(request_);
  // A null text is treated as an empty one. For "abc" the length is 3, and the body takes kText +
  // 3 + kTail bytes.
  size_t textLength = text != nullptr ? std::strlen(text) : 0;
  namespace at = kgs::query_notice;
  uint8_t* body = AllocateMessage(static_cast<uint32_t>(at::kText + textLength + at::kTail));
  Put32(body + kgs::kNoticeType, static_cast<uint32_t>(clientType_));
  Put32(body + at::kDetail, detail);
  Put32(body + at::kTarget, target);
  Put32(body + at::kMask, detail_mask);
  Put32(body + at::kReserved, 0);
  if (textLength != 0) std::memcpy(body + at::kText, text, textLength);
  // The NUL and the four zero bytes after it are already there.
  return static_cast<int>(bodyLength_);
}

int SSuppNotice::CreateResponsivenessNotification(gvk_responsiveness_type_t _type, int32_t interval,
                                                  uint16_t responseTimeLimit,
                                                  int32_t counterLocation, int32_t counterLength) {
  FunctionTrace trace(TRACE_BLOCK,
                      "SSuppNotice::CreateResponsivenessNotification(gvk_responsiveness_type_t");
  clientType_ = ClientNoticeType(noticeType_);
  clientRequest_ = ClientRequestType(request_);
  namespace at = kgs::responsiveness_notice;
  uint8_t* body = AllocateMessage(at::kSize);
  Put32(body + kgs::kNoticeType, static_cast<uint32_t>(clientType_));
  Put32(body + at::kResponsivenessType, _type);
  Put32(body + at::kInterval, static_cast<uint32_t>(interval));
  // The limit has 16 bits; the zero after it completes the word.
  Put16(Put16(body + at::kTimeLimit, responseTimeLimit), 0);
  Put32(body + at::kCounterLocation, static_cast<uint32_t>(counterLocation));
  Put32(body + at::kCounterLength, static_cast<uint32_t>(counterLength));
  // The position is remembered because the token is not an argument here; StoreProtocolToken fills
  // it in later.
  protocolTokenSlot_ = body + at::kProtocolToken;  // 8 zero bytes until StoreProtocolToken
  return static_cast<int>(bodyLength_);
}

int SSuppNotice::CreateDelayedErrorNotification(SToken suppToken, int32_t returnCode,
                                                SSuppContainer* request) {
  FunctionTrace trace(TRACE_BLOCK, "SSuppNotice::CreateDelayedErrorNotification(SToken suppToken,");
  clientType_ = ClientNoticeType(noticeType_);
  clientRequest_ = ClientRequestType(request_);
  // A missing container or an empty one gives length 0, and the notice then ends after its fixed
  // part.
  uint32_t requestLength =
      request != nullptr && request->Buffer() != nullptr ? request->Length() : 0;
  namespace at = kgs::delayed_error_notice;
  uint8_t* body = AllocateMessage(at::kRequestBody + requestLength);
  Put32(body + kgs::kNoticeType, static_cast<uint32_t>(clientType_));
  Put32(body + at::kToken, static_cast<uint32_t>(suppToken));
  Put32(body + at::kRequest, static_cast<uint32_t>(clientRequest_));
  Put32(body + at::kReturnCode, static_cast<uint32_t>(returnCode));
  // Returns the client's own request bytes. They are copied, so this notice does not need the
  // container afterwards.
  if (requestLength != 0) std::memcpy(body + at::kRequestBody, request->Buffer(), requestLength);
  return static_cast<int>(bodyLength_);
}

// Works in two passes: the first settles which fields go in and how long each is, the second
// writes them into a buffer of exactly that size. Changing a field's contents therefore means
// changing its length in the first pass too. Fields the client might expect but does not get are
// reported in a second bit mask.
int SSuppNotice::CreateProtocolNotification(int fieldsPresent, uint32_t changeBits,
                                            int nCurrentProviders, int nChangingProviders,
                                            int nLeaveInfo, int expelInfoLength,
                                            int currentStateLength, int proposedStateLength,
                                            int providerMessageLength, int sourceStateLength) {
  FunctionTrace trace(TRACE_BLOCK, "SSuppNotice::CreateProtocolNotification(int    fieldsPresent,");
  clientType_ = ClientNoticeType(noticeType_);
  clientRequest_ = ClientRequestType(request_);
  // Without a protocol the summary code and time limit keep the values they had.
  if (protocol_ != nullptr) {
    summaryCode_ = protocol_->GetSummaryCode();
    timeLimit_ = protocol_->GetTimeLimit();
  }

  // Which fields go in, and their data lengths.
  uint32_t present = 0, leftOut = 0x0FFF, bodyLength = kProtocolFixedSize;
  // Registers one field. The extra 4 bytes are its id and length, so the 8-byte protocol token
  // adds 12 to the body. The bit moves from leftOut to present, so it never stands in both masks.
  auto include = [&](uint16_t bit, int length) {
    fields_[FieldIndex(bit)].length = static_cast<uint16_t>(static_cast<int16_t>(length));
    bodyLength += static_cast<uint16_t>(length) + 4;
    present |= bit;
    leftOut &= ~static_cast<uint32_t>(bit);
  };
  auto requested = [&](uint16_t bit) { return (fieldsPresent & bit) != 0; };
  // These four have constant lengths. If one is not requested, its bit stays in leftOut.
  const std::pair<uint16_t, int> fixed[] = {{KGS_PROTOCOL_TOKEN_FIELD, 8},
                                            {KGS_PHASE_INFO_FIELD, 4},
                                            {KGS_PROPOSING_PROVIDER_FIELD, 4},
                                            {KGS_WHAT_CHANGED_FIELD, 4}};
  for (const auto& [bit, length] : fixed) {
    if (requested(bit)) include(bit, length);
  }
  if (requested(KGS_PROVIDER_MESSAGE_FIELD)) {
    // The 4 added here and for the group states makes room for a leading word before the data.
    include(KGS_PROVIDER_MESSAGE_FIELD, providerMessageLength + 4);
  }
  // Cleared whether or not the field went in, so a missing provider message is not reported as
  // left out. The source group state below is treated alike, but the proposed and current states
  // do stay in leftOut when not requested.
  leftOut &= ~static_cast<uint32_t>(KGS_PROVIDER_MESSAGE_FIELD);
  if (requested(KGS_SOURCE_GROUP_STATE_FIELD)) {
    include(KGS_SOURCE_GROUP_STATE_FIELD, sourceStateLength + 4);
  }
  leftOut &= ~static_cast<uint32_t>(KGS_SOURCE_GROUP_STATE_FIELD);
  if (requested(KGS_PROPOSED_GROUP_STATE_FIELD)) {
    include(KGS_PROPOSED_GROUP_STATE_FIELD, proposedStateLength + 4);
  }
  if (requested(KGS_CURRENT_GROUP_STATE_FIELD)) {
    include(KGS_CURRENT_GROUP_STATE_FIELD, currentStateLength + 4);
  }
  // With no entries there is nothing to leave out, so the bit appears in neither mask. If entries
  // exist but were not requested, it stays in leftOut.
  if (nLeaveInfo == 0) {
    leftOut &= ~static_cast<uint32_t>(KGS_LEAVE_INFO_FIELD);
  } else if (requested(KGS_LEAVE_INFO_FIELD)) {
    // One count word and 8 bytes per entry: 2 entries make 20 bytes.
    include(KGS_LEAVE_INFO_FIELD, 8 * nLeaveInfo + 4);
  }
  // Expel information depends on the request kind and not on fieldsPresent. Other requests show
  // the bit in neither mask; an expel shows it as present, or as left out when the length is below
  // 1.
  leftOut &= ~static_cast<uint32_t>(KGS_EXPEL_INFO_FIELD);
  if (request_ == kRequestExpel) {
    if (expelInfoLength >= 1) {
      // A length of 1 gives 8 bytes, the phase and a flag length of zero; a length of 5 gives 12,
      // leaving 4 bytes for the flag.
      include(KGS_EXPEL_INFO_FIELD, expelInfoLength + 7);
    } else {
      leftOut |= KGS_EXPEL_INFO_FIELD;
    }
  }
  if (requested(KGS_CURRENT_PROVIDERS_FIELD)) {
    // A count and 4 bytes per provider, so 3 providers take 16 bytes.
    include(KGS_CURRENT_PROVIDERS_FIELD, 4 * nCurrentProviders + 4);
  }
  // Treated like the leave information: a count of zero removes the bit from both masks.
  if (nChangingProviders == 0) {
    leftOut &= ~static_cast<uint32_t>(KGS_CHANGING_PROVIDERS_FIELD);
  } else if (requested(KGS_CHANGING_PROVIDERS_FIELD)) {
    include(KGS_CHANGING_PROVIDERS_FIELD, 4 * nChangingProviders + 4);
  }

  // The fixed part.
  uint8_t* body = AllocateMessage(bodyLength);
  bodyStart_ = body;
  namespace at = kgs::protocol_notice;
  Put32(body + kgs::kNoticeType, static_cast<uint32_t>(clientType_));
  Put32(body + at::kToken, 0);  // the recipient's member token
  Put32(body + at::kRequest, static_cast<uint32_t>(clientRequest_));
  Put32(body + at::kSummary, static_cast<uint32_t>(summaryCode_));
  Put16(Put16(body + at::kTimeLimit, timeLimit_), 0);
  // The two masks tell the client which fields follow and which ones it has to do without.
  Put32(body + at::kPresent, present);
  Put32(body + at::kCached, leftOut);
  uint8_t* p = body + at::kFields;

  // The present fields in ascending bit order, each id, length and data.
  for (int i = 0; i < kFieldCount; ++i) {
    auto bit = static_cast<uint16_t>(1u << i);
    // Walks the bits upwards, so the order on the wire is that of the bit values and not that of
    // the include calls above.
    if ((present & bit) == 0) continue;
    const SSuppNoticeField& f = fields_[i];
    Put16(p + kgs::field::kId, f.id);
    Put16(p + kgs::field::kLength, f.length);
    uint8_t* data = p + kgs::field::kData;
    // p moves on before the data is written, so the next field's position does not depend on which
    // case runs or on how much it fills.
    p = data + f.length;
    if (protocol_ == nullptr) continue;  // nothing to ask: the data stays zero
    switch (bit) {
      case KGS_PROTOCOL_TOKEN_FIELD:
        // Without a token the eight bytes stay zero.
        if (const SProtocolToken* token = protocol_->GetProtocolToken()) {
          Put32(Put32(data, token->Sequence().value()), static_cast<uint32_t>(token->Count()));
        }
        break;
      case KGS_PHASE_INFO_FIELD:
        Put16(Put16(data, static_cast<uint16_t>(protocol_->GetNumberPhases())),
              static_cast<uint16_t>(protocol_->GetThisPhase()));
        break;
      case KGS_PROPOSING_PROVIDER_FIELD:
        // Remembered so that StoreMemberToken can put another identity here for a join.
        proposerData_ = data;
        PutClientId(data, protocol_->GetProposerId());
        break;
      case KGS_WHAT_CHANGED_FIELD: Put32(data, changeBits); break;
      case KGS_CURRENT_PROVIDERS_FIELD:
        // This position, like those of the changing providers and the current state, lets
        // CreateSubscriptionNotification copy the finished bytes from this notice.
        currentProvidersData_ = data;
        protocol_->FillCurrProviders(nCurrentProviders, 4, data, TRUE);
        break;
      case KGS_CHANGING_PROVIDERS_FIELD:
        changingProvidersData_ = data;
        protocol_->FillChangingProviders(nChangingProviders, 4, data, TRUE);
        break;
      case KGS_LEAVE_INFO_FIELD:
        // The count comes first and the entries follow at data + 4, matching the 8 * n + 4 bytes
        // reserved.
        Put32(data, static_cast<uint32_t>(nLeaveInfo));
        if (nLeaveInfo > 0) {
          protocol_->FillLeaveInfo(nLeaveInfo, 4, 4, reinterpret_cast<char*>(data + 4));
        }
        break;
      case KGS_EXPEL_INFO_FIELD: {
        uint8_t* q = Put32(data, static_cast<uint16_t>(protocol_->GetExpelPhase()));
        const STSuppNames* flag = protocol_->GetExpelFlag();
        // The flag fills the room its length made, never more.
        uint32_t room = static_cast<uint32_t>(f.length) - 8;
        // The 8 bytes taken off are the phase and the flag length. With a field length of 12 the
        // room is 4, so a 4-byte flag is copied and a 5-byte one is replaced by length 0.
        if (flag != nullptr && flag->Length() <= room) {
          q = Put32(q, flag->Length());
          flag->CopyOut(q);
        } else {
          Put32(q, 0);
        }
        break;
      }
      case KGS_CURRENT_GROUP_STATE_FIELD:
        currentStateData_ = data;
        protocol_->FillCurrStateInfo(4, data);
        break;
      case KGS_PROPOSED_GROUP_STATE_FIELD: protocol_->FillProposedStateInfo(4, data); break;
      case KGS_SOURCE_GROUP_STATE_FIELD: protocol_->FillSourceStateInfo(4, data); break;
      case KGS_PROVIDER_MESSAGE_FIELD: protocol_->FillProviderMessageInfo(4, data); break;
      default: break;
    }
  }
  return static_cast<int>(bodyLength_);
}

// Announces a list of providers. The token stays 0 until StoreMemberToken sets it for a recipient.
int SSuppNotice::CreateAnnouncementNotification(int _announceCount) {
  FunctionTrace trace(TRACE_BLOCK,
                      "SSuppNotice::CreateAnnouncementNotification(int _announceCount)");
  clientType_ = ClientNoticeType(noticeType_);
  clientRequest_ = ClientRequestType(request_);
  // A negative count is taken as zero, so the size computed below cannot become smaller than the
  // fixed part.
  int count = _announceCount > 0 ? _announceCount : 0;
  namespace at = kgs::announcement_notice;
  uint8_t* body = AllocateMessage(
      static_cast<uint32_t>(at::kProviders + kgs::kProviderIdSize * static_cast<uint32_t>(count)));
  announcementBody_ = body;
  if (protocol_ != nullptr) summaryCode_ = protocol_->GetSummaryCode();
  Put32(body + kgs::kNoticeType, static_cast<uint32_t>(clientType_));
  Put32(body + at::kToken, 0);  // the recipient's member token
  Put32(body + at::kSummary, static_cast<uint32_t>(summaryCode_));
  // The count at kCount, then the ids.
  if (protocol_ != nullptr) protocol_->FillChangingProviders(count, 4, body + at::kCount, TRUE);
  return static_cast<int>(bodyLength_);
}

// Builds the notice for one subscriber in three steps: choose the parts the subscription asks for
// and find their lengths, allocate, then write them. Finished bytes of the source notice are
// preferred; the group is asked for state and members only on an initial notice. Returns the body
// length, or 0 when there is nothing to tell and no body was made.
int SSuppNotice::CreateSubscriptionNotification(SToken _subToken, int initial, SSuppNotice* source,
                                                SGroup* group, Boolean dissolved) {
  FunctionTrace trace(TRACE_BLOCK, "SSuppNotice::CreateSubscriptionNotification(SToken _subToken,");
  clientType_ = ClientNoticeType(noticeType_);
  clientRequest_ = ClientRequestType(request_);
  dissolved_ = dissolved;
  uint32_t carried = 0;

  // Each carried field: its padded length and where its data comes from
  // (copied from source, else written by the group or the source protocol).
  struct Part {
    bool carried = false;
    uint32_t length = 0;
    const uint8_t* copy = nullptr;
    uint32_t copyLength = 0;
  } state, current, changing;
  // Only to be called with a non-null source. The original length is kept beside the padded one: 9
  // bytes are copied into a part of 12, and the last 3 stay zero.
  auto fromSource = [&](Part& part, const uint8_t* data, uint16_t bit) {
    part.carried = true;
    part.copy = data;
    part.copyLength = source->fields_[FieldIndex(bit)].length;
    part.length = Padded(part.copyLength);
  };

  if ((subscriptionRequest_ & GVK_SUBSCRIBE_STATE) != 0) {
    if (source != nullptr && source->currentStateData_ != nullptr) {
      fromSource(state, source->currentStateData_, KGS_CURRENT_GROUP_STATE_FIELD);
    } else if (initial == 1 && group != nullptr) {
      state.carried = true;
      // The 4 is the word before the value: a 5-byte state makes 9, padded to 12.
      state.length = Padded(static_cast<uint32_t>(SuppSeam().StateValueLength(group)) + 4);
    }
    if (state.carried) carried |= GVK_SUBSCRIBE_STATE;
  }

  const Subscriptions deltas = GVK_SUBSCRIBE_DELTA_JOINS | GVK_SUBSCRIBE_DELTA_LEAVES;
  int nCurrent = 0;
  // A subscriber who asked only for joins or leaves still gets the full member list in the initial
  // notice; later ones bring just the changes.
  if ((subscriptionRequest_ & GVK_SUBSCRIBE_MEMBERSHIP) != 0 ||
      (initial == 1 && (subscriptionRequest_ & (deltas | GVK_SUBSCRIBE_MEMBERSHIP)) != 0)) {
    if (source != nullptr && source->currentProvidersData_ != nullptr) {
      fromSource(current, source->currentProvidersData_, KGS_CURRENT_PROVIDERS_FIELD);
      // The copied data starts with its count, which is read back here.
      nCurrent = static_cast<int>(kgs::get32(source->currentProvidersData_));
    } else if (initial == 1 && group != nullptr) {
      current.carried = true;
      nCurrent = SuppSeam().NumberOfProviders(group);
      current.length = Padded(4 * static_cast<uint32_t>(nCurrent) + 4);
    }
    if (current.carried) {
      carried |= GVK_SUBSCRIBE_MEMBERSHIP;
      // Once a member list is carried, its count decides: no members means dissolved, and any
      // members replace the value passed in.
      dissolved_ = nCurrent == 0 ? TRUE : FALSE;
    }
  }

  int nChanging = 0;
  if ((subscriptionRequest_ & deltas) != 0 && source != nullptr) {
    ESSuppRequestTypes r = source->request_;
    // Joins match only a join request, leaves only the four kinds that remove members. For other
    // requests, such as a state change, no delta is carried.
    if ((subscriptionRequest_ & GVK_SUBSCRIBE_DELTA_JOINS) != 0 && r == kRequestJoin) {
      carried |= GVK_SUBSCRIBE_DELTA_JOINS;
    } else if ((subscriptionRequest_ & GVK_SUBSCRIBE_DELTA_LEAVES) != 0 &&
               (r == kRequestFailureLeave || r == kRequestLeave || r == kRequestExpel ||
                r == kRequestCastOut)) {
      carried |= GVK_SUBSCRIBE_DELTA_LEAVES;
    }
    if ((carried & deltas) != 0) {
      if (source->changingProvidersData_ != nullptr) {
        fromSource(changing, source->changingProvidersData_, KGS_CHANGING_PROVIDERS_FIELD);
      } else {
        changing.carried = true;
        // Without a protocol the count is 0 and the part is 4 zero bytes.
        nChanging = source->protocol_ != nullptr ? source->protocol_->NumberChanging() : 0;
        changing.length = Padded(4 * static_cast<uint32_t>(nChanging) + 4);
      }
    }
  }

  // The group is asked only if nothing above has already marked it dissolved.
  if (!dissolved_ && group != nullptr) dissolved_ = SuppSeam().GroupInvalidForSubscriptions(group);
  // Leaves before AllocateMessage. A dissolved group gets past this test even with no parts, and
  // its notice then consists of the fixed part alone.
  if (carried == 0 && !dissolved_) {
    TraceLevelScope keep(gTraceStream);
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG3
                 << "\nAsked to build subscriber notification, but no data matches request!\n";
    WriteDataLevel(gTraceStream, TRACE_DEBUG3);
    return 0;
  }
  if (dissolved_) {
    carried |= kgs::subscription_notice::kDissolved;
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG3
                 << "\nCreated subscriber notification with DISSOLVE set on!" << endl;
  }

  namespace at = kgs::subscription_notice;
  uint32_t bodyLength = at::kFields;
  for (const Part* part : {&state, &current, &changing}) {
    if (part->carried) bodyLength += part->length + kgs::field::kData;
  }
  uint8_t* body = AllocateMessage(bodyLength);
  Put32(body + kgs::kNoticeType, static_cast<uint32_t>(clientType_));
  Put32(body + at::kToken, static_cast<uint32_t>(_subToken));
  // The kind word holds the bits of what is really carried, which can be fewer than the subscriber
  // asked for.
  Put32(body + at::kKind, carried);
  uint8_t* p = body + at::kFields;
  // The order in which the parts appear in the body, independent of the order in which they were
  // chosen.
  const std::pair<uint16_t, Part*> order[] = {{KGS_CURRENT_GROUP_STATE_FIELD, &state},
                                              {KGS_CURRENT_PROVIDERS_FIELD, &current},
                                              {KGS_CHANGING_PROVIDERS_FIELD, &changing}};
  for (const auto& [id, part] : order) {
    if (!part->carried) continue;
    fields_[FieldIndex(id)].length = static_cast<uint16_t>(part->length);
    Put16(p + kgs::field::kId, id);
    // The padded length goes into the field header, so a reader can step to the next field without
    // rounding.
    Put16(p + kgs::field::kLength, part->length);
    p += kgs::field::kData;
    if (part->copy != nullptr) {
      std::memcpy(p, part->copy, part->copyLength);
    } else if (id == KGS_CURRENT_GROUP_STATE_FIELD) {
      SuppSeam().FillCurrStateInfo(group, 4, p);
    } else if (id == KGS_CURRENT_PROVIDERS_FIELD) {
      SuppSeam().FillCurrProviders(group, nCurrent, 4, p, TRUE);
    } else if (source->protocol_ != nullptr) {
      // Only the changing providers reach this branch, and they are carried only when source is
      // not null.
      source->protocol_->FillChangingProviders(nChanging, 4, p, TRUE);
    }
    p += part->length;
  }
  return static_cast<int>(bodyLength_);
}

// Adapts a finished body to one recipient by overwriting it in place, so the same notice can be
// sent to several members if this is called before each send. It does nothing until a Create
// method has made a body.
void SSuppNotice::StoreMemberToken(SToken _token, const SProviderId& provider) {
  FunctionTrace trace(TRACE_BLOCK, "SSuppNotice::StoreMemberToken(SToken _token,");
  if (message_ == nullptr) return;
  uint8_t* body = message_ + kHeaderSize;
  switch (noticeType_) {
    case kNoticeNPhase:
    case kNoticeApproved:
    case kNoticeRejected:
      Put32(body + kgs::protocol_notice::kToken, static_cast<uint32_t>(_token));
      // In a join notice the proposer's identity is replaced by that of the provider passed in;
      // for other requests it stays as the protocol gave it.
      if (request_ == kRequestJoin && proposerData_ != nullptr) {
        PutClientId(proposerData_, &provider);
      }
      break;
    case kNoticeAnnouncement:
      Put32(body + kgs::announcement_notice::kToken, static_cast<uint32_t>(_token));
      break;
    // The other kinds have no member token to fill in here.
    default: break;
  }
}

void SSuppNotice::StoreProtocolToken(SProtocolToken* _pTok) {
  FunctionTrace trace(TRACE_BLOCK, "SSuppNotice::StoreProtocolToken(SProtocolToken* _pTok)");
  // The slot is set only by CreateResponsivenessNotification, so on a notice built otherwise the
  // call has no effect.
  if (protocolTokenSlot_ == nullptr || _pTok == nullptr) return;
  Put32(Put32(protocolTokenSlot_, _pTok->Sequence().value()),
        static_cast<uint32_t>(_pTok->Count()));
}

TraceStream& SSuppNotice::WriteData(TraceStream& ts) const {
  ts << "Writing for a supplicant notification of";
  return WriteType(ts) << endl;
}

TraceStream& SSuppNotice::WriteDataLevel(TraceStream& ts, TraceLevel level) const {
  FunctionTrace trace(TRACE_BLOCK, "SSuppNotice::WriteDataLevel(TraceStream& ts,");
  TraceLevelScope keep(ts);
  ts << level;
  return WriteData(ts);
}

// Prints noticeType_ and request_ as given to the constructor, so it also works before a body
// exists.
TraceStream& SSuppNotice::WriteType(TraceStream& ts) const {
  return ts << "type[" << NoticeTypeName(noticeType_) << "] request[" << RequestName(request_)
            << "]";
}

TraceStream& operator<<(TraceStream& ts, const SSuppNotice& notice) { return notice.WriteData(ts); }
