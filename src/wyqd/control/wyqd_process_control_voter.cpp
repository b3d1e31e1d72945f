// wyqd_process_control_voter.cpp: family 0x03's vote.  The node or nodes
// that must perform a group control perform it on their own MSCS and write
// the control answer (wyqd_control_family.h) as their vote message:
//
//   command    performs                               vote rc
//   0x1030002  the node the object names              0 (status inside)
//   0x1030004  the node the interface's Node names    0
//   0x1030006  every node                             the control's
//   0x1030007  every node; private properties of an   the status; 0 for
//              "IP Address" or "Network Name" only    the two types
//              the proposer (type flag 1)
//   0x1030008  the node the object names              0
//   0x1030009  every node                             the control's
//   0x103000A  the node the interface's Node names    0
//   0x103000B  every node                             the control's
//   0x103000C  the group's owner, the resource online 0
//   other      none                                   0x20650000
// A node that does not perform writes no message (or its failure's code).
// A change (0x1030006 to 0x103000B) that every worker would fail
// (wyqd_control_worker_precheck) is refused by every voter with the
// worker's code before MSCS is touched.
#include <string.h>
#include <wctype.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qdwin/errors.h"
#include "qdwin/netapi.h"
#include "wyqd_cluster_hive.h"
#include "wyqd_config_family.h"
#include "wyqd_config_util.h"
#include "wyqd_control_family.h"
#include "wyqd_control_ms.h"
#include "wyqd_ms_api.h"
#include "wyqd_trace.h"
#include "wyut.h"

using namespace qdwin;

namespace {

constexpr uint32_t kDupName = 52;
constexpr uint32_t kBadNetpath = 53;
constexpr uint32_t kMoreData = 234;
constexpr uint32_t kStored = 5024;
constexpr uint32_t kTypeBuffer = 1040;

std::wstring fold(std::wstring s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(towlower(static_cast<wint_t>(c)));
  return s;
}

// The REG_SZ value of a property of the list, or false.
bool list_sz(const void* list, uint32_t size, const wchar_t* name, std::wstring* text) {
  if (!list) return false;
  DWORD found = 0;
  const auto* value = static_cast<const CLUSPROP_VALUE*>(wyut_proplist_search(list, size, name, &found));
  if (!value || !found) return false;
  const auto* chars = reinterpret_cast<const wchar_t*>(value + 1);
  const size_t n = value->cbLength / sizeof(wchar_t);
  text->assign(chars, std::find(chars, chars + n, L'\0'));
  return true;
}

uint32_t list_count(const void* list, uint32_t size) {
  uint32_t n = 0;
  if (list && size >= 4) memcpy(&n, list, 4);
  return n;
}

std::wstring local_number() { return std::to_wstring(wyqd_config_local_node()); }

uint32_t resource_type(HRESOURCE resource, std::wstring* type) {
  if (!wy_MSClusterResourceControl) return wyqd_ms_api_null(__FILE__, __LINE__);
  std::vector<wchar_t> buffer(kTypeBuffer / sizeof(wchar_t) + 1, 0);
  DWORD bytes = 0;
  const uint32_t rc = wy_MSClusterResourceControl(resource, nullptr, WYQD_CLUSCTL_RESOURCE_GET_RESOURCE_TYPE, nullptr,
                                                  0, buffer.data(), kTypeBuffer, &bytes);
  if (rc == 0) type->assign(buffer.data());
  return rc;
}

uint32_t net_server(const std::wstring& name) {
  // A character outside ASCII stays one no computer name holds.
  std::u16string u;
  for (wchar_t c : name) u.push_back(static_cast<uint32_t>(c) < 0x80 ? static_cast<char16_t>(c) : u'\uFFFF');
  void* info = nullptr;
  const uint32_t rc = NetServerGetInfo(u.c_str(), 100, &info);
  NetApiBufferFree(info);
  return rc;
}

}  // namespace

// 1 when the name is this cluster's: the cluster that answers to it keeps
// this cluster's "ClusterName" (or nothing answers to it at all).
uint32_t wyqd_control_voter_name_is_ours(const std::wstring& name) {
  if (!wy_MSOpenCluster || !wy_MSCloseCluster || !wy_MSGetClusterKey || !wy_MSClusterRegOpenKey ||
      !wy_MSClusterRegQueryValue || !wy_MSClusterRegCloseKey)
    return WYQD_RC_MS_API_NULL;
  HCLUSTER cluster = wy_MSOpenCluster(name.c_str());
  if (!cluster) return net_server(name) == kBadNetpath ? 1 : 0;
  uint32_t ours = 0;
  HKEY root = wy_MSGetClusterKey(cluster, WYQD_CONFIG_KEY_READ);
  if (root) {
    HKEY property = nullptr;
    if (wy_MSClusterRegOpenKey(root, L"Tallowmere\\Property", WYQD_CONFIG_KEY_READ, &property) == 0) {
      wchar_t theirs[131] = {}, mine[131] = {};
      DWORD type = 0, size = 130 * sizeof(wchar_t);
      uint32_t my_type = 0, my_size = 130 * sizeof(wchar_t);
      const LONG a = wy_MSClusterRegQueryValue(property, L"ClusterName", &type, reinterpret_cast<BYTE*>(theirs), &size);
      const uint32_t b = wyqd_cluster_value_get(L"Tallowmere\\Property", WYQD_CONFIG_KEY_READ, L"ClusterName", &my_type,
                                                mine, &my_size);
      ours = a == 0 && b == 0 && size == my_size && wcscmp(theirs, mine) == 0 ? 1 : 0;
      wy_MSClusterRegCloseKey(property);
    }
    wy_MSClusterRegCloseKey(root);
  }
  wy_MSCloseCluster(cluster);
  return ours;
}

namespace {

// The MSCS side of one group command on this node.
uint32_t voter_ms_control(int command, const std::wstring& object, int code, const void* in, uint32_t in_size,
                          void* out, uint32_t out_size, uint32_t* bytes) {
  std::vector<unsigned char> copy;
  if (in) {
    try {
      copy.assign(std::max<size_t>(in_size, 256), 0);
    } catch (const std::bad_alloc&) {
      return WYQD_RC_NO_MEMORY;
    }
    memcpy(copy.data(), in, in_size);
  }
  void* input = in ? copy.data() : nullptr;
  int kind = 0;
  switch (command) {
    case WYQD_CMD_R_CLUSTER_NODE_CONTROL:
    case WYQD_CMD_CLUSTER_NODE_CONTROL: kind = WYUT_CLUSTER_NODE; break;
    case WYQD_CMD_R_CLUSTER_NETINTERFACE_CONTROL:
    case WYQD_CMD_CLUSTER_NETINTERFACE_CONTROL: kind = WYUT_CLUSTER_NETINTERFACE; break;
    case WYQD_CMD_CLUSTER_GROUP_CONTROL: kind = WYUT_CLUSTER_GROUP; break;
    case WYQD_CMD_CLUSTER_RESOURCE_CONTROL:
    case WYQD_CMD_CLUSTER_RESOURCE_CONTROL_DISK: kind = WYUT_CLUSTER_RESOURCE; break;
    case WYQD_CMD_CLUSTER_NETWORK_CONTROL: kind = WYUT_CLUSTER_NETWORK; break;
    case WYQD_CMD_CLUSTER_RESOURCE_TYPE_CONTROL:
      return wyqd_control_type_control(object.c_str(), code, input, in_size, out, out_size, bytes);
    default: return WYQD_RC_INVALID_COMMAND;
  }
  std::wstring name;
  uint32_t rc = wyqd_config_uuid_to_name(object, kind, &name);
  if (rc != 0) return rc;
  std::wstring new_name;
  if (command == WYQD_CMD_CLUSTER_RESOURCE_CONTROL && code == WYQD_CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES &&
      fold(name) == L"wyclustername" && list_sz(input, in_size, L"Name", &new_name)) {
    // The cluster's own name: no MSCS change, only whether the name is free.
    rc = net_server(new_name);
    if (rc == 0) {
      const uint32_t ours = wyqd_control_voter_name_is_ours(new_name);
      return ours == 1 ? 0 : ours == 0 ? kDupName : ours;
    }
    if (rc == NERR_InvalidComputer || rc == ERROR_ACCESS_DENIED) return kDupName;
    return rc == kBadNetpath ? 0 : rc;
  }
  rc = wyqd_control_object_control(kind, name.c_str(), code, input, in_size, out, out_size, bytes);
  if (command == WYQD_CMD_CLUSTER_RESOURCE_CONTROL && rc == kStored) rc = 0;
  if (command == WYQD_CMD_CLUSTER_NETWORK_CONTROL && wy_MSOpenCluster && wy_MSCloseCluster) {
    HCLUSTER c = wy_MSOpenCluster(nullptr);
    if (!c) {
      printf("\n\n\nMSCS Trashed!!!\n\n\n");
      fflush(stdout);
      wyqd_trace("\n\n\nMSCS Trashed!!!\n\n\n");
    } else {
      wy_MSCloseCluster(c);
    }
  }
  return rc;
}

uint32_t is_owner(int command, const std::wstring& object, bool* performs) {
  const std::wstring local = local_number();
  switch (command) {
    case WYQD_CMD_R_CLUSTER_NODE_CONTROL:
    case WYQD_CMD_CLUSTER_NODE_CONTROL: *performs = object == local; return 0;
    case WYQD_CMD_R_CLUSTER_NETINTERFACE_CONTROL:
    case WYQD_CMD_CLUSTER_NETINTERFACE_CONTROL: {
      wchar_t node[131] = {};
      uint32_t size = 130 * sizeof(wchar_t);
      const uint32_t rc = wyqd_config_sz_get(L"Tallowmere\\Property\\NetworkInterfaces\\" + object, L"Node", node, &size);
      if (rc == 0) *performs = local == node;
      return rc;
    }
    case WYQD_CMD_CLUSTER_RESOURCE_CONTROL_DISK: {
      std::wstring owner;
      uint32_t rc = wyqd_config_resource_node_get(object, &owner);
      if (rc != 0 || owner != local) return rc;
      uint32_t state = 0;
      rc = wyqd_config_resource_state_get(object, &state);
      if (rc == 0) *performs = state == 2;
      return rc;
    }
    default: return WYQD_RC_INVALID_COMMAND;
  }
}

// Setting "Name" alone of a "Network Name" resource to its present name in
// another case: 0 with *call false; else 5024 (stored, MSCS to be told).
uint32_t network_name_unchanged(HRESOURCE resource, const void* in, uint32_t in_size, const std::wstring& type,
                                bool* call) {
  std::wstring wanted, present;
  if (type != L"Network Name" || list_count(in, in_size) != 1 || !list_sz(in, in_size, L"Name", &wanted))
    return kStored;
  if (!wy_MSClusterResourceControl) return kStored;
  std::vector<unsigned char> props(kTypeBuffer, 0);
  DWORD bytes = 0;
  if (wy_MSClusterResourceControl(resource, nullptr, WYQD_CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES, nullptr, 0,
                                  props.data(), kTypeBuffer, &bytes) != 0 ||
      !list_sz(props.data(), bytes, L"Name", &present))
    return kStored;
  if (fold(wanted) != fold(present)) return kStored;
  *call = false;
  return 0;
}

uint32_t resource_check(const std::wstring& object, int code, int proposer, const void* in, uint32_t in_size,
                        int* type_flag, bool* performs, bool* call) {
  if (code != WYQD_CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES) return 0;
  HRESOURCE resource = wyqd_cluster_resource_open_by_uuid(object.c_str());
  if (!resource) return get_last_error();
  std::wstring type;
  uint32_t rc = resource_type(resource, &type);
  if (rc == 0 && (type == L"IP Address" || type == L"Network Name")) {
    *type_flag = 1;
    if (proposer != wyqd_config_local_node()) {
      *performs = false;
    } else {
      uint32_t state = 0;
      rc = wyqd_config_resource_state_get(object, &state);
      if (rc == 0 && state != 3) rc = network_name_unchanged(resource, in, in_size, type, call);
    }
  }
  if (wy_MSCloseClusterResource && !wy_MSCloseClusterResource(resource))
    wyqd_trace("MS CloseClusterResource FAILED rc=%d\n", get_last_error());
  return rc;
}

// The commands whose worker stores the change.
bool is_change(int command) {
  return command >= WYQD_CMD_CLUSTER_GROUP_CONTROL && command <= WYQD_CMD_CLUSTER_RESOURCE_TYPE_CONTROL;
}

int apply_all(qdgl_input& in, qdgl_output& out, const wyqd_ha_command& header) {
  wyqd_control_body b;
  wyqd_control_body_read(in, &b);
  wyqd_read_int(in);
  uint32_t bytes = 0;
  uint32_t rc = !wyqd_control_size_ok(b.out_size)
                    ? WYQD_RC_INVALID_PARAMETER
                    : wyqd_control_worker_precheck(header.getCommand(), b.object, b.code, b.input_data(),
                                                   b.input_size());
  if (rc == 0)
    rc = voter_ms_control(header.getCommand(), b.object, b.code, b.input_data(), b.input_size(), nullptr, 0, &bytes);
  out << static_cast<int>(rc);
  if (rc == 0) {
    out << header << 0;
    wyqd_control_body_write(out, b);
    out << 0 << 0;
  }
  return static_cast<int>(rc);
}

int answer(qdgl_input& in, qdgl_output& out, const wyqd_ha_command& header) {
  const int cmd = header.getCommand();
  wyqd_control_body b;
  wyqd_control_body_read(in, &b);
  const int proposer = wyqd_read_int(in);
  uint32_t rc = 0;
  bool performs = false, call = true;
  int type_flag = 0;
  if (!wyqd_control_size_ok(b.out_size)) {
    rc = WYQD_RC_INVALID_PARAMETER;
  } else if (is_change(cmd) &&
             (rc = wyqd_control_worker_precheck(cmd, b.object, b.code, b.input_data(), b.input_size())) != 0) {
    // Every node refuses it alike, the node that would perform it too.
    out << static_cast<int>(rc);
    return static_cast<int>(rc);
  } else if (cmd == WYQD_CMD_CLUSTER_RESOURCE_CONTROL) {
    performs = true;
    rc = resource_check(b.object, b.code, proposer, b.input_data(), b.input_size(), &type_flag, &performs, &call);
  } else {
    rc = is_owner(cmd, b.object, &performs);
  }
  std::vector<unsigned char> buffer;
  uint32_t bytes = 0;
  uint32_t status = rc;
  if ((rc == 0 || rc == kStored) && call && performs) {
    uint32_t r = wyqd_control_out_buffer(b.out_size, &buffer);
    if (r == 0)
      r = voter_ms_control(cmd, b.object, b.code, b.input_data(), b.input_size(),
                           buffer.empty() ? nullptr : buffer.data(), static_cast<uint32_t>(b.out_size), &bytes);
    if (r != 0) status = r;
  }
  if (!performs) {
    if (status == 0) return 0;
    out << static_cast<int>(status);
    return static_cast<int>(status);
  }
  const int vote = cmd == WYQD_CMD_CLUSTER_RESOURCE_CONTROL && type_flag == 0 ? static_cast<int>(status) : 0;
  out << vote;
  if (vote == 0) {
    out << header << static_cast<int>(status);
    if (status == kMoreData) {
      out << static_cast<int>(bytes);
    } else if (status == 0 || status == kStored) {
      wyqd_control_body_write(out, b);
      if (b.out_size == 0)
        out << static_cast<int>(bytes);
      else
        out << qdgl_value(qdgl_refcounted_vector_of<unsigned char>(
            buffer.data(), static_cast<int>(std::min<uint32_t>(bytes, static_cast<uint32_t>(buffer.size())))));
      out << type_flag;
    }
  }
  return vote;
}

}  // namespace

int wyqd_process_control_voter(qdgl_input& in, qdgl_output& out, const wyqd_ha_command& header) {
  switch (header.getCommand()) {
    case WYQD_CMD_CLUSTER_GROUP_CONTROL:
    case WYQD_CMD_CLUSTER_NETWORK_CONTROL:
    case WYQD_CMD_CLUSTER_RESOURCE_TYPE_CONTROL: return apply_all(in, out, header);
    case WYQD_CMD_R_CLUSTER_NODE_CONTROL:
    case WYQD_CMD_R_CLUSTER_NETINTERFACE_CONTROL:
    case WYQD_CMD_CLUSTER_RESOURCE_CONTROL:
    case WYQD_CMD_CLUSTER_NODE_CONTROL:
    case WYQD_CMD_CLUSTER_NETINTERFACE_CONTROL:
    case WYQD_CMD_CLUSTER_RESOURCE_CONTROL_DISK: return answer(in, out, header);
    default:
      out << static_cast<int>(WYQD_RC_INVALID_COMMAND);
      return static_cast<int>(WYQD_RC_INVALID_COMMAND);
  }
}
