// wyqd_query_server.cpp: the query family's server routine and handlers.
#include "qdgl_value.h"
#include "wyqd_cluster_hive.h"
#include "wyqd_query_family.h"
#include "wyqd_registry_family.h"

namespace {

// Answers query requests: wyqd_process_query reads the arguments, calls the matching data function
// and writes the reply, while close commands are forwarded to the group instead. A reply starts
// with the result code, written here, and results follow only when that code is 0. The arguments
// must be read before consume_request is called, and the reply is written after it.
int reply(wyqd_ha_rpc_server_request& request, uint32_t rc) {
  request << static_cast<int>(rc);
  return static_cast<int>(rc);
}

// The count goes first so that the reader knows how many name and type pairs follow; an empty list
// is just a count of 0.
void write_items(wyqd_ha_rpc_server_request& request, const wyqd_query_list& items) {
  request << static_cast<int>(items.size());
  for (const wyqd_query_item& i : items) request << wyqd_uni_value(i.name) << static_cast<int>(i.type);
}

int object_enum(wyqd_ha_rpc_server_request& request, int command) {
  const int flags = wyqd_read_int(request);
  const std::wstring uuid = wyqd_read_uni(request);
  request.consume_request();
  wyqd_query_list items;
  const uint32_t f = static_cast<uint32_t>(flags);
  uint32_t rc;
  switch (command) {
    case WYQD_CMD_CLUSTER_GROUP_OPEN_ENUM: rc = wyqd_query_group_enum(uuid.c_str(), f, &items); break;
    case WYQD_CMD_CLUSTER_NETWORK_OPEN_ENUM: rc = wyqd_query_network_enum(uuid.c_str(), f, &items); break;
    case WYQD_CMD_CLUSTER_NODE_OPEN_ENUM: rc = wyqd_query_node_enum(uuid.c_str(), f, &items); break;
    case WYQD_CMD_CLUSTER_RESOURCE_OPEN_ENUM: rc = wyqd_query_resource_enum(uuid.c_str(), f, &items); break;
    // The dispatcher sends one other command here, the cluster-wide enumeration. Its text argument
    // is still read above to keep the stream in step, but is not used.
    default: rc = wyqd_query_cluster_enum(f, &items); break;
  }
  reply(request, rc);
  if (rc == 0) write_items(request, items);
  return static_cast<int>(rc);
}

}  // namespace

int wyqd_process_query(wyqd_ha_rpc_server_request& request, const wyqd_ha_command& header) {
  const int cmd = header.getCommand();
  // This test comes before any argument is read, so the request is forwarded untouched. It relies
  // on the close commands being numbered without foreign codes between them; a new command placed
  // inside the range would be forwarded too.
  if (cmd >= WYQD_CMD_CLOSE_CLUSTER && cmd <= WYQD_CMD_CLUSTER_RESOURCE_CLOSE_ENUM)
    return wyqd_group_forward(request, header);
  switch (cmd) {
    case WYQD_CMD_OPEN_CLUSTER: {
      request.consume_request();
      std::wstring name;
      // The limit of 260 characters includes the terminator. A longer name gives an error code,
      // and the reply then carries no name.
      uint32_t rc = wyqd_query_cluster_name_get(&name, 260);
      reply(request, rc);
      if (rc == 0) request << wyqd_uni_value(name);
      return static_cast<int>(rc);
    }
    // The five opens differ only in the kind of object, which the data function derives from the
    // command.
    case WYQD_CMD_OPEN_CLUSTER_GROUP:
    case WYQD_CMD_OPEN_CLUSTER_NET_INTERFACE:
    case WYQD_CMD_OPEN_CLUSTER_NETWORK:
    case WYQD_CMD_OPEN_CLUSTER_NODE:
    case WYQD_CMD_OPEN_CLUSTER_RESOURCE: {
      const std::wstring name = wyqd_read_uni(request);
      request.consume_request();
      std::wstring uuid;
      uint32_t rc = wyqd_query_name_to_uuid(cmd, name.c_str(), &uuid);
      reply(request, rc);
      if (rc == 0) request << wyqd_uni_value(uuid);
      return static_cast<int>(rc);
    }
    case WYQD_CMD_CLUSTER_GROUP_OPEN_ENUM:
    case WYQD_CMD_CLUSTER_NETWORK_OPEN_ENUM:
    case WYQD_CMD_CLUSTER_NODE_OPEN_ENUM:
    case WYQD_CMD_CLUSTER_OPEN_ENUM:
    case WYQD_CMD_CLUSTER_RESOURCE_OPEN_ENUM:
      return object_enum(request, cmd);
    case WYQD_CMD_GET_CLUSTER_INFORMATION: {
      request.consume_request();
      std::wstring name, vendor, csd;
      uint32_t major = 0, minor = 0, build = 0;
      uint32_t rc = wyqd_query_cluster_information_get(&name, &major, &minor, &build, &vendor, &csd);
      reply(request, rc);
      if (rc == 0)
        request << wyqd_uni_value(name) << static_cast<int>(major) << static_cast<int>(minor)
                << static_cast<int>(build) << wyqd_uni_value(vendor) << wyqd_uni_value(csd);
      return static_cast<int>(rc);
    }
    case WYQD_CMD_GET_CLUSTER_NET_INTERFACE: {
      const std::wstring node = wyqd_read_uni(request);
      const std::wstring network = wyqd_read_uni(request);
      request.consume_request();
      std::wstring name;
      uint32_t rc = wyqd_query_netinterface_get(node.c_str(), network.c_str(), &name);
      reply(request, rc);
      if (rc == 0) request << wyqd_uni_value(name);
      return static_cast<int>(rc);
    }
    case WYQD_CMD_GET_CLUSTER_RESOURCE_NETWORK_NAME: {
      const std::wstring uuid = wyqd_read_uni(request);
      const uint32_t asked = static_cast<uint32_t>(wyqd_read_int(request));
      request.consume_request();
      std::wstring name;
      int outcome = 0;
      // The cap protects the fixed buffer in the data function: a request for 64 stays 64 and one
      // for 1000 becomes 260. A negative length turns into a large unsigned number and is capped
      // as well.
      uint32_t rc = wyqd_query_resource_network_name(uuid.c_str(), asked < 260 ? asked : 260, &name,
                                                     &outcome);
      reply(request, rc);
      if (rc == 0) {
        // The outcome can be 0 although the result code is 0, so both are sent.
        request << outcome;
        // An empty name is sent as the integer 0 instead of a text value.
        if (!name.empty())
          request << wyqd_uni_value(name);
        else
          request << 0;
      }
      return static_cast<int>(rc);
    }
    case WYQD_CMD_CAN_RESOURCE_BE_DEPENDENT: {
      const std::wstring uuid = wyqd_read_uni(request);
      const std::wstring dependent = wyqd_read_uni(request);
      request.consume_request();
      int outcome = 0;
      uint32_t rc = wyqd_query_can_be_dependent(uuid.c_str(), dependent.c_str(), &outcome);
      reply(request, rc);
      if (rc == 0) request << outcome;
      return static_cast<int>(rc);
    }
    default:
      // An unknown command still has its request consumed before the error code is written.
      request.consume_request();
      return reply(request, WYQD_RC_INVALID_COMMAND);
  }
}

void wyqd_query_family_install() {
  // The three routines are matched by position: server, voter, worker.
  wyqd_family_table_set(WYQD_FAMILY_QUERY,
                        {wyqd_process_query, wyqd_process_query_voter, wyqd_process_query_worker});
}
