// The topology client calls the daemon makes, behind a table that tests may
// replace (fake topology services, injected read failures), and the pause
// between two connection attempts.  Each call has the topology client's own
// signature and result convention (2 success, 3 failure with the reason in
// hb_get_errno); the real ones are the client library's functions.
//
// Called by PMClient and PMAdaptMbr on the main thread, and by the topology
// events thread (getEventMessage, getErrno).  Replace entries only while the topology events thread
// does not run; a replacement must stay valid until that thread has ended and
// qdgsd_topology_reset_os() restored the real calls (tests use
// qdtest::scoped_os).
#pragma once

#include "qdpl.h"
#include "qdts.h"

struct qdgsd_topology_os_calls {
  int (*getErrno)() = hb_get_errno;
  int (*getMyNodeNumber)(short*) = hb_get_my_node_number;
  int (*emptySubscriptionGroup)(Hb_Subscription_Group*) = hb_empty_subscription_group;
  int (*addAllNodesToSubscriptionGroup)(Hb_Subscription_Group*) =
      hb_add_all_nodes_to_subscription_group;
  int (*addNetworkToSubscriptionGroup)(Hb_Subscription_Group*,
                                       short) = hb_add_network_to_subscription_group;
  int (*subscribe)(const char*, Hb_Subscription_Group*, unsigned) = hb_subscribe;
  int (*unsubscribe)(const char*) = hb_unsubscribe;
  int (*getNumberOfConfiguredNetworks)(int*) = hb_get_number_of_configured_networks;
  int (*getNumberOfConfiguredNodes)(int*) = hb_get_number_of_configured_nodes;
  int (*getEventMessage)(Hb_Timeout*, Hb_Event*, char*, Hb_Group*) = hb_get_event_message;
  int (*getFirstNode)(Hb_Group*, short*) = hb_get_first_node;
  int (*getNextNode)(Hb_Group*, short*) = hb_get_next_node;
  int (*getFirstAdapter)(Hb_Group*, Hb_Adapter_Id*) = hb_get_first_adapter;
  int (*getNextAdapter)(Hb_Group*, Hb_Adapter_Id*) = hb_get_next_adapter;
  int (*getFirstConfiguredNetworkNumber)(short*, int*) = hb_get_first_configured_network_number;
  int (*getNextConfiguredNetworkNumber)(short*, int*) = hb_get_next_configured_network_number;
  int (*getNetworkTypeByNumber)(short, char*) = hb_get_network_type_by_number;
  int (*getNetworkNameByNumber)(short, char*) = hb_get_network_name_by_number;
  int (*getAdapterTypeByNumber)(short, char*) = hb_get_adapter_type_by_number;
  int (*getNodeNumberByAdapterNumber)(short, short*) = hb_get_node_number_by_adapter_number;
  // The pause between two connection attempts (qdpl_sleep).
  void (*sleep)(int ms) = qdpl_sleep;
};

// The table in use.
qdgsd_topology_os_calls& qdgsd_topology_os();
// Back to the real calls.
void qdgsd_topology_reset_os();
