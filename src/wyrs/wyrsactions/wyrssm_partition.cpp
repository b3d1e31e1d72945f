// wyrssm_partition.cpp: partition arbitration during membership changes.
#include "wyrssm_partition.h"

#include <stdlib.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "qdcc.h"
#include "qdcf.h"
#include "qdpa.h"
#include "qdpa_disk_os.h"
#include "qdpl.h"
#include "qdwin/node.h"
#include "wyrsch.h"
#include "wyrssm_gs.h"
#include "wyrssm_os.h"
#include "wyrssm_propose.h"
#include "wyrssm_trace.h"

namespace {

// Ties the group's membership protocols to a shared-disk service that decides which nodes may go
// on after a split. wyrssm_partition_start must run first: it reads the configured node count and
// initialises the service. During a join or leave, wyrssm_partition_n_phase hands over the new
// member list in phase one and commits the cluster information in a later phase. A failed step
// votes reject, then takes the node out. The last settled member list is kept in g_saved under its
// own mutex, so that a rejected change can be undone.
int g_configured = 0;

// Test seam: with QD_WYRS_QDPA_FAIL_FILE naming a file (a relative name in
// the node's instance directory), every write to the shared disk fails as
// an I/O error while that file exists.
std::string g_fail_file;
// Stays null until the seam is installed, and so also serves as the mark that it has been.
uint32_t (*g_real_write)(qdpa_disk, const void*, uint32_t, uint64_t) = nullptr;

uint32_t seam_write(qdpa_disk disk, const void* buffer, uint32_t size, uint64_t offset) {
  // The file is looked for on each write, so a test can start and stop the failures at run time by
  // creating and removing it.
  if (access(g_fail_file.c_str(), F_OK) == 0) return 1117;
  return g_real_write(disk, buffer, size, offset);
}

void install_write_seam() {
  const char* name = getenv("QD_WYRS_QDPA_FAIL_FILE");
  // A second installation would save seam_write as the real write, and the seam would then call
  // itself without end. An unset or empty variable leaves the disk table untouched.
  if (!name || !*name || g_real_write) return;
  g_fail_file = name[0] == '/' ? std::string(name) : qdwin::instance_dir() + "/" + name;
  g_real_write = qdpa_disk_os().write;
  qdpa_disk_os().write = seam_write;
}
// Guards g_saved, which is handed out by copy and not by reference.
std::mutex g_saved_lock;
std::vector<short> g_saved;

// Passed to qdpa_init as the heartbeat callback. It just traces the change; no vote or shutdown
// starts from here.
void heartbeat_status(uint32_t status) {
  if (status == 0)
    wyrssm_trace("QDPA heartbeat thread resumed writing to the disk (0x%x).", status);
  else if (status == 0x200A0001u)
    wyrssm_trace("QDPA heartbeat thread could not write to the disk (0x%x).", status);
  else
    wyrssm_trace("Unknown return code from QDPA heartbeat thread (0x%x).", status);
}

// Gives the full path of an installed program, or an empty string when the lookup fails. The name
// is copied before the library's buffer goes back through qdpl_free.
std::string installed(const char* program) {
  char* p = nullptr;
  if (qdcf_get_name(qdcf_name_exe, program, &p) != 0 || !p) return std::string();
  std::string out = p;
  qdpl_free(p);
  return out;
}

void reject(const char* where, const char* suffix) {
  // The vote goes straight to the service and not through wyrsgssm_vote, which ends the process
  // when a vote fails. Here a failed vote is traced, so that leave_cluster can still do its work.
  const int rc = wyrssm_os_current().gvk_vote(wyrssm_gs_provider_token(), WYRSSM_VOTE_REJECT, nullptr,
                                              nullptr, 0);
  if (rc != 0) wyrssm_trace("gvk_vote(REJECT) returned %d in %s%s", rc, where, suffix);
}

// Takes this node out after a failed step (the vote is cast).
void leave_cluster(const gvk_n_phase_notification_t* n) {
  // wyrssm_dump_and_end does not return, so the code below runs just for a node that has not
  // joined.
  if (wyrssm_gs_joined()) wyrssm_dump_and_end();
  const gvk_proposal_t* p = n->gs_proposal;
  const gvk_provider_list_t* changing = p ? p->gs_changing_providers : nullptr;
  if (changing && changing->gs_count > 0 &&
      wyrssm_provider_node(changing->gs_providers[0]) == wyrssm_my_node()) {
    // Our own join failed: stop the product's service and with it the node.
    wyrssm_log(0x03780001, "wyrsgssm shutdown_and_freeze, stop MVQD\n");
    const std::string net = installed("net");
    // An empty path means the lookup failed; the command is then skipped and the failure traced.
    if (net.empty() || wyrssm_os_current().run_command({net, "stop", "MVQD"}) != 0)
      wyrssm_trace("net stop MVQD failed (%s)", net.c_str());
    return;
  }
  wyrssm_dump_and_end();
}

std::vector<short> first_member_list() {
  // The founding node has no current providers to list, so it names itself, zero-based: node 1
  // becomes 0.
  std::vector<short> list{static_cast<short>(wyrssm_my_node() - 1)};
  wyrssm_trace("list =  %d.", list[0]);
  return list;
}

// True means that no vote has been cast and the caller goes on. On failure the reject comes before
// leave_cluster, because that call may end the process and the group would be left without this
// node's vote.
bool node_update(const std::vector<short>& list, const char* where, const gvk_n_phase_notification_t* n) {
  const uint32_t rc = qdpa_node_info_update(static_cast<int>(list.size()), list.data());
  if (rc == 0) return true;
  wyrssm_trace("qdpa_node_info_update() - %s failed with a rc of %d", where, rc);
  wyrssm_trace("Voting Reject and Calling shutdown().");
  reject(where, ".");
  leave_cluster(n);
  return false;
}

// Asks the service whether this node may go on: mode 0 when it founds the group, mode 1 after
// another node failed. An error and a verdict of not surviving end the same way, with a reject and
// departure.
bool membership_check(int mode, const char* where, const gvk_n_phase_notification_t* n) {
  int survive = 0;
  const uint32_t rc = qdpa_membership_check(mode, &survive);
  wyrssm_trace("return value from qdpa_membership_check() = %d", survive);
  if (rc != 0) {
    wyrssm_trace(" qdpa_membership_check() - %s failed with a rc of %d", where, rc);
    wyrssm_trace(" Voting Reject and Calling shutdown_node().");
  } else if (survive == 0) {
    wyrssm_trace(" QDPA has determined that I will not survive - %s.", where);
  } else {
    wyrssm_trace(" QDPA has determined that I will survive.");
    return true;
  }
  reject(where, ".");
  leave_cluster(n);
  return false;
}

// Runs in the phase after node_update, once the new member list has been passed to the service.
bool cluster_update(const char* where, const gvk_n_phase_notification_t* n) {
  const uint32_t rc = qdpa_cluster_info_update();
  if (rc == 0) return true;
  wyrssm_trace("qdpa_cluster_info_update() - %s failed with a rc of %d.", where, rc);
  wyrssm_trace(" Voting Reject and Calling shutdown_node().");
  reject(where, " - join.");
  leave_cluster(n);
  return false;
}

bool heartbeat_start(const gvk_n_phase_notification_t* n) {
  const uint32_t rc = qdpa_heartbeat_start();
  if (rc == 0) return true;
  wyrssm_trace(" qdpa_heartbeat_start() - failed (0x%x)", rc);
  wyrssm_trace(" Voting Reject and Calling shutdown_node().");
  reject("heartbeat start", ".");
  leave_cluster(n);
  return false;
}

}  // namespace

// The partition name, the node count and qdpa_init are required, and a failure of one ends the
// process. The heartbeat interval and the two timeouts are set afterwards, and a failure there
// leaves the service's default in force.
void wyrssm_partition_start() {
  const char* name = get_qdpa_partition_name();
  if (!name) {
    wyrssm_trace("Unable to get the name of shared partition for QDPA - Exiting");
    wyrssm_log(0x02780001, "get_qdpa_partition_name failed\n");
    wyrssm_fatal_exit(0);
  }
  g_configured = get_number_of_configured_nodes();
  if (g_configured <= 0) {
    wyrssm_trace("Unable to get the number of configured nodes.  Exiting");
    wyrssm_log(0x02780001, "get_number_of_configured_nodes failed\n");
    wyrssm_fatal_exit(0);
  }
  {
    // Drops a list from an earlier start, so that wyrssm_partition_rejected cannot hand back old
    // members.
    std::lock_guard<std::mutex> hold(g_saved_lock);
    g_saved.clear();
    g_saved.reserve(static_cast<size_t>(g_configured));
  }
  wyrssm_trace("Using shared partition: %s.", name);
  wyrssm_trace("Using %d for number of configured nodes.", g_configured);
  // The seam goes in before qdpa_init, so that writes made from initialisation onward can be made
  // to fail as well.
  install_write_seam();
  const uint32_t rc = qdpa_init(wyrssm_my_node() - 1, g_configured, name, heartbeat_status);
  if (rc != 0) {
    wyrssm_trace("Failed to initialize partition service. rc is 0x%x", rc);
    wyrssm_log(0x02780001, "qdpa_init failed: %d\n", rc);
    wyrssm_fatal_exit(0);
  }
  const int hb = get_qdpa_hb_interval(), join = get_qdpa_join_timeout(), leave = get_qdpa_leave_timeout();
  wyrssm_trace("qdpa hb interval is %d.", hb);
  if (qdpa_heartbeat_interval_set(hb) != 0) wyrssm_trace("Couldn't set qdpa heartbeat interval - using default.");
  wyrssm_trace("qdpa join timeout is %d.", join);
  if (qdpa_join_timeout_set(join) != 0) wyrssm_trace("Couldn't set qdpa join timeout - using default.");
  wyrssm_trace("qdpa leave timeout is %d.", leave);
  if (qdpa_leave_timeout_set(leave) != 0) wyrssm_trace("Couldn't set qdpa leave_timeout - using default.");
  wyrssm_trace("Done retrieving qdpa values.");
}

void wyrssm_partition_terminate() { qdpa_terminate(); }

// Lists the current members followed by the joiner. With nodes 1 and 3 present and node 2 joining,
// the result is {0, 2, 1}.
std::vector<short> wyrssm_join_list(const gvk_proposal_t* p) {
  std::vector<short> list;
  const gvk_provider_list_t* cur = p ? p->gs_current_providers : nullptr;
  const gvk_provider_list_t* chg = p ? p->gs_changing_providers : nullptr;
  for (uint32_t i = 0; cur && i < cur->gs_count; ++i)
    list.push_back(static_cast<short>(wyrssm_provider_node(cur->gs_providers[i]) - 1));
  if (chg && chg->gs_count != 1) wyrssm_trace("Expected one joining provider, found %u", chg->gs_count);
  // One joiner is expected; if there are more, the first is used and the count has been traced. A
  // joiner already among the current providers is not listed twice.
  if (chg && chg->gs_count > 0) {
    const short joiner = static_cast<short>(wyrssm_provider_node(chg->gs_providers[0]) - 1);
    bool present = false;
    for (short s : list) present = present || s == joiner;
    if (!present) list.push_back(joiner);
  }
  // Too many members is traced but not cut off, so the service receives the full list.
  if (g_configured > 0 && static_cast<int>(list.size()) > g_configured)
    wyrssm_trace("More members (%zu) than configured nodes (%d)", list.size(), g_configured);
  wyrssm_trace("Count of join membership list = %zu", list.size());
  return list;
}

// Keeps the current members that are not leaving. With nodes 1, 2 and 3 present and node 2
// leaving, the result is {0, 2}. Without a changing list the leaving count is 0, so chg is not
// dereferenced and all current members stay.
std::vector<short> wyrssm_leave_list(const gvk_proposal_t* p) {
  std::vector<short> list;
  const gvk_provider_list_t* cur = p ? p->gs_current_providers : nullptr;
  const gvk_provider_list_t* chg = p ? p->gs_changing_providers : nullptr;
  const uint32_t leaving = chg ? chg->gs_count : 0;
  wyrssm_trace("%u nodes leaving", leaving);
  for (uint32_t i = 0; cur && i < cur->gs_count; ++i) {
    bool gone = false;
    for (uint32_t j = 0; j < leaving; ++j)
      gone = gone || chg->gs_providers[j].gs_node_number == cur->gs_providers[i].gs_node_number;
    if (!gone) list.push_back(static_cast<short>(wyrssm_provider_node(cur->gs_providers[i]) - 1));
  }
  wyrssm_trace("Count of leave membership list is: %zu", list.size());
  return list;
}

bool wyrssm_partition_n_phase(const gvk_n_phase_notification_t* n) {
  const gvk_proposal_t* p = n->gs_proposal;
  // Without a proposal the step counts as phase one of a founding join, with no providers to read.
  const int phase = p ? p->gs_phase_number : 1;
  const bool founding = !p || !p->gs_current_providers || p->gs_current_providers->gs_count == 0;
  switch (n->gs_protocol_type) {
    case GVK_JOIN: {
      const std::vector<short> list = founding ? first_member_list() : wyrssm_join_list(p);
      if (phase <= 1) {
        if (!node_update(list, "Join - N-phase callback()", n)) return false;
        // Only a founding node has to win arbitration in order to join; a node joining existing
        // members skips the check.
        if (founding && !membership_check(0, "Join - N-phase callback()", n)) return false;
        return true;
      }
      if (!cluster_update("Join - N-phase callback()", n)) return false;
      const gvk_provider_list_t* chg = p ? p->gs_changing_providers : nullptr;
      // The heartbeat is started by the joining node alone, after its cluster update succeeded.
      // Members already in the group do not start it again here.
      if (chg && chg->gs_count > 0 && wyrssm_provider_node(chg->gs_providers[0]) == wyrssm_my_node())
        return heartbeat_start(n);
      return true;
    }
    case GVK_FAILURE_LEAVE: {
      const std::vector<short> list = wyrssm_leave_list(p);
      if (phase <= 1) {
        if (!node_update(list, "failure leave - N-phase callback()", n)) return false;
        // After a failure the remaining nodes must ask whether they may go on. An orderly leave,
        // handled below, needs no such check.
        return membership_check(1, "failure leave - N-phase callback()", n);
      }
      return cluster_update("failure leave - N-phase callback()", n);
    }
    case GVK_LEAVE: {
      const std::vector<short> list = wyrssm_leave_list(p);
      if (phase <= 1) return node_update(list, "Leave - N-phase callback()", n);
      return cluster_update("Leave - N-phase callback()", n);
    }
    // Other protocols do not change the membership, so there is nothing to hand to the service.
    default:
      return true;
  }
}

void wyrssm_partition_save(const gvk_proposal_t* p) {
  // The list is built before the mutex is taken, which keeps the lock to a single assignment.
  std::vector<short> list;
  const gvk_provider_list_t* cur = p ? p->gs_current_providers : nullptr;
  for (uint32_t i = 0; cur && i < cur->gs_count; ++i)
    list.push_back(static_cast<short>(wyrssm_provider_node(cur->gs_providers[i]) - 1));
  wyrssm_trace("Count of saved membership list = %zu.", list.size());
  std::lock_guard<std::mutex> hold(g_saved_lock);
  g_saved = list;
}

void wyrssm_partition_rejected(const gvk_proposal_t*) {
  // Phase one has already given the service the proposed list, so a rejection has to put the last
  // saved one back.
  std::vector<short> list = wyrssm_partition_saved();
  const uint32_t rc = qdpa_node_info_update(static_cast<int>(list.size()), list.data());
  if (rc != 0) wyrssm_trace("qdpa_node_info_update() - %s failed with a rc of %d", "Join - Rejected callback()", rc);
}

std::vector<short> wyrssm_partition_saved() {
  std::lock_guard<std::mutex> hold(g_saved_lock);
  return g_saved;
}

void wyrssm_dump_and_end() {
  wyrssm_trace("Failure - dump trace buffer, shutdown node and reboot.");
  char* path = nullptr;
  std::string file;
  // If the trace directory cannot be found, the dump goes to the current directory.
  const uint32_t rc = qdcf_get_name(qdcf_name_trc, "qdtrc_error.dmp", &path);
  if (rc != 0 || !path) {
    wyrssm_trace("Couldn't find trc directory (0x%x).  Using current.", rc);
    file = "qdtrc_error.dmp";
  } else {
    file = path;
    qdpl_free(path);
  }
  wyrssm_trace("Dumping trace file to %s", file.c_str());
  const std::string qdtrc = installed("qdtrc");
  // The dump is awaited before the shutdown is requested, since the reboot could cut it short. A
  // failed dump, or a missing program (-1), does not hold the shutdown up.
  const int dumped = qdtrc.empty() ? -1 : wyrssm_os_current().run_command({qdtrc, "dump", file});
  if (dumped != 0) wyrssm_trace("Trace dump failed (%d)", dumped);
  wyrssm_log(0x03780001, "shutdown_node\n");
  // A node that lost arbitration must not serve on: daemon control stops
  // it (with reboot); the process ends either way.
  qdcc_node_shutdown(1);
  wyrssm_fatal_exit(0);
}
