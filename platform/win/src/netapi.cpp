// NetServerGetInfo over the hosts table and the node servers.
#include "qdwin/netapi.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "qdwin/errors.h"
#include "qdwin/node.h"
#include "qdwin/node_os.h"

namespace qdwin {
namespace {

// Answers level 100 queries by looking the server name up with find_host and then probing that
// node's server socket, so success means that the name is known and the probe returned 0. The wide
// overload narrows its argument and passes it to the narrow one, which does the checks and builds
// the result. The caller gets one malloc block and releases it with NetApiBufferFree.
bool computer_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '$';
}

// Success is stored too, so the last error and the returned code agree after each exit.
uint32_t done(uint32_t rc) {
  set_last_error(rc);
  return rc;
}

}  // namespace

uint32_t NetServerGetInfo(const char* server, uint32_t level, void** buffer) {
  if (!buffer) return done(ERROR_INVALID_PARAMETER);
  *buffer = nullptr;
  if (level != 100) return done(ERROR_INVALID_LEVEL);
  std::string name = server ? server : "";
  // A bare "\\" becomes empty here and so means this node, as a null server does.
  if (name.compare(0, 2, "\\\\") == 0) name.erase(0, 2);
  if (name.empty()) name = node_name();
  if (name.size() > MAX_COMPUTERNAME_LENGTH) return done(NERR_InvalidComputer);
  for (char c : name)
    if (!computer_name_char(c)) return done(NERR_InvalidComputer);
  host_entry host;
  if (!find_host(name, &host) || host.instance.empty()) return done(ERROR_BAD_NETPATH);
  const uint32_t rc = node_os().server_probe(node_server_socket(host.instance));
  if (rc != 0) return done(rc);
  // One block: the record, then the name.
  void* block = std::malloc(sizeof(SERVER_INFO_100) + host.name.size() + 1);
  if (!block) return done(ERROR_NOT_ENOUGH_MEMORY);
  auto* info = static_cast<SERVER_INFO_100*>(block);
  info->sv100_platform_id = PLATFORM_ID_NT;
  // The name lies in the same block, so one free releases both.
  info->sv100_name = static_cast<char*>(block) + sizeof(SERVER_INFO_100);
  std::memcpy(info->sv100_name, host.name.c_str(), host.name.size() + 1);
  *buffer = info;
  return done(ERROR_SUCCESS);
}

uint32_t NetServerGetInfo(const char16_t* server, uint32_t level, void** buffer) {
  std::string narrow;
  if (server) {
    for (const char16_t* p = server; *p; ++p) {
      // Any character outside ASCII is no computer name's.
      if (*p > 0x7F) {
        if (buffer) *buffer = nullptr;
        // The level is judged before the name, as in the narrow overload.
        return done(level == 100 ? NERR_InvalidComputer : ERROR_INVALID_LEVEL);
      }
      narrow += static_cast<char>(*p);
    }
  }
  return NetServerGetInfo(server ? narrow.c_str() : nullptr, level, buffer);
}

uint32_t NetApiBufferFree(void* buffer) {
  std::free(buffer);
  return ERROR_SUCCESS;
}

}  // namespace qdwin
