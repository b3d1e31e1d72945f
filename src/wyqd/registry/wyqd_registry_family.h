// wyqd_registry_family.h: family 0x02, the cluster registry for clients of
// a cluster the daemon serves.  A client's key handle is a key path (below
// the cluster root, wyqd_cluster_hive.h) and an access mask; the daemon
// opens, acts and closes per request.
//
// Reads (served alone, under the group-services lock), arguments -> reply
// after the INT result code:
//   0x20000 QUERY_VALUE   path, access, name, size (0: size only)
//                         -> 234: size needed; 0: type, BIN data | INT size
//   0x20001-6 object keys uuid (0x20003: type name), access -> UNI path
//   0x20007 OPEN_KEY      path, access -> nothing
//   0x20008 ENUM_KEY      path, access, index, chars -> 234: chars needed;
//                         0: UNI name, BIN FILETIME
//   0x20009 ENUM_VALUE    path, access, index, chars, size -> 0: UNI name,
//                         and when size: INT type, INT size, BIN data
//   0x2000A GET_KEY_SECURITY path, access, information, size -> 0: BIN
//   0x2000B QUERY_INFO_KEY path, access, flags -> 0: INT subkeys, then per
//                         flag 1, 2, 4, 8, 16 an INT, 32 BIN FILETIME
// A size or length below 0 or above the RPC message limit is refused with
// 0x20000000 before anything is allocated or called.
//
// Writes (group requests): the server proposes the header and the rest of
// the request unchanged and answers the group's outcome text.
//   code       arguments                          voter applies; notifies
//   0x1020000  path, access, name, type, BIN      set value; registry_value
//   0x1020001  parent, access, subkey, options,   create key; registry_name
//              desired access, sd size, [BIN sd]
//   0x1020002  parent, access, subkey             delete key; registry_name
//   0x1020003  path, access, name                 delete value; registry_value
//   0x1020004  path, access, information, BIN sd  set security; registry_attributes
// Vote message: INT rc; when 0 the header, for 0x1020001 the disposition,
// then the arguments again.  An exception in the vote gives 0x20000004.
// The worker mirrors the write into MSCS's own keys when the path is
// Tallowmere\Property or below it and not one of the unmirrored keys
// (wyqd_registry_worker_skips_path); paths compare as the registry
// compares keys: without case, by whole components.
//
// Threads: the server on the client's worker thread; voter and worker on
// the group callback thread.
#pragma once

#include <string>

#include "wyqd_dispatch.h"

int wyqd_process_registry(wyqd_ha_rpc_server_request& request, const wyqd_ha_command& header);
int wyqd_process_registry_voter(qdgl_input& in, qdgl_output& out, const wyqd_ha_command& header);
int wyqd_process_registry_worker(qdgl_input& in, int command);

// True when the path is one of the unmirrored keys or below one.
bool wyqd_registry_worker_skips_path(const std::wstring& path);
// The MSCS path a product path mirrors to: true and *mscs for
// Tallowmere\Property ("", the root) and paths below it; false otherwise.
bool wyqd_registry_mirror_path(const std::wstring& path, std::wstring* mscs);

// The family's row of the table.
void wyqd_registry_family_install();

// Shared by the relaying families: proposes the header and the rest of the
// client's request unchanged, waits for the group, answers its outcome
// text; returns 0.
int wyqd_group_forward(wyqd_ha_rpc_server_request& request, const wyqd_ha_command& header);
// A size from a client: false unless 0 <= n <= the RPC message limit.
bool wyqd_client_size_ok(int n);
