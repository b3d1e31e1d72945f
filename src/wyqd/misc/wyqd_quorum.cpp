// wyqd_quorum.cpp: the members' view and the quorum verdict.
#include "wyqd_quorum.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "wyqd_arbitration.h"
#include "wyqd_ha_command.h"
#include "wyqd_trace.h"

namespace {

// Keeps the list of group members that notifications report and turns it into the verdict whether
// voted requests may be served. Configuring, observing and resetting each change the state under
// g_lock and then call decide, which recomputes the verdict, the arbitration baseline and this
// side's nodes. wyqd_quorum_held answers from two atomics where it can; at exactly half it takes
// the lock and reads the shared disk's map on each call.
std::mutex g_lock;
std::vector<int32_t> g_members;  // provider ids, one a node
int g_configured = 0;
std::atomic<bool> g_held{false};
int g_traced = -1;  // the verdict last traced: -1 none, 0 lost, 1 held
bool g_seen = false;  // a notification has named the members
// Exactly half, with a shared disk: the arbitration decides.
std::atomic<bool> g_half{false};
std::vector<int> g_side;        // the members' qdpa node numbers, ascending
bool g_baseline_known = false;  // the disk's generation first read, then while a majority is held
uint32_t g_baseline = 0;
int g_arbitration_traced = -1;  // the arbitration verdict last traced

// The node is the high 16 bits of the provider id, taken as signed: 0x00030001 is node 3, and
// side_of turns it into 2, the numbering that the arbitration map is compared in.
int node_of(int32_t provider) { return static_cast<int16_t>(static_cast<uint32_t>(provider) >> 16); }

// Counts nodes, not providers, so two providers on one node weigh as one.
int count_nodes(const std::vector<int32_t>& members) {
  std::vector<int> nodes;
  for (int32_t p : members)
    if (std::find(nodes.begin(), nodes.end(), node_of(p)) == nodes.end()) nodes.push_back(node_of(p));
  return static_cast<int>(nodes.size());
}

void add(std::vector<int32_t>& to, const gvk_provider_list_t* l) {
  if (l == nullptr || l->gs_providers == nullptr) return;
  for (uint32_t i = 0; i < l->gs_count; ++i) {
    const int32_t p = l->gs_providers[i].gs_provider_id;
    if (std::find(to.begin(), to.end(), p) == to.end()) to.push_back(p);
  }
}

void remove(std::vector<int32_t>& from, const gvk_provider_list_t* l) {
  if (l == nullptr || l->gs_providers == nullptr) return;
  for (uint32_t i = 0; i < l->gs_count; ++i)
    std::erase(from, l->gs_providers[i].gs_provider_id);
}

std::vector<int> side_of(const std::vector<int32_t>& members) {
  std::vector<int> side;
  for (int32_t p : members)
    if (std::find(side.begin(), side.end(), node_of(p) - 1) == side.end()) side.push_back(node_of(p) - 1);
  std::sort(side.begin(), side.end());
  return side;
}

// Under g_lock.
void decide() {
  const int members = count_nodes(g_members);
  const bool held = wyqd_quorum_rule(members, g_configured);
  // Stored before g_half, so that a reader without the lock who comes between the two stores gets
  // the new majority, a refusal, or the wait for g_lock in wyqd_quorum_held.
  g_held.store(held);
  const bool disk = wyqd_arbitration_configured();
  wyqd_arbitration_map map;
  // The generation before any split this daemon sees: the first read, then
  // each read while a majority is held.
  if (disk && (held || !g_baseline_known) && wyqd_arbitration_read(&map)) {
    // Once the majority is gone a known baseline stays frozen, so that a map written after the
    // split shows a higher generation than it.
    g_baseline = map.generation;
    g_baseline_known = true;
  }
  g_side = side_of(g_members);
  g_half.store(!held && disk && g_seen && members * 2 == g_configured);
  // Away from half the last arbitration verdict is forgotten, so the next split traces its own.
  if (!g_half.load()) g_arbitration_traced = -1;
  if (!g_seen || g_traced == static_cast<int>(held)) return;
  g_traced = static_cast<int>(held);
  if (held)
    wyqd_trace("quorum held: %d of %d configured nodes are members", members, g_configured);
  else
    wyqd_trace("quorum lost: %d of %d configured nodes are members; voted requests are refused "
               "with %u",
               members, g_configured, WYQD_RC_NO_QUORUM);
}

}  // namespace

bool wyqd_quorum_applies(int command) {
  const int family = wyqd_family_of(command);
  return wyqd_is_group(command) && family != WYQD_FAMILY_INTERNAL && family != WYQD_FAMILY_NOTIFY &&
         family != WYQD_FAMILY_CONNECT;
}

// 3 of 5 holds (6 > 5), 2 of 4 does not (4 > 4 is false).
bool wyqd_quorum_rule(int members, int configured) {
  if (configured <= 0) return true;
  return members * 2 > configured;
}

void wyqd_quorum_configure(int configured_nodes) {
  std::lock_guard<std::mutex> g(g_lock);
  g_configured = configured_nodes;
  decide();
}

void wyqd_quorum_observe(gvk_request_t protocol, gvk_notification_type_t type,
                         const gvk_proposal_t* proposal) {
  if (proposal == nullptr) return;
  std::lock_guard<std::mutex> g(g_lock);
  // The view is built afresh from each notification, so a provider that is no longer named drops
  // out without a leave being seen.
  std::vector<int32_t> view;
  add(view, proposal->gs_current_providers);
  if (type == GVK_APPROVED_NOTIFICATION) {
    if (protocol == GVK_JOIN) add(view, proposal->gs_changing_providers);
    if (protocol == GVK_FAILURE_LEAVE || protocol == GVK_LEAVE || protocol == GVK_EXPEL)
      remove(view, proposal->gs_changing_providers);
  }
  // A notification that names no member (the first member's own join)
  // says nothing of the members.
  if (view.empty()) return;
  g_members = view;
  g_seen = true;
  decide();
}

bool wyqd_quorum_arbitration_rule(const std::vector<int>& side, const wyqd_arbitration_map& map,
                                  bool baseline_known, uint32_t baseline) {
  // With a baseline of 7 a map of generation 7 loses and one of 8 wins if its members equal the
  // side. side_of sorts because this comparison goes by order.
  return (!baseline_known || map.generation > baseline) && map.members == side;
}

bool wyqd_quorum_held() {
  if (g_held.load()) return true;
  if (!g_half.load()) return false;
  std::lock_guard<std::mutex> g(g_lock);
  // The view may have changed while this thread waited for the lock, so half is tested again
  // before the disk is read.
  if (!g_half.load()) return g_held.load();
  // The read runs under g_lock, so wyqd_quorum_observe waits for the disk meanwhile; in return
  // g_side and the baseline cannot change during the comparison.
  wyqd_arbitration_map map;
  const bool won = wyqd_arbitration_read(&map) &&
                   wyqd_quorum_arbitration_rule(g_side, map, g_baseline_known, g_baseline);
  if (g_arbitration_traced != static_cast<int>(won)) {
    g_arbitration_traced = static_cast<int>(won);
    const int members = static_cast<int>(g_side.size());
    if (won)
      wyqd_trace("quorum held: %d of %d configured nodes are members and the shared disk's "
                 "arbitration names them (generation %u)",
                 members, g_configured, map.generation);
    else
      wyqd_trace("quorum lost: %d of %d configured nodes are members and the shared disk's "
                 "arbitration does not name them; voted requests are refused with %u",
                 members, g_configured, WYQD_RC_NO_QUORUM);
  }
  return won;
}

std::vector<int32_t> wyqd_quorum_members() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_members;
}

void wyqd_quorum_reset() {
  std::lock_guard<std::mutex> g(g_lock);
  // The configured count, the baseline and g_seen stay. With a known count the empty view has no
  // quorum; with count 0 it still has.
  g_members.clear();
  decide();
}
