// Notification texts and statistics of the core group-services wrapper.
#include "qdgl_gscb.h"

#include <string.h>

#include "qdgl_gs_os.h"
#include "qdgl_gs_peer.h"
#include "qdgl_gs_trc.h"
#include "qdgl_trc_printf.h"

// Turns group-services notifications into texts for the local service and turns the service's
// answers into votes. Each callback goes through deliver to a next_state overload of one state
// machine, which moves from IDLE to PROPOSING or VOTING and returns to IDLE with the outcome.
// Notifications and answers pass through the callback peer's pipe, while the local proposer's own
// text and its outcome pass through the proposal peer's pipe. run_dispatch polls the client
// library, repeats collided proposals and signals the end through semaphores. dispatch_starting
// has to run before that thread, and end_dispatch waits for it.
QDGL_NAMESPACE_BEGIN

namespace {

constexpr uint32_t kEntryBit = 0x10000u;
constexpr uint32_t kEntryHook = 0x022A0000u;
constexpr uint32_t kExitEvent = 43;
constexpr uint32_t kDetailBit = 0x40000u;
constexpr uint32_t kDetailHook = 0x022C0000u;
constexpr uint32_t kNPhaseId = 0x15050800u;
constexpr uint32_t kApprovedId = 0x15050900u;

// Entry and exit records of a traced writer.
class traced {
 public:
  explicit traced(uint32_t id) : id_(id) {
    if (trcevents & kEntryBit) qdgl_trc_write(kEntryHook, id_, 0);
  }
  ~traced() {
    if (trcevents & kEntryBit) qdgl_trc_exit(id_, kExitEvent, kEntryBit);
  }

 private:
  uint32_t id_;
};

void detail(uint32_t id, const char* format, int value) {
  if (trcevents & kDetailBit) qdgl_trc_printf(kDetailHook, id, nullptr, format, value);
}

// A null list counts as empty, so a count above 0 also proves that the list may be dereferenced.
uint32_t count_of(const gvk_provider_list_t* l) { return l != nullptr ? l->gs_count : 0; }

// The first current provider that is not the leaving one, when there is one.
bool first_other(const gvk_provider_list_t* current, const gvk_provider_list_t* changing,
                 gvk_provider_t* out) {
  // With current {3, 5}, a leaving 3 gives 5 and a leaving 5 gives 3. With current {3} and a
  // leaving 3 the result is false and out is left unset, so callers must test the result before
  // they use it. Only the first changing provider is compared.
  const uint32_t n = count_of(current);
  if (n == 0) return false;
  const bool first_leaves = count_of(changing) > 0 && current->gs_providers[0].gs_provider_id ==
                                                          changing->gs_providers[0].gs_provider_id;
  if (!first_leaves) {
    *out = current->gs_providers[0];
    return true;
  }
  if (n < 2) return false;
  *out = current->gs_providers[1];
  return true;
}

void write_provider_word(qdgl_output& out, const gvk_provider_t* p) {
  if (p != nullptr) out << *p << " ";
}

// Steps 2 to 4 of the header, both forms.
void write_header_start(qdgl_output& out, const gvk_n_phase_notification_t* n) {
  // The proposal must not be null here; next_state returns before forwarding a notification that
  // has none.
  const gvk_proposal_t* p = n->gs_proposal;
  out << "n_phase " << static_cast<unsigned long>(p->gs_phase_number) << " ";
  out << ((n->gs_summary_code & GVK_DEFAULT_APPROVE) ? "by_default " : "explicit ");
  // A join names the provider that wants to come in, the others name the proposer. Phase 1 of a
  // join by provider 7, without the default-approve bit, starts "n_phase 1 explicit 7 ".
  if (n->gs_protocol_type == GVK_JOIN) {
    write_provider_word(out, count_of(p->gs_changing_providers) > 0
                                 ? &p->gs_changing_providers->gs_providers[0]
                                 : nullptr);
  } else {
    write_provider_word(out, &p->gs_proposed_by);
  }
}

void write_outcome(qdgl_gs_text_sink& s, const char* word, bool explicit_bit,
                   const gvk_approved_notification_t* n) {
  s.words() << word << (explicit_bit ? "explicit " : "by_default ");
  // The words go first and the member's message follows them, so a reader can parse the outcome
  // before the message. Without a proposal, a null message is attached.
  s.attach(n->gs_proposal != nullptr ? n->gs_proposal->gs_provider_message : nullptr);
}

}  // namespace

qdgl_output& operator<<(qdgl_output& out, gvk_provider_t p) {
  return out << static_cast<int>(p.gs_provider_id);
}

void qdgl_gs_request_text(qdgl_gs_text_sink& s, const gvk_n_phase_notification_t* n,
                          qdgl_gs_leave_actions& actions) {
  const traced scope(kNPhaseId);
  qdgl_output& out = s.words();
  const gvk_proposal_t* p = n->gs_proposal;
  write_header_start(out, n);
  // Only phase 1 carries the protocol word and the providers; later phases have just the header
  // and the message.
  if (p->gs_phase_number == 1) {
    const gvk_provider_list_t* current = p->gs_current_providers;
    const gvk_provider_list_t* changing = p->gs_changing_providers;
    gvk_provider_t other;
    switch (n->gs_protocol_type) {
      case GVK_JOIN:
        // A group of providers 1 and 2 gives "join 2 1", the member count and its first member. An
        // empty or null list gives "join 0 ".
        out << "join ";
        if (count_of(current) != 0)
          out << static_cast<int>(current->gs_count) << " " << current->gs_providers[0];
        else
          out << 0 << " ";
        break;
      case GVK_LEAVE: {
        // The check only reports a list of another length. The code below therefore tests the
        // count again before it touches the first entry.
        qdgl_gs_check(count_of(changing) == 1,
                      "notif->gs_proposal->gs_changing_providers->gs_count == 1");
        const bool local = count_of(changing) > 0 && changing->gs_providers[0].gs_provider_id ==
                                                         actions.local_id().gs_provider_id;
        // Three cases: this member leaves, another leaves while the current list has more than one
        // entry, or the list has at most one entry. The last is also written as "local" and starts
        // the shutdown, as there is no other provider to name.
        if (local) {
          actions.quit_and_shutdown();
          out << "leave "
              << "local ";
        } else if (count_of(current) > 1) {
          out << "leave "
              << "remote ";
          if (first_other(current, changing, &other)) out << other;
        } else {
          out << "leave "
              << "local ";
          if (count_of(current) > 0) out << current->gs_providers[0];
          actions.quit_and_shutdown();
        }
        break;
      }
      case GVK_FAILURE_LEAVE:
        qdgl_gs_check(count_of(changing) == 1,
                      "notif->gs_proposal->gs_changing_providers->gs_count == 1");
        qdgl_gs_check(count_of(current) > 1,
                      "notif->gs_proposal->gs_current_providers->gs_count > 1");
        // The text names a provider that is still there, for the service to go on with; the failed
        // one appears only in the trace.
        out << "failure "
            << "remote ";
        if (first_other(current, changing, &other)) out << other;
        if (count_of(changing) > 0)
          detail(kNPhaseId, "failure leave - node failed: %d",
                 static_cast<int>(changing->gs_providers[0].gs_provider_id));
        break;
      case GVK_STATE_VALUE_CHANGE: out << "state "; break;
      case GVK_PROVIDER_MESSAGE: out << "message "; break;
      default:
        detail(kNPhaseId, "unknown protocol type %d", static_cast<int>(n->gs_protocol_type));
        out << "unknown ";
        break;
    }
  }
  if (trcevents & kDetailBit) qdgl_trc_printf(kDetailHook, kNPhaseId, nullptr, "to attach message");
  s.attach(p->gs_provider_message);
}

void qdgl_gs_reply_n_phase_text(qdgl_gs_text_sink& s, const gvk_n_phase_notification_t* n) {
  const gvk_proposal_t* p = n->gs_proposal;
  const gvk_provider_message_t* m = p->gs_provider_message;
  // A null message or one that ends with NUL gets the header and words. A piece without the
  // closing NUL is attached bare. Unlike the request text, a leave here has no local or remote
  // word and starts no shutdown.
  if (m == nullptr || (m->gs_length > 0 && m->gs_message[m->gs_length - 1] == '\0')) {
    qdgl_output& out = s.words();
    write_header_start(out, n);
    if (p->gs_phase_number == 1) {
      const gvk_provider_list_t* current = p->gs_current_providers;
      switch (n->gs_protocol_type) {
        case GVK_JOIN:
          out << "join ";
          if (count_of(current) != 0)
            out << static_cast<unsigned long>(current->gs_count) << " " << current->gs_providers[0];
          else
            out << 0 << " ";
          break;
        case GVK_LEAVE: out << "leave "; break;
        case GVK_FAILURE_LEAVE: out << "failure "; break;
        case GVK_STATE_VALUE_CHANGE: out << "state "; break;
        case GVK_PROVIDER_MESSAGE: out << "message "; break;
        default:
          if (trcevents & kDetailBit)
            qdgl_trc_printf(kDetailHook, kNPhaseId, nullptr, "unknown protocol type");
          out << "unknown ";
          break;
      }
    }
  }
  s.attach(m);
}

void qdgl_gs_approved_text(qdgl_gs_text_sink& s, const gvk_approved_notification_t* n) {
  const traced scope(kApprovedId);
  write_outcome(s, "approved ", (n->gs_summary_code & GVK_EXPLICIT_APPROVE) != 0, n);
}

void qdgl_gs_rejected_text(qdgl_gs_text_sink& s, const gvk_rejected_notification_t* n) {
  write_outcome(s, "rejected ", (n->gs_summary_code & GVK_EXPLICIT_REJECT) != 0, n);
}

void qdgl_gs_request_announcement_text(qdgl_gs_text_sink& s,
                                       const gvk_announcement_notification_t* n) {
  // Any other announcement writes no words and attaches nothing, so nothing is produced for a
  // reader.
  if (n->gs_summary_code != GVK_GROUP_SERVICES_HAS_DIED_HORRIBLY) return;
  s.words() << "shutdown";
  s.attach(nullptr);
}

// ---- statistics ---------------------------------------------------------

qdgl_gscb_statistics qdgl_gscb_state_machine::statistics;

qdgl_gscb_statistics::qdgl_gscb_statistics()
    : init_retry_interval(QDGL_GS_INIT_RETRY_INTERVAL),
      init_retry_count(QDGL_GS_INIT_RETRY_COUNT),
      responsiveness_ping_interval(QDGL_GS_RESPONSIVENESS_PING_INTERVAL),
      responsiveness_time_limit(QDGL_GS_RESPONSIVENESS_TIME_LIMIT),
      voting_phase_time_limit(QDGL_GS_VOTING_PHASE_TIME_LIMIT),
      no_time_limit(QDGL_GS_NO_TIME_LIMIT),
      collision_retry_interval(QDGL_GS_COLLISION_RETRY_INTERVAL) {}

// Explicit approvals raise only the total. A default approval is split further, and the time limit
// wins when both reasons are set: default, time limit and provider failed together raise
// num_approve_cb, num_default_approve and num_time_limit_exceeded_approve, but not
// num_provider_failed_approve.
void qdgl_gscb_statistics::count_approved(uint32_t summary) {
  ++num_approve_cb;
  if (!(summary & GVK_DEFAULT_APPROVE)) return;
  ++num_default_approve;
  if (summary & GVK_TIME_LIMIT_EXCEEDED)
    ++num_time_limit_exceeded_approve;
  else if (summary & GVK_PROVIDER_FAILED)
    ++num_provider_failed_approve;
}

// Splits the reasons in the same order as count_approved, so one rejection never counts under both
// of them.
void qdgl_gscb_statistics::count_rejected(uint32_t summary) {
  ++num_reject_cb;
  if (!(summary & GVK_DEFAULT_REJECT)) return;
  ++num_default_reject;
  if (summary & GVK_TIME_LIMIT_EXCEEDED)
    ++num_time_limit_exceeded_reject;
  else if (summary & GVK_PROVIDER_FAILED)
    ++num_provider_failed_reject;
}

void qdgl_gscb_statistics::count_protocol(bool local) {
  ++num_requests;
  if (local) ++num_local_requests;
}

namespace {

// Pads prefix and name to 53 columns so that the "= " signs line up. "qdgl_gscb_statistics." has
// 21 characters and "num_requests" 12, which leaves 20 blanks. A label of 53 or more gets no
// blanks, and its sign moves right.
qdgl_output& label(qdgl_output& out, const char* prefix, const char* name) {
  const size_t n = strlen(prefix) + strlen(name);
  out << prefix << name;
  if (n < 53) out.put_chars(' ', static_cast<unsigned>(53 - n));
  return out << "= ";
}

}  // namespace

qdgl_output& operator<<(qdgl_output& out, const qdgl_gscb_statistics& s) {
  const struct {
    const char* name;
    int value;
  } settings[] = {
      {"QDGL_GS_INIT_RETRY_INTERVAL", s.init_retry_interval},
      {"QDGL_GS_INIT_RETRY_COUNT", s.init_retry_count},
      {"QDGL_GS_RESPONSIVENESS_PING_INTERVAL", s.responsiveness_ping_interval},
      {"QDGL_GS_RESPONSIVENESS_TIME_LIMIT", s.responsiveness_time_limit},
      {"QDGL_GS_VOTING_PHASE_TIME_LIMIT", s.voting_phase_time_limit},
      {"QDGL_GS_NO_TIME_LIMIT", s.no_time_limit},
      {"QDGL_GS_COLLISION_RETRY_INTERVAL", s.collision_retry_interval},
  };
  for (const auto& i : settings) label(out, "", i.name) << i.value << "\r\n";
  const struct {
    const char* name;
    uint32_t value;
  } counters[] = {
      {"num_delayed_error_cb", s.num_delayed_error_cb},
      {"num_announcement_cb", s.num_announcement_cb},
      {"num_responsiveness_cb", s.num_responsiveness_cb},
      {"num_n_phase_cb", s.num_n_phase_cb},
      {"num_approve_cb", s.num_approve_cb},
      {"num_reject_cb", s.num_reject_cb},
      {"num_merge_cb", s.num_merge_cb},
      {"num_default_approve", s.num_default_approve},
      {"num_time_limit_exceeded_approve", s.num_time_limit_exceeded_approve},
      {"num_provider_failed_approve", s.num_provider_failed_approve},
      {"num_default_reject", s.num_default_reject},
      {"num_time_limit_exceeded_reject", s.num_time_limit_exceeded_reject},
      {"num_provider_failed_reject", s.num_provider_failed_reject},
      {"num_local_requests", s.num_local_requests},
      {"num_requests", s.num_requests},
  };
  for (const auto& i : counters)
    label(out, "qdgl_gscb_statistics.", i.name) << static_cast<unsigned>(i.value) << "\r\n";
  label(out, "", "qdgl_gs_warning.num_warnings (internal logic error)")
      << qdgl_gs_warning::warning().get() << "\r\n";
  return out;
}

// A function-local static is built at its first use, so the mutex is ready whatever the order of
// static initialisation.
std::mutex& qdgl_gscb_state_machine::lock() {
  static std::mutex m;
  return m;
}

// Takes the copy under the lock, so the other report can format and write the file without holding
// up the counting.
void qdgl_gscb_state_machine::report(qdgl_gscb_statistics& copy) {
  std::lock_guard<std::mutex> hold(lock());
  copy = statistics;
}

void qdgl_gscb_state_machine::report() noexcept {
  try {
    char* name = nullptr;
    // A result of 0 with a null name is treated as a failure too. The throw ends in the catch
    // below, since nothing may leave a noexcept function without ending the process.
    if (qdgl_gs_os().get_name(qdcf_name_trc, "qdgl_gs.trc", &name) != 0 || name == nullptr)
      throw exc_postcondition_failed_t(__FILE__, __LINE__, "exc_postcondition_failed");
    // Frees the name on every way out of the block, also when opening or writing the file throws.
    struct owned {
      char* p;
      ~owned() { qdgl_gs_os().free_name(p); }
    } const hold{name};
    qdgl_gscb_statistics copy;
    report(copy);
    // Each report replaces the previous one, so the file holds the latest totals and not a
    // history.
    qdgl_output_file file(name, qdgl_output_file::mode_overwrite);
    file << copy << "\r\n";
    // Flushed within the try, so an exception from the flush is counted below like the others.
    file.flush();
  } catch (...) {
    // A report that cannot be written must not end the dispatch thread.
    qdgl_gs_warning::warning().log();
  }
}

void qdgl_gs_reply_delayed_error_text(qdgl_gs_text_sink& s) {
  s.words() << "delayed error occured";
  s.attach(nullptr);
}

// ---- the callback state machine -------------------------------------------

const char qdgl_gscb_unknown_state[] = "UNKNOWN";
// Each state text has seven letters and a NUL, 8 bytes in all. cluster_state_values and
// cluster_state_of both rely on that length, so a new state text has to keep it.
const char qdgl_gscb_bidding_state[] = "BIDDING";
const char qdgl_gscb_running_state[] = "RUNNING";

namespace {

constexpr uint32_t kWarnBit = 0x4u;
constexpr uint32_t kStateBit = 0x40000u;
constexpr uint32_t kStateHook = 0x022C0000u;
constexpr uint32_t kCallId = 0x15080100u;
constexpr uint32_t kVoteId = 0x15080800u;
constexpr uint32_t kStateTextId = 0x15080F00u;
constexpr uint32_t kClusterTextId = 0x15080E00u;
constexpr uint32_t kShutdownId = 0x15080300u;
constexpr uint32_t kCompletedId = 0x15080500u;
constexpr uint32_t kWaitId = 0x15080400u;
constexpr uint32_t kThreadId = 0x15090100u;
constexpr uint32_t kLifeBit = 0x100u;
constexpr uint32_t kLifeHook = 0x02160000u;
constexpr uint32_t kLifeExit = 23;
// How long one wait of the dispatch thread in the client library lasts
// before it looks whether it is asked to end.
constexpr uint32_t kDispatchPollMs = 100;

// Indexed by the peer's cluster state when a vote proposes a state change, so the order must
// follow the values of that enum.
gvk_state_value_t cluster_state_values[3] = {
    {8, const_cast<char*>(qdgl_gscb_unknown_state)},
    {8, const_cast<char*>(qdgl_gscb_bidding_state)},
    {8, const_cast<char*>(qdgl_gscb_running_state)},
};

// The callback pipe's really_get_char takes a 0xFF byte as an abort only when it is the whole
// attached piece, and then throws the end-of-input exception. The length must therefore stay 1.
// The message is static because the pipe keeps a pointer to it and reads it in place.
char abort_byte[1] = {static_cast<char>(0xFF)};
gvk_provider_message_t abort_message = {1, abort_byte};

qdgl_sync_sema_private sema_shutdown_completed;
qdgl_sync_sema_private sema_dispatch_ended;
// Stays 1 after the thread has finished, until end_dispatch has taken its last post; the thread
// does not clear it itself.
std::atomic<int> g_dispatch_running{0};
std::atomic<int> g_dispatch_stop{0};
// Lets state_machine_shut_down ask about the machine without creating it.
std::atomic<qdgl_gscb_state_machine*> g_machine{nullptr};

void sm_trace(uint32_t id, const char* text) {
  if (trcevents & kStateBit) qdgl_trc_printf(kStateHook, id, nullptr, "%s", text);
}

// A null or empty message counts as ended, as does one whose last byte is NUL. "ab" without the
// NUL is a piece with more to follow.
bool is_eom(const gvk_provider_message_t* m) {
  return m == nullptr || m->gs_length == 0 || m->gs_message[m->gs_length - 1] == '\0';
}

const gvk_provider_message_t* message_of(const gvk_proposal_t* p) {
  return p != nullptr ? p->gs_provider_message : nullptr;
}

qdgl_gs_peer::cluster_state cluster_state_of(const gvk_proposal_t* p) {
  if (p == nullptr) return qdgl_gs_peer::UNKNOWN;
  const gvk_state_value_t* v = p->gs_proposed_state_value;
  // The proposed state goes before the current one, which is used when the proposal has none or
  // one of another length. If neither has 8 bytes, the state is UNKNOWN. The comparison over 8
  // bytes includes the NUL, so a longer word with the same start does not match.
  if (v == nullptr || v->gs_length != 8) v = p->gs_current_state_value;
  if (v == nullptr || v->gs_length != 8 || v->gs_state == nullptr) return qdgl_gs_peer::UNKNOWN;
  if (strncmp(v->gs_state, qdgl_gscb_running_state, 8) == 0) return qdgl_gs_peer::RUNNING;
  if (strncmp(v->gs_state, qdgl_gscb_bidding_state, 8) == 0) return qdgl_gs_peer::BIDDING;
  return qdgl_gs_peer::UNKNOWN;
}

qdgl_gs_proposal& proposal_peer() { return qdgl_gs_proposal::qdgl_group(nullptr, 1000, nullptr); }

qdgl_gs_callback& callback_peer() { return qdgl_gs_callback::callback(); }

// Entry and exit records of one next_state.
class sm_scope {
 public:
  sm_scope(const void* object, const char* kind) {
    if (trcevents & kEntryBit) qdgl_trc_printf(kEntryHook, kCallId, object, "%s", kind);
  }
  ~sm_scope() {
    if (trcevents & kEntryBit) qdgl_trc_exit(kCallId, kExitEvent, kEntryBit);
  }
};

// Entry and exit records of the shutdown calls.
class life_scope {
 public:
  explicit life_scope(uint32_t id) : id_(id) {
    if (trcevents & kLifeBit) qdgl_trc_write(kLifeHook, id_, 0);
  }
  ~life_scope() {
    if (trcevents & kLifeBit) qdgl_trc_exit(id_, kLifeExit, kLifeBit);
  }

 private:
  uint32_t id_;
};

// Breaks off the text the service is in the middle of reading, and waits
// until its read has taken the abort, so that nothing written after it can
// be read before it.
void abort_service(qdgl_gs_peer_request& r) {
  r << &abort_message;
  // The cast is right only as long as the callback peer works on a qdgl_gs_callback_pipe. Its
  // reader posts the producer semaphore when it has used up the abort byte.
  static_cast<qdgl_gs_callback_pipe&>(callback_peer().pipe()).wait_taken();
}

// Drops the rest of an outgoing text: takes pieces until one that ends it.
template <class S>
void drop_pieces(S& s) {
  // The limit of 1,048,576 pieces ends the loop even if none carries the end mark. Each extract
  // also lets a writer go on that waits in really_put_char for its piece to be taken.
  for (int i = 0; i < 1 << 20; ++i)
    if (is_eom(s.extract())) return;
}

// An approved or rejected notification's text.
template <class S>
void write_outcome(S& s, const gvk_approved_notification_t* n) {
  if (n->gs_notification_type == GVK_REJECTED_NOTIFICATION)
    qdgl_gs_write_rejected(s, n);
  else
    s << n;
}

char eom_byte[1] = {'\0'};
gvk_provider_message_t eom_piece = {1, eom_byte};

// Puts the proposal pipe back into its first-piece state when the own
// text was broken off before its last piece came back, so that the outcome
// written next is copied whole.
void restart_own_text(qdgl_gs_peer_reply& rp) {
  // While the pipe is not in its first-piece state, its attach ignores a message without an end
  // mark and copies nothing from one that has it. Attaching a lone NUL switches the pipe back,
  // after which attach copies the outcome's message into the buffer.
  if (!proposal_peer().pipe().is_first()) rp.attach(&eom_piece);
}

// Tells the local proposer the outcome of its request.
void tell_proposer(const gvk_approved_notification_t* n, bool drop_rest) {
  qdgl_gs_peer_reply rp(proposal_peer(), qdgl_gs_peer_reply::non_blocking);
  // The rest of the own text has to leave before the outcome is written, because both use the same
  // proposal pipe.
  if (drop_rest) drop_pieces(rp);
  restart_own_text(rp);
  write_outcome(rp, n);
  rp.end_of_reply();
}

}  // namespace

// An id of -1 means that the own id is not known yet; the first join notification then fills it
// in.
qdgl_gscb_state_machine::qdgl_gscb_state_machine() : _my_id(callback_peer().get_id()) {}

qdgl_gscb_state_machine& qdgl_gscb_state_machine::state_machine() {
  static qdgl_gscb_state_machine instance;
  g_machine.store(&instance);
  return instance;
}

bool qdgl_gscb_state_machine::state_machine_shut_down() {
  const qdgl_gscb_state_machine* m = g_machine.load();
  // False as long as state_machine has not been called.
  return m != nullptr && m->shutting_down();
}

void qdgl_gscb_state_machine::set_state(state_t s) {
  _state = s;
  // Indexed by state_t, so the texts must stand in the order of its values, and a new state needs
  // a text here.
  static const char* const texts[] = {"qdgl_gscb in IDLE state", "qdgl_gscb in PROPOSING state",
                                      "qdgl_gscb in VOTING state"};
  sm_trace(kStateTextId, texts[s]);
}

void qdgl_gscb_state_machine::back_to_idle() {
  set_state(QDGL_GSCB_IDLE_STATE);
  // The next notification begins a new text, so forward will write it with its header.
  _was_eom = true;
  _i_am_sending = false;
}

bool qdgl_gscb_state_machine::i_was_proposer() const {
  // Only a provider message has a local requester that waits for the outcome. A join or leave
  // proposed by this member has none.
  return _protocol_type == GVK_PROVIDER_MESSAGE && i_was_sender(_proposed_by);
}

bool qdgl_gscb_state_machine::note_further(const gvk_provider_message_t* m) {
  // Stays set once a piece without an end mark has been seen, until the state machine clears it.
  // For an answer in two pieces, the second piece also goes out with a continue vote; the flag is
  // cleared when that piece comes back.
  if (!is_eom(m)) _i_am_sending = true;
  return _i_am_sending;
}

void qdgl_gscb_state_machine::update_cluster_state(const gvk_proposal_t* p) {
  const qdgl_gs_peer::cluster_state s = cluster_state_of(p);
  qdgl_gs_proposal& peer = proposal_peer();
  // The peer is told only of a change, so repeated notifications with the same state do not set it
  // again.
  if (s == peer.get_state()) return;
  sm_trace(kClusterTextId, "to set cluster state");
  peer.set_state(s);
  sm_trace(kClusterTextId, s == qdgl_gs_peer::BIDDING   ? "cluster is in BIDDING state"
                           : s == qdgl_gs_peer::RUNNING ? "cluster is in RUNNING state"
                                                        : "UNKNOWN cluster state");
}

void qdgl_gscb_state_machine::start_protocol(const gvk_n_phase_notification_t* n, state_t s,
                                             bool eom) {
  // Type and proposer are noted once per protocol and stay valid until its outcome, where
  // i_was_proposer needs them. While the own id is still -1, the request counts as local.
  if (_state == QDGL_GSCB_IDLE_STATE) {
    _protocol_type = n->gs_protocol_type;
    _proposed_by = n->gs_proposal->gs_proposed_by;
    const bool local = i_was_sender(_proposed_by) || _my_id.gs_provider_id == -1;
    update([&](qdgl_gscb_statistics& st) { st.count_protocol(local); });
  }
  set_state(s);
  _was_eom = eom;
}

void qdgl_gscb_state_machine::vote(int32_t token, gvk_vote_value_t v, const gvk_state_value_t* s,
                                   const gvk_provider_message_t* m) {
  const int32_t rc =
      qdgl_gs_os().vote(token, static_cast<int32_t>(v), s, m, static_cast<int32_t>(_default_vote));
  // Indexed by the vote value, with 1 as approve, 2 as continue and 3 as reject. Entry 0 is null,
  // which is why the range is tested before the trace.
  static const char* const texts[] = {nullptr, "vote approve", "vote continue", "vote reject"};
  if (v >= 1 && v <= 3) sm_trace(kVoteId, texts[v]);
  // A failed vote is traced and counted only; the caller sets its next state as if the vote had
  // gone out.
  qdgl_gs_check(rc == GVK_OK, "GVK_OK == rc");
}

// Handles one voting round: forward the incoming piece to the service, take the next outgoing
// piece or the answer, vote with it, then record the state and whether the incoming text has
// ended. An own text in three pieces runs like this: piece 1 comes back in IDLE and piece 2 goes
// out with the vote, piece 2 comes back in PROPOSING and piece 3 goes out, then piece 3 comes back
// and the service's answer is taken.
void qdgl_gscb_state_machine::next_state(const gvk_n_phase_notification_t* n) {
  const sm_scope scope(this, "n-phase");
  update([](qdgl_gscb_statistics& st) { ++st.num_n_phase_cb; });
  const gvk_proposal_t* p = n->gs_proposal;
  if (p == nullptr) {
    qdgl_gs_check(false, "(bool(0))");
    return;
  }
  const gvk_provider_message_t* m = p->gs_provider_message;
  const int32_t token = n->gs_provider_token;
  // Votes with the local service's answer (taken from the request r).
  auto with_answer = [&](qdgl_gs_peer_request& r) {
    // extract returns once the service has handed over a piece, or with an empty message while a
    // request is still arriving. The vote is read after it, so that it belongs to this answer.
    const gvk_provider_message_t* answer = r.extract();
    gvk_vote_value_t v = r.get_vote();
    // While the answer still has pieces to send, the service's own vote is replaced by continue;
    // otherwise the protocol could end before the answer is out.
    if (note_further(answer)) v = GVK_VOTE_CONTINUE;
    qdgl_gs_proposal& peer = proposal_peer();
    // A vote carries either the answer or a state change, not both. With an empty answer, a
    // proposal that shows UNKNOWN and a peer that is RUNNING, the vote proposes "RUNNING".
    if (answer != nullptr && answer->gs_length != 0) {
      vote(token, v, nullptr, answer);
    } else if (cluster_state_of(p) != peer.get_state()) {
      vote(token, v, &cluster_state_values[peer.get_state()], nullptr);
      sm_trace(kVoteId, "propose new state change");
    } else {
      vote(token, v, nullptr, nullptr);
    }
  };
  auto continue_own_text = [&]() {
    qdgl_gs_check(!is_eom(m), "!is_eom(notif->gs_proposal->gs_provider_message)");
    qdgl_gs_check(i_was_sender(p->gs_proposed_by),
                  "i_was_sender(notif->gs_proposal->gs_proposed_by)");
    qdgl_gs_peer_reply rp(proposal_peer(), qdgl_gs_peer_reply::non_blocking);
    // The piece just received is one this member sent, so the proposer's next piece goes out with
    // the vote. The answer of the service is not wanted until the whole text is out.
    const gvk_provider_message_t* piece = rp.extract();
    note_further(piece);
    vote(token, GVK_VOTE_CONTINUE, nullptr, piece);
    sm_trace(kVoteId, "vote CONTINUE");
  };
  // Forwards the notification (with its header when a new text begins).
  auto forward = [&](qdgl_gs_peer_request& r) {
    // _was_eom still describes the previous notification here. If that one ended its text, this
    // one starts a new text and gets a header; otherwise the bare piece continues the old one.
    if (_was_eom)
      r << n;
    else
      r << m;
  };
  auto forward_traced = [&](qdgl_gs_peer_request& r) {
    sm_trace(kStateTextId, _was_eom ? "VOTING, was_eom()" : "VOTING, ! was_eom()");
    forward(r);
  };

  switch (_state) {
    case QDGL_GSCB_IDLE_STATE: {
      if (p->gs_current_providers != nullptr)
        proposal_peer().set_group_size(p->gs_current_providers->gs_count);
      // The default vote is fixed at the start of a protocol and goes along with each vote in it:
      // a join is rejected by default, everything else is approved.
      _default_vote = n->gs_protocol_type == GVK_JOIN ? GVK_VOTE_REJECT : GVK_VOTE_APPROVE;
      if (n->gs_protocol_type == GVK_JOIN) {
        update_cluster_state(p);
        // Learns the own id from the first join seen while it is unknown. This comes before the
        // i_was_sender tests below, which depend on it.
        if (_my_id.gs_provider_id == -1 && p->gs_changing_providers != nullptr &&
            p->gs_changing_providers->gs_count > 0) {
          _my_id = p->gs_changing_providers->gs_providers[0];
          callback_peer().set_id(_my_id);
        }
      }
      const bool eom = is_eom(m);
      qdgl_gs_peer_request r(callback_peer(), qdgl_gs_peer_request::blocking);
      // An own text that has not ended leads to PROPOSING, where further pieces are sent. A
      // complete text, or one from another member, leads to VOTING.
      if (eom || !i_was_sender(p->gs_proposed_by)) {
        sm_trace(kStateTextId, "n_phase process message - phase 1");
        forward(r);
        with_answer(r);
        // Comes after forward, because it replaces the _was_eom that forward tests. It must also
        // find the state still IDLE to count the protocol.
        start_protocol(n, QDGL_GSCB_VOTING_STATE, eom);
      } else {
        forward(r);
        continue_own_text();
        // The service reads the piece in place: it is used up before the
        // request (and the notification) go.
        r.extract();
        start_protocol(n, QDGL_GSCB_PROPOSING_STATE, eom);
      }
      break;
    }
    case QDGL_GSCB_PROPOSING_STATE: {
      qdgl_gs_check(i_was_sender(p->gs_proposed_by),
                    "i_was_sender(notif->gs_proposal->gs_proposed_by)");
      qdgl_gs_check(i_was_proposer(), "i_was_proposer()");
      qdgl_gs_peer_request r(callback_peer(), qdgl_gs_peer_request::blocking);
      // The own last piece is back: the proposal pipe starts its next
      // message afresh (the outcome's text goes there).
      if (is_eom(m) && !proposal_peer().pipe().is_first())
        proposal_peer().pipe().attach(&eom_piece);
      forward(r);
      if (is_eom(m)) {
        // The own text has gone out whole: what remains to be sent from
        // here on is the service's answer only (else the answer would ride
        // on a continue vote and the outcome would carry none).
        _i_am_sending = false;
        with_answer(r);
        qdgl_gs_check(QDGL_GSCB_IDLE_STATE != _state, "QDGL_GSCB_IDLE_STATE != _state");
        set_state(QDGL_GSCB_VOTING_STATE);
        _was_eom = true;
      } else {
        continue_own_text();
        r.extract();
        qdgl_gs_check(QDGL_GSCB_IDLE_STATE != _state, "QDGL_GSCB_IDLE_STATE != _state");
        set_state(QDGL_GSCB_PROPOSING_STATE);
        // Makes the next forward attach its piece without a header, so that the service reads one
        // continuous text.
        _was_eom = false;
      }
      break;
    }
    case QDGL_GSCB_VOTING_STATE: {
      // Afterwards the peer agrees with the proposal, so with_answer proposes a state change in
      // this state only if the peer's state is set anew before the vote.
      update_cluster_state(p);
      if (is_eom(m)) {
        sm_trace(kStateTextId, "n_phase_cb, VOTING, is_eom()");
        // The last piece of the service's own answer is back. _was_eom is still false from the
        // piece before, so forward would attach this one bare; r << n is used directly to write it
        // as a new text with its header.
        if (_i_am_sending) {
          sm_trace(kStateTextId, "VOTING, i_am_really_sender()");
          sm_trace(kStateTextId, "VOTING, was sending last message");
          _i_am_sending = false;
          qdgl_gs_peer_request r(callback_peer(), qdgl_gs_peer_request::blocking);
          r << n;
          with_answer(r);
          set_state(QDGL_GSCB_VOTING_STATE);
          _was_eom = true;
        } else {
          sm_trace(kStateTextId, "VOTING, !i_am_really_sender()");
          qdgl_gs_peer_request r(callback_peer(), qdgl_gs_peer_request::blocking);
          forward_traced(r);
          with_answer(r);
          qdgl_gs_check(_state != QDGL_GSCB_IDLE_STATE, "_state != QDGL_GSCB_IDLE_STATE");
          set_state(QDGL_GSCB_VOTING_STATE);
          _was_eom = true;
        }
      } else if (_i_am_sending) {
        sm_trace(kStateTextId, "VOTING, was sending");
        // A middle piece of the service's own answer has come back. The callback pipe ignores such
        // a piece in attach, and with_answer then takes the next one from the service.
        qdgl_gs_peer_request r(callback_peer(), qdgl_gs_peer_request::non_blocking);
        r << m;
        with_answer(r);
        set_state(QDGL_GSCB_VOTING_STATE);
        _was_eom = false;
      } else {
        sm_trace(kStateTextId, "VOTING, !is_eom() and not sending");
        // A longer text from another member is still arriving. The service reads this piece, and
        // extract gives an empty message once the piece is used up.
        qdgl_gs_peer_request r(callback_peer(), qdgl_gs_peer_request::blocking);
        forward_traced(r);
        with_answer(r);
        qdgl_gs_check(_state != QDGL_GSCB_IDLE_STATE, "_state != QDGL_GSCB_IDLE_STATE");
        set_state(QDGL_GSCB_VOTING_STATE);
        _was_eom = false;
      }
      break;
    }
    default:
      qdgl_gs_check(false, "(bool(0))");
      back_to_idle();
      break;
  }
}

void qdgl_gscb_state_machine::next_state(const gvk_approved_notification_t* n) {
  // Approved and rejected notifications have the same C++ type, so overloading cannot tell them
  // apart and the type field decides.
  if (n->gs_notification_type == GVK_REJECTED_NOTIFICATION) {
    rejected(n);
  } else {
    approved(n);
  }
  // Written after the outcome has been handled, so the file already counts this protocol.
  report();
}

void qdgl_gscb_state_machine::approved(const gvk_approved_notification_t* n) {
  const sm_scope scope(this, "approved");
  const uint32_t summary = n->gs_summary_code;
  update([&](qdgl_gscb_statistics& st) { st.count_approved(summary); });
  switch (_state) {
    case QDGL_GSCB_IDLE_STATE: qdgl_gs_check(false, "(bool(0))"); break;
    case QDGL_GSCB_PROPOSING_STATE: {
      // While the own text is going out, this member votes only continue, so an explicit approval
      // is not expected here. A failed check is counted and the outcome is still passed on.
      qdgl_gs_check(!(summary & GVK_EXPLICIT_APPROVE),
                    "!(notif->gs_summary_code & GVK_EXPLICIT_APPROVE)");
      qdgl_gs_check((summary & GVK_DEFAULT_APPROVE) != 0,
                    "notif->gs_summary_code & GVK_DEFAULT_APPROVE");
      qdgl_gs_check(!_was_eom, "!was_eom()");
      {
        // The service hears of the abort, then reads the outcome.
        qdgl_gs_peer_request r(callback_peer(), qdgl_gs_peer_request::blocking);
        if (!_was_eom) abort_service(r);
        r << n;
        r.finish();
      }
      if (i_was_proposer()) {
        qdgl_gs_check(false, "(bool(0))");
        // The proposer may still be writing, so the rest of its text is dropped before it is told
        // the outcome.
        tell_proposer(n, true);
      }
      back_to_idle();
      break;
    }
    case QDGL_GSCB_VOTING_STATE: {
      update_cluster_state(n->gs_proposal);
      if (summary & GVK_EXPLICIT_APPROVE) {
        {
          qdgl_gs_peer_request r(callback_peer(), qdgl_gs_peer_request::blocking);
          // In an explicit approval the text has normally ended, and the outcome gets its words.
          // Otherwise only the message is attached, as a further piece of the text being read.
          if (_was_eom) {
            r << n;
          } else {
            qdgl_gs_check(false, "(bool(0))");
            r << message_of(n->gs_proposal);
          }
          r.finish();
        }
      } else {
        sm_trace(kStateTextId, "approved by default");
        qdgl_gs_peer_request r(callback_peer(), qdgl_gs_peer_request::blocking);
        // A default approval can come in the middle of a text. The service must leave that text
        // first, or it would read the outcome as part of it.
        if (!_was_eom) {
          sm_trace(kStateTextId, "approved notif - abort receiver first");
          abort_service(r);
        }
        sm_trace(kStateTextId, "approved by default - forward message");
        r << n;
        r.finish();
      }
      // Nothing has to be dropped: the state changes from PROPOSING to VOTING only when the last
      // piece of the own text has come back.
      if (i_was_proposer()) tell_proposer(n, false);
      back_to_idle();
      break;
    }
    default:
      qdgl_gs_check(false, "(bool(0))");
      back_to_idle();
      break;
  }
}

void qdgl_gscb_state_machine::rejected(const gvk_rejected_notification_t* n) {
  const sm_scope scope(this, "rejected");
  const uint32_t summary = n->gs_summary_code;
  update([&](qdgl_gscb_statistics& st) { st.count_rejected(summary); });
  switch (_state) {
    case QDGL_GSCB_IDLE_STATE: qdgl_gs_check(false, "(bool(0))"); break;
    case QDGL_GSCB_PROPOSING_STATE: {
      if (summary & GVK_EXPLICIT_REJECT) qdgl_gs_check(false, "(bool(0))");
      {
        qdgl_gs_peer_request r(callback_peer(), qdgl_gs_peer_request::blocking);
        if (!_was_eom) abort_service(r);
        write_outcome(r, n);
        r.finish();
      }
      if (i_was_proposer()) {
        qdgl_gs_check((summary & GVK_TIME_LIMIT_EXCEEDED) != 0,
                      "notif->gs_summary_code & GVK_TIME_LIMIT_EXCEEDED");
        qdgl_gs_check(_i_am_sending, "_i_am_sending");
        // The rest is dropped only if pieces were still to come. Otherwise drop_pieces could wait
        // for a piece that nobody writes.
        tell_proposer(n, _i_am_sending);
      }
      back_to_idle();
      break;
    }
    case QDGL_GSCB_VOTING_STATE: {
      if (summary & GVK_EXPLICIT_REJECT) qdgl_gs_check(_was_eom, "was_eom()");
      {
        qdgl_gs_peer_request r(callback_peer(), qdgl_gs_peer_request::blocking);
        // For a protocol of this member, the remaining pieces in the callback pipe are taken out
        // and dropped. For another member's, the service is in the middle of reading, and its read
        // is broken off. Either way the pipe is ready for the outcome.
        if (!_was_eom) {
          if (i_was_sender(n->gs_proposal != nullptr ? n->gs_proposal->gs_proposed_by
                                                     : gvk_provider_t{-1}))
            drop_pieces(r);
          else
            abort_service(r);
        }
        write_outcome(r, n);
        r.finish();
      }
      if (i_was_proposer()) tell_proposer(n, false);
      back_to_idle();
      break;
    }
    default:
      qdgl_gs_check(false, "(bool(0))");
      back_to_idle();
      break;
  }
}

void qdgl_gscb_state_machine::next_state(const gvk_announcement_notification_t* n) {
  const sm_scope scope(this, "announcement");
  update([](qdgl_gscb_statistics& st) { ++st.num_announcement_cb; });
  if (n->gs_summary_code == GVK_GROUP_SERVICES_HAS_DIED_HORRIBLY) {
    // Comes first: it sets the flag that makes run_dispatch leave its loop and keeps
    // propose_again_if_due from sending.
    shutdown();
    _propose_again = false;  // the waiting requester is ended below
    qdgl_gs_peer_request r(callback_peer(), qdgl_gs_peer_request::blocking);
    switch (_state) {
      case QDGL_GSCB_IDLE_STATE: r << n; break;
      case QDGL_GSCB_PROPOSING_STATE: {
        qdgl_gs_check(!_was_eom, "!was_eom()");
        // Both sides are in the middle of a text here: the service reads a piece while the
        // proposer may be writing the next. The service is aborted and the proposer's text drained
        // before either is told of the shutdown.
        abort_service(r);
        qdgl_gs_check(i_was_proposer(), "i_was_proposer()");
        {
          qdgl_gs_peer_reply rp(proposal_peer(), qdgl_gs_peer_reply::non_blocking);
          drop_pieces(rp);
          restart_own_text(rp);
          rp << n;
          // The proposer's text ends (empty) so that its read returns.
          rp.attach(nullptr);
          rp.end_of_reply();
        }
        r << n;
        break;
      }
      case QDGL_GSCB_VOTING_STATE:
        // A service that is sending has its remaining pieces dropped, and one that is reading has
        // its read aborted. If the text had ended, the shutdown text can follow directly.
        if (_i_am_sending)
          drop_pieces(r);
        else if (!_was_eom)
          abort_service(r);
        r << n;
        break;
      default: qdgl_gs_check(false, "(bool(0))"); break;
    }
    // A requester still waiting for an outcome would wait for ever: its
    // text ends empty (the group is gone).
    if (_state != QDGL_GSCB_PROPOSING_STATE && proposal_peer().request_waiting()) {
      qdgl_gs_peer_reply rp(proposal_peer(), qdgl_gs_peer_reply::non_blocking);
      restart_own_text(rp);
      rp.attach(nullptr);
      rp.end_of_reply();
    }
  } else {
    if (_state != QDGL_GSCB_IDLE_STATE) qdgl_gs_check(false, "(bool(0))");
  }
  report();
}

void qdgl_gscb_state_machine::next_state(const gvk_delayed_error_notification_t* n) {
  const sm_scope scope(this, "delayed error");
  update([](qdgl_gscb_statistics& st) { ++st.num_delayed_error_cb; });
  // A collision is no error: another protocol (which may still run here)
  // went first, and the request is proposed again.
  if (n->gs_protocol_type == GVK_PROVIDER_MESSAGE && n->gs_delayed_return_code == GVK_COLLIDE) {
    // The state stays as it is, because the protocol that went first may be in any state. The
    // proposer goes on waiting and does not learn of the collision.
    propose_again_later();
    return;
  }
  qdgl_gs_check(_state == QDGL_GSCB_IDLE_STATE, "_state == QDGL_GSCB_IDLE_STATE");
  // Only a provider message has a proposer waiting for its outcome; the
  // text of any other failed request would stay in the proposal pipe and
  // be sent in front of the next request.
  if (n->gs_protocol_type != GVK_PROVIDER_MESSAGE) return;
  end_request_with_delayed_error();
}

void qdgl_gscb_state_machine::end_request_with_delayed_error() {
  qdgl_gs_peer_reply rp(proposal_peer(), qdgl_gs_peer_reply::non_blocking);
  // The typed null picks the overload for delayed errors; the notification itself is not needed
  // for the text.
  rp << static_cast<const gvk_delayed_error_notification_t*>(nullptr);
  rp.end_of_reply();
}

void qdgl_gscb_state_machine::propose_again_later() {
  // Only sets a time and does not sleep as the pipe's send_message does, since the dispatch thread
  // has to keep serving the protocol that went first.
  const unsigned long ms =
      static_cast<qdgl_gs_proposal_pipe&>(proposal_peer().pipe()).collision_wait_ms();
  if (trcevents & kStateBit)
    qdgl_trc_printf(kStateHook, kStateTextId, this,
                    "delayed GVK_COLLIDE, to propose again in %d ms", static_cast<int>(ms));
  _propose_again = true;
  _propose_again_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

void qdgl_gscb_state_machine::propose_again_if_due() {
  // Looked at after each dispatch call, so the new attempt comes at the first return after the due
  // time, not exactly on it.
  if (!_propose_again || shutting_down() || std::chrono::steady_clock::now() < _propose_again_at)
    return;
  _propose_again = false;
  // Sends the message the pipe still holds. The flag is cleared before, so only a new collision
  // plans another attempt.
  const int32_t rc = static_cast<qdgl_gs_proposal_pipe&>(proposal_peer().pipe()).send_again();
  if (rc == GVK_OK) return;
  if (rc == GVK_COLLIDE) {
    propose_again_later();
    return;
  }
  if (trcevents & kStateBit)
    qdgl_trc_printf(kStateHook, kStateTextId, this, "gvk_send_message error = %d", rc);
  // The request cannot be sent, so no notification will bring an outcome. The error text ends the
  // proposer's wait in its place.
  end_request_with_delayed_error();
}

void qdgl_gscb_state_machine::next_state(const gvk_responsiveness_notification_t*) {
  const sm_scope scope(this, "responsiveness");
  update([](qdgl_gscb_statistics& st) { ++st.num_responsiveness_cb; });
  qdgl_gs_check(_state == QDGL_GSCB_IDLE_STATE, "_state == QDGL_GSCB_IDLE_STATE");
  qdgl_gs_check(_was_eom, "was_eom()");
}

void qdgl_gscb_state_machine::next_state(const gvk_merge_notification_t*) {
  const sm_scope scope(this, "merge");
  update([](qdgl_gscb_statistics& st) { ++st.num_merge_cb; });
}

void qdgl_gscb_state_machine::shutdown() {
  const life_scope scope(kShutdownId);
  // Installed before the flag is set, so faults during the shutdown already end the process
  // quietly.
  qdgl_gs_trc_exp::quiet_termination();
  _shutting_down = 1;
}

void qdgl_gscb_state_machine::shutdown_completed() {
  const life_scope scope(kCompletedId);
  sema_shutdown_completed.post();
}

void qdgl_gscb_state_machine::wait_for_shutdown() {
  const life_scope scope(kWaitId);
  sema_shutdown_completed.wait();
}

bool qdgl_gscb_state_machine::wait_for_shutdown(long ms) {
  const life_scope scope(kWaitId);
  // False means that the time ran out, not that the shutdown failed; the caller may wait again.
  return sema_shutdown_completed.wait(ms) == qdgl_wait_acquired;
}

void qdgl_gscb_state_machine::dispatch_starting() {
  // Must run before the thread is started. If the thread could end first, this reset would wipe
  // out its post and end_dispatch would wait in vain.
  sema_dispatch_ended.reset();
  g_dispatch_stop = 0;
  g_dispatch_running = 1;
}

void qdgl_gscb_state_machine::dispatch_not_started() {
  // Undoes dispatch_starting when no thread came to life: end_dispatch then returns at once, and
  // the post releases anyone already waiting.
  g_dispatch_running = 0;
  sema_dispatch_ended.post();
}

bool qdgl_gscb_state_machine::end_dispatch(long ms) {
  // Started and not yet seen to end: the wait on its last post orders
  // everything the thread did before whatever the caller frees next.
  if (g_dispatch_running.load() == 0) return true;
  // The thread sees the flag at its next loop test, normally after one poll of up to 100 ms; a
  // callback that is still running delays it. After a false result the running flag stays 1, so
  // the call can be repeated.
  g_dispatch_stop = 1;
  if (sema_dispatch_ended.wait(ms) != qdgl_wait_acquired) return false;
  g_dispatch_running = 0;
  return true;
}

void qdgl_gscb_state_machine::run_dispatch() {
  if (trcevents & kLifeBit) qdgl_trc_write(kLifeHook, kThreadId, 0);
  qdgl_gscb_state_machine& sm = state_machine();
  while (g_dispatch_stop.load() == 0) {
    try {
      const int32_t rc = qdgl_gs_os().dispatch_timed(kDispatchPollMs);
      // Tested right after the dispatch call, so a shutdown set by a callback ends the loop before
      // another proposal is sent.
      if (sm.shutting_down()) break;
      sm.propose_again_if_due();
      // Without a session every call returns at once: pause instead of
      // spinning until the shutdown or the end is asked for.
      if (rc != GVK_OK && rc != GVK_TIMED_OUT)
        qdgl_gs_os().sleep(static_cast<int>(kDispatchPollMs));
    } catch (...) {
      // The exception is counted and the loop goes on, so one failed round does not end the
      // dispatching.
      qdgl_gs_warning::warning().log();
    }
  }
  // Quits only after the loop, when no further dispatch call will use the session, and before the
  // waiters are told that the shutdown is complete.
  if (sm._quit_wanted.load() != 0) qdgl_gs_os().quit();
  if (sm.shutting_down()) shutdown_completed();
  if (trcevents & kLifeBit) qdgl_trc_exit(kThreadId, kLifeExit, kLifeBit);
  // Has to stay the last step: once end_dispatch gets this post, its caller may free what the
  // thread has used.
  sema_dispatch_ended.post();
}

// ---- callbacks ------------------------------------------------------------

namespace {

// Runs one notification through the state machine; nothing it throws
// leaves into the client library.
template <class N>
void deliver(const N* n) {
  try {
    // The notification's type picks the next_state overload; the machine is created by the first
    // notification if nothing has asked for it before.
    qdgl_gscb_state_machine::state_machine().next_state(n);
  } catch (...) {
    if (trcevents & kWarnBit)
      qdgl_trc_printf(0x02030000u, kCallId, nullptr, "%s", "exception in a callback");
    qdgl_gs_warning::warning().log();
  }
}

}  // namespace

int32_t qdgl_gscb_responsiveness_cb(const gvk_responsiveness_notification_t* n) {
  deliver(n);
  // Answers 1 even when deliver has caught an exception, so a failure in the state machine does
  // not change the reply.
  return 1;
}
void qdgl_gscb_delayed_error_cb(const gvk_delayed_error_notification_t* n) { deliver(n); }
void qdgl_gscb_n_phase_cb(const gvk_n_phase_notification_t* n) { deliver(n); }
void qdgl_gscb_approved_cb(const gvk_approved_notification_t* n) { deliver(n); }
void qdgl_gscb_rejected_cb(const gvk_rejected_notification_t* n) { deliver(n); }
void qdgl_gscb_announce_cb(const gvk_announcement_notification_t* n) { deliver(n); }
void qdgl_gscb_merge_cb(const gvk_merge_notification_t* n) { deliver(n); }

void qdgl_gscb_dispatch_thread(void*) { qdgl_gscb_state_machine::run_dispatch(); }

QDGL_NAMESPACE_END
