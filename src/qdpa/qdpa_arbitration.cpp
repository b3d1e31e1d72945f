// Partition arbitration: the own membership view, the membership check and
// the advance of the cluster generation.
#include <atomic>
#include <cstring>

#include "qdlg.h"
#include "qdpa_blocks.h"
#include "qdpa_trace.h"

namespace {

// Member and seen bytes come from disk, so a non-zero byte counts as set whatever its value;
// comparisons go through this, not through the raw bytes.
bool flag(unsigned char byte) { return byte != 0; }

// Widened before doubling, because twice a large int interval would overflow. The load is atomic
// because the heartbeat thread reads the same word.
int64_t two_intervals() {
  return 2 * static_cast<int64_t>(
                 std::atomic_ref<int>(nibCtl.interval).load(std::memory_order_relaxed));
}

void decision(const char* text) { qdlg_log_write(kQdpaLogDecision, "%s", text); }

// Mode 1 after the passes: the rules of group size and lowest node over the
// reconciled seen lists.  The disk is still open for CompareCSM.
int failure_decision(qdpa_disk disk, int n, const unsigned char* updated, int alive) {
  const int me = cdb.node;
  // The flag comes from this node's sector as read back from disk, so an announcement that never
  // reached the disk fails here. It also stays 0 when the state map does not list this node.
  if (!updated[me]) {
    decision("My node did not write an update heartbeat. FALSE\n");
    return 0;
  }
  // Example with three updated nodes: 0 and 1 each list {0,1}, while 2 lists {1,2}. Node 1 does
  // not return 2's view, so that pair is cleared on both sides and the sizes become 2, 2 and 1.
  int group[kQdpaMaxNodes] = {};
  int largest = 0;
  int largestNode = -1;
  for (int k = 0; k < n; ++k) {
    for (int l = 0; l < n; ++l) {
      // A view that is not returned, or of a node that did not move to the
      // new generation, counts for neither side.
      if (flag(nib[k].seen[l]) != flag(nib[l].seen[k]) || !updated[k]) {
        nib[k].seen[l] = 0;
        nib[l].seen[k] = 0;
      }
      if (flag(nib[k].seen[l])) ++group[k];
    }
    // The strict comparison keeps the lowest node number among groups of equal size, which the tie
    // rule below relies on.
    if (group[k] > largest) {
      largest = group[k];
      largestNode = k;
    }
  }
  // The majority is taken over the nodes that announced a new generation, not over all configured
  // ones. With three alive, 3 / 2 is 1, so a group of 2 wins and a single node does not.
  if (group[me] > alive / 2) {
    if (CompareCSM(disk, &clusterStateMap, nib[me].seen)) {
      decision("My node in clear majority. TRUE\n");
      return 1;
    }
    decision("My node in clear majority, but my data is stale, FALSE\n");
    return 0;
  }
  if (group[me] < largest) {
    decision("There is a larger group than this node is on, FALSE\n");
    return 0;
  }
  // Reached on a tie for the largest size. If four nodes split into {0,1} and {2,3}, no group
  // exceeds 4 / 2, largestNode is 0, and only nodes 0 and 1 pass.
  if (largestNode >= 0 && flag(nib[largestNode].seen[me])) {
    if (CompareCSM(disk, &clusterStateMap, nib[me].seen)) {
      decision("Node is in lowestNode group, TRUE\n");
      return 1;
    }
    decision("Node is in lowestNode group but data is stale, FALSE\n");
    return 0;
  }
  decision("Node is not in lowestNode group, FALSE\n");
  return 0;
}

}  // namespace

int AllNodesSurvived(const _CSM_* map, const unsigned char* list) {
  const int n = qdpa_configured_nodes();
  for (int k = 0; k < n; ++k)
    if (flag(map->member[k]) != flag(list[k])) return 0;
  return 1;
}

// Reads the own seen list without the lock: the heartbeat thread changes the counter, while the
// list is written by the caller's thread.
void RefreshCSMList() {
  const int n = qdpa_configured_nodes();
  for (int k = 0; k < n; ++k) clusterStateMap.member[k] = htbtNIBp->seen[k];
}

int CompareCSM(qdpa_disk disk, _CSM_* map, const unsigned char* seen) {
  if (!ReadCSM(disk, map)) {
    qdlg_log_write(kQdpaLogRead, "CompareCSM : ReadCSM error\n");
    return 0;
  }
  // A newer generation is acceptable when its members match, since another node of the same group
  // may have advanced the map first. With currentGeneration 7, a map at 7 passes at once and a map
  // at 8 must list exactly the seen nodes.
  return map->generation > currentGeneration ? AllNodesSurvived(map, seen) : 1;
}

namespace {

uint32_t node_info_update(int count, const short* nodes) {
  if (!qdpa_api_enable) return QDPA_RC_NOT_INITIALISED;
  const int n = qdpa_configured_nodes();
  if (count <= 0 || count > n || nodes == nullptr) return QDPA_RC_INVALID_ARGUMENT;
  // The whole list is checked before the own block is touched, so a bad entry cannot leave a
  // half-built seen list. Duplicates pass and merely set the same byte twice.
  for (int i = 0; i < count; ++i)
    if (nodes[i] < 0 || nodes[i] >= n) return QDPA_RC_INVALID_ARGUMENT;

  qdpa_disk disk = OpenQdpaDisk();
  if (disk == nullptr) {
    qdlg_log_write(kQdpaLogOpen, "qdpa_node_info_update : OpenQdpaDisk error\n");
    return QDPA_RC_DISK_IO;
  }
  _CSM_ map;
  if (!ReadCSM(disk, &map)) {
    qdlg_log_write(kQdpaLogRead, "qdpa_node_info_update : ReadCSM error\n");
    close_handle(disk);
    return QDPA_RC_DISK_IO;
  }
  currentGeneration = map.generation;

  // The lock is held across the write and its retries, so the heartbeat thread cannot change the
  // counter in a page that is being transferred. It may therefore wait here for several seconds.
  qdpl_lock_private_req_block(cdb.lock);
  ++htbtNIBp->counter;
  htbtNIBp->generation = currentGeneration + 1;
  std::memset(htbtNIBp->seen, 0, static_cast<size_t>(n));
  for (int i = 0; i < count; ++i) htbtNIBp->seen[nodes[i]] = 1;
  const int written = WriteNIB(disk, htbtNIBp, cdb.node);
  qdpl_lock_private_rel(cdb.lock);

  close_handle(disk);
  if (!written) {
    qdlg_log_write(kQdpaLogWrite, "qdpa_node_info_update : WriteNIB error\n");
    return QDPA_RC_DISK_IO;
  }
  return QDPA_RC_OK;
}

uint32_t membership_check(int mode, int* result) {
  if (!qdpa_api_enable) {
    if (result != nullptr) *result = 0;
    return QDPA_RC_NOT_INITIALISED;
  }
  if ((mode != 0 && mode != 1) || result == nullptr) return QDPA_RC_INVALID_ARGUMENT;

  qdlg_log_write(kQdpaLogDecision, "Start QDPA membership check, NIB clusterGen= %d \n",
                 static_cast<int>(htbtNIBp->generation));
  // With the defaults the pause is 2000 ms, giving 10000 / 2000 = 5 join retries and 60000 / 2000
  // = 30 leave retries.
  const int64_t pause = two_intervals();
  join_retries = static_cast<int>(nibCtl.joinTimeout / pause);
  leave_retries = static_cast<int>(nibCtl.leaveTimeout / pause);
  *result = 0;

  qdpa_disk disk = OpenQdpaDisk();
  if (disk == nullptr) {
    qdlg_log_write(kQdpaLogOpen, "qdpa_mmembership_check : OpenQdpaDisk error\n");
    return QDPA_RC_DISK_IO;
  }
  if (!ReadCSM(disk, &clusterStateMap)) {
    close_handle(disk);
    return QDPA_RC_DISK_IO;
  }

  const int n = qdpa_configured_nodes();
  uint32_t start[kQdpaMaxNodes] = {};
  unsigned char updated[kQdpaMaxNodes] = {};
  for (int k = 0; k < n; ++k) {
    if (!flag(clusterStateMap.member[k])) continue;
    ReadNIB(disk, &nib[k], k);  // a failed read keeps the previous copy
    // Baseline for the join test, which looks for a different counter and not a larger one, so a
    // wrapped counter still shows as movement.
    start[k] = nib[k].counter;
  }

  // The disk has moved past the generation this node last took over, so the others already settled
  // a change without it. The result stays 0 although the call itself succeeds.
  if (mode == 1 && currentGeneration < clusterStateMap.generation) {
    decision("This node is late in recognizing the failure, FALSE\n");
    close_handle(disk);
    return QDPA_RC_OK;
  }

  const int passes = mode == 1 ? leave_retries : join_retries;
  int alive = 0;
  qdpa_sleep_long(pause);
  // One wait precedes the first pass and one separates each pair of passes, so 5 retries mean at
  // most 6 passes and 6 waits, 12 s with the defaults.
  for (int j = 0;; ++j) {
    for (int k = 0; k < n; ++k) {
      // Skipping nodes already marked keeps them from being counted twice in alive.
      if (!flag(clusterStateMap.member[k]) || updated[k]) continue;
      ReadNIB(disk, &nib[k], k);
      if (mode == 0) {
        if (nib[k].counter != start[k] && k != cdb.node) {
          ++alive;
          break;
        }
      } else if (nib[k].generation > currentGeneration) {
        updated[k] = 1;
        ++alive;
      }
    }
    // Joining stops at the first foreign heartbeat. After a failure the wait ends early once every
    // member in the map has announced a newer generation.
    if ((mode == 0 && alive > 0) || (mode == 1 && AllNodesSurvived(&clusterStateMap, updated)) ||
        j >= passes)
      break;
    qdpa_sleep_long(pause);
  }

  if (mode == 0) {
    if (alive > 0) {
      decision("JOIN found that other nodes are alive. FALSE\n");
    } else {
      decision("JOIN found that other nodes are alive. TRUE\n");
      *result = 1;
    }
  } else {
    *result = failure_decision(disk, n, updated, alive);
  }
  close_handle(disk);
  return QDPA_RC_OK;
}

uint32_t cluster_info_update() {
  if (!qdpa_api_enable) return QDPA_RC_NOT_INITIALISED;
  // The members go into the global map first; the disk is then read into a local one, so the read
  // cannot overwrite them before WriteCSM.
  RefreshCSMList();
  qdpa_disk disk = OpenQdpaDisk();
  _CSM_ map;
  if (disk == nullptr || !ReadCSM(disk, &map)) {
    qdlg_log_write(kQdpaLogRead, "qdpa_cluster_info_update : ReadCSM error\n");
    close_handle(disk);
    return QDPA_RC_DISK_IO;
  }
  currentGeneration = map.generation;
  uint32_t rc = QDPA_RC_OK;
  // Makes the advance happen once per change. If the disk holds 7 and this node announced 8, it
  // writes 8; a node that comes later reads 8, finds its own 8 not greater, and writes nothing.
  if (htbtNIBp->generation > currentGeneration) {
    currentGeneration += 1;
    clusterStateMap.generation = currentGeneration;
    qdlg_log_write(kQdpaLogInfoGeneration, "qdpa_cluster_info_update,CSM clusterGen = %d\n",
                   static_cast<int>(currentGeneration));
    if (!WriteCSM(disk, &clusterStateMap)) {
      qdlg_log_write(kQdpaLogWrite, "qdpa_cluster_info_update : WriteCSM error\n");
      rc = QDPA_RC_DISK_IO;
    }
  }
  close_handle(disk);
  return rc;
}

}  // namespace

extern "C" {

// The trace runs before the arguments are checked, so it guards its own access to the list and
// prints -1 when there is no first node.
uint32_t qdpa_node_info_update(int count, const short* nodes) {
  if (qdpa_trace_entry_on())
    qdpa_trace_entry_text(kQdpaTrNodeInfoUpdate)("%d %d", count,
                                                 nodes != nullptr && count > 0 ? nodes[0] : -1);
  return qdpa_trace_exit(kQdpaTrNodeInfoUpdate, node_info_update(count, nodes));
}

uint32_t qdpa_membership_check(int mode, int* result) {
  if (qdpa_trace_entry_on())
    qdpa_trace_entry_text(kQdpaTrMembershipCheck)("%d %x", mode, qdtr_address(result));
  return qdpa_trace_exit(kQdpaTrMembershipCheck, membership_check(mode, result));
}

uint32_t qdpa_cluster_info_update(void) {
  if (qdpa_trace_entry_on())
    qdpa_trace_entry_text(kQdpaTrClusterInfoUpdate)("Enter qdpa_cluster_info_update");
  return qdpa_trace_exit(kQdpaTrClusterInfoUpdate, cluster_info_update());
}

}  // extern "C"
