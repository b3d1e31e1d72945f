// Windows network management, the one call the product makes: whether a
// computer of a name answers on the network (NetServerGetInfo, level 100).
//
// A computer here is a node of the cluster hosts table (qdwin/node.h); it
// answers when its node server accepts a connection (node_server_probe,
// behind the node_os seam, through which a test gives any code).
//
// Thread-safe.
#pragma once

#include <cstdint>

namespace qdwin {

constexpr uint32_t PLATFORM_ID_NT = 500;

struct SERVER_INFO_100 {
  uint32_t sv100_platform_id;
  char* sv100_name;  // the node's name as the table writes it
};

// NetServerGetInfo(server, 100, &buffer): server is "\\NAME", "NAME" or a
// dotted address; null or empty is this node.  Results (also set as the
// last error):
//   0                        the node's server answers; *buffer holds a
//                            SERVER_INFO_100 to free with NetApiBufferFree
//   ERROR_BAD_NETPATH 53     no such node, or its server does not answer
//   NERR_InvalidComputer 2351  not a computer name (longer than 15
//                            characters, or a character outside letters,
//                            digits, '-', '_', '.', '$')
//   ERROR_INVALID_LEVEL 124  a level other than 100
//   ERROR_INVALID_PARAMETER 87  no buffer
//   any code the seam's probe gives
uint32_t NetServerGetInfo(const char* server, uint32_t level, void** buffer);
uint32_t NetServerGetInfo(const char16_t* server, uint32_t level, void** buffer);

// Frees a buffer NetServerGetInfo gave (null allowed); 0.
uint32_t NetApiBufferFree(void* buffer);

}  // namespace qdwin
