// wyqd_state_family.h: the state family 0x04 (served alone) and the comm
// family 0x09 (batches of state changes, voted).
//
// State keys: Tallowmere\State\<Groups|Networks|NetworkInterfaces|Nodes|
// Resources>\<uuid>, value State (4 bytes, type not checked); a group key's
// Node holds its owner node's uuid.
//   0x40000 GROUP_STATE        UNI uuid -> state, UNI owner node name
//   0x40001 NETWORK_STATE, 0x40002 NET_INTERFACE_STATE, 0x40003 NODE_STATE
//                              UNI uuid -> state
//   0x40004 RESOURCE_STATE     UNI uuid -> state (the registry's, whatever
//                              MSCS reports), UNI owner node name, UNI group
// Result code and state are written as unsigned numbers (-1 reads
// 4294967295); an owner the mapping does not know is an empty name.
//
// Comm: 0x1090002 RS_STATE_CHANGED, INT n then n wygb_state_changed
// records.  The server proposes it unchanged; every node's voter, in
// record order: path (wyqd_comm_state_key_path), open KEY_READ|KEY_WRITE,
// read State, write it when it differs and the record asks the cluster
// service to store it, close; then notifies the record's state event even
// when a step failed.  The batch result is the last failing record's code;
// a record of an unknown object type gives 0x20000000 (not the fatal
// 0x20000004: the other records are applied and every node serves on).
// A batch with fewer records than its count is refused whole with
// 0x20000000 on every node, nothing applied.
// Vote: unsigned rc, then when 0 the header.  The worker does nothing.
//
// Threads: state on client worker threads (under the group-services lock);
// comm's voter and worker on the group callback thread.
#pragma once

#include <string>

#include "wygb.h"
#include "wyqd_dispatch.h"

int wyqd_process_state(wyqd_ha_rpc_server_request& request, const wyqd_ha_command& header);
uint32_t wyqd_state_get_object_state(int command, const wchar_t* uuid, uint32_t* state);
uint32_t wyqd_state_get_group_state(const wchar_t* uuid, std::wstring* node, uint32_t* state);
uint32_t wyqd_state_get_resource_state(const wchar_t* uuid, std::wstring* node, std::wstring* group,
                                       uint32_t* state);

int wyqd_process_comm(wyqd_ha_rpc_server_request& request, const wyqd_ha_command& header);
int wyqd_process_comm_voter(qdgl_input& in, qdgl_output& out, const wyqd_ha_command& header);
int wyqd_process_comm_worker(qdgl_input& in, int command);
// 0 and the record's key path, or 0x20000000 for an unknown object type.
uint32_t wyqd_comm_state_key_path(const wygb_state_changed& record, std::wstring* path);
void wyqd_comm_notify_state(const wygb_state_changed& record);

void wyqd_state_family_install();
void wyqd_comm_family_install();
