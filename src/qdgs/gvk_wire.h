// gvk_wire.h: the client protocol between the group services client library
// (qdgs, the gvk calls) and the daemon's supplicant layer (qdgsd supp), the
// one definition both ends include: the message header, the request kinds,
// the notification kinds, the field ids of field-tagged bodies, and every
// body's field offsets and sizes.
//
// A message is one block of the client's session: the 4-byte header, then
// the body.  All integers are little-endian; offsets count from the body's
// first byte.
//
//   request (client to daemon)    u16 kind (1-12), u16 length (unused: the
//                                 receiver takes the block's length), body
//   notification (daemon to       u32 kind (0-8), then a body whose first
//   client)                       u32 repeats the kind
//
// Encoders: the gvk_* call files and gvk_dispatch_timed (the answer to a
// liveness check) on the client; SSuppNotice on the daemon.  Decoders:
// SSuppMessage on the daemon; gvk_dispatch_timed and gvk_fields on the
// client.  Nothing here allocates or holds state; any thread.
#pragma once

#include <cstdint>

#include "gvk.h"

// ---- the header ------------------------------------------------------------

struct kgs_msg_hdr {
  uint16_t type;
  uint16_t length;
};
static_assert(sizeof(kgs_msg_hdr) == 4, "the header is 4 bytes on the wire");

// Largest body a request may carry (its length must fit the header's word).
inline constexpr uint32_t kKgsMaxBody = 0xFFFF;

// ---- request kinds ---------------------------------------------------------

enum ESSuppMessageTypes : uint16_t {
  KGS_INIT_MSG = 1,
  KGS_JOIN_MSG = 2,
  KGS_CHANGE_STATE_MSG = 3,
  KGS_PROVIDER_MSG_MSG = 4,
  KGS_LEAVE_MSG = 5,
  KGS_EXPEL_MSG = 6,
  KGS_MERGE_MSG = 7,
  KGS_SUBSCRIBE_MSG = 8,
  KGS_UNSUBSCRIBE_MSG = 9,
  KGS_VOTE_MSG = 10,
  KGS_RESPONSIVENESS_MSG = 11,
  KGS_QUERY_MSG = 12,
};

// ---- notification kinds (the client interface's numbers) -------------------

enum ESSuppNoticeTypes : int32_t {
  kNoticeResponsiveness = GVK_RESPONSIVENESS_NOTIFICATION,
  kNoticeQuery = GVK_QUERY_NOTIFICATION,
  kNoticeDelayedError = GVK_DELAYED_ERROR_NOTIFICATION,
  kNoticeNPhase = GVK_N_PHASE_NOTIFICATION,
  kNoticeApproved = GVK_APPROVED_NOTIFICATION,
  kNoticeRejected = GVK_REJECTED_NOTIFICATION,
  kNoticeAnnouncement = GVK_ANNOUNCEMENT_NOTIFICATION,
  kNoticeSubscription = GVK_SUBSCRIPTION_NOTIFICATION,
  kNoticeMerge = GVK_MERGE_NOTIFICATION,
};

// ---- field ids of the field-tagged bodies (a field's id is its bit) --------

enum ESSuppNoticeFields : uint16_t {
  KGS_PROTOCOL_TOKEN_FIELD = 0x0001,
  KGS_PHASE_INFO_FIELD = 0x0002,
  KGS_PROPOSING_PROVIDER_FIELD = 0x0004,
  KGS_WHATS_CHANGED_FIELD = 0x0008,
  KGS_WHAT_CHANGED_FIELD = KGS_WHATS_CHANGED_FIELD,  // the daemon's spelling
  KGS_CURRENT_PROVIDERS_FIELD = 0x0010,
  KGS_CHANGING_PROVIDERS_FIELD = 0x0020,
  KGS_LEAVE_INFO_FIELD = 0x0040,
  KGS_EXPEL_INFO_FIELD = 0x0080,
  KGS_CURRENT_GROUP_STATE_FIELD = 0x0100,
  KGS_PROPOSED_GROUP_STATE_FIELD = 0x0200,
  KGS_SOURCE_GROUP_STATE_FIELD = 0x0400,
  KGS_PROVIDER_MESSAGE_FIELD = 0x0800,
  KGS_SUBSCRIPTION_SPECIAL_FIELD = 0x1000,
};

namespace kgs {

// ---- little-endian words ---------------------------------------------------

template <class Byte>
inline Byte* put16(Byte* p, uint32_t v) {
  p[0] = static_cast<Byte>(v & 0xFF);
  p[1] = static_cast<Byte>((v >> 8) & 0xFF);
  return p + 2;
}
template <class Byte>
inline Byte* put32(Byte* p, uint32_t v) {
  return put16(put16(p, v), v >> 16);
}
inline uint16_t get16(const void* at) {
  const auto* u = static_cast<const unsigned char*>(at);
  return static_cast<uint16_t>(u[0] | (u[1] << 8));
}
inline uint32_t get32(const void* at) {
  const auto* u = static_cast<const unsigned char*>(at);
  return u[0] | (u[1] << 8) | (u[2] << 16) | (static_cast<uint32_t>(u[3]) << 24);
}

// Sizes shared by several bodies.
inline constexpr uint32_t kProtocolTokenSize = 8;  // u32 sequence, u32 count
inline constexpr uint32_t kProviderIdSize = 4;     // u16 instance, u16 node
inline constexpr uint32_t kGroupNameSize = 32;
inline constexpr uint32_t kMemberNameSize = 16;

// ---- request bodies --------------------------------------------------------

// 1 init: nine u32, then the deactivate script's L1 bytes (its NUL counted)
// and the working directory's L2 bytes (the client adds a NUL it does not
// count).
namespace init {
inline constexpr uint32_t kPid = 0;
inline constexpr uint32_t kResponsivenessType = 4;
inline constexpr uint32_t kInterval = 8;
inline constexpr uint32_t kTimeLimit = 12;  // low 16 bits used
inline constexpr uint32_t kCounterLocation = 16;
inline constexpr uint32_t kCounterLength = 20;
inline constexpr uint32_t kScriptLength = 24;  // L1
inline constexpr uint32_t kVersion = 28;
inline constexpr uint32_t kDirectoryLength = 32;  // L2
inline constexpr uint32_t kFixed = 36;            // the script's bytes start here
}  // namespace init

// 2 join: the token, the ten u16 group attributes in the order of
// gvk_group_attributes_t, the names and the instance.
namespace join {
inline constexpr uint32_t kToken = 0;
inline constexpr uint32_t kVersion = 4;
inline constexpr uint32_t kSizeofAttributes = 6;
inline constexpr uint32_t kClientVersion = 8;
inline constexpr uint32_t kBatchControl = 10;
inline constexpr uint32_t kNumPhases = 12;
inline constexpr uint32_t kReflectionPhases = 14;
inline constexpr uint32_t kDefaultVote = 16;
inline constexpr uint32_t kMergeControl = 18;
inline constexpr uint32_t kTimeLimit = 20;
inline constexpr uint32_t kReflectionTimeLimit = 22;
inline constexpr uint32_t kAttributeCount = 10;   // u16 words from kVersion
inline constexpr uint32_t kGroupName = 24;        // kGroupNameSize bytes
inline constexpr uint32_t kSourceGroupName = 56;  // kGroupNameSize bytes
inline constexpr uint32_t kInstance = 88;         // u16
inline constexpr uint32_t kMemberName = 90;       // kMemberNameSize bytes
inline constexpr uint32_t kFixed = 106;           // what the daemon reads
inline constexpr uint32_t kSent = 108;            // the client's body: 2 unused bytes
}  // namespace join

// 3 change state, 4 provider message, 5 leave, 6 expel: the proposal
// header; 3 and 4 follow it with u32 L and L bytes.
namespace proposal {
inline constexpr uint32_t kToken = 0;
inline constexpr uint32_t kProtocolToken = 4;
inline constexpr uint32_t kProvider = 12;
inline constexpr uint32_t kPhases = 16;
inline constexpr uint32_t kTimeLimit = 20;  // u16 written, u32 read (low 16 bits)
inline constexpr uint32_t kHeader = 24;
inline constexpr uint32_t kLength = 24;  // 3 and 4: L
inline constexpr uint32_t kBytes = 28;   // 3 and 4: L bytes
}  // namespace proposal

namespace leave {
inline constexpr uint32_t kCode = 24;
inline constexpr uint32_t kFixed = 28;
}  // namespace leave

// 6 expel: the header, the deactivate phase, n and n provider ids, then u32
// F and the F bytes of the deactivate flag.
namespace expel {
inline constexpr uint32_t kDeactivatePhase = 24;
inline constexpr uint32_t kCount = 28;  // n
inline constexpr uint32_t kProviders = 32;
inline constexpr uint32_t kFixed = 36;  // with n = 0 and F = 0
inline constexpr uint32_t kSpare = 4;   // unused bytes the client sends after the flag
constexpr uint64_t FlagLengthAt(uint64_t n) { return kProviders + kProviderIdSize * n; }
constexpr uint64_t FlagAt(uint64_t n) { return FlagLengthAt(n) + 4; }
}  // namespace expel

// 8 subscribe.
namespace subscribe {
inline constexpr uint32_t kToken = 0;
inline constexpr uint32_t kControl = 4;
inline constexpr uint32_t kGroupName = 8;  // kGroupNameSize bytes
inline constexpr uint32_t kFixed = 40;
}  // namespace subscribe

// 9 unsubscribe.
namespace unsubscribe {
inline constexpr uint32_t kToken = 0;
inline constexpr uint32_t kFixed = 4;
}  // namespace unsubscribe

// 10 vote: u32 Ls and Ls bytes of state value, then u32 Lp and Lp bytes of
// provider message.
namespace vote {
inline constexpr uint32_t kToken = 0;
inline constexpr uint32_t kProtocolToken = 4;
inline constexpr uint32_t kProvider = 12;
inline constexpr uint32_t kVote = 16;
inline constexpr uint32_t kDefaultVote = 20;
inline constexpr uint32_t kStateLength = 24;  // Ls
inline constexpr uint32_t kState = 28;
inline constexpr uint32_t kFixed = 32;  // with Ls = 0 and Lp = 0
constexpr uint64_t MessageLengthAt(uint64_t ls) { return kState + ls; }
constexpr uint64_t MessageAt(uint64_t ls) { return MessageLengthAt(ls) + 4; }
}  // namespace vote

// 11 the answer to a liveness check.
namespace respond {
inline constexpr uint32_t kResult = 0;
inline constexpr uint32_t kProtocolToken = 4;
inline constexpr uint32_t kFixed = 12;
}  // namespace respond

// 12 status query.
namespace query {
inline constexpr uint32_t kDetail = 0;
inline constexpr uint32_t kTarget = 4;
inline constexpr uint32_t kMask = 8;
inline constexpr uint32_t kFixed = 12;
}  // namespace query

// ---- notification bodies ---------------------------------------------------

// The block: u32 kind, then the body, whose first word repeats the kind.
inline constexpr uint32_t kNoticeHeaderSize = 4;
inline constexpr uint32_t kNoticeType = 0;

// 0 liveness check.
namespace responsiveness_notice {
inline constexpr uint32_t kResponsivenessType = 4;
inline constexpr uint32_t kInterval = 8;
inline constexpr uint32_t kTimeLimit = 12;  // u16, then u16 0
inline constexpr uint32_t kCounterLocation = 16;
inline constexpr uint32_t kCounterLength = 20;
inline constexpr uint32_t kProtocolToken = 24;  // the check's token
inline constexpr uint32_t kSize = 32;
}  // namespace responsiveness_notice

// 1 status query answer: the text and its NUL at kText, four zero bytes.
namespace query_notice {
inline constexpr uint32_t kDetail = 4;
inline constexpr uint32_t kTarget = 8;
inline constexpr uint32_t kMask = 12;
inline constexpr uint32_t kReserved = 16;
inline constexpr uint32_t kText = 20;
inline constexpr uint32_t kTail = 5;  // the NUL and four zero bytes
}  // namespace query_notice

// 2 delayed error: the failed request's body as the client sent it follows.
namespace delayed_error_notice {
inline constexpr uint32_t kToken = 4;
inline constexpr uint32_t kRequest = 8;  // gvk_request_t
inline constexpr uint32_t kReturnCode = 12;
inline constexpr uint32_t kRequestBody = 16;
}  // namespace delayed_error_notice

// 3 n-phase, 4 approved, 5 rejected: the fixed part, then the present
// fields in ascending bit order.
namespace protocol_notice {
inline constexpr uint32_t kToken = 4;  // the recipient's member token
inline constexpr uint32_t kRequest = 8;
inline constexpr uint32_t kSummary = 12;
inline constexpr uint32_t kTimeLimit = 16;  // u16, then u16 0 (n-phase: reserved word)
inline constexpr uint32_t kPresent = 20;    // field bits in the body
inline constexpr uint32_t kCached = 24;     // field bits left out: the client's caches hold them
inline constexpr uint32_t kFields = 28;
}  // namespace protocol_notice

// 6 announcement: n and n provider ids.
namespace announcement_notice {
inline constexpr uint32_t kToken = 4;
inline constexpr uint32_t kSummary = 8;
inline constexpr uint32_t kCount = 12;
inline constexpr uint32_t kProviders = 16;
}  // namespace announcement_notice

// 7 subscription: the kind's bits (kDissolved: the subscription ends), then
// fields.
namespace subscription_notice {
inline constexpr uint32_t kToken = 4;
inline constexpr uint32_t kKind = 8;
inline constexpr uint32_t kFields = 12;
inline constexpr uint32_t kDissolved = 0x80;
}  // namespace subscription_notice

// 8 merge: not built by the daemon; a client traces its token.
namespace merge_notice {
inline constexpr uint32_t kToken = 4;
}  // namespace merge_notice

// One field: u16 id, u16 data length, the data.  The data's own layouts:
//   protocol token      u32 sequence, u32 count
//   phase info          u16 phases, u16 this phase
//   proposing provider  provider id;  what changed  u32 bits
//   provider lists      u32 n, n provider ids
//   leave info          u32 n, n 8-byte entries (the daemon writes u32
//                       reason, u32 code; the client reads gvk_leave_entry_t)
//   expel info          u32 deactivate phase, u32 F, F flag bytes
//   state values, provider message   u32 L, L bytes
//   subscription special             u32 L, u32 special word, L bytes
namespace field {
inline constexpr uint32_t kId = 0;
inline constexpr uint32_t kLength = 2;
inline constexpr uint32_t kData = 4;
inline constexpr uint32_t kCount = kData;           // lists, values: the data's first word
inline constexpr uint32_t kEntries = kData + 4;     // lists
inline constexpr uint32_t kValueBytes = kData + 4;  // values
inline constexpr uint32_t kLeaveEntrySize = 8;
inline constexpr uint32_t kExpelFlagLength = kData + 4;
inline constexpr uint32_t kExpelFlag = kData + 8;
inline constexpr uint32_t kSpecialWord = kData + 4;
inline constexpr uint32_t kSpecialData = kData + 8;
}  // namespace field

}  // namespace kgs
