// Where a node's server ntnoded (registry, and the node's other Windows
// services) listens: one local stream socket in the node's run directory.
// Both the server and its clients (the registry library, the node lookups
// that ask whether a node's server answers) take the path from here.
//
// Header only, so that any platform module can reach a node's server
// without linking the registry library.
#pragma once
#include <string>

namespace qdwin {

// The socket of the server of the node whose instance directory is
// instance_dir (without a trailing '/').
inline std::string ntnoded_socket_path(const std::string& instance_dir) {
  return instance_dir + "/run/ntnoded.sock";
}

}  // namespace qdwin
