// Notification texts and statistics of the core group-services wrapper.
#include "qdgl_gscb.h"

#include <string.h>

#include "qdgl_gs_os.h"
#include "qdgl_gs_trc.h"
#include "qdgl_trc_printf.h"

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

uint32_t count_of(const gvk_provider_list_t* l) { return l != nullptr ? l->gs_count : 0; }

// The first current provider that is not the leaving one, when there is one.
bool first_other(const gvk_provider_list_t* current, const gvk_provider_list_t* changing,
                 gvk_provider_t* out) {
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
  const gvk_proposal_t* p = n->gs_proposal;
  out << "n_phase " << static_cast<unsigned long>(p->gs_phase_number) << " ";
  out << ((n->gs_summary_code & GVK_DEFAULT_APPROVE) ? "by_default " : "explicit ");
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
  if (p->gs_phase_number == 1) {
    const gvk_provider_list_t* current = p->gs_current_providers;
    const gvk_provider_list_t* changing = p->gs_changing_providers;
    gvk_provider_t other;
    switch (n->gs_protocol_type) {
      case GVK_JOIN:
        out << "join ";
        if (count_of(current) != 0)
          out << static_cast<int>(current->gs_count) << " " << current->gs_providers[0];
        else
          out << 0 << " ";
        break;
      case GVK_LEAVE: {
        qdgl_gs_check(count_of(changing) == 1,
                      "notif->gs_proposal->gs_changing_providers->gs_count == 1");
        const bool local = count_of(changing) > 0 && changing->gs_providers[0].gs_provider_id ==
                                                         actions.local_id().gs_provider_id;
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

void qdgl_gscb_statistics::count_approved(uint32_t summary) {
  ++num_approve_cb;
  if (!(summary & GVK_DEFAULT_APPROVE)) return;
  ++num_default_approve;
  if (summary & GVK_TIME_LIMIT_EXCEEDED)
    ++num_time_limit_exceeded_approve;
  else if (summary & GVK_PROVIDER_FAILED)
    ++num_provider_failed_approve;
}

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

std::mutex& qdgl_gscb_state_machine::lock() {
  static std::mutex m;
  return m;
}

void qdgl_gscb_state_machine::report(qdgl_gscb_statistics& copy) {
  std::lock_guard<std::mutex> hold(lock());
  copy = statistics;
}

void qdgl_gscb_state_machine::report() noexcept {
  try {
    char* name = nullptr;
    if (qdgl_gs_os().get_name(qdcf_name_trc, "qdgl_gs.trc", &name) != 0 || name == nullptr)
      throw exc_postcondition_failed_t(__FILE__, __LINE__, "exc_postcondition_failed");
    struct owned {
      char* p;
      ~owned() { qdgl_gs_os().free_name(p); }
    } const hold{name};
    qdgl_gscb_statistics copy;
    report(copy);
    qdgl_output_file file(name, qdgl_output_file::mode_overwrite);
    file << copy << "\r\n";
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

QDGL_NAMESPACE_END
