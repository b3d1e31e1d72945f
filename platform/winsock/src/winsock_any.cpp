// The node's "any address" (winsock_any.h).
#include "qdwin/winsock_any.h"

#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

#include "qdwin/winsock.h"

namespace qdwin {

// Gives INADDR_ANY only when QD_NODE_OWN_NETNS is exactly "1"; any other value, or none, narrows
// it to what node_address() names.
bool node_owns_namespace() {
  const char* v = std::getenv("QD_NODE_OWN_NETNS");
  return v && std::strcmp(v, "1") == 0;
}

uint32_t node_any_address() {
  if (node_owns_namespace()) return htonl(INADDR_ANY);
  return inet_addr(node_address().c_str());
}

}  // namespace qdwin
