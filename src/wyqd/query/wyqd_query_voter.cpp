// wyqd_query_voter.cpp: the votes on closing a handle (each node raises the
// handle-close event) and the family's worker, which has nothing to do.
#include <vector>

#include "qdgl_exc.h"
#include "qdgl_value.h"
#include "wyqd_cluster_hive.h"
#include "wyqd_ms_api.h"
#include "wyqd_notify_manager.h"
#include "wyqd_query_family.h"
#include "wyqd_trace.h"
#include "wyut.h"

namespace {

constexpr size_t kNameChars = 260;

bool is_close(int command) {
  return command >= WYQD_CMD_CLOSE_CLUSTER && command <= WYQD_CMD_CLUSTER_RESOURCE_CLOSE_ENUM;
}

uint32_t close_kind(int command) {
  switch (command) {
    case WYQD_CMD_CLOSE_CLUSTER_GROUP: return WYUT_CLUSTER_GROUP;
    case WYQD_CMD_CLOSE_CLUSTER_NETWORK: return WYUT_CLUSTER_NETWORK;
    case WYQD_CMD_CLOSE_CLUSTER_NET_INTERFACE: return WYUT_CLUSTER_NETINTERFACE;
    case WYQD_CMD_CLOSE_CLUSTER_NODE: return WYUT_CLUSTER_NODE;
    case WYQD_CMD_CLOSE_CLUSTER_RESOURCE: return WYUT_CLUSTER_RESOURCE;
    default: return 0;  // the cluster and the enumerations: the id is the name
  }
}

}  // namespace

uint32_t wyqd_query_close_notify(int command, const std::wstring& id, int handle) {
  // The name buffer holds 260 characters with the terminator; a longer id
  // is refused alike on every node.
  if (id.size() >= kNameChars) return WYQD_RC_INVALID_PARAMETER;
  std::wstring name = id;
  if (uint32_t kind = close_kind(command)) {
    std::vector<wchar_t> buf(kNameChars + 1);
    qdwin::DWORD size = kNameChars;
    uint32_t rc = wyut_uuid_to_name(wyqd_ms_cluster, id.c_str(), static_cast<_WYUT_CLUSTER_OBJECT>(kind),
                                    buf.data(), &size, WYUT_UUID_WYQD);
    if (rc != 0) return rc;
    name = buf.data();
  }
  try {
    wyqd_notify_manager::getSelf().closed_handle(wyqd_uni(id), wyqd_uni(name), handle);
  } catch (const exc_t& e) {
    return e.code;
  } catch (...) {
    return WYQD_RC_UNKNOWN_EXCEPTION;
  }
  return 0;
}

int wyqd_process_query_voter(qdgl_input& in, qdgl_output& out, const wyqd_ha_command& header) {
  const int cmd = header.getCommand();
  if (!is_close(cmd)) {
    out << static_cast<int>(WYQD_RC_INVALID_COMMAND);
    return static_cast<int>(WYQD_RC_INVALID_COMMAND);
  }
  qdgl_value id, handle;
  in >> id >> handle;
  uint32_t rc = wyqd_query_close_notify(cmd, wyqd_wide(id.as_unicharp()), handle.as_int());
  out << static_cast<int>(rc);
  if (rc == 0) out << header;
  return static_cast<int>(rc);
}

int wyqd_process_query_worker(qdgl_input&, int command) {
  return is_close(command) ? 0 : static_cast<int>(WYQD_RC_INVALID_COMMAND);
}
