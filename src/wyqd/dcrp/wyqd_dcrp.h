// wyqd_dcrp.h: the registry time stamp, hive save and restore, the
// replication stream of HKLM\Cluster, and (wyqd_dcrp_mscs.h,
// wyqd_dcrp_join.h) MSCS control and the join driver.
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

// The registry time stamp: the REG_DWORD "TimeStamp" of
// HKLM\Cluster\Tallowmere, raised by one with every configuration change
// and compared at the join.  One instance per process, built on the first
// timestamp() (which opens the key and runs get).  Every registry failure
// throws exc_assertion_failed_t ("assertion failed: rc == ERROR_SUCCESS",
// "... && _hKey" for a missing key; peek "rc1 == ERROR_SUCCESS && hKey",
// "rc2 == ERROR_SUCCESS"); the callers shut the daemon down.  get, set and
// inc cache the value; inc adds modulo 2^32 to the cached value and writes
// it, reading the registry first only after wyqd_dcrp_timestamp_stale()
// (a replaced or restored hive brings its own stamp).  peek reads the
// registry alone.  No key is held between calls, so the hive can be
// unmounted while the instance lives.
//
// Threads: inc on the group-services callback thread (serialised by the
// group-services lock); peek on any thread.
// The registry's stamp may differ from the cache: the next inc reads it.
void wyqd_dcrp_timestamp_stale();

class wyqd_dcrp_timestamp {
 public:
  static wyqd_dcrp_timestamp& timestamp();
  uint32_t get();
  void set(uint32_t value);
  void inc(uint32_t delta);
  static uint32_t peek();
  uint32_t cached() const { return cached_; }
  wyqd_dcrp_timestamp& operator=(const wyqd_dcrp_timestamp&) = default;

 private:
  wyqd_dcrp_timestamp();
  uint32_t cached_ = 0;
};

uint32_t wyqd_dcrp_reg_value_get(const char* path, uint32_t access, const char* name,
                                 uint32_t* type, void* buffer, uint32_t* size);
uint32_t wyqd_dcrp_stream_out_ntreg(const char* root, qdgl_output& out);
// The replacement of this node's registry by the stream of a member:
// pre-fixup (this node's cluster address and name saved), every subkey of
// HKLM\Cluster deleted (its values stay), the stream read in (only the
// root "Cluster", any case), post-fixup (wyqd_dcrp_fixup.h).  The first
// failing step's code (an exception's code for a refused stream); nothing
// is undone: the caller restores its backup.
uint32_t wyqd_dcrp_main_util(qdgl_input& in);
// Save writes HKLM\Cluster to the hive file's name with ".tmp" (backup
// privilege; an older backup is deleted first, and when it cannot be the
// save fails and leaves it); restore replaces Cluster's contents from that
// file (restore privilege).  A failing save, restore or mount disables
// every privilege of the token.
uint32_t wyqd_dcrp_save_cluster_hive(const std::string& path);
uint32_t wyqd_dcrp_restore_cluster_hive(const std::string& path);
uint32_t wyqd_dcrp_reset_privileges();
// A replacement of the registry in progress, marked on disk ("<hive>.join",
// written and flushed after the backup and before the first change, removed
// once the replacement is done or undone), so that a daemon killed in the
// middle of it finds the mark at its next start and puts the backup back
// (wyqd_dcrp_join_recover: 0 without a mark, else the restore's code; the
// mark goes once the restore succeeded).  The hive must be mounted.
uint32_t wyqd_dcrp_join_mark(const std::string& path);
void wyqd_dcrp_join_unmark(const std::string& path);
uint32_t wyqd_dcrp_join_recover(const std::string& path);
// MSCS's "PersistentState" set to 0 for every group of the product's
// Tallowmere\Property\Groups and every resource of its "Contains" (any
// size), each found in MSCS's keys by its "Name" (a product object without
// an MSCS namesake keeps its own id).  0 or the first error of a group (the
// open of MSCS's group included); a resource whose names do not match is
// skipped.
uint32_t wyqd_dcrp_init_mscs_persistent_state();
// The recovery status: every object key below path (relative to the
// cluster root, "Tallowmere\\State") of each kind that MSCS's registry has
// at its top reset to its starting values; 0 or the first error (2 for a
// kind missing below path).
uint32_t wyqd_dcrp_status_init(const char* path);
// Mounts the hive file at HKLM\Cluster with the restore privilege (kept
// enabled); a mounted hive is unmounted first, and while another process
// holds a key of it the mount fails with the unmount's error.
uint32_t wyqd_dcrp_load_cluster_hive(const std::string& path);
uint32_t wyqd_dcrp_unload_cluster_hive();
// Sets the MSCS quorum log aside: with "quolog.log" in the directory of
// HKLM\Cluster\Quorum "Path", the old entries of its "itemp" go and every
// file of the directory moves into "itemp" (subdirectories stay).  0 when
// there is no log; 5 for a path outside this node's tree, before any file
// is touched; else the first error of the path's read, the log's
// attributes or itemp's creation.
uint32_t wyqd_dcrp_quolog_backup();

// MSCS control and the join driver.
#include "wyqd_dcrp_join.h"
#include "wyqd_dcrp_mscs.h"
