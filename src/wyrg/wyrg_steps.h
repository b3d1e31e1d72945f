// The node steps of the hive initialisation, each on node index i with its
// own wyrg_net_drive (a remote node's share connected for the step).  Each
// returns the step's Windows error code; share and name failures raise
// (exc_t).  Any thread; one thread per node.
#pragma once

#include <stdint.h>

// Mounts product directory\Cluster.ORG.
uint32_t wyrg_load_cluster_org(unsigned i);
// Mounts cluster directory\CLUSDB.
uint32_t wyrg_load_clusdb(unsigned i);
// Saves the mounted hive as product directory\Cluster.ORG (keep_existing).
uint32_t wyrg_save_cluster_org(unsigned i);
// Saves the mounted hive as cluster directory\CLUSDB (overwrite).
uint32_t wyrg_save_clusdb(unsigned i);
// Moves the MSCS directory's files into MSCS\backup.
uint32_t wyrg_backup_quorum_log(unsigned i);
// The same and the CLUSDB files into the cluster directory's backup.
uint32_t wyrg_backup_mscs_hive(unsigned i);
