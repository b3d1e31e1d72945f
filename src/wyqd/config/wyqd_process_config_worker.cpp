// wyqd_process_config_worker.cpp: family 0x07 after approval: the approved
// message's values recorded in the product subtree (which notifies).
#include "wyqd_cluster_hive.h"
#include "wyqd_config_family.h"
#include "wyqd_config_worker_api.h"
#include "wyqd_trace.h"

namespace {

std::wstring text(qdgl_input& in) { return wyqd_read_uni(in); }

// Returns the array by value, so the result outlives the local v. A value of another kind throws
// in as_value_array, before the caller's subtree step is entered.
qdgl_value_array array(qdgl_input& in) {
  qdgl_value v;
  in >> v;
  return v.as_value_array();
}

}  // namespace

// Each command reads its values in the order they stand in the message, then makes one subtree
// call whose code becomes the result. The caller must hand over the input already past the result
// code and header, since the first read here takes the first value after them. Where several
// values are needed they go into locals declared one after another: C++ fixes that order, but
// leaves the order in which function arguments are evaluated open.
int wyqd_process_config_worker(qdgl_input& in, int command) {
  uint32_t rc = 0;
  switch (command) {
    case WYQD_CMD_CREATE_CLUSTER_GROUP: {
      // The message has name before id, while the subtree call takes id first. The id is the one
      // the voter's MSCS create step handed back.
      std::wstring name = text(in), id = text(in);
      rc = wyqd_config_subtree_create_group(id, name);
      break;
    }
    case WYQD_CMD_SET_CLUSTER_GROUP_NODE_LIST: {
      std::wstring group = text(in);
      rc = wyqd_config_subtree_set_group_node_list(group, array(in));
      break;
    }
    case WYQD_CMD_CHANGE_CLUSTER_RESOURCE_GROUP: {
      // The new group precedes the old one in the message, but the call wants the old one first:
      // moving r from A to B arrives as r, B, A and is passed on as r, A, B, followed by the array
      // of what moved.
      std::wstring resource = text(in), group = text(in), old_group = text(in);
      rc = wyqd_config_subtree_change_resource_group(resource, old_group, group, array(in));
      break;
    }
    case WYQD_CMD_ADD_CLUSTER_RESOURCE_NODE: {
      std::wstring resource = text(in), node = text(in);
      rc = wyqd_config_subtree_add_resource_node(resource, node);
      break;
    }
    case WYQD_CMD_REMOVE_CLUSTER_RESOURCE_NODE: {
      std::wstring resource = text(in), node = text(in);
      rc = wyqd_config_subtree_remove_resource_node(resource, node, 1);
      break;
    }
    case WYQD_CMD_ADD_CLUSTER_RESOURCE_DEPENDENCY: {
      std::wstring resource = text(in), other = text(in);
      rc = wyqd_config_subtree_add_dependency(resource, other);
      break;
    }
    case WYQD_CMD_REMOVE_CLUSTER_RESOURCE_DEPENDENCY: {
      std::wstring resource = text(in), other = text(in);
      rc = wyqd_config_subtree_remove_dependency(resource, other);
      break;
    }
    case WYQD_CMD_CREATE_CLUSTER_RESOURCE_TYPE:
      // The voter puts only the type name in the message; the display name, DLL and the two
      // intervals go to MSCS during the vote and are not recorded here.
      rc = wyqd_config_subtree_create_resource_type(text(in));
      if (rc != 0) wyqd_trace("Failed createresourcetype rc = %d\n", rc);
      break;
    case WYQD_CMD_DELETE_CLUSTER_RESOURCE_TYPE:
      rc = wyqd_config_subtree_delete_resource_type(text(in));
      if (rc != 0) wyqd_trace("Failed deleteresourcetype rc = %d\n", rc);
      break;
    case WYQD_CMD_DELETE_CLUSTER_GROUP: {
      // The request named only the group; the voter appended the name its MSCS delete step
      // returned.
      std::wstring group = text(in), name = text(in);
      rc = wyqd_config_subtree_delete_group(group, name);
      break;
    }
    case WYQD_CMD_CREATE_CLUSTER_RESOURCE: {
      // The id from MSCS stands between group and name. The type and flags of the request were
      // used up in the vote.
      std::wstring group = text(in), id = text(in), name = text(in);
      rc = wyqd_config_subtree_create_resource(group, id, name);
      break;
    }
    case WYQD_CMD_DELETE_CLUSTER_RESOURCE: {
      std::wstring resource = text(in), name = text(in), group = text(in);
      rc = wyqd_config_subtree_delete_resource(resource, name, group);
      break;
    }
    case WYQD_CMD_SET_CLUSTER_NAME: {
      std::wstring name = text(in);
      int status = wyqd_read_int(in);
      rc = wyqd_config_subtree_set_cluster_name(name, static_cast<uint32_t>(status));
      break;
    }
    case WYQD_CMD_SET_CLUSTER_NETWORK_PRIORITY_ORDER:
      rc = wyqd_config_subtree_set_network_priority_order(array(in));
      break;
    case WYQD_CMD_SET_CLUSTER_GROUP_NAME: {
      std::wstring group = text(in), name = text(in);
      rc = wyqd_config_subtree_set_group_name(group, name);
      break;
    }
    case WYQD_CMD_SET_CLUSTER_RESOURCE_NAME: {
      std::wstring resource = text(in), name = text(in);
      rc = wyqd_config_subtree_set_resource_name(resource, name);
      break;
    }
    case WYQD_CMD_SET_CLUSTER_NETWORK_NAME: {
      std::wstring network = text(in), name = text(in);
      rc = wyqd_config_subtree_set_network_name(network, name);
      break;
    }
    // Leaves before reading anything from the input, so an unknown command records nothing.
    default: return static_cast<int>(WYQD_RC_INVALID_COMMAND);
  }
  return static_cast<int>(rc);
}
