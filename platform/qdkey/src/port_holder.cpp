// The holder of a UDP port, read from /proc/net/udp and the processes'
// descriptor tables.
#include "port_holder.h"

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qdkey {

namespace {

// The process holding socket inode `inode`, when this process may look.
std::string process_of(const std::string& inode) {
  // A socket descriptor's link in /proc reads as exactly this text, so comparing link targets with
  // it finds the holder.
  const std::string want = "socket:[" + inode + "]";
  DIR* proc = ::opendir("/proc");
  if (!proc) return {};
  std::string found;
  // Bounded: one pass over the processes and their descriptors.
  while (dirent* p = ::readdir(proc)) {
    // Process directories have names that begin with a digit from 1 to 9; entries such as "self"
    // and "net" are passed over.
    if (p->d_name[0] < '1' || p->d_name[0] > '9') continue;
    const std::string fds = std::string("/proc/") + p->d_name + "/fd";
    DIR* d = ::opendir(fds.c_str());
    // Another user's descriptor table may not open; the search then goes on with the next process.
    if (!d) continue;
    while (dirent* f = ::readdir(d)) {
      char target[64];
      // readlink writes no terminating zero, so one byte of the buffer is kept back for it.
      const ssize_t n = ::readlink((fds + "/" + f->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      if (want == target) {
        std::string comm;
        std::ifstream(std::string("/proc/") + p->d_name + "/comm") >> comm;
        found = std::string(" process ") + p->d_name + " (" + comm + ")";
        break;
      }
    }
    ::closedir(d);
    // The break above leaves only the descriptor loop; this one ends the search at the first
    // process found.
    if (!found.empty()) break;
  }
  ::closedir(proc);
  return found;
}

}  // namespace

std::string udp_port_holder(uint32_t address, uint16_t port) {
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // the heading
  for (int lines = 0; lines < 100000 && std::getline(table, line); ++lines) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retransmits, inode;
    unsigned long uid = 0;
    if (!(in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid))
      continue;
    std::string timeout;
    in >> timeout >> inode;
    unsigned int a = 0, p = 0;
    // Both numbers are hexadecimal: "0100007F:1F90" is port 8080, and on a little-endian host
    // 127.0.0.1. The address is compared as printed, so the caller must pass it in that same byte
    // order.
    if (std::sscanf(local.c_str(), "%8X:%4X", &a, &p) != 2 || p != port) continue;
    // A socket bound to address 0 holds the port on every local address, so it counts as well.
    if (a != address && a != 0) continue;
    std::string holder = "user ";
    char buffer[1024];
    passwd pw{}, *result = nullptr;
    if (::getpwuid_r(static_cast<uid_t>(uid), &pw, buffer, sizeof buffer, &result) == 0 && result)
      holder += std::string(result->pw_name) + " ";
    holder += "(uid " + std::to_string(uid) + ")";
    return holder + process_of(inode);
  }
  // Empty when the table cannot be read or no line matches.
  return {};
}

}  // namespace qdkey
