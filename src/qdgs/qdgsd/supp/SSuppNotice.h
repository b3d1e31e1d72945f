// SSuppNotice: one message from the daemon to one client process (a
// supplicant): the liveness check, the text answer to a status query, the
// late failure of an accepted request, each phase and the end of a voting
// protocol, a group-wide announcement, and what a subscriber asked to see.
// And PackValue, the little-endian value writer shared by notices, groups,
// protocols and daemon messages.
//
// A notice is built once by the object that owns the event, filled by exactly
// one Create operation, completed per recipient by StoreMemberToken or
// StoreProtocolToken, and handed to each client's supplicant, which sends
// the block: the notification type as a u32, then BodyLength() bytes from
// Body().  The owner destroys it; sending does not take it.
//
// Every body begins with a u32 copy of the notification type; all integers
// are little-endian.  Protocol notices carry field-tagged data: each field is
// u16 id (its bit), u16 data length, then the data.  Every offset and field
// id: gvk_wire.h, which the client library's decoder includes too.
//
// Main thread of the daemon only.  A type or request outside the known range
// is logged and sent as 8 (type) or 9 (request).
#pragma once

#include <cstdint>
#include <initializer_list>

#include "SuppCounts.h"
#include "SuppTypes.h"
#include "TraceStream.h"
#include "gvk.h"
#include "gvk_wire.h"

class SGroup;
class SProtocolToken;
class SSuppContainer;
class SVProtocol;
class SProviderId;

// Kinds of notice: ESSuppNoticeTypes (gvk_wire.h).

// The daemon's numbering of the request a notice is about.  The client's
// numbering (gvk_request_t) exchanges 10 and 11.
enum ESSuppRequestTypes : int32_t {
  kRequestResponsiveness = 0,
  kRequestJoin = 1,
  kRequestFailureLeave = 2,
  kRequestLeave = 3,
  kRequestExpel = 4,
  kRequestStateChange = 5,
  kRequestPBM = 6,
  kRequestCastOut = 7,
  kRequestSourceReflection = 8,
  kRequestMerge = 9,
  kRequestSubscribe = 10,
  kRequestQuery = 11,
};

// Field kinds of the field-tagged bodies: ESSuppNoticeFields (gvk_wire.h).

// One field descriptor of a notice: its id and the length of its data.
struct SSuppNoticeField {
  uint16_t id = 0;
  uint16_t length = 0;
};

class SSuppNotice final : public SuppCounted<SSuppNotice> {
 public:
  static constexpr int kFieldCount = 13;

  // A notice about a protocol (protocol notices, delayed errors); for types
  // 3, 4 and 5 all 13 field ids are filled.
  SSuppNotice(ESSuppNoticeTypes nType, SVProtocol* protocol, ESSuppRequestTypes request);
  // A subscription notice (type 7, request 10) for what the subscriber asked.
  explicit SSuppNotice(Subscriptions _subRequest);
  // A notice of no protocol: (0, 0) for the responsiveness checker, (1, 11)
  // for a status query.
  SSuppNotice(ESSuppNoticeTypes nType, ESSuppRequestTypes request);
  ~SSuppNotice();
  SSuppNotice(const SSuppNotice&) = delete;
  SSuppNotice& operator=(const SSuppNotice&) = delete;

  // u32 1, detail, target, mask, u32 0, the text and its NUL, four
  // zero bytes (a null text counts as empty).  Returns the body length.
  int CreateQueryNotification(gvk_query_detail_t detail, gvk_query_target_t target,
                              gvk_query_detail_mask_t detail_mask, const char* text);
  // The liveness check: u32 0, the type and the client's further settings
  // as received, 8 zero bytes for the check's token.
  int CreateResponsivenessNotification(gvk_responsiveness_type_t _type, int32_t interval,
                                       uint16_t responseTimeLimit, int32_t counterLocation,
                                       int32_t counterLength);
  // u32 2, the proposing member's token, the request (client numbering),
  // the return code, then the client request's bytes as the container holds
  // them (none for a null container).  Returns the body length.
  int CreateDelayedErrorNotification(SToken suppToken, int32_t returnCode, SSuppContainer* request);
  // The field-tagged body of an n-phase, approved or rejected notice; the
  // counts and lengths are those the protocol and its group hold
  // (expelInfoLength is the expel flag's length plus one).  Returns the body
  // length.
  int CreateProtocolNotification(int fieldsPresent, uint32_t changeBits, int nCurrentProviders,
                                 int nChangingProviders, int nLeaveInfo, int expelInfoLength,
                                 int currentStateLength, int proposedStateLength,
                                 int providerMessageLength, int sourceStateLength);
  // u32 6, the member token (0 until stored), the summary code, then the
  // count and client-form ids the protocol writes.  Returns the body length.
  int CreateAnnouncementNotification(int _announceCount);
  // What the subscriber asked for, taken from source (the protocol notice
  // of the change, may be null) or, for its first notice (initial 1), from
  // the group.  Returns the body length, or 0 when nothing is to be sent.
  int CreateSubscriptionNotification(SToken _subToken, int initial, SSuppNotice* source,
                                     SGroup* group, Boolean dissolved);

  // Per recipient before sending: the member token (types 3 to 6) and, for
  // a join with a proposing-provider field, the recipient's own identity
  // there.
  void StoreMemberToken(SToken _token, const SProviderId& provider);
  // Responsiveness notices: the check's token.
  void StoreProtocolToken(SProtocolToken* _pTok);

  // "Writing for a supplicant notification of" and the type, end of line.
  virtual TraceStream& WriteData(TraceStream& ts) const;
  // WriteData at level, restoring the stream's line level afterwards.
  virtual TraceStream& WriteDataLevel(TraceStream& ts, TraceLevel level) const;
  // "type[<notice type>] request[<request>]".
  virtual TraceStream& WriteType(TraceStream& ts) const;

  ESSuppNoticeTypes NoticeType() const { return noticeType_; }
  ESSuppRequestTypes Request() const { return request_; }
  SVProtocol* Protocol() const { return protocol_; }
  // The type and request in the client's numbering (set by Create).
  int32_t ClientType() const { return clientType_; }
  int32_t ClientRequest() const { return clientRequest_; }
  // The built message: the 4-byte header (u16 type, u16 body length), then
  // the body; null until a Create operation ran.
  const uint8_t* Message() const { return message_; }
  const uint8_t* Body() const { return message_ != nullptr ? message_ + 4 : nullptr; }
  uint32_t BodyLength() const { return bodyLength_; }
  const SSuppNoticeField& Field(int index) const { return fields_[index]; }
  // A subscription notification that ends the subscription (set by Create).
  Boolean Dissolved() const { return dissolved_; }

  // The client's numbering of a notice type (8 for an unknown one) and of a
  // request (9 for an unknown one); both log an unknown value.
  static int32_t ClientNoticeType(int32_t nType);
  static int32_t ClientRequestType(int32_t request);

 private:
  void InitFields(std::initializer_list<uint16_t> ids);
  // Allocates the zero-filled message for bodyLength bytes and writes the
  // header; returns the body.
  uint8_t* AllocateMessage(uint32_t bodyLength);
  int FieldIndex(uint16_t bit) const;

  SVProtocol* protocol_ = nullptr;
  ESSuppNoticeTypes noticeType_;
  ESSuppRequestTypes request_;
  kgs_msg_hdr header_{0, 0};  // the type and the body length (low 16 bits)
  int32_t clientType_ = 0;
  int32_t clientRequest_ = 0;
  int32_t summaryCode_ = 0;
  uint16_t timeLimit_ = 0;
  uint8_t* proposerData_ = nullptr;
  uint8_t* bodyStart_ = nullptr;
  uint8_t* announcementBody_ = nullptr;
  Subscriptions subscriptionRequest_ = 0;
  Boolean dissolved_ = FALSE;
  uint8_t* currentStateData_ = nullptr;
  uint8_t* currentProvidersData_ = nullptr;
  uint8_t* changingProvidersData_ = nullptr;
  uint8_t* protocolTokenSlot_ = nullptr;
  uint32_t bodyLength_ = 0;
  uint8_t* message_ = nullptr;
  SSuppNoticeField fields_[kFieldCount];
};

// Calls the notice's WriteData.
TraceStream& operator<<(TraceStream& ts, const SSuppNotice& notice);

// Writes the low size bytes of value in the machine's byte order
// (little-endian) at dest and returns the position size bytes after dest.
// Sizes 1, 2 and 4 are the ones in use; a size above 4 zero-fills the bytes
// past the fourth, a size of 0 or less writes nothing and returns dest.
char* PackValue(int value, int size, void* dest);
