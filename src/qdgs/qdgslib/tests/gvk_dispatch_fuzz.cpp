// Fuzzing of the dispatch path: one message in as the daemon's notification,
// the callbacks out.  The session is replaced through the library's seam;
// groups of every kind are set up first.  Built as a libFuzzer target with
// Clang (-fsanitize=fuzzer) and run as a bounded table of generated inputs
// by gvk_dispatch_fuzz_test.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "gvk_fake_channel.h"
#include "gvk_internal.h"

// What the callbacks read, kept so that the reads stay.
uint32_t gvk_fuzz_sink;

namespace {

// The callbacks read everything they are handed.
uint32_t& sink = gvk_fuzz_sink;
void touch_list(const gvk_provider_list_t* l) {
  if (l)
    for (uint32_t i = 0; i < l->gs_count; i++) sink += l->gs_providers[i].gs_provider_id;
}
void touch_bytes(const char* p, int32_t n) {
  for (int32_t i = 0; p && i < n; i++) sink += static_cast<unsigned char>(p[i]);
}
void touch(const gvk_proposal_t* p) {
  touch_list(p->gs_current_providers);
  touch_list(p->gs_changing_providers);
  if (p->gs_leave_info)
    for (uint32_t i = 0; i < p->gs_leave_info->gs_count; i++)
      sink += p->gs_leave_info->gs_leave_entries[i].gs_leave_code;
  if (p->gs_expel_info)
    touch_bytes(p->gs_expel_info->gs_deactivate_flag,
                static_cast<int32_t>(p->gs_expel_info->gs_deactivate_flag_length + 1));
  for (auto* s : {p->gs_current_state_value, p->gs_proposed_state_value, p->gs_source_state_value})
    if (s) touch_bytes(s->gs_state, s->gs_length);
  if (p->gs_provider_message)
    touch_bytes(p->gs_provider_message->gs_message, p->gs_provider_message->gs_length);
}
void n_phase(const gvk_n_phase_notification_t* n) {
  touch(n->gs_proposal);
  gvk_vote(n->gs_provider_token, 1, nullptr, nullptr, 0);
}
void approved(const gvk_approved_notification_t* n) { touch(n->gs_proposal); }
void announcement(const gvk_announcement_notification_t* n) {
  touch_list(n->gs_affected_providers);
}
void subscription(const gvk_subscription_notification_t* n) {
  touch_list(n->gs_current_providers);
  touch_list(n->gs_changing_providers);
  if (n->gs_current_state_value)
    touch_bytes(n->gs_current_state_value->gs_state, n->gs_current_state_value->gs_length);
  if (n->gs_special_data)
    touch_bytes(n->gs_special_data->gs_data, static_cast<int32_t>(n->gs_special_data->gs_length));
}
void delayed_error(const gvk_delayed_error_notification_t* n) { sink += n->gs_delayed_return_code; }
void query(const gvk_query_notification_t* n) {
  for (const char* p = n->gs_query_output; *p; p++) sink += *p;
}
int32_t responsiveness(const gvk_responsiveness_notification_t* n) { return 1; }

void set_up() {
  fake_channel::start(responsiveness, delayed_error, query);
  // Tokens 0 and 1 providers (1 joined), 2 and 3 subscribers (3 confirmed).
  for (int i = 0; i < 4; i++) alloc_grp_info();
  grp_callbacks provider{n_phase, approved, approved, announcement, nullptr, nullptr};
  store_join_callbacks(0, &provider);
  store_join_callbacks(1, &provider);
  get_grp_info(1)->flags = GRP_JOINED;
  get_grp_info(1)->provider.gs_provider_id = 0x00030005;
  store_subscribe_callback(2, subscription);
  store_subscribe_callback(3, subscription);
  get_grp_info(3)->flags = GRP_SUBSCRIBED;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  set_up();
  fake_channel::next.assign(reinterpret_cast<const char*>(data), size);
  int32_t rc = gvk_dispatch_timed(0xFFFFFFFFu);
  if (rc != 0 && rc != GVK_OUT_OF_MEMORY && rc != GVK_UNKNOWN_TOKEN && rc != GVK_BAD_NOTIFICATION)
    abort();
  return 0;
}
