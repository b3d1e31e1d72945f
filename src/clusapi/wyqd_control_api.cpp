// wyqd_control_api.cpp: the exported control calls of resources, resource
// types, groups, nodes, networks and network interfaces.  On the service
// path the control code is looked up in the table of the codes each object
// type takes and sent as its command (reads of resources, resource types,
// groups and networks served by the receiving cluster service alone; every
// set and the reads of nodes and interfaces through the group protocol);
// buffers pass through as bytes, never interpreted here.
#include <string.h>

#include "qdwin/errors.h"
#include "wygb.h"
#include "wyqd_api_request.h"
#include "wyqd_clusapi.h"
#include "wyqd_ha_command.h"
#include "wyqd_ms_api.h"
#include "wyqd_trace.h"

using namespace qdwin;

namespace {

// Object types, in the table's column order.
enum column { kResource, kResourceType, kGroup, kNode, kNetwork, kNetInterface, kColumns };
constexpr DWORD kObjectByte[kColumns] = {1, 2, 3, 4, 5, 6};

constexpr int kDirect[kColumns] = {0x30001, 0x30005, 0x30000, 0x1030002, 0x30003, 0x1030004};
constexpr int kSet[kColumns] = {0x1030007, 0x103000B, 0x1030006, 0x1030008, 0x1030009, 0x103000A};
constexpr int kDisk = 0x103000C;
constexpr int kRefused = 1;        // ERROR_INVALID_FUNCTION
constexpr int kNotSupported = 50;  // ERROR_NOT_SUPPORTED

// The command of a control code for an object type; kRefused or
// kNotSupported when none is sent.
int command_of(column object, DWORD code) {
  if (code >> 24 != kObjectByte[object]) return kRefused;
  const DWORD op = code & 0xFFFFFFu;
  const bool res = object == kResource, type = object == kResourceType;
  switch (op) {
    case 0x000000: case 0x000005: case 0x000009: case 0x000051: case 0x000055: case 0x000059:
    case 0x000061: case 0x000079: case 0x00007D: case 0x000081: case 0x000089:
      return kDirect[object];
    case 0x40005E: case 0x400086:
      return kSet[object];
    case 0x00000D: case 0x000011: case 0x0000A9:
      return res || type ? kDirect[object] : kRefused;
    case 0x000029: case 0x000039:
      return type ? kRefused : kDirect[object];
    case 0x00002D: case 0x0000C9: case 0x000199:
      return res ? kDirect[object] : kRefused;
    case 0x000031: case 0x000035:
      return object == kNetInterface ? kDirect[object] : kRefused;
    case 0x000191:
      return res ? kDisk : kRefused;
    case 0x000195:
      return type ? kDirect[object] : kRefused;
    case 0x4000A2: case 0x4000A6:
      return res ? kNotSupported : kRefused;
    default:
      return kRefused;
  }
}

// The output value: a size alone (INT) or the bytes (BIN).
uint32_t read_output(qdgl_input& in, LPVOID out, DWORD out_size, LPDWORD returned) {
  qdgl_value v;
  in >> v;
  if (v.is_int()) {
    if (returned) *returned = static_cast<DWORD>(v.as_int());
    return 0;
  }
  if (!v.is_bin()) throw exc_t(__FILE__, __LINE__, "control output", WYQD_API_COMM);
  const auto bytes = v.as_bin();
  const DWORD n = bytes.length();
  if (returned) *returned = n;
  if (out && out_size < n) return 234;
  if (out && n) memcpy(out, static_cast<const unsigned char*>(bytes), n);
  return 0;
}

uint32_t service_control(column object, wyqd_record* owner, const wchar_t* id, HNODE host,
                         DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                         LPDWORD returned) {
  const int command = command_of(object, code);
  if (command == kRefused) {
    wyqd_trace("\nInvalid Parameter:  %d\n", static_cast<int>(code));
    return 1;
  }
  if (command == kNotSupported) {
    wyqd_trace("\nCommand Not Supported:  %d\n", static_cast<int>(code));
    return 50;
  }
  if (!owner || !owner->ha_rpc_client || !id) return WYQD_API_INVALID_PARAMETER;
  wyqd_handle* node = wyqd_service_handle(host);
  uint32_t reply = 0, status = 0;
  uint32_t rc = wyqd_api_request_all(
      owner, command, &reply,
      [&](qdgl_output& o) {
        o << wyqd_api_uni(id) << wyqd_api_uni(node && node->id ? node->id : L"")
          << static_cast<int>(code);
        if (in)
          o << qdgl_value(qdgl_refcounted_vector_of<unsigned char>(
              static_cast<const unsigned char*>(in), static_cast<int>(in_size)));
        else
          o << 0;
        o << static_cast<int>(out ? out_size : 0);
      },
      [&](qdgl_input& r, uint32_t code_read) -> uint32_t {
        if (code_read == 234) {
          DWORD needed = static_cast<DWORD>(wyqd_api_read_int(r));
          if (returned) *returned = needed;
          return 0;
        }
        if (code_read != 0) return 0;
        if (command == kDirect[object] && (object == kNode || object == kNetInterface)) {
          wyqd_ha_command header(r);  // the approved request's, not used
          status = static_cast<uint32_t>(wyqd_api_read_int(r));
          if (status == 234) {
            DWORD needed = static_cast<DWORD>(wyqd_api_read_int(r));
            if (returned) *returned = needed;
            return 0;
          }
          if (status != 0) return 0;
          for (int i = 0; i < 4; ++i) {
            qdgl_value skipped;
            r >> skipped;
          }
          return read_output(r, out, out_size, returned);
        }
        if (command == kSet[kResource]) {
          wyqd_ha_command header(r);
          status = static_cast<uint32_t>(wyqd_api_read_int(r));
          return 0;
        }
        if (command == kDirect[object] || command == kDisk)
          return read_output(r, out, out_size, returned);
        return 0;  // the other sets answer the code alone
      });
  if (rc != 0) return rc;
  if (status != 0) return status;
  return reply;
}

// The route and the call of one control function; ms calls the Microsoft
// function with all the caller's arguments.
template <class H, class Ms>
DWORD control(column object, H handle, const wchar_t* id_override, HNODE host, Ms ms, DWORD code,
              LPVOID in, DWORD in_size, LPVOID out, DWORD out_size, LPDWORD returned) {
  uint32_t rc = 0;
  int route = wyqd_api_route({handle, host}, false, &rc);
  if (route == WYQD_KIND_MS) {
    rc = ms();
  } else if (route == WYQD_KIND_SERVICE) {
    wyqd_handle* h = wyqd_service_handle(handle);
    rc = service_control(object, h->owner, id_override ? id_override : h->id, host, code, in,
                         in_size, out, out_size, returned);
  }
  uint32_t mapped = wygb_rc_map(rc);
  if (mapped != 0) set_last_error(mapped);
  return mapped;
}

}  // namespace

#define WYQD_CONTROL(Function, Type, column)                                                    \
  DWORD Function(Type h, HNODE node, DWORD code, LPVOID in, DWORD in_size, LPVOID out,    \
                        DWORD out_size, LPDWORD returned) {                                      \
    auto ms = [&]() -> uint32_t {                                                                \
      return wy_MS##Function ? wy_MS##Function(h, node, code, in, in_size, out, out_size, returned) \
                             : WYQD_API_MS_NULL;                                                 \
    };                                                                                           \
    return control(column, h, nullptr, node, ms, code, in, in_size, out, out_size, returned);   \
  }
WYQD_CONTROL(ClusterResourceControl, HRESOURCE, kResource)
WYQD_CONTROL(ClusterGroupControl, HGROUP, kGroup)
WYQD_CONTROL(ClusterNodeControl, HNODE, kNode)
WYQD_CONTROL(ClusterNetworkControl, HNETWORK, kNetwork)
WYQD_CONTROL(ClusterNetInterfaceControl, HNETINTERFACE, kNetInterface)
#undef WYQD_CONTROL

DWORD ClusterResourceTypeControl(HCLUSTER cluster, LPCWSTR type_name, HNODE node,
                                        DWORD code, LPVOID in, DWORD in_size, LPVOID out,
                                        DWORD out_size, LPDWORD returned) {
  if (wyqd_service_handle(cluster) && !type_name) return wyqd_api_set(WYQD_API_INVALID_PARAMETER);
  auto ms = [&]() -> uint32_t {
    return wy_MSClusterResourceTypeControl
               ? wy_MSClusterResourceTypeControl(cluster, type_name, node, code, in, in_size, out,
                                                 out_size, returned)
               : WYQD_API_MS_NULL;
  };
  return control(kResourceType, cluster, type_name, node, ms, code, in, in_size, out, out_size,
                 returned);
}
