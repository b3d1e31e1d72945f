// wyrsown_machine.h: what the group-ownership and resource-group machines
// share: the per-machine context kept in a table of the library (the
// engine keeps an int per machine: the context's index, from 1, never
// reused), and the group data of wyrsown_data.h over a machine's context.
//
// Both contexts start with the fields the ownership rules read: the group's
// Microsoft handle, its Microsoft name and the entry reference held for the
// machine's life.
#pragma once

#include <string>

#include "qdwin/cluster.h"
#include "wyrs_smact.h"
#include "wyrsown_data.h"
#include "wyrssm_entry.h"

struct wyrsown_machine_context {
  qdwin::HGROUP group = nullptr;      // wy_MSOpenClusterGroup of the group's name
  wchar_t* group_name = nullptr;      // wyrssm_get_group_name
  wyrssm_entry* entry = nullptr;      // wyrssm_get_entry of the group machine's name
  virtual ~wyrsown_machine_context() = default;
};

// Stores a context (taken over) and returns its index; 0 when ctx is null.
int wyrsown_context_add(wyrsown_machine_context* context);
// The context of an index, null for none.
wyrsown_machine_context* wyrsown_context_get(int index);
// The context of the calling machine (its action state), null for none.
wyrsown_machine_context* wyrsown_context_of(SmActionContext* ctx);
// Removes and deletes the context of an index.
void wyrsown_context_remove(int index);

// The group machine's name of a machine ("rg_" stripped).
std::string wyrsown_group_machine(SmActionContext* ctx);
// The data of the event that started the action ("" for none).
const char* wyrsown_event_data(SmActionContext* ctx);
// Event data split at its first blank: the first field (a node number,
// "NULL" or a resource UUID) and the rest (empty without a blank).
void wyrsown_split(const char* data, std::string* first, std::string* rest);

// The group's data as the actions read and write it: hive reads through
// the Microsoft library below the cluster root, writes and deletes through
// the product's cluster API below Tallowmere, properties through the
// machine's group handle, the record from the entry table.
class wyrsown_machine_data : public wyrsown_group_data {
 public:
  explicit wyrsown_machine_data(SmActionContext* ctx);
  std::wstring group_uuid() override { return uuid_; }
  int my_node() override;
  DWORD read_value(const std::wstring& path, const wchar_t* name, DWORD* type, void* data,
                   DWORD* size) override;
  DWORD subkeys(const std::wstring& path, std::vector<std::wstring>* names) override;
  DWORD write_value(const std::wstring& path, const wchar_t* name, DWORD type, const void* data,
                    DWORD length) override;
  DWORD delete_value(const std::wstring& path, const wchar_t* name) override;
  DWORD group_properties(std::string* list) override;
  bool record(int* owner, int synced[8]) override;

 private:
  std::string machine_;
  std::wstring uuid_;
  qdwin::HGROUP group_ = nullptr;
};

// A control's common property list into out (2048 bytes, again with the
// size reported on 234): 0 or the error.
DWORD wyrsown_common_properties(qdwin::HGROUP group, qdwin::HRESOURCE resource, std::string* out);

struct wyrssm_node_list;

// The owner choice and the failover bookkeeping under the names the actions
// call, over the calling machine's context (wyrs_nodelist.h and
// wyrs_failover.h say what each answers).
extern "C" {
void wyrssm_subtract_down_nodes(SmActionContext* ctx, wyrssm_node_list** list);
DWORD wyrssm_is_node_up(int* node, DWORD* state);
int* wyrssm_get_autohome_node(SmActionContext* ctx);
int* wyrssm_get_current_owner(SmActionContext* ctx);
int* wyrssm_get_move_null_owner(SmActionContext* ctx);
int* wyrssm_get_unowned_owner(SmActionContext* ctx);
int wyrssm_cache_node_list(SmActionContext* ctx);
int wyrssm_in_failover_period(SmActionContext* ctx, int* seconds);
int wyrssm_in_failback_window(SmActionContext* ctx, int* seconds);
int wyrssm_update_for_failover(SmActionContext* ctx);
DWORD wyrssm_set_failover_counter(SmActionContext* ctx, int n);
int wyrssm_set_ownership_route(SmActionContext* ctx, int n);
DWORD wyrssm_set_lastowner(SmActionContext* ctx, const wchar_t* node);
DWORD wyrssm_get_lastowner(SmActionContext* ctx, void* buffer);
DWORD wyrssm_get_persistent_state_from_reg(SmActionContext* ctx, DWORD* state);
// RestartAction of a resource: the value, 2 when absent, -1 when the
// resource cannot be opened or its properties cannot be read.
int wyrssm_get_resource_restart_properties(const wchar_t* resource_uuid);
}
