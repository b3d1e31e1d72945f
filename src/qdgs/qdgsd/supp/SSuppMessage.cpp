/*
 * Decodes one client request and passes its contents on. main picks a handler by the header's
 * type; the handler proves with Require that the body is long enough, reads integers with U32 and
 * U16, builds the objects the supplicant takes, and either frees the body or moves it into a
 * container with TakeBody. Lengths found in the body are checked before the data they count is
 * read, so several handlers call Require in stages. The proposal handlers share ReadProposal and
 * Propose, while the status query builds its text here and sends its own notice.
 */
#include "SSuppMessage.h"

#include <cstdio>
#include <cstring>

#include "GsdTrace.h"
#include "SGroupAttributes.h"
#include "SGroupName.h"
#include "SMemberName.h"
#include "SProtocolToken.h"
#include "SProviderId.h"
#include "SProviderMessage.h"
#include "SStateValue.h"
#include "SSuppBuilders.h"
#include "SSuppContainer.h"
#include "SSuppControl.h"
#include "SSuppNotice.h"
#include "SSupplicant.h"
#include "STSuppNames.h"
#include "SVSuppMember.h"
#include "qdlg.h"
#include "qdpl.h"

namespace {

constexpr unsigned long kMsgBadInformation = 0x03340203;
constexpr unsigned long kMsgQueryAlloc = 0x02340001;
constexpr unsigned long kMsgQueryGrow = 0x02340002;

// Identifier words of the trace-buffer records.
constexpr uint32_t kTrConstructor = 0x34030100;
constexpr uint32_t kTrDestructor = 0x34030200;
constexpr uint32_t kTrValidType = 0x34030300;
constexpr uint32_t kTrMain = 0x34030400;
constexpr uint32_t kTrInit = 0x34030500;
constexpr uint32_t kTrJoin = 0x34030600;
constexpr uint32_t kTrQuery = 0x34030700;
constexpr uint32_t kTrChangeState = 0x34030800;
constexpr uint32_t kTrProviderMessage = 0x34030900;
constexpr uint32_t kTrLeave = 0x34030A00;
constexpr uint32_t kTrSubscribe = 0x34030B00;
constexpr uint32_t kTrUnsubscribe = 0x34030C00;

// The status query's first text buffer: the sixteen report texts of the
// status displays (823 bytes) and room for the values.
constexpr int kQueryTextSize = 823 + 5000;

// Indexed by the request type itself, so slot 0 is a null filler. The last index is 11, and
// WriteType's upper bound has to follow the table's size.
const char* const kTypeNames[] = {
    nullptr,
    "KGS_INIT_MSG",
    "KGS_JOIN_MSG",
    "KGS_CHANGE_STATE_MSG",
    "KGS_PROVIDER_MSG_MSG",
    "KGS_LEAVE_MSG",
    "KGS_EXPEL_MSG",
    "KGS_MERGE_MSG",
    "KGS_SUBSCRIBE_MSG",
    "KGS_UNSUBSCRIBE_MSG",
    "KGS_VOTE_MSG",
    "KGS_RESPONSIVENESS_MSG",
};

// A provider id in the client's 4-byte form: instance, node; serial 0 and
// both levels 2.
SProviderId* NewClientProviderId(const uint8_t* p) {
  return new SProviderId(SProviderId::FromClientForm(p));
}

// Appends text to the NUL-terminated buffer of size bytes, growing it with
// qdpl_realloc when it does not fit.  false when it cannot grow (the buffer
// then keeps what it had).
bool AppendGrowing(char*& buffer, int& size, const char* text) {
  // The length in use comes from strlen, so the buffer must hold a NUL-terminated string on entry,
  // even if an empty one.
  size_t used = std::strlen(buffer);
  size_t add = std::strlen(text);
  // The 1 is for the NUL. With size 10 and 6 bytes used, a 3-byte text just fits; a 4-byte text
  // needs 11, and the buffer grows to exactly 11.
  if (used + add + 1 > static_cast<size_t>(size)) {
    size_t want = used + add + 1;
    // qdpl_realloc is given an int, so a larger size could not be passed on intact.
    if (want > 0x7FFFFFFF) return false;
    // Kept in a separate pointer so that a failed call does not overwrite the caller's buffer.
    void* p = qdpl_realloc(buffer, static_cast<int>(want));
    if (p == nullptr) return false;
    buffer = static_cast<char*>(p);
    size = static_cast<int>(want);
  }
  std::memcpy(buffer + used, text, add + 1);
  return true;
}

}  // namespace

SSuppQueryHooks gSuppQueryHooks;

// What ReadProposal decodes for every proposal kind. The struct frees nothing: the handlers give
// protocolToken to the protocol builder, and Propose hands providerId to the supplicant.
struct SSuppMessage::Proposal {
  SToken token = 0;
  SProtocolToken* protocolToken = nullptr;
  SProviderId* providerId = nullptr;
  uint16_t phases = 0;
  uint16_t timeLimit = 0;
};

SSuppMessage::SSuppMessage(kgs_msg_hdr* hdr, uint32_t mlen, char* msg, SSupplicant* sup, long sec,
                           long usec, char prior)
    : DelayedJob("SSuppMessage", static_cast<uint32_t>(sec), static_cast<uint32_t>(usec),
                 prior != 0),
      sup_(sup),
      hdr_(hdr),
      mlen_(mlen),
      msg_(msg) {
  // The body is binary and unterminated: the record shows at most mlen bytes.
  GsdFunctionRecord record(
      kTrConstructor, GsdFunctionRecord::kInterface,
      "*hdr = %p, mlen = %lx, msg = %.*s, *sup = %p, sec = %lx, usec = %lx, prior = %c",
      static_cast<void*>(hdr), static_cast<unsigned long>(mlen), msg ? static_cast<int>(mlen) : 0,
      msg ? msg : "", static_cast<void*>(sup), static_cast<unsigned long>(sec),
      static_cast<unsigned long>(usec), prior ? prior : '0');
  // Only logs. The object is complete either way, so main and Require test for the null pointers
  // again.
  if (hdr == nullptr || mlen == 0 || msg == nullptr || sup == nullptr)
    qdlg_log_write(kMsgBadInformation,
                   "Creating SSuppMessage with bad information, hdr = %lx, mlen = %lx, message = "
                   "%lx, sup = %lx\n",
                   reinterpret_cast<unsigned long>(hdr), static_cast<unsigned long>(mlen),
                   reinterpret_cast<unsigned long>(msg), reinterpret_cast<unsigned long>(sup));
}

// Frees whatever body is still here, as after an unknown type. When a handler has freed the body
// or given it to a container, msg_ is null and FreeBody does nothing.
SSuppMessage::~SSuppMessage() {
  GsdFunctionRecord record(kTrDestructor);
  delete hdr_;
  FreeBody();
}

Boolean SSuppMessage::ValidType(uint16_t mtype) {
  GsdFunctionRecord record(kTrValidType, GsdFunctionRecord::kInterface, "mtype = %lx",
                           static_cast<unsigned long>(mtype));
  return mtype >= KGS_INIT_MSG && mtype <= KGS_QUERY_MSG ? TRUE : FALSE;
}

// Clearing the pointer makes a second call harmless, which the destructor relies on after a
// handler has already freed the body.
void SSuppMessage::FreeBody() {
  delete[] msg_;
  msg_ = nullptr;
}

// Neither reader checks the offset: a successful Require must already cover the bytes, and msg_
// must not yet have been freed or taken.
uint32_t SSuppMessage::U32(uint32_t offset) const { return kgs::get32(msg_ + offset); }

uint16_t SSuppMessage::U16(uint32_t offset) const { return kgs::get16(msg_ + offset); }

// A need equal to the body's length passes. On failure the body is freed, so the handler must
// return at once without touching msg_. The need is 64 bits wide so that sums with lengths sent by
// the client arrive here unwrapped.
bool SSuppMessage::Require(uint64_t need, const char* what) {
  if (msg_ != nullptr && need <= mlen_) return true;
  ++droppedRequests_;
  gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Dropping malformed supplicant message: type["
               << (hdr_ ? hdr_->type : 0) << "] length[" << mlen_ << "] " << what << " needs["
               << static_cast<unsigned long>(need) << "]" << endl;
  if (sup_ != nullptr) sup_->WriteData(gTraceStream, TRACE_FYI);
  FreeBody();
  return false;
}

void SSuppMessage::main() {
  GsdFunctionRecord record(kTrMain);
  if (sup_ == nullptr) return;  // logged by the constructor: nobody to hand it to
  // A null header counts as type 0, which no case matches, so it ends in the default branch.
  switch (hdr_ ? hdr_->type : 0) {
    case KGS_INIT_MSG: HandleInit(); break;
    case KGS_JOIN_MSG: HandleJoin(); break;
    case KGS_CHANGE_STATE_MSG: HandleChangeState(); break;
    case KGS_PROVIDER_MSG_MSG: HandleProviderMessage(); break;
    case KGS_LEAVE_MSG: HandleLeave(); break;
    case KGS_EXPEL_MSG: HandleExpel(); break;
    case KGS_MERGE_MSG: HandleMerge(); break;
    case KGS_SUBSCRIBE_MSG: HandleSubscribe(); break;
    case KGS_UNSUBSCRIBE_MSG: HandleUnsubscribe(); break;
    case KGS_VOTE_MSG: HandleVote(); break;
    case KGS_RESPONSIVENESS_MSG: HandleResponsiveness(); break;
    case KGS_QUERY_MSG: HandleQuery(); break;
    default: {
      TraceLevelScope keep(gTraceStream);
      gTraceStream << TRACE_LOCATION << TRACE_FYI
                   << "Supplicant message of unknown type encountered, type:["
                   << (hdr_ ? hdr_->type : 0) << "]" << endl;
      if (sup_ != nullptr) sup_->WriteData(gTraceStream, TRACE_FYI);
    }
  }
}

void SSuppMessage::HandleInit() {
  GsdFunctionRecord record(kTrInit);
  namespace at = kgs::init;
  // The first check covers only the fixed part, enough to read the two text lengths; the second,
  // with those lengths added, covers the texts.
  if (!Require(at::kFixed, "init")) return;
  uint32_t l1 = U32(at::kScriptLength);
  uint32_t l2 = U32(at::kDirectoryLength);
  // The cast makes the sum 64 bits wide. In 32 bits, l1 = 0xFFFFFFFF and l2 = 1 would add up to 0
  // and the check would pass with the texts absent.
  if (!Require(static_cast<uint64_t>(at::kFixed) + l1 + l2, "init with its texts")) return;
  uint32_t pid = U32(at::kPid);
  int type = static_cast<int>(U32(at::kResponsivenessType));
  // Going through int32_t keeps the sign where long has 64 bits: 0xFFFFFFFF becomes -1, not
  // 4294967295.
  long interval = static_cast<long>(static_cast<int32_t>(U32(at::kInterval)));
  uint16_t limit = static_cast<uint16_t>(U32(at::kTimeLimit));
  uint32_t counterLocation = U32(at::kCounterLocation);
  uint32_t counterLength = U32(at::kCounterLength);
  uint32_t version = U32(at::kVersion);
  // An empty script is passed on as null, but the directory object below is made even for length
  // 0.
  STSuppNames* script = l1 > 0 ? new STSuppNames(msg_ + at::kFixed, l1) : nullptr;
  auto* directory = new STSuppNames(msg_ + at::kFixed + l1, l2);
  SResponsiveness* responsiveness = nullptr;
  // Type 1 alone gets an object. Type 0 stays null silently, other values stay null with an error
  // line, and the init goes ahead in each case.
  if (type == 1) {
    responsiveness =
        SuppBuilders().NewResponsiveness(sup_, 1, interval, limit, counterLocation, counterLength);
  } else if (type != 0) {
    TraceLevelScope keep(gTraceStream);
    gTraceStream << TRACE_LOCATION << TRACE_ERROR
                 << (type == 2 ? "Unsupported responsiveness type["
                               : "Undefined responsiveness type[")
                 << type << "] in supplicant message." << endl;
    if (sup_ != nullptr) sup_->WriteLongData(gTraceStream, TRACE_DEBUG3);
  }
  sup_->HandleInitMessage(pid, responsiveness, script, 0, 0, version, directory);
  FreeBody();
}

void SSuppMessage::HandleJoin() {
  GsdFunctionRecord record(kTrJoin);
  namespace at = kgs::join;
  if (!Require(at::kFixed, "join")) return;
  const char* body = msg_;
  auto* name = new SMemberName(body + at::kMemberName, kgs::kMemberNameSize);
  auto* attributes = new SGroupAttributes(
      U16(at::kBatchControl), U16(at::kNumPhases), U16(at::kReflectionPhases),
      ConvertVoteValue(U16(at::kDefaultVote)), U16(at::kMergeControl), U16(at::kTimeLimit),
      U16(at::kReflectionTimeLimit), body + at::kGroupName, body + at::kSourceGroupName,
      U16(at::kVersion), U16(at::kSizeofAttributes), U16(at::kClientVersion));
  // Read into locals first: TakeBody in the call below sets msg_ to null, and C++ does not fix the
  // order in which arguments are evaluated.
  SToken token = static_cast<SToken>(U32(at::kToken));
  uint16_t instance = U16(at::kInstance);
  sup_->HandleJoinMessage(token, instance, name, attributes, TakeBody());
}

// The length check comes before the allocations, so a dropped request leaves p without objects to
// free. fixedPart has to reach past the shared fields as well as the handler's own.
bool SSuppMessage::ReadProposal(uint64_t fixedPart, const char* what, Proposal& p) {
  if (!Require(fixedPart, what)) return false;
  namespace at = kgs::proposal;
  const auto* body = reinterpret_cast<const uint8_t*>(msg_);
  p.token = static_cast<SToken>(U32(at::kToken));
  p.protocolToken = new SProtocolToken(SProtocolToken::FromWire(body + at::kProtocolToken));
  p.providerId = NewClientProviderId(body + at::kProvider);
  p.phases = static_cast<uint16_t>(U32(at::kPhases));
  p.timeLimit = static_cast<uint16_t>(U32(at::kTimeLimit));
  return true;
}

// Every proposal handler ends here, with a protocol already built from p's other fields.
void SSuppMessage::Propose(Proposal& p, SVProtocol* protocol) {
  // The supplicant owns the proposer's identity from here on: it frees it
  // when it refuses the proposal, the member that takes it otherwise.
  sup_->HandleProtocolProposal(p.token, p.providerId, protocol);
  p.providerId = nullptr;
}

// Checks twice: first far enough to read the count, then through ReadProposal with the counted
// bytes added. For a count of 10 the body must hold kBytes + 10 bytes. The sum is 64 bits wide, so
// a huge count cannot wrap to a small one.
bool SSuppMessage::ReadCountedProposal(const char* what, Proposal& p, uint32_t& length) {
  if (!Require(kgs::proposal::kBytes, what)) return false;
  length = U32(kgs::proposal::kLength);
  return ReadProposal(static_cast<uint64_t>(kgs::proposal::kBytes) + length, what, p);
}

// After this U32 and U16 can no longer be used, so handlers decode what they need first.
SSuppContainer* SSuppMessage::TakeBody() {
  auto* container = new SSuppContainer(mlen_, msg_);
  msg_ = nullptr;  // the container has it now
  return container;
}

void SSuppMessage::HandleChangeState() {
  GsdFunctionRecord record(kTrChangeState);
  Proposal p;
  uint32_t length = 0;
  if (!ReadCountedProposal("state change", p, length)) return;
  // Built in a statement of its own because it reads msg_, which TakeBody in the next call clears.
  auto* value = new SStateValue(msg_ + kgs::proposal::kBytes, length);
  Propose(p, SuppBuilders().NewStateProtocol(p.protocolToken, p.phases, p.timeLimit, value,
                                             TakeBody()));
}

void SSuppMessage::HandleProviderMessage() {
  GsdFunctionRecord record(kTrProviderMessage);
  Proposal p;
  uint32_t length = 0;
  if (!ReadCountedProposal("provider message", p, length)) return;
  auto* message = new SProviderMessage(msg_ + kgs::proposal::kBytes, length);
  Propose(p, SuppBuilders().NewPBMProtocol(p.protocolToken, p.phases, p.timeLimit, message,
                                           TakeBody()));
}

void SSuppMessage::HandleLeave() {
  GsdFunctionRecord record(kTrLeave);
  Proposal p;
  if (!ReadProposal(kgs::leave::kFixed, "leave", p)) return;
  // Read ahead of the call for the same reason: TakeBody among the arguments could run first.
  uint32_t code = U32(kgs::leave::kCode);
  Propose(
      p, SuppBuilders().NewLeaveProtocol(p.protocolToken, p.phases, p.timeLimit, code, TakeBody()));
}

void SSuppMessage::HandleExpel() {
  namespace at = kgs::expel;
  if (!Require(at::kProviders, "expel")) return;
  uint32_t n = U32(at::kCount);
  // Where the flag starts depends on the provider count, so the checks go in three steps: the
  // count, then the provider list up to the flag, then the flag's own bytes. Each step makes the
  // next read possible.
  const uint64_t flagAt = at::FlagAt(n);
  if (!Require(flagAt, "expel with its providers")) return;
  uint32_t flagLength = U32(static_cast<uint32_t>(at::FlagLengthAt(n)));
  Proposal p;
  // The last check covers the whole body, and only after it is anything allocated.
  if (!ReadProposal(flagAt + flagLength, "expel with its flag", p)) return;
  const auto* body = reinterpret_cast<const uint8_t*>(msg_);
  uint16_t deactPhase = static_cast<uint16_t>(U32(at::kDeactivatePhase));
  // With no providers the array stays null and the protocol gets n = 0. Otherwise entry i is
  // decoded from kProviderIdSize * i bytes past kProviders.
  SProviderId* ids = n > 0 ? new SProviderId[n] : nullptr;
  for (uint32_t i = 0; i < n; ++i)
    ids[i] = SProviderId::FromClientForm(body + at::kProviders + kgs::kProviderIdSize * i);
  // A zero flag length becomes a null flag, not an empty object.
  STSuppNames* flag = flagLength > 0 ? new STSuppNames(msg_ + flagAt, flagLength) : nullptr;
  Propose(p, SuppBuilders().NewExpelProtocol(p.protocolToken, p.phases, p.timeLimit, deactPhase, n,
                                             ids, flag, TakeBody()));
}

void SSuppMessage::HandleMerge() {
  {
    TraceLevelScope keep(gTraceStream);
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "HandleMerge - not yet implemented!" << endl;
    WriteData(gTraceStream, TRACE_DEBUG);
  }
  FreeBody();
}

void SSuppMessage::HandleSubscribe() {
  GsdFunctionRecord record(kTrSubscribe);
  namespace at = kgs::subscribe;
  if (!Require(at::kFixed, "subscribe")) return;
  SToken token = static_cast<SToken>(U32(at::kToken));
  uint32_t control = U32(at::kControl);
  // The name is default-constructed, since this handler reads none from the body; the group name
  // does come from it.
  auto* name = new SMemberName();
  auto* group = new SGroupName(msg_ + at::kGroupName, kgs::kGroupNameSize);
  sup_->HandleSubscribeMessage(token, control, name, group, TakeBody());
}

void SSuppMessage::HandleUnsubscribe() {
  GsdFunctionRecord record(kTrUnsubscribe);
  if (!Require(kgs::unsubscribe::kFixed, "unsubscribe")) return;
  // Copied out before FreeBody, after which the body is gone.
  SToken token = static_cast<SToken>(U32(kgs::unsubscribe::kToken));
  FreeBody();
  sup_->HandleUnsubscriberMessage(token);
}

void SSuppMessage::HandleVote() {
  namespace at = kgs::vote;
  if (!Require(at::kState, "vote")) return;
  uint32_t stateLength = U32(at::kStateLength);
  // The state value sits between its own length and the message length, so the position of the
  // second length is known only once the first has been read and checked.
  if (!Require(at::MessageAt(stateLength), "vote with its state value")) return;
  uint32_t messageLength = U32(static_cast<uint32_t>(at::MessageLengthAt(stateLength)));
  if (!Require(at::MessageAt(stateLength) + messageLength, "vote with its provider message"))
    return;
  const auto* body = reinterpret_cast<const uint8_t*>(msg_);
  SToken token = static_cast<SToken>(U32(at::kToken));
  auto* protocolToken = new SProtocolToken(SProtocolToken::FromWire(body + at::kProtocolToken));
  int vote = ConvertVoteValue(static_cast<int>(U32(at::kVote)));
  int defaultVote = ConvertVoteValue(static_cast<int>(U32(at::kDefaultVote)));
  // Empty parts are passed as null. Otherwise both pointers lead into the body, so the body is
  // freed only after NewVote has returned.
  const void* state = stateLength != 0 ? body + at::kState : nullptr;
  const void* message = messageLength != 0 ? body + at::MessageAt(stateLength) : nullptr;
  SVote* v = SuppBuilders().NewVote(protocolToken, vote, defaultVote, 1, stateLength, state,
                                    messageLength, message);
  FreeBody();
  sup_->HandleVoteMessage(token, v);
}

void SSuppMessage::HandleResponsiveness() {
  namespace at = kgs::respond;
  if (!Require(at::kFixed, "responsiveness")) return;
  auto* token = new SProtocolToken(
      SProtocolToken::FromWire(reinterpret_cast<const uint8_t*>(msg_) + at::kProtocolToken));
  int result = static_cast<int>(U32(at::kResult));
  FreeBody();
  sup_->HandleResponsivenessMessage(token, result);
}

// Bit 0x1 of detail asks for the snapshot text and bit 0x2 for the dump. With 3 the text is built
// first, put into the captured dump text, and then sent. With 2 alone no notice goes out, and with
// neither bit nothing is produced.
void SSuppMessage::HandleQuery() {
  GsdFunctionRecord record(kTrQuery);
  if (!Require(kgs::query::kFixed, "query")) return;
  uint32_t detail = U32(kgs::query::kDetail);
  uint32_t target = U32(kgs::query::kTarget);
  uint32_t mask = U32(kgs::query::kMask);
  // The three words are in locals now, so the body is not needed while the texts are built.
  FreeBody();

  char* text = nullptr;
  int size = 0;
  if (detail & 0x1) {
    size = kQueryTextSize;
    text = static_cast<char*>(qdpl_malloc(size));
    // Ends the whole query: neither the dump nor the notice follows.
    if (text == nullptr) {
      qdlg_log_write(kMsgQueryAlloc, "QDGS Daemon:  QDPL_MALLOC_FAILURE for diagstring.  ");
      return;
    }
    std::memset(text, 0, static_cast<size_t>(size));
    int seconds = 0, milliseconds = 0;
    qdpl_query_init_time(&seconds, &milliseconds);
    std::snprintf(text, static_cast<size_t>(size),
                  "\nStart of Snapshot Query Info:  Time = %ld.%d sec.\n",
                  static_cast<long>(seconds), milliseconds * 1000);
    // DisplaySnapshot may move and enlarge the buffer. Its size goes through an unsigned variable
    // and is copied back below, so the later appends see the true size.
    unsigned snapshotSize = static_cast<unsigned>(size);
    if (SSuppControl* control = SSuppControl::Instance())
      control->DisplaySnapshot(text, snapshotSize);
    size = static_cast<int>(snapshotSize);
    if (gSuppQueryHooks.display != nullptr) gSuppQueryHooks.display(text, size);
    // If this append fails, the text collected so far is still sent, without its closing line.
    if (!AppendGrowing(text, size, "\nEnd of Snapshot Query Info.  \n"))
      qdlg_log_write(kMsgQueryGrow, "QDGS Daemon:  QDPL_REALLOC_FAILURE for diagstring.  ");
  }
  if (detail & 0x2) {
    // The flag and BeginQueryString must be in place before the dump hook runs, and are undone
    // right after it, so the capture spans just the dump.
    gQueryInProgress = 1;
    gTraceStream.BeginQueryString();
    if ((detail & 0x1) && gQueryString != nullptr) {
      // The captured text begins with the snapshot, however long it is.
      if (!AppendGrowing(gQueryString, gQueryStringSize, text))
        qdlg_log_write(kMsgQueryGrow, "QDGS Daemon:  QDPL_REALLOC_FAILURE for querystring.");
    }
    if (gSuppQueryHooks.dump != nullptr) gSuppQueryHooks.dump(mask, detail);
    gQueryInProgress = 0;
    gTraceStream.EndQueryString();
  }
  if (detail & 0x1) {
    SSuppNotice notice(kNoticeQuery, static_cast<ESSuppRequestTypes>(11));
    // The notice copies the text into its own body, so text can be freed at the end.
    notice.CreateQueryNotification(static_cast<gvk_query_detail_t>(detail),
                                   static_cast<gvk_query_target_t>(target),
                                   static_cast<gvk_query_detail_mask_t>(mask), text);
    sup_->SendNotice(&notice);
  }
  // The captured text lives for one query only; the null pointer keeps the next one from seeing
  // freed memory.
  if (gQueryString != nullptr) {
    qdpl_free(gQueryString);
    gQueryString = nullptr;
  }
  qdpl_free(text);
}

void SSuppMessage::WriteType(TraceStream& ts) {
  uint16_t type = hdr_ ? hdr_->type : 0;
  ts << " type[";
  // The bound matches the last index of kTypeNames. A query, type 12, is a valid request but has
  // no entry, so it prints the unknown text.
  if (type >= 1 && type <= 11)
    ts << kTypeNames[type];
  else
    ts << "Unknown message type?!?";
  ts << "]";
}

void SSuppMessage::WriteData(TraceStream& ts) {
  ts << "SSuppMessage: ";
  WriteType(ts);
  ts << " for supplicant:\n";
  if (sup_ != nullptr) sup_->WriteData(ts);
}

void SSuppMessage::WriteData(TraceStream& ts, TraceLevel level) {
  TraceLevelScope keep(ts);
  ts << level;
  WriteData(ts);
}

TraceStream& operator<<(TraceStream& ts, SSuppMessage& message) {
  message.WriteData(ts);
  return ts;
}
