// The node server ntnoded: the node's registry (its hives, keys, values and
// the handles of its clients) behind the local socket of
// qdwin/ntnoded_endpoint.h, speaking qdwin/ntreg_wire.h.
//
// One thread runs everything: it accepts clients, reads one request at a
// time of each and answers it before the next; every changing call is one
// SQLite transaction of one hive (rollback journal), so a hive file is
// whole after any call and after a kill at any point.
//
// Hives: the base hives SYSTEM, SOFTWARE (HKEY_LOCAL_MACHINE), DEFAULT
// (HKEY_USERS\.DEFAULT) and NTUSER (HKEY_CURRENT_USER) live in
// <instance>/registry, created on first start; RegLoadKey mounts more under
// HKEY_LOCAL_MACHINE or HKEY_USERS until they are unloaded or the server
// ends (as a reboot does).  A mounted file is held open without sharing
// (qdwinfile share modes): copies, moves, deletes and second mounts get 32.
//
// Clients: only processes of the server's own user (peer credentials) are
// served; any request of another user is answered 5.
#pragma once
#include <string>

namespace ntnode {

// Opens the base hives of instance_dir and listens on its socket; false
// (with a message on standard error) when it cannot, or when another server
// of the node runs.
bool server_start(const std::string& instance_dir);
// Serves until a SIGTERM or SIGINT arrives (or stop_flag turns true, when
// given); closes every hive.
void server_run(volatile bool* stop_flag = nullptr);

}  // namespace ntnode
