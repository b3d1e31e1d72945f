// Notification texts and statistics of the core group-services wrapper.
#include "qdgl_gscb.h"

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

void qdgl_gs_reply_delayed_error_text(qdgl_gs_text_sink& s) {
  s.words() << "delayed error occured";
  s.attach(nullptr);
}

QDGL_NAMESPACE_END
