// wyqd_process_control_worker.cpp: family 0x03 after approval, on every
// node: a property change stored under the object's key of the product
// subtree (and, type flag 1, in its MSCS key), the object's cached
// answers dropped, its property notification raised.
//
//   command    key below Tallowmere\Property     notification
//   0x1030006  Groups\<uuid>[\Parameters]        group_property
//   0x1030007  Resources\<uuid>[\Parameters]     resource_property
//              (+ MSCS Resources\<id>\Parameters) (cluster_property for
//                                                 "WYClusterName")
//   0x1030008  Nodes\<n>[\Parameters]            node_property (cache flushed)
//   0x1030009  Networks\<uuid>[\Parameters]      network_property
//   0x103000A  NetworkInterfaces\<uuid>[...]     netinterface_property
//                                                (cache flushed)
//   0x103000B  ResourceTypes\<name>[...]         none
// "[\Parameters]" for the private properties' code.  Values written before
// a failure stay written and the notification is still raised.
#include <wctype.h>

#include <string>
#include <vector>

#include "qdgl_exc.h"
#include "qdwin/errors.h"
#include "wyqd_cluster_hive.h"
#include "wyqd_config_util.h"
#include "wyqd_control_cache.h"
#include "wyqd_control_family.h"
#include "wyqd_ms_api.h"
#include "wyqd_notify_manager.h"
#include "wyqd_trace.h"
#include "wyut.h"

using namespace qdwin;

namespace {

// Applies an approved property change to the registry of the node it runs on. The entry point
// reads the change from the input stream and hands it to store_properties, which checks the
// control code, builds the key paths, then reads and writes one property at a time. Once at least
// one value is in the product key, notify raises the event. The precheck makes the same code check
// and walks the list with the same property_walk, but writes nothing, so a list it refuses is one
// the store would also fail on. Resource private properties need the most preparation: their MSCS
// id and resource type must be known before the first write.
constexpr uint32_t kStored = 5024;
// Win32's ERROR_NO_MORE_ITEMS. property_walk also returns it for a null list and once its property
// limit is reached, so callers see an ordinary end of list there.
constexpr uint32_t kNoMoreItems = 259;

// The length test comes first so that b[i] stays in range. Folding is per character and follows
// the C locale: "subnetmask" matches "SubnetMask".
bool same_folded(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (towlower(static_cast<wint_t>(a[i])) != towlower(static_cast<wint_t>(b[i]))) return false;
  return true;
}

// The canonical private property names of the resource types.
struct canonical {
  const wchar_t* type;
  std::vector<const wchar_t*> names;
};
// Types missing from this table are not an error: their property names are stored as the caller
// spelled them.
const canonical kCanonical[] = {
    {L"IP Address", {L"Address", L"Network", L"SubnetMask", L"EnableNetbios"}},
    {L"Network Name", {L"Name", L"RemapPipeNames"}},
    {L"Physical Disk", {L"Signature", L"DiskInfo", L"Drive"}},
    {L"File Share", {L"ShareName", L"Path", L"MaxUsers", L"HideSubDirShares", L"IsDfsRoot", L"Security", L"ShareSubDirs"}},
    {L"Generic Application", {L"CurrentDirectory", L"CommandLine", L"InteractWithDesktop", L"UseNetworkName"}},
    {L"Generic Service", {L"ServiceName", L"StartupParameters", L"UseNetworkName"}},
    {L"Print Spooler", {L"DefaultSpoolDirectory", L"JobCompletionTimeout"}},
};

void property_name_canonical(std::wstring* name, const std::wstring& type) {
  // The type must match exactly, while the name matches in any case and is replaced in place. With
  // type "IP Address", "subnetmask" becomes "SubnetMask"; an unknown name is left alone.
  for (const canonical& c : kCanonical) {
    if (type != c.type) continue;
    for (const wchar_t* n : c.names)
      if (same_folded(*name, n)) *name = n;
  }
}

// "RemapPipeNames" 0 in each key that cannot read it; the last write's
// result.
uint32_t remap_pipe_names_default(const std::wstring& product, const std::wstring& mscs) {
  uint32_t rc = 0;
  for (const std::wstring* path : {&mscs, &product}) {
    uint32_t type = 0, value = 0, size = sizeof(value);
    // A value that already reads as a DWORD is kept, whatever its number. A failed read and a
    // value of another type both lead to the write below.
    if (wyqd_cluster_value_get(path->c_str(), WYQD_CONFIG_KEY_READ, L"RemapPipeNames", &type, &value, &size) == 0 &&
        type == REG_DWORD)
      continue;
    // The read may have left bytes of a value of another type here, so the default is set again
    // before it is written.
    value = 0;
    rc = wyqd_cluster_key_create_value_set(path->c_str(), 0, WYQD_CONFIG_KEY_WRITE, nullptr, L"RemapPipeNames",
                                           REG_DWORD, &value, sizeof(value));
  }
  return rc;
}

// The null result also tells code_check that the command stores nothing, so callers must have
// passed code_check before they use the folder in a path.
const wchar_t* folder_of(int command) {
  switch (command) {
    case WYQD_CMD_CLUSTER_GROUP_CONTROL: return L"Groups";
    case WYQD_CMD_CLUSTER_RESOURCE_CONTROL: return L"Resources";
    case WYQD_CMD_CLUSTER_NODE_CONTROL: return L"Nodes";
    case WYQD_CMD_CLUSTER_NETWORK_CONTROL: return L"Networks";
    case WYQD_CMD_CLUSTER_NETINTERFACE_CONTROL: return L"NetworkInterfaces";
    case WYQD_CMD_CLUSTER_RESOURCE_TYPE_CONTROL: return L"ResourceTypes";
    default: return nullptr;
  }
}

// The object byte of each command's set codes.
int object_byte(int command) {
  switch (command) {
    case WYQD_CMD_CLUSTER_GROUP_CONTROL: return 3;
    case WYQD_CMD_CLUSTER_RESOURCE_CONTROL: return 1;
    case WYQD_CMD_CLUSTER_NODE_CONTROL: return 4;
    case WYQD_CMD_CLUSTER_NETWORK_CONTROL: return 5;
    case WYQD_CMD_CLUSTER_NETINTERFACE_CONTROL: return 6;
    default: return 2;
  }
}

// Raises the event that belongs to the command. Resource types reach the default case, so they
// raise nothing and still give 0.
uint32_t notify(int command, const std::wstring& object) {
  return wyqd_config_guarded("Catch ERROR exc rc=%d\n", [&]() -> uint32_t {
    wyqd_notify_manager& m = wyqd_notify_manager::getSelf();
    const auto uuid = wyqd_uni(object), none = wyqd_uni(L"");
    switch (command) {
      case WYQD_CMD_CLUSTER_GROUP_CONTROL: m.group_property(uuid, none); break;
      case WYQD_CMD_CLUSTER_RESOURCE_CONTROL: {
        std::wstring name;
        // The resource named "WYClusterName" stands for the cluster itself, so its event carries
        // the "Name" value just stored instead of an empty text. If that value cannot be read, no
        // event is raised; if the resource's name cannot be looked up, the ordinary resource event
        // is used.
        if (wyqd_config_resource_uuid_to_name(object, &name) == 0 && name == L"WYClusterName") {
          // One character more than the size passed in, so the text ends in a zero even if the
          // stored value has no terminator.
          wchar_t text[261] = {};
          uint32_t size = 260 * sizeof(wchar_t);
          if (wyqd_config_sz_get(L"Tallowmere\\Property\\Resources\\" + object + L"\\Parameters", L"Name", text,
                                 &size) == 0)
            m.cluster_property(uuid, wyqd_uni(text));
        } else {
          m.resource_property(uuid, none);
        }
        break;
      }
      case WYQD_CMD_CLUSTER_NODE_CONTROL: m.node_property(uuid, none); break;
      case WYQD_CMD_CLUSTER_NETWORK_CONTROL: m.network_property(uuid, none); break;
      case WYQD_CMD_CLUSTER_NETINTERFACE_CONTROL: m.netinterface_property(uuid, none); break;
      default: break;
    }
    return 0;
  });
}

// The walk of a change's property list with the worker's bounds (names of
// 260 characters, values of 4096 bytes, 100,000 properties): next() is 0
// with the next property in name/type/data, kNoMoreItems at the end (also
// at 0x20000000 for a resource's private properties), else the failure.
struct property_walk {
  property_walk(const void* l, uint32_t s, bool p) : list(l), size(s), resource_private(p) {}
  uint32_t next() {
    // The counter bounds the loop whatever the list contains: after 100,000 properties the walk
    // reports a normal end.
    if (!list || count++ >= 100000) return kNoMoreItems;
    // Both lengths are capacity on the way in and actual length on the way out, so they are reset
    // for each property. Otherwise a 4-byte value would leave room for only 4 bytes in the next
    // call. The name buffer holds 261 characters to keep one for the terminator.
    DWORD chars = 260;
    bytes = 4096;
    const DWORD e = wyut_proplist_get(list, size, &position, &type, name.data(), &chars, data.data(), &bytes);
    if (e == kNoMoreItems || (resource_private && e == WYQD_RC_INVALID_PARAMETER)) return kNoMoreItems;
    return e;
  }
  const void* list;
  uint32_t size;
  bool resource_private;
  // The cursor that wyut_proplist_get moves along the list. It starts at null and is never
  // rewound, so one walk object serves for one pass.
  const void* position = nullptr;
  int count = 0;
  DWORD type = 0, bytes = 0;
  std::vector<wchar_t> name = std::vector<wchar_t>(261, 0);
  std::vector<unsigned char> data = std::vector<unsigned char>(4096, 0);
};

// The code of a change that the command stores (the folder's common or
// private properties): 0, else what the worker answers.
uint32_t code_check(int command, int code) {
  // This must come before the codes are built: object_byte answers 2 for an unknown command, which
  // would then pass as a resource type.
  if (!folder_of(command)) return WYQD_RC_INVALID_COMMAND;
  // The object byte goes above bit 23. For a group, 3 << 24 joined with 0x40005E gives 0x340005E
  // for the common properties, and with 0x400086 gives 0x3400086 for the private ones.
  const int common = (object_byte(command) << 24) | 0x40005E, priv = (object_byte(command) << 24) | 0x400086;
  return code == common || code == priv ? 0 : WYQD_RC_INVALID_PARAMETER;
}

// Stops at the first property that cannot be read or written and returns that error. An empty or
// absent list writes nothing, raises nothing and returns 0.
uint32_t store_properties(int command, const wyqd_control_body& b, int type_flag) {
  if (uint32_t rc = code_check(command, b.code)) return rc;
  const wchar_t* folder = folder_of(command);
  const int priv = (object_byte(command) << 24) | 0x400086;
  // A group's private properties, for example, go to
  // Tallowmere\Property\Groups\<object>\Parameters, its common ones to the key above that.
  std::wstring product = std::wstring(L"Tallowmere\\Property\\") + folder + L"\\" + b.object;
  if (b.code == priv) product += L"\\Parameters";
  if (command == WYQD_CMD_CLUSTER_NODE_CONTROL || command == WYQD_CMD_CLUSTER_NETINTERFACE_CONTROL)
    wyqd_control_cache::cache().flush(b.object_value.as_uni());
  // For any other change mscs, type and name stay empty, so the steps below that depend on the
  // resource type do not apply.
  const bool resource_private = b.code == WYQD_CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES;
  std::wstring mscs, type, name;
  if (resource_private) {
    wchar_t id[261] = {};
    DWORD chars = 260;
    uint32_t rc = wyut_wyqd_to_mscs_uuid(wyqd_ms_cluster, WYUT_CLUSTER_RESOURCE, b.object.c_str(), id, &chars);
    if (rc != 0) return rc;
    mscs = std::wstring(L"Resources\\") + id + L"\\Parameters";
    HRESOURCE resource = wyqd_config_ms_resource_open_uuid(b.object, &rc);
    if (!resource) return rc;
    wchar_t text[131] = {};
    DWORD bytes = 0;
    // The cluster API is called through a pointer that may be null, and that case becomes an error
    // code instead of a call.
    rc = wy_MSClusterResourceControl
             ? wy_MSClusterResourceControl(resource, nullptr, WYQD_CLUSCTL_RESOURCE_GET_RESOURCE_TYPE, nullptr, 0, text,
                                           130 * sizeof(wchar_t), &bytes)
             : WYQD_RC_MS_API_NULL;
    if (rc == 0) type = text;
    // The resource's name matters only for this type, where it decides whether the cluster's own
    // name changes too.
    if (rc == 0 && type == L"Network Name") rc = wyqd_config_resource_uuid_to_name(b.object, &name);
    // Closed before rc is examined, so the handle is released on failure as well.
    wyqd_config_ms_resource_close(resource);
    if (rc != 0) return rc;
  }
  uint32_t rc = 0;
  bool written = false;
  property_walk walk(b.has_input ? b.input.data() : nullptr, b.input_size(), resource_private);
  for (;;) {
    const uint32_t e = walk.next();
    if (e == kNoMoreItems) break;
    if (e != 0) {
      // Leaves the loop rather than the function, because properties already written still need
      // their notification.
      rc = e;
      break;
    }
    const DWORD vtype = walk.type, size = walk.bytes;
    const std::vector<unsigned char>& data = walk.data;
    std::wstring property(walk.name.data());
    if (resource_private) property_name_canonical(&property, type);
    // Only the first size bytes belong to this property; the rest of the buffer may hold an
    // earlier, longer value. There are two copies because the two keys can need different
    // contents.
    std::vector<unsigned char> product_data(data.begin(), data.begin() + size), mscs_data = product_data;
    if (type == L"IP Address" && same_folded(property, L"Network") && vtype == REG_SZ) {
      // A network's name: its uuid in the product key, its MSCS id in MSCS's.
      const std::wstring network(reinterpret_cast<const wchar_t*>(data.data()));
      // Each target is looked up separately. If a lookup fails or gives an empty id, that target
      // keeps the value as it came in.
      for (auto [uuid_type, target] : {std::pair{WYUT_UUID_WYQD, &product_data}, std::pair{WYUT_UUID_MSCS, &mscs_data}}) {
        wchar_t id[261] = {};
        DWORD n = 260;
        if (wyut_name_to_uuid(wyqd_ms_cluster, network.c_str(), WYUT_CLUSTER_NETWORK, id, &n, uuid_type) == 0 && id[0]) {
          const std::wstring s(id);
          const auto* p = reinterpret_cast<const unsigned char*>(s.c_str());
          // The terminator is stored too: an id of 36 characters takes 37 * sizeof(wchar_t) bytes.
          target->assign(p, p + (s.size() + 1) * sizeof(wchar_t));
        }
      }
    }
    if (type == L"Network Name" && same_folded(property, L"Name") && vtype == REG_SZ) {
      // Done before the name itself is written, so a failure here leaves the old "Name" in both
      // keys.
      rc = remap_pipe_names_default(product, mscs);
      // Renaming this resource renames the cluster, so the new name is also kept as "ClusterName"
      // directly under the property key.
      if (rc == 0 && name == L"WYClusterName")
        rc = wyqd_cluster_value_set(L"Tallowmere\\Property", L"ClusterName", WYQD_CONFIG_KEY_WRITE, REG_SZ,
                                    product_data.data(), static_cast<uint32_t>(product_data.size()));
      if (rc != 0) break;
    }
    rc = wyqd_cluster_key_create_value_set(product.c_str(), 0, WYQD_CONFIG_KEY_WRITE, nullptr, property.c_str(), vtype,
                                           product_data.data(), static_cast<uint32_t>(product_data.size()));
    if (rc == 0) {
      // Set before the MSCS write, so a change that reached only the product key is still
      // announced.
      written = true;
      if (type_flag == 1)
        rc = wyqd_cluster_key_create_value_set(mscs.c_str(), 0, WYQD_CONFIG_KEY_WRITE, nullptr, property.c_str(),
                                               vtype, mscs_data.data(), static_cast<uint32_t>(mscs_data.size()));
    }
    if (rc != 0) break;
  }
  if (written) {
    const uint32_t n = notify(command, b.object);
    // A failed notification replaces the result, even that of an earlier failed write; a
    // successful one leaves it unchanged.
    if (n != 0) rc = n;
  }
  return rc;
}

}  // namespace

uint32_t wyqd_control_worker_precheck(int command, const std::wstring& object, int code, const void* list,
                                      uint32_t size) {
  uint32_t rc = code_check(command, code);
  // The object becomes one component of a key path. An empty one would address the folder itself,
  // and "A\B" a key below A.
  if (rc == 0 && (object.empty() || object.find(L'\\') != std::wstring::npos)) rc = WYQD_RC_INVALID_PARAMETER;
  // This flag has to agree with the one in store_properties, because it decides whether an
  // invalid-parameter result ends the list or refuses it.
  property_walk walk(list, size, code == WYQD_CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES &&
                                     command == WYQD_CMD_CLUSTER_RESOURCE_CONTROL);
  while (rc == 0) {
    const uint32_t e = walk.next();
    if (e == kNoMoreItems) break;
    rc = e;
  }
  if (rc != 0)
    wyqd_trace("Refused: control cmd 0x%x code 0x%x on %ls rc=%d; the request would fail on every node", command,
               static_cast<unsigned>(code), object.c_str(), static_cast<int>(rc));
  return rc;
}

int wyqd_process_control_worker(qdgl_input& in, int command) {
  switch (command) {
    case WYQD_CMD_R_CLUSTER_NODE_CONTROL:
    case WYQD_CMD_R_CLUSTER_NETINTERFACE_CONTROL:
    case WYQD_CMD_CLUSTER_RESOURCE_CONTROL_DISK: return 0;
    case WYQD_CMD_CLUSTER_GROUP_CONTROL:
    case WYQD_CMD_CLUSTER_RESOURCE_CONTROL:
    case WYQD_CMD_CLUSTER_NODE_CONTROL:
    case WYQD_CMD_CLUSTER_NETWORK_CONTROL:
    case WYQD_CMD_CLUSTER_NETINTERFACE_CONTROL:
    case WYQD_CMD_CLUSTER_RESOURCE_TYPE_CONTROL: {
      const uint32_t status = static_cast<uint32_t>(wyqd_read_int(in));
      // 0 and 5024 are the two statuses that lead to a store. With another status the change is
      // dropped, the rest of the input stays unread and the answer is 0.
      if (status != 0 && status != kStored) return 0;
      wyqd_control_body b;
      wyqd_control_body_read_head(in, &b);
      // Not used, but it lies between the head and the type flag in the stream and must be read to
      // reach the flag.
      qdgl_value output;
      in >> output;
      const int type_flag = wyqd_read_int(in);
      const uint32_t rc = store_properties(command, b, type_flag);
      if (rc != 0) wyqd_trace("control worker cmd 0x%x rc=%d (0x%x)\n", command, rc, rc);
      return static_cast<int>(rc);
    }
    default: return static_cast<int>(WYQD_RC_INVALID_COMMAND);
  }
}
