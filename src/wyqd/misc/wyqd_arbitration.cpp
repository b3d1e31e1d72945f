// wyqd_arbitration.cpp: reading the shared disk's cluster state map.
#include "wyqd_arbitration.h"

#include <mutex>

#include "qdpa_blocks.h"
#include "wyqd_trace.h"

namespace {

std::mutex g_lock;
std::string g_disk;  // qdpa's diskName points here while a read runs
bool g_failed = false;

}  // namespace

void wyqd_arbitration_configure(const std::string& disk) {
  std::lock_guard<std::mutex> g(g_lock);
  g_disk = disk;
  g_failed = false;
}

bool wyqd_arbitration_configured() {
  std::lock_guard<std::mutex> g(g_lock);
  return !g_disk.empty();
}

bool wyqd_arbitration_read(wyqd_arbitration_map* map) {
  std::lock_guard<std::mutex> g(g_lock);
  if (g_disk.empty()) return false;
  // This process runs no other qdpa call: the disk name is ours to set.
  diskName = g_disk.c_str();
  _CSM_ csm{};
  qdpa_disk disk = OpenQdpaDisk();
  const bool read = disk != nullptr && ReadCSM(disk, &csm) == 1;
  close_handle(disk);
  if (!read) {
    if (!g_failed)
      wyqd_trace("partition arbitration: the shared disk %s cannot be read; at exactly half no "
                 "voted request is served",
                 g_disk.c_str());
    g_failed = true;
    return false;
  }
  g_failed = false;
  map->generation = csm.generation;
  map->members.clear();
  for (int k = 0; k < kQdpaMaxNodes; ++k)
    if (csm.member[k] == 1) map->members.push_back(k);
  return true;
}
