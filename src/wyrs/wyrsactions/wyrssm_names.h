// wyrssm_names.h: registry, name and validity operations of the resource
// actions, and the process-wide handles the configuration machine opens.
//
// Reads go to the local copy of the cluster hive through the Microsoft
// library (wyrssm_binding.h) below the cluster root key; writes of the
// product subtree go through the product's cluster API library below the
// product key Tallowmere, so that the cluster service votes on them and
// every node applies them.  Read paths start with "Tallowmere\"; write
// paths are relative to Tallowmere ("State\...", "Property\...").
//
// Buffers handed out are malloc'ed; the caller frees them (free or the
// matching wyrssm_free_*).  None of these ends the process; Windows errors
// are passed on unchanged.  Any thread.
#pragma once

#include <stdint.h>

#include <string>

#include "qdwin/cluster.h"
#include "wyrs_smact.h"

// The process-wide handles (set by wyrscfsm_initialize, closed by its
// shutdown; read without a lock afterwards).
struct wyrssm_handles {
  qdwin::HCLUSTER ms_cluster = nullptr;   // wy_MSOpenCluster(NULL)
  qdwin::HKEY ms_root = nullptr;          // wy_MSGetClusterKey(cluster, 0xF003F)
  qdwin::HNODE ms_node = nullptr;         // this node in MSCS
  qdwin::HCLUSTER wy_cluster = nullptr;   // OpenCluster(NULL) of the product library
  qdwin::HKEY wy_key = nullptr;           // GetWYClusterKey(wy_cluster, 0xF003F)
  SmActionContext* config_ctx = nullptr;  // cf_sm's context, for deferred replies
  int my_node = 0;                        // get_computer_id()
};
wyrssm_handles& wyrssm_g();

extern "C" {
// One engine command to the local agent: -1 no reply, the reply's status
// when negative, else 0.
int wyrssm_send_message(const char* text);
// Queues the event (data may be null) on the machine of this engine
// (priority 100): 0 or the queueing error.
int wyrssm_send_event(const char* event, const char* target, const char* data);
// The calling machine's name less a leading "rg_", as a new 513-character
// wide string (null without memory); freed by wyrssm_free_uuid.
wchar_t* wyrssm_get_uuid(SmActionContext* ctx);
void wyrssm_free_uuid(SmActionContext* ctx, wchar_t* uuid);
// The MSCS name of the machine's group (new 513 characters), null when
// the mapping fails.
wchar_t* wyrssm_get_group_name(SmActionContext* ctx);
void wyrssm_free_group_name(SmActionContext* ctx, wchar_t* name);
void wyrssm_free_resource_name(void* any, wchar_t* name);
// The UUID of the resource's group (new 513 characters) or null.
wchar_t* wyrssm_get_group_from_resource(const wchar_t* resource_uuid);
// A value below the MSCS root key: 0 or the error (data[0] = 0 then).
uint32_t wyrssm_get_registry_value(const wchar_t* path, const wchar_t* value, qdwin::DWORD* type,
                                   void* data, qdwin::DWORD* size);
// A value below the product key, voted cluster-wide: 0 or the error.
uint32_t wyrssm_wy_set_registry_value(const wchar_t* path, const wchar_t* value, qdwin::DWORD type,
                                      const void* data, qdwin::DWORD length);
// The group's Contains multi-string (new buffer) or null.
wchar_t* wyrssm_get_group_contains_value(const wchar_t* group_uuid);
int wyrssm_are_any_resources_io_pending(const wchar_t* group_uuid);
int wyrssm_is_group_valid(const wchar_t* group_uuid);
int wyrssm_is_resource_valid(const wchar_t* resource_uuid);
uint32_t wyrssm_get_group_state_from_reg(SmActionContext* ctx, qdwin::DWORD* state);
}
// Not exported.
int wyrssm_mark_group_offline(SmActionContext* ctx);

// The group of Microsoft name `name` opened in this node's cluster, or null
// with the last error.  A group just made reaches the start of its machines
// through another node's broadcast, while this node's cluster service may
// make it in its own cluster a moment later: a group not found (5013) is
// asked for again every 50 ms for at most 5000 ms (both scaled by the time
// divisor), so that a new group's machines do not fail (and end the daemon)
// on that race.  Any other error is returned at once.
qdwin::HGROUP wyrssm_open_new_group(const wchar_t* name);

// Narrow/wide conversions of ASCII texts (names, numbers, UUIDs).
std::wstring wyrssm_widen(const char* text);
std::string wyrssm_narrow(const wchar_t* text);
