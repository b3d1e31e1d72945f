// wyqd_dcrp.h: the registry time stamp, hive save and restore, the
// replication stream of HKLM\Cluster, MSCS control and the join driver --
// the least form until hive-replication and cluster-daemon land.
//
// Omitted here: the join fix-ups around the registry's replacement, the
// MSCS persistent state and recovery status (both answer 0), the MSCS
// monitor thread (the bring-up tests MSCS once), and MSCS process probing
// (none run beside clussvc).
//
// The registry travels in the replication stream (wyqd_dcrp_stream.h):
// wyqd_dcrp_stream_out_ntreg("Cluster") on the member, wyqd_dcrp_main_util
// on the joiner, which deletes the subkeys of HKLM\Cluster (its values
// stay) and reads the stream's trees back, taking only the root "Cluster"
// (any case; another root fails with 0x20000000).  A refused stream
// (an assertion, a cast) gives its exception's code, so the caller restores
// its backup.
//
// Threads: the join driver runs on the daemon's main thread, the rest on
// the group callback thread or a client worker; the registry client is
// thread-safe.  Every function returns 0 or a Windows code.
#pragma once

#include <stdint.h>

#include <string>

#include "qdgl_input.h"
#include "qdgl_output.h"

class wyqd_dcrp_timestamp {
 public:
  static wyqd_dcrp_timestamp& timestamp();
  // The REG_DWORD TimeStamp of HKLM\Cluster\Tallowmere (0 when missing).
  uint32_t peek();
  // Stores the value read last plus amount; 0 or the Windows code.
  uint32_t inc(uint32_t amount);
  uint32_t set(uint32_t value);

 private:
  uint32_t last_ = 0;
};

uint32_t wyqd_dcrp_reg_value_get(const char* path, uint32_t access, const char* name,
                                 uint32_t* type, void* buffer, uint32_t* size);
uint32_t wyqd_dcrp_stream_out_ntreg(const char* root, qdgl_output& out);
uint32_t wyqd_dcrp_main_util(qdgl_input& in);
// The backup is the hive file's name with ".sav" (the loaded file itself is
// held by its mount); an older backup is removed first.
uint32_t wyqd_dcrp_save_cluster_hive(const std::string& path);
uint32_t wyqd_dcrp_restore_cluster_hive(const std::string& path);
uint32_t wyqd_dcrp_reset_privileges();
uint32_t wyqd_dcrp_init_mscs_persistent_state();
uint32_t wyqd_dcrp_status_init(const char* path);
// Loads HKLM\Cluster from the hive file (privileges taken); 0 or the code.
uint32_t wyqd_dcrp_load_cluster_hive(const std::string& path);
uint32_t wyqd_dcrp_unload_cluster_hive();

// Unload the hive, start "clussvc" through the SCM, bind the cluster API,
// test it once; failures shut down with 0x80000032, 0x80000035, 0x80000034.
uint32_t wyqd_dcrp_mscs_bring_up();
uint32_t wyqd_dcrp_mscs_stop();
bool wyqd_dcrp_is_mscs_process_running();
uint32_t wyqd_dcrp_is_mscs_alive_1();
// The join driver (main thread): bidding thread, start-up semaphore,
// "JOIN completeed successfully!".
uint32_t wyqd_dcrp_join(int quorum_timeout_ms);
