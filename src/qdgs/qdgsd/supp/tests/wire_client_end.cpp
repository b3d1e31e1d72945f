// The client end of the wire tests (wire_client_end.h).
#include "wire_client_end.h"

#include <cstring>

#include "gvk_fake_channel.h"
#include "gvk_internal.h"

namespace wireclient {
namespace {

// What the callbacks saw, one line of text per call in order of arrival. Start empties it, and a
// test reads or clears it through Seen.
std::vector<std::string> seen;
// What on_responsiveness returns to the library. Start puts it back to 1, so one test's setting
// does not reach the next.
int32_t answer = 1;

// Writes each provider as instance/node, separated by spaces: instances 7 and 8 on nodes 3 and 4
// give "[7/3 8/4]". A null list and an empty one both give "[]".
std::string ids(const gvk_provider_list_t* l) {
  std::string s = "[";
  for (uint32_t i = 0; l && i < l->gs_count; i++)
    s += (i ? " " : "") + std::to_string(l->gs_providers[i].gs_instance_number) + "/" +
         std::to_string(l->gs_providers[i].gs_node_number);
  return s + "]";
}
// A null value gives "none" while one of length 0 gives "[]", so a test can tell them apart. The
// text is taken by length, not up to a zero byte.
std::string value(const gvk_state_value_t* v) {
  return v ? "[" + std::string(v->gs_state, static_cast<size_t>(v->gs_length)) + "]" : "none";
}
// Leave, expel and message parts appear only when their pointers are set; the two state values are
// written every time, as "none" when absent. Expected strings in tests depend on this order and
// spacing.
std::string proposal(const gvk_proposal_t* p) {
  std::string s =
      " phases=" + std::to_string(p->gs_phase_first) + "/" + std::to_string(p->gs_phase_number) +
      " by=" + std::to_string(p->gs_proposed_by.gs_instance_number) + "/" +
      std::to_string(p->gs_proposed_by.gs_node_number) +
      " changed=" + std::to_string(p->gs_what_changed) +
      " current=" + ids(p->gs_current_providers) + " changing=" + ids(p->gs_changing_providers);
  if (p->gs_leave_info) {
    s += " leave=";
    // Entries are provider id/leave code, not instance/node, and each ends in a comma: 5/1 and 6/2
    // give " leave=5/1,6/2,".
    for (uint32_t i = 0; i < p->gs_leave_info->gs_count; i++)
      s += std::to_string(p->gs_leave_info->gs_leave_entries[i].gs_provider.gs_provider_id) + "/" +
           std::to_string(p->gs_leave_info->gs_leave_entries[i].gs_leave_code) + ",";
  }
  if (p->gs_expel_info)
    s += " expel=" + std::to_string(p->gs_expel_info->gs_deactivate_phase) + "[" +
         std::string(p->gs_expel_info->gs_deactivate_flag,
                     p->gs_expel_info->gs_deactivate_flag_length) +
         "]";
  s += " state=" + value(p->gs_current_state_value) +
       " proposed=" + value(p->gs_proposed_state_value);
  if (p->gs_provider_message)
    s += " message=[" +
         std::string(p->gs_provider_message->gs_message,
                     static_cast<size_t>(p->gs_provider_message->gs_length)) +
         "]";
  return s;
}
// The common start of the provider lines. Callers pass the protocol type as the request; an
// announcement passes a fixed 0.
std::string head(const char* what, int32_t token, uint32_t request, uint32_t summary) {
  return std::string(what) + " token=" + std::to_string(token) +
         " request=" + std::to_string(request) + " summary=" + std::to_string(summary);
}

void on_n_phase(const gvk_n_phase_notification_t* n) {
  seen.push_back(head("n-phase", n->gs_provider_token, n->gs_protocol_type, n->gs_summary_code) +
                 proposal(n->gs_proposal));
}
// Provider registers this for two callbacks, so the notification type picks the word: anything but
// GVK_APPROVED_NOTIFICATION reads "rejected".
void on_approved(const gvk_approved_notification_t* n) {
  seen.push_back(
      head(n->gs_notification_type == GVK_APPROVED_NOTIFICATION ? "approved" : "rejected",
           n->gs_provider_token, n->gs_protocol_type, n->gs_summary_code) +
      proposal(n->gs_proposal));
}
void on_announcement(const gvk_announcement_notification_t* n) {
  seen.push_back(head("announcement", n->gs_provider_token, 0, n->gs_summary_code) +
                 " affected=" + ids(n->gs_affected_providers));
}
void on_merge(const gvk_merge_notification_t*) { seen.push_back("merge"); }
void on_subscription(const gvk_subscription_notification_t* n) {
  seen.push_back("subscription token=" + std::to_string(n->gs_subscriber_token) +
                 " kind=" + std::to_string(n->gs_subscription_kind) + " current=" +
                 ids(n->gs_current_providers) + " changing=" + ids(n->gs_changing_providers) +
                 " state=" + value(n->gs_current_state_value));
}
int32_t on_responsiveness(const gvk_responsiveness_notification_t* n) {
  seen.push_back("responsiveness type=" + std::to_string(n->gs_responsiveness_type) +
                 " interval=" + std::to_string(n->gs_responsiveness_interval) +
                 " limit=" + std::to_string(n->gs_responsiveness_response_time_limit) +
                 " counter=" + std::to_string(n->gs_counter_location) + "/" +
                 std::to_string(n->gs_counter_length));
  return answer;
}
void on_query(const gvk_query_notification_t* n) {
  seen.push_back("query detail=" + std::to_string(n->gs_query_detail) +
                 " target=" + std::to_string(n->gs_query_target) + " mask=" +
                 std::to_string(n->gs_query_detail_mask) + " [" + n->gs_query_output + "]");
}
// The failing request is untyped, so the protocol type decides which struct it is read as. Types
// other than join and leave record only token, request and return code.
void on_delayed_error(const gvk_delayed_error_notification_t* n) {
  std::string s = "delayed-error token=" + std::to_string(n->gs_provider_token) +
                  " request=" + std::to_string(n->gs_protocol_type) +
                  " rc=" + std::to_string(n->gs_delayed_return_code);
  if (n->gs_protocol_type == GVK_JOIN) {
    const auto* r = static_cast<const gvk_join_request_t*>(n->gs_failing_request);
    const gvk_group_attributes_t* a = r->gs_group_attributes;
    s += " group=" + std::string(a->gs_group_name) + " local=" + r->gs_provider_local_name +
         " instance=" + std::to_string(r->gs_provider_instance_number) +
         " phases=" + std::to_string(a->gs_num_phases) +
         " vote=" + std::to_string(a->gs_group_default_vote) +
         " limit=" + std::to_string(a->gs_time_limit);
  } else if (n->gs_protocol_type == GVK_LEAVE) {
    const auto* r = static_cast<const gvk_leave_request_t*>(n->gs_failing_request);
    s +=
        " phases=" + std::to_string(r->gs_num_phases) + " code=" + std::to_string(r->gs_leave_code);
  }
  seen.push_back(s);
}

}  // namespace

// The lines seen are cleared after the channel has started, so a test begins with an empty list
// whatever starting did.
void Start() {
  qdgs_reset_os();
  fake_channel::start(on_responsiveness, on_delayed_error, on_query);
  seen.clear();
  answer = 1;
}

// Empties both directions of the fake channel, so no block is left over for the next test. The
// lines seen stay readable until the next Start.
void Stop() {
  free_all_groups();
  fake_channel::written.clear();
  fake_channel::next.clear();
  qdgs_reset_os();
}

// Swapping empties the channel's list, so each call returns only the blocks written since the one
// before.
std::vector<std::string> Written() {
  std::vector<std::string> w;
  w.swap(fake_channel::written);
  return w;
}

// Makes a joined provider by filling the library's group entry directly, with no join exchange.
// Current and transient token both become {sequence, count}, so 5 and 2 give {5, 2} in each.
int32_t Provider(uint32_t sequence, uint32_t count, int32_t provider_id, bool vote_due) {
  int token = alloc_grp_info();
  grp_callbacks callbacks{on_n_phase, on_approved, on_approved, on_announcement, on_merge, nullptr};
  store_join_callbacks(token, &callbacks);
  grp_info* g = get_grp_info(token);
  // Assigned, not added: the entry holds exactly these flags. A due vote also needs an active
  // protocol, so the two are set together.
  g->flags = GRP_JOINED | (vote_due ? GRP_PROTOCOL_ACTIVE | GRP_VOTE_DUE : 0);
  g->current_token[0] = g->transient_token[0] = sequence;
  g->current_token[1] = g->transient_token[1] = count;
  g->provider.gs_provider_id = provider_id;
  return token;
}

// Like Provider, sets the entry's state directly: it counts as subscribed at once, without a
// Confirm.
int32_t Subscriber() {
  int token = alloc_grp_info();
  store_subscribe_callback(token, on_subscription);
  get_grp_info(token)->flags = GRP_SUBSCRIBED;
  return token;
}

// Replaces all the entry's flags, and does nothing when the token has no entry.
void Confirm(int32_t token) {
  if (grp_info* g = get_grp_info(token)) g->flags = GRP_SUBSCRIBED;
}

// Sends an init message through the library's own writer and returns the block that reached the
// channel, or an empty string if none did.
std::string InitBlock(uint32_t pid, const gvk_responsiveness_t& resp, const char* script,
                      int32_t version, const char* directory) {
  // The script's length includes its terminator, the directory's does not; the 1 added to the body
  // makes up for that. Script "run" and directory "/tmp" give 4 + 4 + 1 bytes after the fixed
  // part, and a null script gives 0 + 4 + 1.
  long d = script ? static_cast<long>(strlen(script)) + 1 : 0;
  long w = static_cast<long>(strlen(directory));
  std::string body(kgs::init::kFixed + d + w + 1, '\0');
  fill_init(body.data(), pid, resp, script, d, version, directory, w);
  // The header's length counts the body alone and has 16 bits, so script and directory must keep
  // the body within 65535 bytes.
  kgs_msg_hdr header{KGS_INIT_MSG, static_cast<uint16_t>(body.size())};
  write_comm(&header, body.data());
  // This also takes blocks written earlier and not yet collected; only the last is returned, so
  // call Written first if those matter.
  std::vector<std::string> w_blocks = Written();
  return w_blocks.empty() ? std::string() : w_blocks.back();
}

// Queues the block as the channel's next input and lets the library read it. The result is the
// library's return code; what the callbacks made of the block is in Seen.
int32_t Dispatch(const std::string& block) {
  fake_channel::next = block;
  return gvk_dispatch_timed(0xFFFFFFFFu);
}

// A reference to the live list: later callbacks add to it, and a test may clear it between
// dispatches.
std::vector<std::string>& Seen() { return seen; }

// Holds for every later responsiveness notification until set again or until Start.
void SetResponsivenessAnswer(int32_t a) { answer = a; }

}  // namespace wireclient
