// wyrssm_names.cpp: registry, name and validity operations.
#include "wyrssm_names.h"

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <chrono>
#include <thread>

#include "clusapi.h"
#include "wyrsagent.h"
#include "wyrssm_binding.h"
#include "wyrssm_os.h"
#include "wyrssm_trace.h"
#include "wyrsse_action.h"
#include "wyut.h"

// Maps between machine names, UUIDs and MSCS names, and uses them to query groups and resources
// and to read and write their state in the cluster registry. A context yields a UUID, uuid_to_name
// turns that into the MSCS name, and the name opens a handle that is closed again after use,
// except in wyrssm_open_new_group, which hands it to the caller. The functions share the handles
// in wyrssm_g, which have to be set before a call that needs them. Most failures come back as
// null, 0 or an error code along with a trace line or a freed buffer, so callers must test the
// result.
#define WYRSSM_EXPORT extern "C" __attribute__((visibility("default")))

using qdwin::DWORD;
using qdwin::HKEY;

wyrssm_handles& wyrssm_g() {
  // Built on the first call, so it can be used from static initialisers too; the language guards
  // the construction, but not later changes to the fields.
  static wyrssm_handles handles;
  return handles;
}

std::wstring wyrssm_widen(const char* text) {
  std::wstring w;
  // Going through unsigned char keeps bytes above 127 positive: 0xE9 becomes character 0xE9
  // instead of being sign-extended where char is signed.
  for (const char* p = text ? text : ""; *p; ++p) w += static_cast<wchar_t>(static_cast<unsigned char>(*p));
  return w;
}

std::string wyrssm_narrow(const wchar_t* text) {
  std::string s;
  // Characters from 128 up become '?', so a text with such characters does not survive widening
  // and narrowing.
  for (const wchar_t* p = text ? text : L""; *p; ++p) s += static_cast<char>(*p < 128 ? *p : '?');
  return s;
}

WYRSSM_EXPORT int wyrssm_send_message(const char* text) {
  wyrssm_trace("Sending message %s", text);
  AgentReply* reply = SendAgentMessage(text, "127.0.0.1", SM_ACTGetAgentName());
  if (!reply) {
    wyrssm_trace("No reply received");
    return -1;
  }
  // The status arrives low byte first and is put together by shifts, whatever the host's byte
  // order: FE FF FF FF gives 0xFFFFFFFE, which is -2.
  const int32_t status = static_cast<int32_t>(
      static_cast<uint32_t>(reply->rc[0]) | static_cast<uint32_t>(reply->rc[1]) << 8 |
      static_cast<uint32_t>(reply->rc[2]) << 16 | static_cast<uint32_t>(reply->rc[3]) << 24);
  int rc = 0;
  // A positive status counts as success and is returned as 0. A returned -1 can mean either no
  // reply or a reply with status -1.
  if (status < 0) {
    wyrssm_trace("Message error - status < 0 and reply is %.1003s", reply->text);
    rc = status;
  }
  free(reply);
  return rc;
}

WYRSSM_EXPORT int wyrssm_send_event(const char* event, const char* target, const char* data) {
  if (!event || !target) {
    wyrssm_trace("(event != NULL) && (target != NULL)");
    return -1;
  }
  wyrssm_trace("Sending event %s to target %s", event, target);
  if (data) wyrssm_trace("Parameters %s", data);
  const int rc = wyrssm_os_current().queue_event(event, target, data, 100, 1);
  if (rc != 0) wyrssm_trace("SM_ACTQueueEvent error %d", rc);
  return rc;
}

WYRSSM_EXPORT wchar_t* wyrssm_get_uuid(SmActionContext* ctx) {
  wchar_t* uuid = static_cast<wchar_t*>(calloc(513, sizeof(wchar_t)));
  if (!uuid) return nullptr;
  const char* name = SM_ACTGetSMName(ctx);
  if (!name) name = "";
  // One prefix is removed at most: "rg_rg_a" gives "rg_a". A name without it is used whole.
  if (strncmp(name, "rg_", 3) == 0) name += 3;
  const std::wstring w = wyrssm_widen(name);
  // Copies at most 512 characters into 513 zeroed ones, so the terminator is there even when a
  // longer name is cut.
  wcsncpy(uuid, w.c_str(), 512);
  return uuid;
}

WYRSSM_EXPORT void wyrssm_free_uuid(SmActionContext*, wchar_t* uuid) { free(uuid); }

namespace {
wchar_t* uuid_to_name(const wchar_t* uuid, _WYUT_CLUSTER_OBJECT kind) {
  wchar_t* name = static_cast<wchar_t*>(calloc(513, sizeof(wchar_t)));
  if (!name) return nullptr;
  // One less than the buffer holds, which leaves the last zeroed character as terminator.
  DWORD size = 512;
  if (wyut_uuid_to_name(wyrssm_g().ms_cluster, uuid, kind, name, &size, WYUT_UUID_WYQD) != 0) {
    free(name);
    return nullptr;
  }
  return name;
}
}  // namespace

WYRSSM_EXPORT wchar_t* wyrssm_get_group_name(SmActionContext* ctx) {
  wchar_t* uuid = wyrssm_get_uuid(ctx);
  if (!uuid) return nullptr;
  wchar_t* name = uuid_to_name(uuid, WYUT_CLUSTER_GROUP);
  free(uuid);
  return name;
}

WYRSSM_EXPORT void wyrssm_free_group_name(SmActionContext*, wchar_t* name) { free(name); }
WYRSSM_EXPORT void wyrssm_free_resource_name(void*, wchar_t* name) { free(name); }

WYRSSM_EXPORT wchar_t* wyrssm_get_group_from_resource(const wchar_t* resource_uuid) {
  wyrssm_trace("Finding group name for %S.", resource_uuid);
  // Four steps follow: resource UUID to name, name to handle, handle to the name of its group, and
  // that name to the group's UUID. The open call takes a name, hence the first mapping.
  wchar_t* name = uuid_to_name(resource_uuid, WYUT_CLUSTER_RESOURCE);
  if (!name) return nullptr;
  wchar_t* result = nullptr;
  if (wy_MSOpenClusterResource && wy_MSGetClusterResourceState && wy_MSCloseClusterResource) {
    qdwin::HRESOURCE r = wy_MSOpenClusterResource(wyrssm_g().ms_cluster, name);
    if (r) {
      wchar_t group[513] = {};
      DWORD size = 512;
      // Called for the group name it fills in; the state itself is only compared with -1, the
      // failure value.
      const int state = wy_MSGetClusterResourceState(r, nullptr, nullptr, group, &size);
      if (state == -1) {
        wyrssm_trace("wy_MSGetClusterResourceState(%S) failed (0x%x). ", name, qdwin::get_last_error());
      } else {
        result = static_cast<wchar_t*>(calloc(513, sizeof(wchar_t)));
        DWORD usize = 512;
        if (result && wyut_name_to_uuid(wyrssm_g().ms_cluster, group, WYUT_CLUSTER_GROUP, result, &usize,
                                        WYUT_UUID_WYQD) != 0) {
          free(result);
          result = nullptr;
        }
      }
      wy_MSCloseClusterResource(r);
    }
  }
  free(name);
  return result;
}

WYRSSM_EXPORT uint32_t wyrssm_get_registry_value(const wchar_t* path, const wchar_t* value, DWORD* type,
                                                 void* data, DWORD* size) {
  // The pointers are null while the Microsoft library is not bound; the caller then gets an error
  // instead of a call through null.
  if (!wy_MSClusterRegOpenKey || !wy_MSClusterRegQueryValue || !wy_MSClusterRegCloseKey) {
    if (data) *static_cast<char*>(data) = 0;
    return 31;
  }
  HKEY key = nullptr;
  uint32_t rc = wy_MSClusterRegOpenKey(wyrssm_g().ms_root, path, 0xF003F, &key);
  if (rc == 0) {
    rc = wy_MSClusterRegQueryValue(key, value, type, static_cast<::LPBYTE>(data), size);
    wy_MSClusterRegCloseKey(key);
  }
  // After 234 the data is left alone and size holds the length needed, which
  // wyrssm_get_group_contains_value uses to ask again. Otherwise only the first byte is cleared,
  // so a caller reading a DWORD or wide text must go by the return code.
  if (rc != 0 && data && rc != 234) *static_cast<char*>(data) = 0;
  return rc;
}

WYRSSM_EXPORT uint32_t wyrssm_wy_set_registry_value(const wchar_t* path, const wchar_t* value, DWORD type,
                                                    const void* data, DWORD length) {
  HKEY key = nullptr;
  uint32_t rc = ClusterRegOpenKey(wyrssm_g().wy_key, path, 0xF003F, &key);
  if (rc != 0) {
    wyrssm_trace("wy_MSClusterRegOpenKey returned %d\n", rc);
    return rc;
  }
  wyrssm_trace("Setting %S value %S, type %d, length %d\n", path, value, type, length);
  rc = ClusterRegSetValue(key, value, type, static_cast<const qdwin::BYTE*>(data), length);
  if (rc != 0) wyrssm_trace("wy_MSClusterRegSetValue returned %d\n", rc);
  ClusterRegCloseKey(key);
  return rc;
}

WYRSSM_EXPORT wchar_t* wyrssm_get_group_contains_value(const wchar_t* group_uuid) {
  const std::wstring path = std::wstring(L"Tallowmere\\Property\\Groups\\") + group_uuid;
  DWORD size = 1024, type = 0;
  void* buffer = malloc(size);
  if (!buffer) return nullptr;
  uint32_t rc = wyrssm_get_registry_value(path.c_str(), L"Contains", &type, buffer, &size);
  // The first call has put the needed byte count in size, so a value of 1500 bytes gets a buffer
  // of 1500. There is one retry; a value that grows again in between ends in null.
  if (rc == 234) {
    free(buffer);
    buffer = malloc(size);
    if (!buffer) return nullptr;
    rc = wyrssm_get_registry_value(path.c_str(), L"Contains", &type, buffer, &size);
  }
  if (rc != 0 || size == 0) {
    wyrssm_trace("Failed to get Contains field for %S  (%d)", group_uuid, rc);
    free(buffer);
    return nullptr;
  }
  return static_cast<wchar_t*>(buffer);
}

WYRSSM_EXPORT int wyrssm_are_any_resources_io_pending(const wchar_t* group_uuid) {
  wchar_t* contains = wyrssm_get_group_contains_value(group_uuid);
  if (!contains) return 0;
  int pending = 0;
  // The strings lie end to end and an empty one closes the list: for "a", "b", "" r moves on by 2
  // characters twice and then stops. The walk ends early at the first pending resource.
  for (const wchar_t* r = contains; *r && !pending; r += wcslen(r) + 1) {
    wchar_t* name = uuid_to_name(r, WYUT_CLUSTER_RESOURCE);
    // A resource that cannot be mapped or opened is passed over and does not count as pending.
    if (!name) continue;
    qdwin::HRESOURCE h = wy_MSOpenClusterResource ? wy_MSOpenClusterResource(wyrssm_g().ms_cluster, name)
                                                  : nullptr;
    if (h) {
      const int state = wy_MSGetClusterResourceState(h, nullptr, nullptr, nullptr, nullptr);
      // Every state other than these three counts as pending, including the -1 of a failed query.
      if (state != 2 && state != 3 && state != 4) pending = 1;
      wy_MSCloseClusterResource(h);
    }
    free(name);
  }
  free(contains);
  return pending;
}

qdwin::HGROUP wyrssm_open_new_group(const wchar_t* name) {
  if (!name || !wy_MSOpenClusterGroup) return nullptr;
  const long step = wyrssm_scaled_ms(50) > 0 ? wyrssm_scaled_ms(50) : 1;
  // With divisor 1 this is 5000 / 50 + 1 = 101 tries with 100 sleeps between them. With divisor
  // 100 the step is held at 1 ms and 50 / 1 + 1 gives 51 tries.
  const long tries = wyrssm_scaled_ms(5000) / step + 1;
  for (long i = 0;; ++i) {
    qdwin::HGROUP g = wy_MSOpenClusterGroup(wyrssm_g().ms_cluster, name);
    if (g) return g;
    const DWORD err = qdwin::get_last_error();
    if (err != qdwin::ERROR_GROUP_NOT_FOUND || i + 1 >= tries) {
      qdwin::set_last_error(err);
      return nullptr;
    }
    if (i == 0) wyrssm_trace("Group %S is not in this node's cluster yet; asking again", name);
    std::this_thread::sleep_for(std::chrono::milliseconds(step));
  }
}

// A group is valid when its UUID maps to a name and that name opens; the answer is also 0 while
// the library is not bound.
WYRSSM_EXPORT int wyrssm_is_group_valid(const wchar_t* group_uuid) {
  wchar_t* name = uuid_to_name(group_uuid, WYUT_CLUSTER_GROUP);
  qdwin::HGROUP g = (name && wy_MSOpenClusterGroup) ? wy_MSOpenClusterGroup(wyrssm_g().ms_cluster, name)
                                                    : nullptr;
  free(name);
  if (!g) {
    wyrssm_trace("Group %S is not valid.", group_uuid);
    return 0;
  }
  wy_MSCloseClusterGroup(g);
  return 1;
}

WYRSSM_EXPORT int wyrssm_is_resource_valid(const wchar_t* resource_uuid) {
  wchar_t* name = uuid_to_name(resource_uuid, WYUT_CLUSTER_RESOURCE);
  qdwin::HRESOURCE r = (name && wy_MSOpenClusterResource)
                           ? wy_MSOpenClusterResource(wyrssm_g().ms_cluster, name)
                           : nullptr;
  free(name);
  if (!r) {
    wyrssm_trace("Resource %S is not valid.", resource_uuid);
    return 0;
  }
  wy_MSCloseClusterResource(r);
  return 1;
}

// Returns 8 when no UUID could be allocated, leaving *state untouched; *state is meaningful only
// when the result is 0.
WYRSSM_EXPORT uint32_t wyrssm_get_group_state_from_reg(SmActionContext* ctx, DWORD* state) {
  wchar_t* uuid = wyrssm_get_uuid(ctx);
  if (!uuid) return 8;
  const std::wstring path = std::wstring(L"Tallowmere\\State\\Groups\\") + uuid;
  free(uuid);
  DWORD type = 0, size = sizeof(DWORD);
  const uint32_t rc = wyrssm_get_registry_value(path.c_str(), L"State", &type, state, &size);
  if (rc != 0) wyrssm_trace("wyrssm_get_registry_value Failed (0x%x) ", rc);
  return rc;
}

namespace {
bool read_state(const std::wstring& path, DWORD* value) {
  DWORD type = 0, size = sizeof(DWORD);
  return wyrssm_get_registry_value(path.c_str(), L"State", &type, value, &size) == 0;
}
}  // namespace

// Resources are written before their group. The result is 0 whatever happens, so failed writes
// show only in the trace.
int wyrssm_mark_group_offline(SmActionContext* ctx) {
  wchar_t* uuid = wyrssm_get_uuid(ctx);
  if (!uuid) return 0;
  wchar_t* contains = wyrssm_get_group_contains_value(uuid);
  for (const wchar_t* r = contains; r && *r; r += wcslen(r) + 1) {
    DWORD state = 0;
    // A state that cannot be read is left alone, and one already at 3 is not written again, which
    // spares a cluster-wide vote.
    if (read_state(std::wstring(L"Tallowmere\\State\\Resources\\") + r, &state) && state != 3) {
      const DWORD offline = 3;
      wyrssm_wy_set_registry_value((std::wstring(L"State\\Resources\\") + r).c_str(), L"State", 4,
                                   &offline, sizeof(offline));
    }
  }
  free(contains);
  DWORD state = 0;
  // Groups use 1 for offline where resources use 3, so the two constants must not be shared.
  if (read_state(std::wstring(L"Tallowmere\\State\\Groups\\") + uuid, &state) && state != 1) {
    const DWORD offline = 1;
    wyrssm_wy_set_registry_value((std::wstring(L"State\\Groups\\") + uuid).c_str(), L"State", 4, &offline,
                                 sizeof(offline));
  }
  free(uuid);
  return 0;
}
