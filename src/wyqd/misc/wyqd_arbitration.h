// wyqd_arbitration.h: the partition arbitration of the shared disk, as the
// quorum rule reads it at exactly half of the configured nodes.
//
// The shared disk is the resource services' (wyrs_environment:
// use_qdpa_partition 1 and the partition qdpa_partition_name, as the
// device "\\.\" + name).  Their arbitration (qdpa's membership check after a
// failure) writes the disk's cluster state map: a new generation whose
// members are the winning side's nodes (qdpa node numbers: computer id - 1).
// The cluster service only reads that map; it writes nothing on the disk
// and runs no heartbeat of its own.
//
// Threads: any (each read opens the disk afresh, one read at a time).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct wyqd_arbitration_map {
  uint32_t generation = 0;
  std::vector<int> members;  // qdpa node numbers, ascending
};

// The disk read ("" none), set at start-up from wyrs_environment by
// wyqd_gs_service_configure (wyqd_gs_service.h).
void wyqd_arbitration_configure(const std::string& disk);
bool wyqd_arbitration_configured();
// The disk's cluster state map; false when no disk is configured or it
// cannot be opened or read (the failure traced once until a read succeeds).
bool wyqd_arbitration_read(wyqd_arbitration_map* map);
