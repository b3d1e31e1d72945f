// wyqd_registry_server.cpp: the registry family's server routine, its read
// handlers and their read functions (wyqd_registry_server_api_*).
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include <memory>
#include <vector>

#include "qdgl_rpc.h"
#include "qdgl_value.h"
#include "wygl_gs_peer.h"
#include "wyqd_cluster_hive.h"
#include "wyqd_ms_api.h"
#include "wyqd_registry_family.h"
#include "wyqd_trace.h"
#include "wyut.h"

using namespace qdwin;

// Serves the registry family's client requests: reads are answered on this node, writes go to the
// group as proposals. wyqd_process_registry picks a handler by command; a read handler takes its
// arguments in wire order, calls consume_request, checks client sizes where it has them, calls a
// cluster function and writes the result code followed by data. The write commands leave their
// arguments unread, because wyqd_group_forward copies what remains of the request into the
// proposal. No key handle or other state is kept here between requests.
int wyqd_group_forward(wyqd_ha_rpc_server_request& request, const wyqd_ha_command& header) {
  qdgl_gs_peer_request proposal(qdgl_gs_peer::peer());
  // The header has already been taken off the request, so it goes back in front of the remaining
  // arguments.
  proposal << header;
  proposal << static_cast<qdgl_input&>(request);
  proposal.end_of_request();
  // This carries the group's outcome into the client's reply, so the 0 returned below says nothing
  // about whether the write succeeded.
  request << proposal;
  return 0;
}

bool wyqd_client_size_ok(int n) {
  // The sign is tested before the cast, since -1 would become 4294967295 as unsigned.
  return n >= 0 && static_cast<unsigned>(n) <= qdgl_rpc_max_message_size();
}

namespace {

// The length is passed on as an int, so size must stay below 2^31.
qdgl_value bin(const void* data, uint32_t size) {
  return qdgl_value(qdgl_refcounted_vector_of<unsigned char>(static_cast<const unsigned char*>(data),
                                                             static_cast<int>(size)));
}

// 0 means that the command has no uuid-based kind; resource types land there too, so the caller
// must handle them first.
uint32_t object_kind(int command) {
  switch (command) {
    case WYQD_CMD_GET_CLUSTER_NODE_KEY: return WYUT_CLUSTER_NODE;
    case WYQD_CMD_GET_CLUSTER_RESOURCE_KEY: return WYUT_CLUSTER_RESOURCE;
    case WYQD_CMD_GET_CLUSTER_GROUP_KEY: return WYUT_CLUSTER_GROUP;
    case WYQD_CMD_GET_CLUSTER_NETWORK_KEY: return WYUT_CLUSTER_NETWORK;
    case WYQD_CMD_GET_CLUSTER_NET_INTERFACE_KEY: return WYUT_CLUSTER_NETINTERFACE;
    default: return 0;
  }
}

}  // namespace

uint32_t wyqd_registry_server_api_queryvalue(const wchar_t* path, uint32_t access, const wchar_t* name,
                                             uint32_t* type, void* data, uint32_t* size) {
  // data is not checked, because query_value passes null to ask for the size alone.
  if (!path || !name || !type || !size) return WYQD_RC_INVALID_PARAMETER;
  return wyqd_cluster_value_get(path, access, name, type, data, size);
}

// The object's key path into path (length in characters in/out; 234 with
// the length needed when it does not fit).
uint32_t wyqd_registry_server_api_objectkey(int command, const wchar_t* id, uint32_t access,
                                            wchar_t* path, uint32_t* length) {
  if (!id || !path || !length) return WYQD_RC_INVALID_PARAMETER;
  uint32_t rc;
  if (command == WYQD_CMD_GET_CLUSTER_RESOURCE_TYPE_KEY) {
    std::wstring p = std::wstring(L"Tallowmere\\Property\\ResourceTypes\\") + id;
    // A resource type is keyed by its name, so the path is built by appending id instead of
    // converting a uuid. The prefix has 34 characters: a name of 61 fits a 96-character buffer
    // with its terminator, while one of 62 sets *length to 97 and gives 234.
    if (p.size() + 1 > *length) {
      *length = static_cast<uint32_t>(p.size() + 1);
      return 234;
    }
    wmemcpy(path, p.c_str(), p.size() + 1);
    rc = 0;
  } else {
    uint32_t kind = object_kind(command);
    if (kind == 0) return WYQD_RC_INVALID_COMMAND;
    DWORD size = *length;
    rc = wyut_uuid_to_property_key(wyqd_ms_cluster, id, static_cast<_WYUT_CLUSTER_OBJECT>(kind), path, &size);
    *length = size;
  }
  if (rc != 0) return rc;
  HKEY key = nullptr;
  // Opening the key proves that it exists and grants the access asked for; a path that cannot be
  // opened is not handed out.
  rc = wyqd_cluster_key_get(path, access, &key);
  if (rc != 0) {
    // The path was already written above, so it is emptied to keep a failed call from leaving a
    // usable one behind.
    path[0] = 0;
    return rc;
  }
  wyqd_cluster_key_get_free(key);
  return 0;
}

// Tests whether the key opens with this mask and frees the handle at once, since later requests
// send the path and mask again.
uint32_t wyqd_registry_server_api_openkey(const wchar_t* path, uint32_t access) {
  if (!path) return WYQD_RC_INVALID_PARAMETER;
  HKEY key = nullptr;
  uint32_t rc = wyqd_cluster_key_get(path, access, &key);
  if (rc == 0) wyqd_cluster_key_get_free(key);
  return rc;
}

namespace {

// Writes the code that must come first in a reply; handlers append their data after it.
int reply(wyqd_ha_rpc_server_request& request, uint32_t rc) {
  request << static_cast<int>(rc);
  return static_cast<int>(rc);
}

int query_value(wyqd_ha_rpc_server_request& request) {
  std::wstring path = wyqd_read_uni(request);
  int access = wyqd_read_int(request);
  std::wstring name = wyqd_read_uni(request);
  int size = wyqd_read_int(request);
  request.consume_request();
  // The size is checked before it sizes the vector below; a refusal is the code alone.
  if (!wyqd_client_size_ok(size)) return reply(request, WYQD_RC_INVALID_PARAMETER);
  std::vector<unsigned char> data(static_cast<size_t>(size));
  uint32_t type = 0, got = static_cast<uint32_t>(size);
  uint32_t rc = wyqd_registry_server_api_queryvalue(path.c_str(), static_cast<uint32_t>(access),
                                                    name.c_str(), &type, size ? data.data() : nullptr,
                                                    &got);
  reply(request, rc);
  if (rc == 234) {
    // For 234 the client gets the size it must ask with, for example 25 after offering 10.
    request << static_cast<int>(got);
  } else if (rc == 0) {
    request << static_cast<int>(type);
    // The reply's shape follows the size the client sent: with size 0, a 12-byte value is answered
    // as type and INT 12, otherwise as type and BIN data. The client has to remember which form it
    // asked for.
    if (size)
      request << bin(data.data(), got);
    else
      request << static_cast<int>(got);
  }
  return static_cast<int>(rc);
}

int object_key(wyqd_ha_rpc_server_request& request, int command) {
  std::wstring id = wyqd_read_uni(request);
  int access = wyqd_read_int(request);
  request.consume_request();
  // A first guess that spares a second call for paths of up to 95 characters.
  uint32_t length = 96;
  std::vector<wchar_t> path(length);
  uint32_t rc = wyqd_registry_server_api_objectkey(command, id.c_str(), static_cast<uint32_t>(access),
                                                   path.data(), &length);
  // length now holds the size needed, so one retry with a buffer of that size follows. If that
  // fails too, its code is answered without a path.
  if (rc == 234) {
    path.assign(length, 0);
    rc = wyqd_registry_server_api_objectkey(command, id.c_str(), static_cast<uint32_t>(access),
                                            path.data(), &length);
  }
  reply(request, rc);
  if (rc == 0) request << wyqd_uni_value(path.data());
  return static_cast<int>(rc);
}

int open_key(wyqd_ha_rpc_server_request& request) {
  std::wstring path = wyqd_read_uni(request);
  int access = wyqd_read_int(request);
  request.consume_request();
  return reply(request, wyqd_registry_server_api_openkey(path.c_str(), static_cast<uint32_t>(access)));
}

int enum_key(wyqd_ha_rpc_server_request& request) {
  std::wstring path = wyqd_read_uni(request);
  int access = wyqd_read_int(request);
  int index = wyqd_read_int(request);
  int chars = wyqd_read_int(request);
  request.consume_request();
  if (!wyqd_client_size_ok(chars) || index < 0) return reply(request, WYQD_RC_INVALID_PARAMETER);
  // The extra character leaves room for a terminator and keeps the buffer non-empty when chars is
  // 0; the length passed on is still the client's.
  std::vector<wchar_t> name(static_cast<size_t>(chars) + 1);
  uint32_t length = static_cast<uint32_t>(chars);
  FILETIME written{};
  uint32_t rc = wyqd_cluster_key_enum(path.c_str(), static_cast<uint32_t>(access),
                                      static_cast<uint32_t>(index), name.data(), &length, &written);
  reply(request, rc);
  if (rc == 234) {
    request << static_cast<int>(length);
  } else if (rc == 0) {
    // The name is built from the returned length, not by looking for a terminator. The FILETIME
    // travels as its 8 raw bytes.
    request << wyqd_uni_value(std::wstring(name.data(), length)) << bin(&written, 8);
  }
  return static_cast<int>(rc);
}

int enum_value(wyqd_ha_rpc_server_request& request) {
  std::wstring path = wyqd_read_uni(request);
  int access = wyqd_read_int(request);
  int index = wyqd_read_int(request);
  int chars = wyqd_read_int(request);
  int size = wyqd_read_int(request);
  request.consume_request();
  if (!wyqd_client_size_ok(chars) || !wyqd_client_size_ok(size) || index < 0)
    return reply(request, WYQD_RC_INVALID_PARAMETER);
  std::vector<wchar_t> name(static_cast<size_t>(chars) + 1);
  std::vector<unsigned char> data(static_cast<size_t>(size));
  uint32_t length = static_cast<uint32_t>(chars), type = 0, got = static_cast<uint32_t>(size);
  // With size 0 type, data and size all go down as null, which asks for the name alone.
  uint32_t rc = wyqd_cluster_value_enum(path.c_str(), static_cast<uint32_t>(access),
                                        static_cast<uint32_t>(index), name.data(), &length,
                                        size ? &type : nullptr, size ? data.data() : nullptr,
                                        size ? &got : nullptr);
  reply(request, rc);
  // Unlike enum_key, a 234 here carries no needed length; the client gets the bare code.
  if (rc == 0) {
    request << wyqd_uni_value(std::wstring(name.data(), length));
    if (size) request << static_cast<int>(type) << static_cast<int>(got) << bin(data.data(), got);
  }
  return static_cast<int>(rc);
}

int get_key_security(wyqd_ha_rpc_server_request& request) {
  std::wstring path = wyqd_read_uni(request);
  int access = wyqd_read_int(request);
  int information = wyqd_read_int(request);
  int size = wyqd_read_int(request);
  request.consume_request();
  if (!wyqd_client_size_ok(size)) return reply(request, WYQD_RC_INVALID_PARAMETER);
  // One byte more than asked for, so that sd.data() points at real storage even for size 0; got
  // still holds the client's size.
  std::vector<unsigned char> sd(static_cast<size_t>(size) + 1);
  uint32_t got = static_cast<uint32_t>(size);
  uint32_t rc = wyqd_cluster_key_get_security(path.c_str(), static_cast<uint32_t>(access),
                                              static_cast<uint32_t>(information), sd.data(), &got);
  reply(request, rc);
  if (rc == 0) request << bin(sd.data(), got);
  return static_cast<int>(rc);
}

int query_info_key(wyqd_ha_rpc_server_request& request) {
  std::wstring path = wyqd_read_uni(request);
  int access = wyqd_read_int(request);
  int flags = wyqd_read_int(request);
  request.consume_request();
  uint32_t subkeys = 0, max_subkey = 0, values = 0, max_name = 0, max_data = 0, security = 0;
  FILETIME written{};
  // The subkey count is fetched on every call; the other fields are requested through a non-null
  // pointer when their flag bit is set.
  uint32_t rc = wyqd_cluster_key_queryinfo(
      path.c_str(), static_cast<uint32_t>(access), &subkeys, (flags & 1) ? &max_subkey : nullptr,
      (flags & 2) ? &values : nullptr, (flags & 4) ? &max_name : nullptr,
      (flags & 8) ? &max_data : nullptr, (flags & 16) ? &security : nullptr,
      (flags & 32) ? &written : nullptr);
  reply(request, rc);
  if (rc != 0) return static_cast<int>(rc);
  // The values follow in ascending order of their flag bits, with no tags, so the client must
  // decode them from the flags it sent: flags 34 (2 + 32) gives subkeys, values, then the
  // FILETIME. Other bits have no effect.
  request << static_cast<int>(subkeys);
  if (flags & 1) request << static_cast<int>(max_subkey);
  if (flags & 2) request << static_cast<int>(values);
  if (flags & 4) request << static_cast<int>(max_name);
  if (flags & 8) request << static_cast<int>(max_data);
  if (flags & 16) request << static_cast<int>(security);
  if (flags & 32) request << bin(&written, 8);
  return 0;
}

}  // namespace

int wyqd_process_registry(wyqd_ha_rpc_server_request& request, const wyqd_ha_command& header) {
  const int cmd = header.getCommand();
  switch (cmd) {
    case WYQD_CMD_CLUSTER_REG_QUERY_VALUE: return query_value(request);
    case WYQD_CMD_GET_CLUSTER_NODE_KEY:
    case WYQD_CMD_GET_CLUSTER_RESOURCE_KEY:
    case WYQD_CMD_GET_CLUSTER_RESOURCE_TYPE_KEY:
    case WYQD_CMD_GET_CLUSTER_GROUP_KEY:
    case WYQD_CMD_GET_CLUSTER_NETWORK_KEY:
    case WYQD_CMD_GET_CLUSTER_NET_INTERFACE_KEY: return object_key(request, cmd);
    case WYQD_CMD_CLUSTER_REG_OPEN_KEY: return open_key(request);
    case WYQD_CMD_CLUSTER_REG_ENUM_KEY: return enum_key(request);
    case WYQD_CMD_CLUSTER_REG_ENUM_VALUE: return enum_value(request);
    case WYQD_CMD_CLUSTER_REG_GET_KEY_SECURITY: return get_key_security(request);
    case WYQD_CMD_CLUSTER_REG_QUERY_INFO_KEY: return query_info_key(request);
    // These must not consume the request, because the forward still needs the arguments.
    case WYQD_CMD_CLUSTER_REG_SET_VALUE:
    case WYQD_CMD_CLUSTER_REG_CREATE_KEY:
    case WYQD_CMD_CLUSTER_REG_DELETE_KEY:
    case WYQD_CMD_CLUSTER_REG_DELETE_VALUE:
    case WYQD_CMD_CLUSTER_REG_SET_KEY_SECURITY: return wyqd_group_forward(request, header);
    default:
      // The unread arguments are dropped before the refusal is written.
      request.consume_request();
      return reply(request, WYQD_RC_INVALID_COMMAND);
  }
}

void wyqd_registry_family_install() {
  wyqd_family_table_set(WYQD_FAMILY_REGISTRY, {wyqd_process_registry, wyqd_process_registry_voter,
                                               wyqd_process_registry_worker});
}
