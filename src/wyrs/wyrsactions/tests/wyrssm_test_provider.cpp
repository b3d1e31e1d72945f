// wyrssm_test_provider: a foreign provider of the resource services' group
// of all nodes, for the cluster test.  Run in a node's environment:
//
//   wyrssm_test_provider INSTANCE GROUP TEXT [--message]
//
// joins GROUP (the resource services' attributes) as provider INSTANCE,
// proposes the state value TEXT in one phase (approved without votes) and
// then in two phases (it votes approve in its own phase), waits for each
// outcome and leaves by ending.  Prints "joined", then "one-phase
// approved|rejected" and "two-phase approved|rejected", each on a line;
// exit status 0, 1 when a step failed or timed out (20 s each).  With
// --message it sends TEXT once as a provider message instead and prints
// "message approved|rejected".
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <string>

#include "gvk.h"
#include "wyrssm_gs.h"

namespace {

std::atomic<int> g_joined{0};   // 1 approved, -1 rejected
std::atomic<int> g_outcome{0};  // of the state change: 1 approved, -1 rejected
int32_t g_token = -1;

void n_phase(const gvk_n_phase_notification_t*) { gvk_vote(g_token, 1, nullptr, nullptr, 0); }

void approved(const gvk_approved_notification_t* n) {
  if (n->gs_protocol_type == GVK_JOIN && g_joined.load() == 0) g_joined = 1;
  if (n->gs_protocol_type == GVK_STATE_VALUE_CHANGE || n->gs_protocol_type == GVK_PROVIDER_MESSAGE) g_outcome = 1;
}

void rejected(const gvk_rejected_notification_t* n) {
  if (n->gs_protocol_type == GVK_JOIN && g_joined.load() == 0) g_joined = -1;
  if (n->gs_protocol_type == GVK_STATE_VALUE_CHANGE || n->gs_protocol_type == GVK_PROVIDER_MESSAGE) g_outcome = -1;
}

void announcement(const gvk_announcement_notification_t*) {}
void merge(const gvk_merge_notification_t*) {}
int32_t responsiveness(const gvk_responsiveness_notification_t*) { return 1; }
void delayed(const gvk_delayed_error_notification_t*) {}

// Dispatches until *flag is non-zero or 20 s passed: its value, 0 on time-out.
int dispatch_until(const std::atomic<int>& flag) {
  const time_t end = time(nullptr) + 20;
  while (flag.load() == 0 && time(nullptr) < end) gvk_dispatch_timed(100);
  return flag.load();
}

}  // namespace

int main(int argc, char** argv) {
  const bool message = argc == 5 && strcmp(argv[4], "--message") == 0;
  if (argc != 4 && !message) {
    fprintf(stderr, "usage: wyrssm_test_provider INSTANCE GROUP TEXT [--message]\n");
    return 2;
  }
  gvk_responsiveness_t resp{};
  resp.gs_responsiveness_type = 1;
  resp.gs_responsiveness_interval = 300;
  resp.gs_responsiveness_response_time_limit = 300;
  int32_t descriptor = -1;
  if (gvk_init(&descriptor, 0, &resp, "/dev/null", responsiveness, delayed, nullptr) != 0) return 1;
  std::string group = argv[2];
  char source[1] = {0};
  char local[] = "WYRSSM_TEST";
  gvk_group_attributes_t a = wyrssm_group_attributes(group.data(), source);
  gvk_join_request_t j{};
  j.gs_group_attributes = &a;
  j.gs_provider_instance_number = static_cast<int16_t>(atoi(argv[1]));
  j.gs_provider_local_name = local;
  j.gs_n_phase_protocol_callback = n_phase;
  j.gs_protocol_approved_callback = approved;
  j.gs_protocol_rejected_callback = rejected;
  j.gs_protocol_announcement_callback = announcement;
  j.gs_protocol_merge_callback = merge;
  if (gvk_join(&g_token, &j) != 0 || dispatch_until(g_joined) != 1) return 1;
  printf("joined\n");
  fflush(stdout);
  std::string text = argv[3];
  if (message) {
    gvk_message_request_t m{};
    m.gs_num_phases = 1;
    m.gs_time_limit = 10;
    m.gs_message.gs_length = static_cast<int32_t>(text.size() + 1);
    m.gs_message.gs_message = text.data();
    if (gvk_send_message(g_token, &m) != 0) return 1;
    const int outcome = dispatch_until(g_outcome);
    if (outcome == 0) return 1;
    printf("message %s\n", outcome > 0 ? "approved" : "rejected");
    return 0;
  }
  for (int phases : {1, 2}) {
    g_outcome = 0;
    gvk_state_change_request_t r{};
    r.gs_num_phases = static_cast<gvk_num_phases_t>(phases);
    r.gs_time_limit = 10;
    r.gs_state_value.gs_length = static_cast<int32_t>(text.size() + 1);
    r.gs_state_value.gs_state = text.data();
    if (gvk_change_state_value(g_token, &r) != 0) return 1;
    const int outcome = dispatch_until(g_outcome);
    if (outcome == 0) return 1;
    printf("%s %s\n", phases == 1 ? "one-phase" : "two-phase", outcome > 0 ? "approved" : "rejected");
    fflush(stdout);
  }
  return 0;
}
