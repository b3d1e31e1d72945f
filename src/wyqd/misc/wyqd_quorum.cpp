// wyqd_quorum.cpp: the members' view and the quorum verdict.
#include "wyqd_quorum.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "wyqd_ha_command.h"
#include "wyqd_trace.h"

namespace {

std::mutex g_lock;
std::vector<int32_t> g_members;  // provider ids, one a node
int g_configured = 0;
std::atomic<bool> g_held{false};
int g_traced = -1;  // the verdict last traced: -1 none, 0 lost, 1 held
bool g_seen = false;  // a notification has named the members

int node_of(int32_t provider) { return static_cast<int16_t>(static_cast<uint32_t>(provider) >> 16); }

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

// Under g_lock.
void decide() {
  const int members = count_nodes(g_members);
  const bool held = wyqd_quorum_rule(members, g_configured);
  g_held.store(held);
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

bool wyqd_quorum_held() { return g_held.load(); }

std::vector<int32_t> wyqd_quorum_members() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_members;
}

void wyqd_quorum_reset() {
  std::lock_guard<std::mutex> g(g_lock);
  g_members.clear();
  decide();
}
