// qdqld_access.h: who may use the configuration database daemon, and which
// files its requests may touch.
//
// Every other local user is a stranger to the node's databases: the daemon
// serves a connection only when the process at its other end runs as root
// or as the daemon's own user, and "open" and "export" name files only
// under the node's configuration directory or its diagnostic directory.
//
// Who calls it: the daemon's accept loop (peer_refusal) and its sessions
// (confined_path), on any thread.
//
// Contracts:
//   - peer_refusal(s): "" when the peer of the accepted loopback TCP socket
//     s runs as root or as the daemon's effective user; otherwise the text
//     of the refusal (also when the owner cannot be found).  Never throws.
//   - confined_path(path): the path resolved (symbolic links followed, no
//     "." or ".." left) when it lies in the configuration directory's tree;
//     a file that does not exist yet is resolved through its directory, its
//     own name must then be a plain name.  The node's diagnostic directory
//     (qdcf_name_diag) is allowed as well.  Otherwise exc_permission_denied_t
//     with "qdqld: <path> is outside the configuration directory <dir>"
//     (the directory as resolved).  The directory is the node's
//     (qdcf_name_config) unless set_config_dir named another.
//   - set_config_dir(dir): the directory confined_path holds requests to
//     (empty: the node's again).
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <string>

namespace qdqld {

std::string peer_refusal(int s);
std::string confined_path(const std::string& path);
void set_config_dir(const std::string& dir);

}  // namespace qdqld
