// wyqd_control_family.h: family 0x03, the object controls of the cluster
// API (ClusterResourceControl, ...Group..., ...Node..., ...Network...,
// ...NetInterface..., ...ResourceTypeControl) for the cluster service's
// objects, answered by the local MSCS, the control cache or the group.
//
// Request body of every command (after the header):
//   UNI object   product uuid; node number in decimal; type name (0x3000x5)
//   UNI host     the caller's host node ("" none); never given to MSCS
//   INT code     the CLUSCTL_* code
//   BIN input    or INT 0 when there is none
//   INT size     the caller's output buffer size (0: none); a negative size
//                or one above the RPC message limit answers 0x20000000
//                before any control or proposal
//
// Commands, their road and their reply (each reply begins with INT rc):
//   0x30000 group, 0x30003 network, 0x30005 type read: local MSCS (under
//     the group lock the dispatcher holds) -> read reply
//   0x30001 resource read, 0x103000C disk information: local MSCS; disk
//     information of a storage resource is proposed (the group owner
//     answers while the resource is online) -> read reply
//   0x1030002 node read, 0x1030004 interface read: the control cache, else
//     proposed (the owner answers; its answer is cached) -> member reply
//   0x1030006 group change, 0x1030007 resource change: the group held at
//     the agent (0x90000), proposed, released (0x90001) -> INT rc
//     (0x1030007: and the group answer from its header on)
//   0x1030008..0x103000B node, network, interface, type change: proposed
//     with the rest of the request -> the group answer unchanged
//   any other: INT 0x20650000
//
//   read reply:   rc, then INT needed (rc 234) or the output (rc 0: BIN
//                 bytes, or INT byte count for size 0), then INT 0, INT 0
//   member reply: rc 0, empty header, INT status, then INT needed (status
//                 234) or object, host, code, input, output (status 0)
//
// Proposal: header, the five values, INT (the proposer's node number for
// 0x1030007 and 0x103000C, else 0); 0x1030008..0x103000B: header, the
// request's rest, INT 0.  Control answer (the vote message): INT vote rc;
// when 0 the header, INT status, then INT needed (234) or object, host,
// code, input, output, INT type flag (status 0 or 5024).
//
// Invariants of the change handlers (0x1030006, 0x1030007):
//   1. A group held at the agent is released on every path, an exception's
//      with its code (exc_t's, else 0x20000004) as the release's rc.
//   2. A failed release is traced only; the reply keeps the outcome's rc.
//   3. An object that would reach an agent event holds no blank, quote or
//      control character (else 0x20000000, nothing held or proposed).
//   4. A reply that is not the group answer itself is recorded against the
//      client once the group approved, so that a re-send gets it again.
//
// Threads: the server on the client's worker thread; voter and worker on
// the group callback thread, one proposal at a time.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "qdgl_input.h"
#include "qdgl_output.h"
#include "qdgl_value.h"
#include "wyqd_dispatch.h"
#include "wyqd_ha_command.h"

// The control codes the family looks at.
constexpr int WYQD_CLUSCTL_RESOURCE_GET_RESOURCE_TYPE = 0x100002D;
constexpr int WYQD_CLUSCTL_RESOURCE_GET_COMMON_PROPERTIES = 0x1000059;
constexpr int WYQD_CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES = 0x1000081;
constexpr int WYQD_CLUSCTL_RESOURCE_SET_COMMON_PROPERTIES = 0x140005E;
constexpr int WYQD_CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES = 0x1400086;
constexpr int WYQD_CLUSCTL_RESOURCE_STORAGE_GET_DISK_INFO = 0x1000191;
constexpr int WYQD_CLUSCTL_GROUP_GET_COMMON_PROPERTIES = 0x3000059;
constexpr int WYQD_CLUSCTL_GROUP_SET_COMMON_PROPERTIES = 0x340005E;
constexpr int WYQD_CLUSCTL_NETINTERFACE_GET_RO_COMMON_PROPERTIES = 0x6000055;

// The five values of a request or proposal.
struct wyqd_control_body {
  bool has_object = false;
  std::wstring object, host;
  qdgl_value object_value, host_value, input_value;  // as received
  int code = 0;
  bool has_input = false;
  std::vector<unsigned char> input;
  int out_size = 0;

  const wchar_t* object_text() const { return has_object ? object.c_str() : nullptr; }
  void* input_data() { return has_input && !input.empty() ? input.data() : nullptr; }
  uint32_t input_size() const { return has_input ? static_cast<uint32_t>(input.size()) : 0; }
};
// Reads object, host, code, input and output size; a value of a wrong kind
// throws its cast exception.  _head: the first four alone.
void wyqd_control_body_read(qdgl_input& in, wyqd_control_body* body);
void wyqd_control_body_read_head(qdgl_input& in, wyqd_control_body* body);
// Writes object, host, code and input as they were received.
void wyqd_control_body_write(qdgl_output& out, const wyqd_control_body& body);
// An output size a client may give.
bool wyqd_control_size_ok(int size);

// Server side.
int wyqd_process_control(wyqd_ha_rpc_server_request& request, const wyqd_ha_command& header);
// One control on the local MSCS for a direct command (0x30000, 0x30001,
// 0x30003, 0x30005, 0x103000C): 0, 234 (*bytes the size needed), MSCS's
// code, wyut's, 0x20000000 (no object, a type name of 260 characters or
// more), 0x206E0000 (unbound) or 0x20650000 (another command).  A group's
// or resource's common properties get their "PersistentState" from the
// product subtree.
uint32_t wyqd_control_ms_control(int command, const wchar_t* object, int code, void* in,
                                 uint32_t in_size, void* out, uint32_t out_size, uint32_t* bytes);
// Replaces the DWORD property value_name of the list by the value of that
// name under base\object (0 when absent); a list without it stays.
uint32_t wyqd_control_persistent_state_patch(void* out, uint32_t out_size, const wchar_t* base,
                                             const wchar_t* object, const wchar_t* value_name);
// A network interface's read from the product subtree (its owner down):
// only GET_RO_COMMON_PROPERTIES (else 50); Adapter, Address, Name, Network
// (the network's name) and Node (the node's name) as string properties.
uint32_t wyqd_control_netinterface_local_properties(int command, const wchar_t* object, int code,
                                                    void* in, uint32_t in_size, void* out,
                                                    uint32_t out_size, uint32_t* bytes);
// True when the change gives the product's own group, or one of its three
// own resources, a new "Name".
bool wyqd_control_reserved_group_rename(const std::wstring& object, int code, const void* in,
                                        uint32_t in_size);
bool wyqd_control_reserved_resource_rename(const std::wstring& group, const std::wstring& object,
                                           int code, const void* in, uint32_t in_size);

// Voter and worker (the family table's).
int wyqd_process_control_voter(qdgl_input& in, qdgl_output& out, const wyqd_ha_command& header);
int wyqd_process_control_worker(qdgl_input& in, int command);
// What the worker of a change (0x1030006 to 0x103000B) relies on in the
// request itself, checked by every voter before MSCS is touched, so that a
// change that every node's worker would fail is refused alike instead: the
// code is one of the command's two set codes (common or private
// properties), the object names one key of its folder (not empty, no
// backslash), and the property list walks to its end within the worker's
// bounds.  0, or the code the worker would answer (0x20000000, 0x20650000,
// wyut's code for a list it cannot walk, 234 for a name or value too big).
uint32_t wyqd_control_worker_precheck(int command, const std::wstring& object, int code, const void* list,
                                      uint32_t size);
// 1 when a cluster answering to name keeps this cluster's "ClusterName"
// (or nothing answers to it), 0 when another does, 0x206E0000 unbound.
uint32_t wyqd_control_voter_name_is_ours(const std::wstring& name);

// The family's row of the table.
void wyqd_control_family_install();
