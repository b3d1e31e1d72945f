// Who holds a node's port: for the start-up error of a daemon whose bind
// failed because the port is taken.
#pragma once

#include <cstdint>
#include <string>

namespace qdkey {

// The holder of UDP port `port` (host order) on `address` (network order)
// or on the wildcard address, as far as the system tells: "user NAME (uid
// N)" and, where this process may see it, " process PID (COMMAND)"; empty
// when no holder is found.  From /proc; never fails.
std::string udp_port_holder(uint32_t address, uint16_t port);

}  // namespace qdkey
