// Hive operations on all nodes: the threaded initialisation and the
// sequential save, load, unload and backup.
#include <string>

#include "qdgl_exc.h"
#include "qdgl_value_array.h"
#include "wyrg_fanout.h"
#include "wyrg_internal.h"
#include "wyrg_steps.h"

using namespace qdwin;

namespace {

// Applies the hive primitives to the nodes of the shared node list. The initialisation runs one
// thread per node: it stops a running service, keeps the original hive as Cluster.ORG, and leaves
// CLUSDB mounted, building it anew from Cluster.ORG where that file can be loaded. Its node steps
// take a zero-based index, pair a node's paths with its registry root and hand back the first
// failing code. The other operations walk the list on the calling thread; save, load and backup
// stop at the first failure, while unload goes on through the list. Their exceptions end as
// WYRG_RC_INTERNAL_ERROR.
uint32_t fid(uint32_t ff) { return wyrg_id(WYRG_U_FREE, ff); }
uint32_t iid(uint32_t ff) { return wyrg_id(WYRG_U_INIT, ff); }

wyrg_net_host& nodes() { return wyrg_net_host::host(); }

// The number of nodes; a null list raises exc_invalid_cast_t.
unsigned node_count() { return nodes().get_list().as_value_array().get_size(); }

// Hands rc back unchanged so that a step can trace and return in one statement. The text must hold
// exactly two %d, first the node and then the code.
uint32_t step_failed(uint32_t id, const char* text, int node, uint32_t rc) {
  if (rc != 0) wyrg_trace(WYRG_DETAIL, id, text, node, static_cast<int>(rc));
  return rc;
}

// The steps of a branch are chained on result == 0, so the first failure skips the rest and
// becomes the node's result. The outcome leaves the thread only through job->result and job->done.
void init_hive_node_thread(void* arg) {
  auto* job = static_cast<wyrg_node_job*>(arg);
  wyrg_fn fn(fid(0x09), "thread id = %d", job->node_index);
  const unsigned i = static_cast<unsigned>(job->node_index);
  // Texts count nodes from 1, the list from 0: index 0 is traced as node 1.
  const int node = job->node_index + 1;
  uint32_t result = 0;
  try {
    const std::wstring host = nodes().name(i);
    wyrg_net_hkey& hkey = nodes()[i];
    wyrg_service_manager scm(host.c_str());
    wyrg_service svc(scm, job->service.c_str());
    bool running = false;
    if (const uint32_t rc = svc.is_running(&running, job->mode); rc != 0) {
      wyrg_trace(WYRG_DETAIL, fn.id(), "Failed to query MSCS service status on node %d rc = %d", node,
                 static_cast<int>(rc));
      result = rc;
    } else if (running) {
      // A stop that fails leaves MSCS running on its live hive: nothing is
      // saved or moved on that node, the stop's code is its result.
      result = svc.stop(job->timeout_s);
      // The stopped service unmounts its hive: mount CLUSDB again, the hive
      // as MSCS left it.
      if (result == 0 && !hkey.is_hive_loaded()) result = wyrg_load_clusdb(i);
      // Saving needs a mounted hive, hence its place after the load. The quorum files are moved
      // last, once the stopped service no longer writes them and the original hive is kept.
      if (result == 0) result = wyrg_save_cluster_org(i);
      if (result == 0) result = wyrg_backup_quorum_log(i);
    } else {
      // The service is not running, so nothing tells where this hive came from. It is dropped
      // without being saved, and if it cannot be unloaded neither file is tried.
      if (hkey.is_hive_loaded()) {
        wyrg_trace(WYRG_DETAIL, fn.id(), "Cluster hive on node %d already loaded. Unload it", node);
        result = hkey.unload_cluster_hive();
        if (result != 0)
          wyrg_trace(WYRG_DETAIL, fn.id(), "Failed to unload the unknown cluster hive on node %d", node);
      }
      if (result == 0) {
        wyrg_trace(WYRG_PROGRESS, fn.id(), "Try to load Cluster.ORG on node %d", node);
        // Any failure to load Cluster.ORG leads to the first branch, not just a missing file.
        if (wyrg_load_cluster_org(i) != 0) {
          // First preparation: no kept hive yet.
          result = wyrg_load_clusdb(i);
          // Saves with keep_existing, the mode in which wyrg_save_cluster_hive leaves a
          // Cluster.ORG that is already there as it is.
          if (result == 0) result = wyrg_save_cluster_org(i);
          if (result == 0) result = wyrg_backup_quorum_log(i);
        } else {
          // Prepared before: the kept hive becomes CLUSDB anew.
          result = wyrg_backup_mscs_hive(i);
          if (result == 0) result = wyrg_save_clusdb(i);
          // Remounting changes the file behind the key. While Cluster.ORG is mounted, changes to
          // the key go into it; with CLUSDB mounted instead, the kept original stays as it was.
          if (result == 0) result = hkey.unload_cluster_hive();
          if (result == 0) result = wyrg_load_clusdb(i);
        }
      }
    }
  } catch (...) {
    result = wyrg_caught(fn.id(), result);
  }
  // Must be set before the post, which releases the waiting thread to read it. The record may go
  // once the wait is over, so job is not touched after done.post().
  job->result = result;
  try {
    if (result != 0) wyrg_trace(WYRG_SUMMARY, fn.id(), "init failed on node %d rc = %x(%d)", node, result, result);
    job->done.post();
  } catch (...) {
    wyrg_trace(WYRG_ERROR, fn.id(), "Exception caught - 2");
  }
}

}  // namespace

// ---- the initialisation's node steps ----------------------------------------------------

uint32_t wyrg_load_cluster_org(unsigned i) {
  wyrg_fn fn(iid(0x01));
  const int node = static_cast<int>(i) + 1;
  wyrg_trace(WYRG_PROGRESS, fn.id(), "Try to load Cluster.ORG on node %d", node);
  wyrg_net_drive d(nodes().name(i).c_str());
  // The same file by two names: the remote path for access from this machine, the local path for
  // the node's own registry. The joined strings are temporaries that last until the call returns.
  const uint32_t rc = nodes()[i].load_cluster_hive((d.get_remote_path() + L"\\Cluster.ORG").c_str(),
                                                   (d.get_local_path() + L"\\Cluster.ORG").c_str());
  return step_failed(fn.id(), "Failed to load Cluster.ORG on node %d rc = %d", node, rc);
}

// CLUSDB lies in the node's root directory as given by wyrg_net_drive, whereas Cluster.ORG lies in
// the product directory; the two must not be mixed up.
uint32_t wyrg_load_clusdb(unsigned i) {
  wyrg_fn fn(iid(0x03));
  const int node = static_cast<int>(i) + 1;
  wyrg_trace(WYRG_PROGRESS, fn.id(), "Loading CLUSDB on node %d", node);
  wyrg_net_drive d(nodes().name(i).c_str());
  const uint32_t rc = nodes()[i].load_cluster_hive((d.get_remote_root() + L"\\CLUSDB").c_str(),
                                                   (d.get_local_root() + L"\\CLUSDB").c_str());
  return step_failed(fn.id(), "Failed to load CLUSDB on node %d rc = %d", node, rc);
}

uint32_t wyrg_save_cluster_org(unsigned i) {
  wyrg_fn fn(iid(0x02));
  const int node = static_cast<int>(i) + 1;
  wyrg_trace(WYRG_PROGRESS, fn.id(), "Save Cluster.ORG on node %d", node);
  wyrg_net_drive d(nodes().name(i).c_str());
  // The product directory has to be there before the node's registry can write a file into it.
  if (const uint32_t rc = d.setup_mvqd_dir(); rc != 0) {
    wyrg_trace(WYRG_PROGRESS, fn.id(), "Failed in setup_mvqd_dir on node %d rc = %x(%d)", node, rc, rc);
    return rc;
  }
  const uint32_t rc = nodes()[i].save_cluster_hive((d.get_remote_path() + L"\\Cluster.ORG").c_str(),
                                                   (d.get_local_path() + L"\\Cluster.ORG").c_str(),
                                                   wyrg_net_hkey::keep_existing);
  return step_failed(fn.id(), "Failed to save Cluster.ORG on node %d rc = %d", node, rc);
}

// Uses overwrite because CLUSDB is meant to be replaced by the mounted hive, while Cluster.ORG is
// written with keep_existing. The root directory needs no setup step.
uint32_t wyrg_save_clusdb(unsigned i) {
  wyrg_fn fn(iid(0x04));
  const int node = static_cast<int>(i) + 1;
  wyrg_trace(WYRG_PROGRESS, fn.id(), "Saving CLUSDB on node %d", node);
  wyrg_net_drive d(nodes().name(i).c_str());
  const uint32_t rc = nodes()[i].save_cluster_hive((d.get_remote_root() + L"\\CLUSDB").c_str(),
                                                   (d.get_local_root() + L"\\CLUSDB").c_str(),
                                                   wyrg_net_hkey::overwrite);
  return step_failed(fn.id(), "Failed to save CLUSDB on node %d rc = %d", node, rc);
}

uint32_t wyrg_backup_quorum_log(unsigned i) {
  wyrg_fn fn(iid(0x06));
  wyrg_net_drive d(nodes().name(i).c_str());
  // The quorum-only mode stays within the MSCS directory and leaves CLUSDB alone, which matters
  // because both callers have just tried to mount that file.
  const uint32_t rc = wyrg_backup_cluster_hive(d.get_remote_mscs_path().c_str(), wyrg_backup_quorum_only);
  return step_failed(fn.id(), "Failed to save quorum.log on node %d rc = %d", static_cast<int>(i) + 1, rc);
}

uint32_t wyrg_backup_mscs_hive(unsigned i) {
  wyrg_fn fn(iid(0x05));
  wyrg_net_drive d(nodes().name(i).c_str());
  // The full mode also moves CLUSDB* out of the parent directory, so CLUSDB must not be mounted;
  // its caller has Cluster.ORG mounted instead.
  const uint32_t rc = wyrg_backup_cluster_hive(d.get_remote_mscs_path().c_str(), wyrg_backup_all);
  return step_failed(fn.id(), "Failed to save MSCS cluster hive on node %d rc = %d", static_cast<int>(i) + 1, rc);
}

// ---- all nodes -----------------------------------------------------------------------------

uint32_t wyrg_init_hive() {
  wyrg_fn fn(fid(0x0A));
  // The node body reads the service name, the 360 second stop timeout and the mode from its job. A
  // null text means that the stage has no detail trace.
  wyrg_fan_plan plan{L"clussvc", 360, L"-noquorumlogging", wyrg_service::demand_start, init_hive_node_thread,
                     nullptr, "To spawn off thread %d", nullptr, "init failed rc = %x(%d)"};
  return wyrg_fan_out(fn.id(), plan);
}

namespace {

// setup_mvqd_dir and save_cluster_hive of product directory\name on node i
// (node names the node in the texts: %d or %s).
template <class Node>
uint32_t save_on(uint32_t id, unsigned i, const wchar_t* host, const wchar_t* name, wyrg_net_hkey::mode m,
                 const char* setup_text, const char* save_text, Node node) {
  wyrg_net_drive d(host);
  if (const uint32_t rc = d.setup_mvqd_dir(); rc != 0) {
    wyrg_trace(WYRG_DETAIL, id, setup_text, node, rc, rc);
    return rc;
  }
  const uint32_t rc = nodes()[i].save_cluster_hive((d.get_remote_path() + L"\\" + name).c_str(),
                                                   (d.get_local_path() + L"\\" + name).c_str(), m);
  if (rc != 0) wyrg_trace(WYRG_DETAIL, id, save_text, node, rc, rc);
  return rc;
}

}  // namespace

uint32_t wyrg_save_hive(const wchar_t* name, wyrg_net_hkey::mode m) {
  wyrg_fn fn(fid(0x0B), "file name = %S mode = %d", name, m);
  try {
    const unsigned n = node_count();
    // All nodes are checked before the first file is written. With nodes 1 and 2 mounted and node
    // 3 not, the call returns ERROR_FILE_NOT_FOUND and no node has been saved.
    for (unsigned i = 0; i < n; ++i) {
      if (!nodes()[i].is_hive_loaded()) {
        wyrg_trace(WYRG_PROGRESS, fn.id(), "Cluster hive on node %d not loaded yet", static_cast<int>(i) + 1);
        set_last_error(ERROR_FILE_NOT_FOUND);
        return ERROR_FILE_NOT_FOUND;
      }
    }
    for (unsigned i = 0; i < n; ++i) {
      const uint32_t rc = save_on(fn.id(), i, nodes().name(i).c_str(), name, m,
                                  "Failed in setup_mvqd_dir on node %d rc = %x(%d)",
                                  "Failed in save_cluster_hive on node %d rc = %x(%d)", static_cast<int>(i) + 1);
      // Files already saved on earlier nodes stay when a later node fails.
      if (rc != 0) return rc;
    }
    return 0;
  } catch (...) {
    wyrg_caught(fn.id(), 0);
    return WYRG_RC_INTERNAL_ERROR;
  }
}

// The single-node form of wyrg_save_hive, with the same mounted check. The host name is resolved
// first and then turned into a list index, because the registry roots are reached by index and the
// drive by name.
uint32_t wyrg_save_hive_on_node(const wchar_t* name, wyrg_net_hkey::mode m, const char* host) {
  wyrg_fn fn(fid(0x0B), "file name = %S mode = %d hostname = %s", name, m, host ? host : "");
  std::wstring wide;
  if (const uint32_t rc = resolve_host_name(&wide, host); rc != 0) return rc;
  try {
    const unsigned i = static_cast<unsigned>(nodes().get_node_index(wide.c_str()));
    const std::string h = wyrg_utf8(wide.c_str());
    if (!nodes()[i].is_hive_loaded()) {
      wyrg_trace(WYRG_PROGRESS, fn.id(), "Cluster hive on node %s not loaded yet", h.c_str());
      set_last_error(ERROR_FILE_NOT_FOUND);
      return ERROR_FILE_NOT_FOUND;
    }
    return save_on(fn.id(), i, wide.c_str(), name, m, "Failed in setup_mvqd_dir on node %s rc = %x(%d)",
                   "Failed in save_cluster_hive on node %s rc = %x(%d)", h.c_str());
  } catch (...) {
    wyrg_caught(fn.id(), 0);
    return WYRG_RC_INTERNAL_ERROR;
  }
}

namespace {

// Unmounts every mounted hive; 4 when one cannot be unmounted.
uint32_t unload_mounted(uint32_t id, unsigned n) {
  for (unsigned i = 0; i < n; ++i) {
    if (!nodes()[i].is_hive_loaded()) continue;
    wyrg_trace(WYRG_PROGRESS, id, "Cluster hive on node %d already loaded", static_cast<int>(i) + 1);
    if (nodes()[i].unload_cluster_hive() != 0) {
      // The real unload code is replaced by this fixed one, both as the return value and as the
      // last error. Nodes before the failing one stay unmounted.
      set_last_error(ERROR_TOO_MANY_OPEN_FILES);
      return ERROR_TOO_MANY_OPEN_FILES;
    }
  }
  return 0;
}

}  // namespace

uint32_t wyrg_load_hive(const wchar_t* name) {
  wyrg_fn fn(fid(0x0C), "file name = %S", name);
  try {
    const unsigned n = node_count();
    // Clearing every node first means that none still shows its old hive if the loads below stop
    // halfway. With three nodes and a failure on node 2, node 1 has the new hive and nodes 2 and 3
    // have none.
    if (const uint32_t rc = unload_mounted(fn.id(), n); rc != 0) return rc;
    for (unsigned i = 0; i < n; ++i) {
      const int node = static_cast<int>(i) + 1;
      wyrg_net_drive d(nodes().name(i).c_str());
      if (const uint32_t rc = d.setup_mvqd_dir(); rc != 0) {
        wyrg_trace(WYRG_DETAIL, fn.id(), "Failed in setup_mvqd_dir on node %d rc = %x(%d)", node, rc, rc);
        return rc;
      }
      const std::wstring remote = d.get_remote_path() + L"\\" + name, local = d.get_local_path() + L"\\" + name;
      const uint32_t rc = nodes()[i].load_cluster_hive(remote.c_str(), local.c_str());
      if (rc != 0) {
        wyrg_trace(WYRG_DETAIL, fn.id(), "Failed in load_cluster_hive on node %d rc = %x(%d)", node, rc, rc);
        wyrg_trace(WYRG_DETAIL, fn.id(), "remote_pathname = %S local_pathname = %S", remote.c_str(), local.c_str());
        return rc;
      }
    }
    return 0;
  } catch (...) {
    wyrg_caught(fn.id(), 0);
    return WYRG_RC_INTERNAL_ERROR;
  }
}

uint32_t wyrg_unload_hive() {
  wyrg_fn fn(fid(0x0D));
  try {
    uint32_t result = 0;
    const unsigned n = node_count();
    for (unsigned i = 0; i < n; ++i) {
      // Called without asking whether a hive is mounted, and a failure does not end the loop, so
      // the remaining nodes still get their turn.
      const uint32_t rc = nodes()[i].unload_cluster_hive();
      if (rc != 0) {
        wyrg_trace(WYRG_DETAIL, fn.id(), "Failed in unload_cluster_hive on node %d rc = %x(%d)",
                   static_cast<int>(i) + 1, rc, rc);
        // A later failure replaces an earlier one: codes 5, 0 and 32 on three nodes return 32. The
        // earlier code is found only in the trace.
        result = rc;
      }
    }
    return result;
  } catch (...) {
    wyrg_caught(fn.id(), 0);
    return WYRG_RC_INTERNAL_ERROR;
  }
}

uint32_t wyrg_backup_hive() {
  wyrg_fn fn(fid(0x0E));
  try {
    const unsigned n = node_count();
    // The system holds the file of a mounted hive open, so CLUSDB could not be moved. The hives
    // are not mounted again afterwards; a caller that needs them has to load them.
    if (const uint32_t rc = unload_mounted(fn.id(), n); rc != 0) return rc;
    for (unsigned i = 0; i < n; ++i) {
      wyrg_net_drive d(nodes().name(i).c_str());
      const uint32_t rc = nodes()[i].backup_cluster_hive(d.get_remote_mscs_path().c_str());
      if (rc != 0) {
        wyrg_trace(WYRG_DETAIL, fn.id(), "Failed in backup_cluster_hive on node %d rc = %x(%d)",
                   static_cast<int>(i) + 1, rc, rc);
        return rc;
      }
    }
    return 0;
  } catch (...) {
    wyrg_caught(fn.id(), 0);
    return WYRG_RC_INTERNAL_ERROR;
  }
}
