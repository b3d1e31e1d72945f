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
// Threads: wyqd_arbitration_load once at start-up before requests are
// served; wyqd_arbitration_read from any thread (each read opens the disk
// afresh).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct wyqd_arbitration_map {
  uint32_t generation = 0;
  std::vector<int> members;  // qdpa node numbers, ascending
};

// Reads wyrs_environment: with use_qdpa_partition set, the disk of
// qdpa_partition_name becomes the one read; otherwise none.  Traces
// "partition arbitration: the shared disk <name> decides at exactly half"
// or nothing.
void wyqd_arbitration_load();
// The disk read ("" none); for tests and wyqd_arbitration_load.
void wyqd_arbitration_configure(const std::string& disk);
bool wyqd_arbitration_configured();
// The disk's cluster state map; false when no disk is configured or it
// cannot be opened or read (the failure traced once until a read succeeds).
bool wyqd_arbitration_read(wyqd_arbitration_map* map);
