// The topology client calls the daemon makes, gathered so that tests can
// replace them (fake topology services, injected read failures).  Each has
// the topology client's own signature and result convention (2 success,
// 3 failure with the reason in hb_get_errno); the defaults are the client
// library's functions.
#pragma once

#include "qdts.h"

struct TopologyOps {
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
};
extern TopologyOps gTopologyOps;
