// wyqd_process_config_voter.cpp: family 0x07's vote: the change applied to
// this node's MSCS, the vote message carrying what the worker needs.
//
// Invariants:
//   1. The vote message begins with the returned result code; the header
//      and values follow only when it is 0.
//   2. A value read is written back unchanged; a value the MSCS step made
//      is written as a UNI value.
#include <vector>

#include "wygb.h"
#include "wyqd_cluster_hive.h"
#include "wyqd_config_family.h"
#include "wyqd_config_voter_api.h"
#include "wyqd_config_worker_api.h"
#include "wyqd_ms_api.h"
#include "wyqd_trace.h"

namespace {

qdgl_value next(qdgl_input& in) {
  qdgl_value v;
  in >> v;
  return v;
}

std::wstring wide(const qdgl_value& v) { return wyqd_wide(v.as_unicharp()); }

// Writes the rc, and when 0 the header and the values.
int vote(qdgl_output& out, const wyqd_ha_command& header, uint32_t rc, std::initializer_list<qdgl_value> values) {
  out << static_cast<int>(rc);
  if (rc == 0) {
    out << header;
    for (const qdgl_value& v : values) out << v;
  }
  return static_cast<int>(rc);
}

int local_node() { return wyqd_config_local_node(); }

// The subtree holds what the worker will need (wyqd_config_subtree_check):
// a request that every worker would fail is refused here, before MSCS is
// touched, with the same code on every node.
uint32_t checked(int command, const std::vector<std::wstring>& args) {
  return wyqd_config_subtree_check(command, args);
}

}  // namespace

int wyqd_process_config_voter(qdgl_input& in, qdgl_output& out, const wyqd_ha_command& header) {
  const int cmd = header.getCommand();
  switch (cmd) {
    case WYQD_CMD_CREATE_CLUSTER_GROUP: {
      qdgl_value name = next(in);
      std::wstring id;
      uint32_t rc = checked(cmd, {});
      if (rc == 0) rc = wyqd_config_mscs_create_group(wide(name), &id);
      return vote(out, header, rc, {name, wyqd_uni_value(id)});
    }
    case WYQD_CMD_SET_CLUSTER_GROUP_NODE_LIST: {
      qdgl_value group = next(in), nodes = next(in);
      nodes.as_value_array();  // an argument of another kind throws here
      uint32_t rc = checked(cmd, {wide(group)});
      if (rc == 0) rc = wyqd_config_mscs_set_group_node_list(wide(group), nodes, local_node());
      return vote(out, header, rc, {group, nodes});
    }
    case WYQD_CMD_CHANGE_CLUSTER_RESOURCE_GROUP: {
      qdgl_value resource = next(in), group = next(in);
      std::wstring old_group;
      qdgl_value moved;
      uint32_t rc = checked(cmd, {wide(resource), wide(group)});
      if (rc == 0) rc = wyqd_config_mscs_change_resource_group(wide(resource), wide(group), &old_group, &moved);
      return vote(out, header, rc, {resource, group, wyqd_uni_value(old_group), moved});
    }
    case WYQD_CMD_ADD_CLUSTER_RESOURCE_NODE:
    case WYQD_CMD_REMOVE_CLUSTER_RESOURCE_NODE: {
      qdgl_value resource = next(in), node = next(in);
      uint32_t rc = checked(cmd, {wide(resource)});
      if (rc == 0)
        rc = cmd == WYQD_CMD_ADD_CLUSTER_RESOURCE_NODE
                 ? wyqd_config_mscs_add_resource_node(wide(resource), wide(node), local_node())
                 : wyqd_config_mscs_remove_resource_node(wide(resource), wide(node), local_node());
      return vote(out, header, rc, {resource, node});
    }
    case WYQD_CMD_ADD_CLUSTER_RESOURCE_DEPENDENCY:
    case WYQD_CMD_REMOVE_CLUSTER_RESOURCE_DEPENDENCY: {
      qdgl_value resource = next(in), other = next(in);
      uint32_t rc = checked(cmd, {wide(resource)});
      if (rc == 0)
        rc = cmd == WYQD_CMD_ADD_CLUSTER_RESOURCE_DEPENDENCY ? wyqd_config_mscs_add_dependency(wide(resource), wide(other))
                                                             : wyqd_config_mscs_remove_dependency(wide(resource), wide(other));
      return vote(out, header, rc, {resource, other});
    }
    case WYQD_CMD_CREATE_CLUSTER_RESOURCE_TYPE: {
      qdgl_value type = next(in), display = next(in), dll = next(in), looks = next(in), is_alive = next(in);
      const std::wstring t = wide(type), d = wide(display), l = wide(dll);
      const int looks_ms = looks.as_int(), is_alive_ms = is_alive.as_int();
      uint32_t rc = checked(cmd, {});
      if (rc != 0) return vote(out, header, rc, {});
      rc = WYQD_RC_MS_API_NULL;
      if (wy_MSCreateClusterResourceType)
        rc = wy_MSCreateClusterResourceType(wyqd_ms_cluster, t.c_str(), d.c_str(), l.c_str(),
                                            static_cast<qdwin::DWORD>(looks_ms), static_cast<qdwin::DWORD>(is_alive_ms));
      if (rc != 0)
        wyqd_trace("MS CreateClusterResourceType FAILED rc=%d\n%ls", rc, wyqd_wide(error_message(rc)).c_str());
      return vote(out, header, rc, {type});
    }
    case WYQD_CMD_DELETE_CLUSTER_RESOURCE_TYPE: {
      qdgl_value type = next(in);
      const std::wstring t = wide(type);
      uint32_t rc = WYQD_RC_MS_API_NULL;
      if (wy_MSDeleteClusterResourceType) rc = wy_MSDeleteClusterResourceType(wyqd_ms_cluster, t.c_str());
      // Unknown to this node's MSCS: nothing to delete, and this node votes
      // as the nodes that deleted it (MSCS answers 1813 for a type it does
      // not know; 2 counted already).  Voting the code would make the
      // others' votes differ from the group's and stop their nodes.
      if (rc == 2 || rc == qdwin::ERROR_RESOURCE_TYPE_NOT_FOUND) rc = 0;
      if (rc != 0)
        wyqd_trace("MS  DeleteClusterResourceType FAILED rc=%d\n%ls", rc, wyqd_wide(error_message(rc)).c_str());
      return vote(out, header, rc, {type});
    }
    case WYQD_CMD_DELETE_CLUSTER_GROUP: {
      qdgl_value group = next(in);
      std::wstring name;
      uint32_t rc = wyqd_config_mscs_delete_group(wide(group), &name);
      return vote(out, header, rc, {group, wyqd_uni_value(name)});
    }
    case WYQD_CMD_CREATE_CLUSTER_RESOURCE: {
      qdgl_value group = next(in), name = next(in), type = next(in), flags = next(in);
      std::wstring id;
      const uint32_t mscs_flags = static_cast<uint32_t>(flags.as_int());
      uint32_t rc = checked(cmd, {wide(group)});
      if (rc == 0) rc = wyqd_config_mscs_create_resource(wide(group), wide(name), wide(type), mscs_flags, &id);
      return vote(out, header, rc, {group, wyqd_uni_value(id), name});
    }
    case WYQD_CMD_DELETE_CLUSTER_RESOURCE: {
      qdgl_value resource = next(in);
      std::wstring name, group;
      uint32_t rc = wyqd_config_mscs_delete_resource(wide(resource), &name, &group);
      return vote(out, header, rc, {resource, wyqd_uni_value(name), wyqd_uni_value(group)});
    }
    case WYQD_CMD_SET_CLUSTER_NETWORK_PRIORITY_ORDER: {
      qdgl_value networks = next(in);
      std::vector<std::wstring> listed;
      const qdgl_value_array& list = networks.as_value_array();
      for (unsigned i = 0; i < list.get_size(); ++i) listed.push_back(wyqd_wide(list[i].as_unicharp()));
      uint32_t rc = checked(cmd, listed);
      if (rc == 0) rc = wyqd_config_mscs_set_network_priority_order(list);
      return vote(out, header, rc, {networks});
    }
    case WYQD_CMD_SET_CLUSTER_GROUP_NAME:
    case WYQD_CMD_SET_CLUSTER_RESOURCE_NAME:
    case WYQD_CMD_SET_CLUSTER_NETWORK_NAME: {
      qdgl_value object = next(in), name = next(in);
      uint32_t rc = checked(cmd, {wide(object)});
      if (rc == 0)
        rc = cmd == WYQD_CMD_SET_CLUSTER_GROUP_NAME      ? wyqd_config_mscs_set_group_name(wide(object), wide(name))
                    : cmd == WYQD_CMD_SET_CLUSTER_RESOURCE_NAME ? wyqd_config_mscs_set_resource_name(wide(object), wide(name))
                                                                : wyqd_config_mscs_set_network_name(wide(object), wide(name));
      return vote(out, header, rc, {object, name});
    }
    default:
      // The cluster rename (0x107000A) among them: refused unread.
      out << static_cast<int>(WYQD_RC_INVALID_COMMAND);
      return static_cast<int>(WYQD_RC_INVALID_COMMAND);
  }
}
