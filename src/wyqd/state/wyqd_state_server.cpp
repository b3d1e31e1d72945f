// wyqd_state_server.cpp: the state family's server routine and getters.
#include <stdlib.h>

#include <vector>

#include "qdgl_value.h"
#include "qdwin/errors.h"
#include "wyqd_cluster_hive.h"
#include "wyqd_ms_api.h"
#include "wyqd_state_family.h"
#include "wyqd_trace.h"
#include "wyut.h"

using namespace qdwin;

namespace {

// Room for a name or uuid in characters, without the terminator. Buffers get one element more and
// start zero-filled, so a text using all 260 characters still ends in a null.
constexpr uint32_t kNameChars = 260;

// Yields a path in either case: when the helper fails, the two parts are joined here with one
// backslash. The helper's buffer belongs to the caller and is freed once its text is copied.
std::wstring join(const wchar_t* a, const wchar_t* b) {
  wchar_t* j = nullptr;
  if (wyqd_misc_key_path_join(a, b, &j) != 0) return std::wstring(a) + L"\\" + b;
  std::wstring r = j;
  free(j);
  return r;
}

// size goes in as 4, the room in *state. The type comes back but is not looked at.
uint32_t read_state(const std::wstring& path, uint32_t* state) {
  uint32_t type = 0, size = 4;
  return wyqd_cluster_value_get(path.c_str(), KEY_READ, L"State", &type, state, &size);
}

// The owner node's name of a group (2 from the mapping: "").
uint32_t owner_name(const wchar_t* group_uuid, std::wstring* node) {
  std::vector<wchar_t> buf(kNameChars + 1);
  uint32_t size = kNameChars;
  const std::wstring path = join(L"Tallowmere\\State\\Groups", group_uuid);
  uint32_t rc = wyqd_cluster_value_uuid_to_name(path.c_str(), L"Node", WYUT_CLUSTER_NODE, buf.data(), &size);
  // Turned into success, so the caller still answers with the state and an empty owner. Other
  // codes go back with node unchanged.
  if (rc == 2) {
    node->clear();
    return 0;
  }
  if (rc == 0) *node = buf.data();
  return rc;
}

// The caller passes its own line, since __LINE__ in here would give the same number for each
// failure.
void trace_returned(int line, uint32_t rc) {
  wyqd_trace("\nError, Returned FILE:%s, LINE:%d, RC:%d (0x%08x)\n", "wyqd_state_server", line,
             static_cast<int>(rc), rc);
}

}  // namespace

uint32_t wyqd_state_get_object_state(int command, const wchar_t* uuid, uint32_t* state) {
  if (!uuid || !state) return WYQD_RC_INVALID_PARAMETER;
  const wchar_t* base;
  switch (command) {
    case WYQD_CMD_GET_CLUSTER_NETWORK_STATE: base = L"Tallowmere\\State\\Networks"; break;
    case WYQD_CMD_GET_CLUSTER_NET_INTERFACE_STATE: base = L"Tallowmere\\State\\NetworkInterfaces"; break;
    case WYQD_CMD_GET_CLUSTER_NODE_STATE: base = L"Tallowmere\\State\\Nodes"; break;
    // The group and resource commands end here too: they also answer an owner and have getters of
    // their own.
    default: return WYQD_RC_INVALID_COMMAND;
  }
  return read_state(join(base, uuid), state);
}

uint32_t wyqd_state_get_group_state(const wchar_t* uuid, std::wstring* node, uint32_t* state) {
  if (!uuid || !node || !state) return WYQD_RC_INVALID_PARAMETER;
  // The state is read before the owner, so *state may already be filled when the owner lookup
  // fails.
  uint32_t rc = read_state(join(L"Tallowmere\\State\\Groups", uuid), state);
  if (rc != 0) return rc;
  return owner_name(uuid, node);
}

uint32_t wyqd_state_get_resource_state(const wchar_t* uuid, std::wstring* node, std::wstring* group,
                                       uint32_t* state) {
  if (!uuid || !node || !group || !state) return WYQD_RC_INVALID_PARAMETER;
  uint32_t rc = read_state(join(L"Tallowmere\\State\\Resources", uuid), state);
  if (rc != 0) return rc;
  // Both functions are tested before the open, so no handle is obtained that could not be closed.
  if (!wy_MSGetClusterResourceState || !wy_MSCloseClusterResource) return WYQD_RC_MS_API_NULL;
  HRESOURCE r = wyqd_cluster_resource_open_by_uuid(uuid);
  if (!r) return get_last_error();
  std::vector<wchar_t> group_name(kNameChars + 1);
  DWORD chars = kNameChars;
  // MSCS's own state is not used: the registry's is the answer.
  CLUSTER_RESOURCE_STATE s = wy_MSGetClusterResourceState(r, nullptr, nullptr, group_name.data(), &chars);
  if (s == ClusterResourceStateUnknown) {
    // Taken before the trace and the close, since either call could overwrite the thread's last
    // error.
    rc = get_last_error();
    wyqd_trace("lpszID:  %s\nhResource:  0x%p\nlpszGroupName:  %s\ncchGroupName:  %d\n",
               wyqd_narrow(uuid).c_str(), static_cast<void*>(r), wyqd_narrow(group_name.data()).c_str(),
               static_cast<int>(chars));
  }
  // Closed ahead of the test of rc, so the failing path releases the handle too.
  wy_MSCloseClusterResource(r);
  if (rc != 0) return rc;
  *group = group_name.data();
  // MSCS answers the group's name, but the State\Groups keys are named by uuid, so the name is
  // translated before the owner can be looked up.
  std::vector<wchar_t> group_uuid(kNameChars + 1);
  DWORD size = kNameChars;
  rc = wyut_name_to_uuid(wyqd_ms_cluster, group->c_str(), WYUT_CLUSTER_GROUP, group_uuid.data(), &size,
                         WYUT_UUID_WYQD);
  if (rc != 0) return rc;
  return owner_name(group_uuid.data(), node);
}

int wyqd_process_state(wyqd_ha_rpc_server_request& request, const wyqd_ha_command& header) {
  const int cmd = header.getCommand();
  // The range test relies on the five codes being consecutive, 0x40000 to 0x40004; 0x40005 is
  // refused.
  if (cmd < WYQD_CMD_GET_CLUSTER_GROUP_STATE || cmd > WYQD_CMD_GET_CLUSTER_RESOURCE_STATE) {
    wyqd_trace("\nError, Initial FILE:%s, LINE:%d, RC:%d (0x%08x)\n", "wyqd_state_server", __LINE__,
               static_cast<int>(WYQD_RC_INVALID_COMMAND), WYQD_RC_INVALID_COMMAND);
    request.consume_request();
    request << static_cast<unsigned long>(WYQD_RC_INVALID_COMMAND);
    return static_cast<int>(WYQD_RC_INVALID_COMMAND);
  }
  // The uuid is the one argument; the rest of the request is consumed before any reply is written.
  qdgl_value v;
  request >> v;
  request.consume_request();
  const std::wstring uuid = wyqd_wide(v.as_unicharp());
  uint32_t state = 0;
  std::wstring node, group;
  uint32_t rc;
  if (cmd == WYQD_CMD_GET_CLUSTER_GROUP_STATE)
    rc = wyqd_state_get_group_state(uuid.c_str(), &node, &state);
  else if (cmd == WYQD_CMD_GET_CLUSTER_RESOURCE_STATE)
    rc = wyqd_state_get_resource_state(uuid.c_str(), &node, &group, &state);
  else
    rc = wyqd_state_get_object_state(cmd, uuid.c_str(), &state);
  if (rc != 0) trace_returned(__LINE__, rc);
  request << static_cast<unsigned long>(rc);
  // A failure is answered by its code alone, even if a getter had filled some outputs. A resource
  // answers 0, state, node, group; a node answers 0, state.
  if (rc == 0) {
    request << static_cast<unsigned long>(state);
    if (cmd == WYQD_CMD_GET_CLUSTER_GROUP_STATE || cmd == WYQD_CMD_GET_CLUSTER_RESOURCE_STATE)
      request << wyqd_uni_value(node);
    if (cmd == WYQD_CMD_GET_CLUSTER_RESOURCE_STATE) request << wyqd_uni_value(group);
  }
  return static_cast<int>(rc);
}

// Just the request routine is registered; the other two entries stay null because a state query is
// neither voted nor applied by a worker.
void wyqd_state_family_install() {
  wyqd_family_table_set(WYQD_FAMILY_STATE, {wyqd_process_state, nullptr, nullptr});
}
