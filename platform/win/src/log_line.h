// qdwin internals: the node logs that take one JSON line a record (the event
// log, the shutdown log): which node's log directory a machine name means,
// the line's pieces, and the one append that writes it.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace qdwin {
namespace logline {

// The log directory of the machine a caller names: null, "" or this node's
// own name (a leading "\\" allowed) is this node's log_dir(); another node
// of the hosts table is <its instance>/log.  0, or ERROR_BAD_NETPATH (53)
// for an unknown name, RPC_S_SERVER_UNAVAILABLE (1722) for a node whose
// server does not answer.
uint32_t machine_log_dir(const char* machine, std::string* dir);

// Now in UTC, "2026-12-17T10:38:06.123Z".
std::string utc_time_text();
// Milliseconds since 1970 (the wall clock).
int64_t wall_ms();

// Appends s as a JSON string (quoted, escaped) to out.
void json_string(std::string* out, std::string_view s);

// Appends line (ending in '\n') to the file at path in one write, creating
// it with mode 0600.  0 or the Windows error.
uint32_t append_line(const std::string& path, const std::string& line);

}  // namespace logline
}  // namespace qdwin
