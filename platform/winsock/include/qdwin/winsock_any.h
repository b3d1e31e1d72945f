// "Any address" as a node means it: the address a node's listeners bind
// where a Windows program binds INADDR_ANY.
//
// A node in a network namespace of its own (its environment says so:
// QD_NODE_OWN_NETNS=1) binds the wildcard, as a machine of its own would;
// any other node shares the machine with other nodes and binds its own
// address (node_address()), never the machine's other addresses.
//
// Threads: any thread.
#pragma once
#include <cstdint>

namespace qdwin {

// The address to bind for "all addresses", in network byte order.
uint32_t node_any_address();

// Whether the node has a network namespace of its own (QD_NODE_OWN_NETNS=1).
bool node_owns_namespace();

}  // namespace qdwin
