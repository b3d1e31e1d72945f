// Restore and uninstall: the cluster hive of the nodes handed back from the
// product to MSCS, on every node or on one.
#include <string>

#include "qdgl_exc.h"
#include "qdgl_value_array.h"
#include "wyrg_internal.h"

using namespace qdwin;

namespace {

// Gives the nodes their cluster database back, from the product's saved hive or, on uninstall,
// from Cluster.ORG. Each of the four entry points first stops MVQD and clussvc and unmounts the
// hive, on every node through common_start or on one through one_node_start. The restores then let
// restore_node replace CLUSDB; the uninstalls mount Cluster.ORG, reset the node id, save the hive
// over CLUSDB, unmount it and remove the product directory. The steps share the hive objects in
// the node list, indexed from 0 but traced from 1. Exceptions end in wyrg_caught, whose value is
// returned.
uint32_t fid(uint32_t ff) { return wyrg_id(WYRG_U_FREE, ff); }

wyrg_net_host& nodes() { return wyrg_net_host::host(); }

// "MVQD" and "clussvc" stopped everywhere, every hive unmounted.
uint32_t common_start(uint32_t id) {
  // Up to 500 one-second polls on each node, all nodes at once; the start type of MVQD is left as
  // it is.
  uint32_t rc = wyrg_service_stop(L"MVQD", 500, wyrg_service::keep_start_type);
  if (rc != 0) {
    wyrg_trace(WYRG_DETAIL, id, "Failed to stop MVQD rc = %d", static_cast<int>(rc));
    return rc;
  }
  // demand_start also switches a running clussvc to manual start, so a reboot does not bring it up
  // while the hive files are being exchanged.
  rc = wyrg_service_stop(L"clussvc", 100, wyrg_service::demand_start);
  if (rc != 0) {
    wyrg_trace(WYRG_DETAIL, id, "Failed to stop clussvc rc = %d", static_cast<int>(rc));
    return rc;
  }
  rc = wyrg_unload_hive();
  if (rc != 0) {
    wyrg_trace(WYRG_DETAIL, id, "Failed to unload cluster hive rc = %d", static_cast<int>(rc));
    return rc;
  }
  const unsigned n = nodes().get_list().as_value_array().get_size();
  for (unsigned i = 0; i < n; ++i) {
    // A zero code from the unload is not enough: each node's hive object is asked too, since the
    // callers go on to replace CLUSDB or mount another file.
    if (nodes()[i].is_hive_loaded()) {
      wyrg_trace(WYRG_PROGRESS, id, "Failed to unload Cluster hive on node %d", static_cast<int>(i) + 1);
      set_last_error(ERROR_TOO_MANY_OPEN_FILES);
      return ERROR_TOO_MANY_OPEN_FILES;
    }
  }
  return 0;
}

// The product's saved hive "Cluster" made node i's CLUSDB and mounted.
template <class Node>
uint32_t restore_node(uint32_t id, unsigned i, const wchar_t* host, const char* setup_text,
                      const char* restore_text, Node node) {
  // Must live until the restore below has returned, because the remote paths lead through the
  // share it connects.
  wyrg_net_drive d(host);
  if (const uint32_t rc = d.setup_mvqd_dir(); rc != 0) {
    // node goes straight into the format, so the caller's two texts have to fit Node: %d with an
    // int, %s with a const char*.
    wyrg_trace(WYRG_DETAIL, id, setup_text, node, rc, rc);
    return rc;
  }
  // Each file is named twice, once through the share and once as a path on the node itself; both
  // spellings must end in the same file name.
  const std::wstring db_remote = d.get_remote_root() + L"\\CLUSDB", db_local = d.get_local_root() + L"\\CLUSDB";
  const std::wstring saved_remote = d.get_remote_path() + L"\\Cluster", saved_local = d.get_local_path() + L"\\Cluster";
  wyrg_trace(WYRG_DETAIL, id, "Replace %S (%S) by %S (%S)", db_local.c_str(), db_remote.c_str(), saved_local.c_str(),
             saved_remote.c_str());
  const uint32_t rc = nodes()[i].restore_cluster_hive(db_remote.c_str(), db_local.c_str(), saved_remote.c_str(),
                                                      saved_local.c_str(), wyrg_net_hkey::overwrite);
  if (rc != 0) wyrg_trace(WYRG_PROGRESS, id, restore_text, node, rc, rc);
  return rc;
}

// Node i's hive saved over its CLUSDB.
template <class Node>
uint32_t save_clusdb(uint32_t id, unsigned i, const wyrg_net_drive& d, Node node) {
  const std::wstring remote = d.get_remote_root() + L"\\CLUSDB", local = d.get_local_root() + L"\\CLUSDB";
  const uint32_t rc = nodes()[i].save_cluster_hive(remote.c_str(), local.c_str(), wyrg_net_hkey::overwrite);
  if (rc != 0) {
    wyrg_trace(WYRG_DETAIL, id, "Failed to save CLUSDB on node %d rc = %x(%d)", node, rc, rc);
    wyrg_trace(WYRG_DETAIL, id, "remote_pathname = %S and local_pathname = %S", remote.c_str(), local.c_str());
  }
  return rc;
}

// Stops the services on one node and unmounts its hive (4 when it stays).
uint32_t stop_on_node(uint32_t id, unsigned i, const char* host, const char* still_text, const std::string& name) {
  // host is passed on as the caller gave it, "." included; the stop resolves it again for itself.
  uint32_t rc = wyrg_service_stop_on_node(L"MVQD", 500, wyrg_service::keep_start_type, host);
  if (rc != 0) {
    wyrg_trace(WYRG_DETAIL, id, "Failed to stop MVQD rc = %d", static_cast<int>(rc));
    return rc;
  }
  rc = wyrg_service_stop_on_node(L"clussvc", 100, wyrg_service::demand_start, host);
  if (rc != 0) {
    wyrg_trace(WYRG_DETAIL, id, "Failed to stop clussvc rc = %d", static_cast<int>(rc));
    return rc;
  }
  rc = nodes()[i].unload_cluster_hive();
  // Only traced: the loaded flag below decides. An unload that reports an error but leaves nothing
  // mounted lets the procedure go on, and one that reports 0 with the hive still mounted ends it
  // with 4.
  if (rc != 0) wyrg_trace(WYRG_DETAIL, id, "Failed to unload cluster hive rc = %d", static_cast<int>(rc));
  if (nodes()[i].is_hive_loaded()) {
    wyrg_trace(WYRG_PROGRESS, id, still_text, name.c_str());
    set_last_error(ERROR_TOO_MANY_OPEN_FILES);
    return ERROR_TOO_MANY_OPEN_FILES;
  }
  return 0;
}

// The start of the one-node procedures: host resolved ("." is this
// machine), its index (a name not in the list raises before anything is
// stopped), the services stopped there and its hive unmounted.
uint32_t one_node_start(uint32_t id, const char* host, const char* still_text, std::wstring* wide, unsigned* i) {
  // A name that cannot be resolved comes back as a code, with no service touched yet.
  if (const uint32_t rc = resolve_host_name(wide, host); rc != 0) return rc;
  *i = static_cast<unsigned>(nodes().get_node_index(wide->c_str()));
  return stop_on_node(id, *i, host, still_text, wyrg_utf8(wide->c_str()));
}

}  // namespace

uint32_t wyrg_restore_hive() {
  wyrg_fn fn(fid(0x0F));
  uint32_t result = 0;
  try {
    if ((result = common_start(fn.id())) != 0) return result;
    const unsigned n = nodes().get_list().as_value_array().get_size();
    for (unsigned i = 0; i < n; ++i) {
      // The first failing node ends the loop. With three nodes and a failure on node 2, node 1
      // already has its restored hive, while node 3 has its services stopped and its hive
      // unmounted but keeps its old CLUSDB.
      result = restore_node(fn.id(), i, nodes().name(i).c_str(), "Failed in setup_mvqd_dir on node %d rc = %x(%d)",
                            "Failed in  restore Cluster on node %d rc = %x(%d)", static_cast<int>(i) + 1);
      if (result != 0) return result;
    }
    return 0;
  } catch (...) {
    return wyrg_caught(fn.id(), result);
  }
}

uint32_t wyrg_restore_hive_on_node(const char* host) {
  wyrg_fn fn(fid(0x10), "hostname = %s", host ? host : "");
  uint32_t result = 0;
  try {
    std::wstring wide;
    unsigned i = 0;
    if ((result = one_node_start(fn.id(), host, "Failed to unload Cluster hive on node %s", &wide, &i)) != 0)
      return result;
    // Held in a local because restore_node gets only its c_str() and traces with it.
    const std::string name = wyrg_utf8(wide.c_str());
    return result = restore_node(fn.id(), i, wide.c_str(), "Failed in setup_mvqd_dir on node %s rc = %x(%d)",
                                 "Failed in  restore Cluster on node %s rc = %x(%d)", name.c_str());
  } catch (...) {
    return wyrg_caught(fn.id(), result);
  }
}

uint32_t wyrg_uninstall() {
  wyrg_fn fn(fid(0x17));
  uint32_t result = 0;
  try {
    if ((result = common_start(fn.id())) != 0) return result;
    // The backup is taken with Cluster.ORG mounted, so a node that cannot mount it stops the
    // uninstall before any cluster file has been moved or overwritten.
    if ((result = wyrg_load_hive(L"Cluster.ORG")) != 0) {
      wyrg_trace(WYRG_PROGRESS, fn.id(), "Failed to load Cluster.ORG rc = %x(%d)", result, result);
      return result;
    }
    // Has to precede save_clusdb, which overwrites the CLUSDB files.
    if ((result = wyrg_backup_hive()) != 0) {
      wyrg_trace(WYRG_PROGRESS, fn.id(), "Failed to backup MSCS hive rc = %x(%d)", result, result);
      return result;
    }
    // Mounted once more after the backup, because the node id reset and the save below both work
    // on the mounted hive.
    if ((result = wyrg_load_hive(L"Cluster.ORG")) != 0) {
      wyrg_trace(WYRG_PROGRESS, fn.id(), "Failed to load Cluster.ORG rc = %x(%d)", result, result);
      return result;
    }
    const unsigned n = nodes().get_list().as_value_array().get_size();
    // The resets and the removals visit every node; the first failure of
    // either is the result, so a node left with a wrong NodeId or its
    // product directory is reported.
    uint32_t first = 0;
    for (unsigned i = 0; i < n; ++i) {
      const uint32_t rc = nodes()[i].reset_node_id();
      if (rc != 0) {
        wyrg_trace(WYRG_PROGRESS, fn.id(), "Failed to reset node id on node %d rc = %x(%d)", static_cast<int>(i) + 1,
                   rc, rc);
        // Keeps the earliest code only. If the reset fails with 5 on node 2 and with 2 on node 3,
        // first stays 5, and a later removal failure does not replace it either.
        if (first == 0) first = rc;
      }
    }
    for (unsigned i = 0; i < n; ++i) {
      wyrg_net_drive d(nodes().name(i).c_str());
      // Unlike a failed reset, a failed save ends the uninstall at once with its own code; the
      // product directories, with Cluster.ORG in them, are all still there.
      if ((result = save_clusdb(fn.id(), i, d, static_cast<int>(i) + 1)) != 0) return result;
    }
    // Must come before the removals: the system holds the file of a mounted hive open, and
    // Cluster.ORG lies in the directory about to go.
    if ((result = wyrg_unload_hive()) != 0) {
      wyrg_trace(WYRG_PROGRESS, fn.id(), "Failed to unload cluster hive rc = %x(%d)", result, result);
      return result;
    }
    for (unsigned i = 0; i < n; ++i) {
      wyrg_net_drive d(nodes().name(i).c_str());
      const uint32_t rc = nodes()[i].remove_mvqd(d.get_remote_path().c_str());
      if (rc != 0) {
        wyrg_trace(WYRG_PROGRESS, fn.id(), "Failed to remove MVQD on node %d rc = %x(%d)", static_cast<int>(i) + 1,
                   rc, rc);
        if (first == 0) first = rc;
      }
    }
    // 0 only when every reset and every removal succeeded.
    return result = first;
  } catch (...) {
    return wyrg_caught(fn.id(), result);
  }
}

uint32_t wyrg_uninstall_on_node(const char* host) {
  wyrg_fn fn(fid(0x18), "hostname = %s", host ? host : "");
  uint32_t result = 0;
  try {
    std::wstring wide;
    unsigned i = 0;
    if ((result = one_node_start(fn.id(), host, "Cluster hive on node %s cannnot be unloaded", &wide, &i)) != 0)
      return result;
    const std::string name = wyrg_utf8(wide.c_str());
    wyrg_net_hkey& hkey = nodes()[i];
    // One share connection serves all the steps below, from the first mount to the removal of the
    // directory.
    wyrg_net_drive d(nodes().name(i).c_str());
    const std::wstring org_remote = d.get_remote_path() + L"\\Cluster.ORG";
    const std::wstring org_local = d.get_local_path() + L"\\Cluster.ORG";
    // Called before and after the backup with the same two paths, so both mounts use the same
    // file.
    auto load_org = [&]() {
      const uint32_t rc = hkey.load_cluster_hive(org_remote.c_str(), org_local.c_str());
      if (rc != 0) {
        wyrg_trace(WYRG_DETAIL, fn.id(), "Failed to load on %s rc = %x(%d)", name.c_str(), rc, rc);
        wyrg_trace(WYRG_DETAIL, fn.id(), "remote_pathname = %S local_pathname = %S", org_remote.c_str(),
                   org_local.c_str());
      }
      return rc;
    };
    if ((result = load_org()) != 0) return result;
    // As in the uninstall of all nodes, the old files are put aside before save_clusdb overwrites
    // CLUSDB.
    if ((result = hkey.backup_cluster_hive(d.get_remote_mscs_path().c_str())) != 0) {
      wyrg_trace(WYRG_DETAIL, fn.id(), "Failed in backup_cluster_hive on node %s rc = %x(%d)", name.c_str(), result,
                 result);
      return result;
    }
    if ((result = load_org()) != 0) return result;
    // Here a failed reset ends the procedure, so CLUSDB is not rewritten with the wrong node id;
    // the uninstall of all nodes notes the code and carries on.
    if ((result = hkey.reset_node_id()) != 0) {
      wyrg_trace(WYRG_DETAIL, fn.id(), "Failed in reset_node_id on node %s rc = %x(%d)", name.c_str(), result, result);
      return result;
    }
    if ((result = save_clusdb(fn.id(), i, d, static_cast<int>(i) + 1)) != 0) return result;
    // The unload's own code decides here, unlike in stop_on_node, and a failure leaves the product
    // directory in place.
    if ((result = hkey.unload_cluster_hive()) != 0) {
      wyrg_trace(WYRG_DETAIL, fn.id(), "Failed to unload cluster hive on %s rc = %x(%d)", name.c_str(), result, result);
      return result;
    }
    // The last step, so a failure needs no early return: it is traced and its code falls through
    // to the return.
    if ((result = hkey.remove_mvqd(d.get_remote_path().c_str())) != 0)
      wyrg_trace(WYRG_DETAIL, fn.id(), "Failed to remove MVQD on node %s rc = %x(%d)", name.c_str(), result, result);
    return result;
  } catch (...) {
    return wyrg_caught(fn.id(), result);
  }
}
