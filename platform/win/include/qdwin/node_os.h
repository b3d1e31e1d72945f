// The system calls behind qdwin/node.h's node-server probe, behind a table
// that tests may replace (a server that answers with any code, one that is
// down).
//
// Called by node_server_probe() on the caller's thread, and so by
// map_path() of another node's share path, NetServerGetInfo and
// WNetAddConnection2.  Replace entries only while no other thread calls
// them (tests use qdtest::scoped_os); node_reset_os() restores the real
// calls.
#pragma once

#include <cstdint>
#include <string>

namespace qdwin {

struct node_os_calls {
  // Whether the server at this local socket answers: 0 when it accepts a
  // connection, else a Windows error number (the real call: 53).
  uint32_t (*server_probe)(const std::string& socket_path);
};

node_os_calls& node_os();
void node_reset_os();

}  // namespace qdwin
