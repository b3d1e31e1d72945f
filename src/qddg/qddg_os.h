// qddg_os: the seam of the client-library calls whose failures and rare
// answers the reporters' tests make on purpose (an event of code 0, a
// node group without members, a failed count, a delayed error in place of
// the query answer, a diagnostic database of another shape).
//
// The reporters call these through qddg_os() on the main thread; a test
// replaces entries through the scoped override of testing/qdtest, which
// must live until the reporter's run has returned.  The tests' build of
// the program (qddg_quick) shortens the event loop's pause.  qddg_reset_os() puts
// the product's calls back.
#pragma once

#include "gvk.h"
#include "qdql_api.h"
#include "qdts.h"

struct qddg_os_calls {
  // Group services report.
  int32_t (*gvk_init)(int32_t*, int32_t, gvk_responsiveness_t*, const char*,
                      gvk_responsiveness_cb_t, gvk_delayed_error_cb_t, gvk_query_cb_t) = ::gvk_init;
  int32_t (*gvk_query)(gvk_query_detail_t, gvk_query_target_t,
                       gvk_query_detail_mask_t) = ::gvk_query;
  int32_t (*gvk_dispatch)(int32_t) = ::gvk_dispatch;
  int32_t (*gvk_quit)() = ::gvk_quit;
  // Database report.
  uint32_t (*qdql_diagnostic)() = ::qdql_diagnostic;
  // Topology report.
  int (*hb_get_number_of_configured_nodes)(int*) = ::hb_get_number_of_configured_nodes;
  int (*hb_add_all_adapters_to_subscription_group)(Hb_Subscription_Group*) =
      ::hb_add_all_adapters_to_subscription_group;
  int (*hb_add_all_nodes_to_subscription_group)(Hb_Subscription_Group*) =
      ::hb_add_all_nodes_to_subscription_group;
  int (*hb_subscribe)(const char*, Hb_Subscription_Group*, unsigned) = ::hb_subscribe;
  int (*hb_get_event_message)(Hb_Timeout*, Hb_Event*, char*, Hb_Group*) = ::hb_get_event_message;
  int (*hb_get_first_node)(Hb_Group*, short*) = ::hb_get_first_node;
  // The event loop's pause after each event, in ms.
  int pause_ms = 1000;
};

inline qddg_os_calls& qddg_os() {
  static qddg_os_calls table;
  return table;
}

inline void qddg_reset_os() { qddg_os() = qddg_os_calls{}; }
