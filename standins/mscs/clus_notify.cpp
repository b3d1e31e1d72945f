/*
 * Fans each change raised in the service out to queues that clients drain at their own pace. A
 * port comes from create, gathers further filters through create or add, and is fed by raise and
 * handle_closed, which both end in push; get takes events off the front. One mutex covers the port
 * table and the queues, and a waiting get gives it up, so raising goes on meanwhile. Closing marks
 * a port, wakes its waiters and drops it from the table.
 */
#include "clus_notify.h"

#include <chrono>

#include "qdwin/cluster.h"

namespace mscs {

using namespace qdwin;

namespace {

// The two masks decide how raise matches a registration that has an object: these bits against a
// key path, those below against an object's name. A bit in neither mask reaches only registrations
// without an object.
constexpr uint32_t kRegistryBits =
    CLUSTER_CHANGE_REGISTRY_NAME | CLUSTER_CHANGE_REGISTRY_ATTRIBUTES | CLUSTER_CHANGE_REGISTRY_VALUE;
constexpr uint32_t kObjectBits =
    CLUSTER_CHANGE_NODE_STATE | CLUSTER_CHANGE_NODE_DELETED | CLUSTER_CHANGE_NODE_PROPERTY |
    CLUSTER_CHANGE_RESOURCE_STATE | CLUSTER_CHANGE_RESOURCE_DELETED | CLUSTER_CHANGE_RESOURCE_PROPERTY |
    CLUSTER_CHANGE_GROUP_STATE | CLUSTER_CHANGE_GROUP_DELETED | CLUSTER_CHANGE_GROUP_PROPERTY |
    CLUSTER_CHANGE_QUORUM_STATE;

// Whether a key path lies at or below base (folded, '\' separated).
bool below(const std::string& path, const std::string& base) {
  // An empty base is the hive's root, so every path lies below it. Otherwise a separator must
  // follow the prefix: groups\ab is not below groups\a. An equal path gives false here; raise
  // tests equality itself.
  if (base.empty()) return true;
  return path.size() > base.size() && path.compare(0, base.size(), base) == 0 && path[base.size()] == '\\';
}

}  // namespace

std::string fold(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

uint32_t notify_hub::create(uint32_t port_no, uint32_t filter, uint64_t key, uint32_t handle,
                            uint32_t owner, uint32_t* out) {
  std::lock_guard<std::mutex> l(mu_);
  std::shared_ptr<port> p;
  if (port_no != 0) {
    auto it = ports_.find(port_no);
    if (it == ports_.end()) return ERROR_INVALID_HANDLE;
    p = it->second;
  } else {
    // Zero asks create for a new port, so the counter skips it when it wraps.
    port_no = next_++;
    if (next_ == 0) next_ = 1;
    p = std::make_shared<port>();
    p->owner = owner;
    ports_[port_no] = p;
  }
  p->regs.push_back({filter, key, (filter & CLUSTER_CHANGE_HANDLE_CLOSE) ? handle : 0, false, false, ""});
  *out = port_no;
  return 0;
}

uint32_t notify_hub::add(uint32_t port_no, uint32_t filter, uint64_t key, uint32_t handle, bool is_key,
                         const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = ports_.find(port_no);
  if (it == ports_.end()) return ERROR_INVALID_HANDLE;
  // Folded once here, so raise only has to fold the incoming name.
  it->second->regs.push_back({filter, key, handle, true, is_key, fold(name)});
  return 0;
}

// The caller holds mu_.
void notify_hub::push(port& p, const notify_event& e) {
  if (p.queue.size() >= kMaxQueued) {
    p.queue.pop_front();
    ++p.dropped;
  }
  p.queue.push_back(e);
  p.cv.notify_all();
}

void notify_hub::raise(uint32_t bit, const std::string& name) {
  std::string folded = fold(name);
  std::lock_guard<std::mutex> l(mu_);
  for (auto& [no, p] : ports_) {
    // Later registrations overwrite taken, which is how the newest one's key wins.
    const registration* taken = nullptr;
    for (const registration& r : p->regs) {
      if (!(r.filter & bit) || bit == CLUSTER_CHANGE_HANDLE_CLOSE) continue;
      bool ok;
      if (!r.has_object) ok = true;
      else if (bit & kRegistryBits)
        ok = r.is_key && (folded == r.name || ((r.filter & CLUSTER_CHANGE_REGISTRY_SUBTREE) && below(folded, r.name)));
      else if (bit & kObjectBits)
        ok = !r.is_key && folded == r.name;
      else
        ok = false;  // cluster-wide kinds come from port registrations only
      if (ok) taken = &r;
    }
    if (taken) push(*p, {taken->key, bit, name});
  }
}

void notify_hub::handle_closed(uint32_t handle, const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  for (auto& [no, p] : ports_) {
    const registration* taken = nullptr;
    for (const registration& r : p->regs)
      if ((r.filter & CLUSTER_CHANGE_HANDLE_CLOSE) && r.handle == handle) taken = &r;
    if (taken) push(*p, {taken->key, CLUSTER_CHANGE_HANDLE_CLOSE, name});
  }
}

uint32_t notify_hub::get(uint32_t port_no, uint32_t ms, uint32_t room, notify_event* out, uint32_t* needed) {
  std::unique_lock<std::mutex> l(mu_);
  auto it = ports_.find(port_no);
  if (it == ports_.end()) return ERROR_INVALID_HANDLE;
  // This reference keeps the port and its condition variable alive when a close erases it from the
  // table during the wait.
  std::shared_ptr<port> p = it->second;
  auto ready = [&] { return p->closed || !p->queue.empty(); };
  if (ms == 0xFFFFFFFFu)
    p->cv.wait(l, ready);
  else if (!p->cv.wait_for(l, std::chrono::milliseconds(ms), ready))
    return ERROR_WAIT_TIMEOUT;
  // Tested before the queue, so events still queued at closing are not delivered.
  if (p->closed) return ERROR_INVALID_HANDLE;
  const notify_event& e = p->queue.front();
  // Characters of the name as the caller's wide buffer holds them.
  uint32_t chars = 1;
  // Counts UTF-8 lead bytes, plus one for the terminator: "Grüße" has 7 bytes but needs room 6.
  for (unsigned char c : e.name)
    if ((c & 0xC0) != 0x80) ++chars;
  if (room < chars) {
    *needed = chars;
    return ERROR_MORE_DATA;
  }
  *out = e;
  p->queue.pop_front();
  return 0;
}

uint32_t notify_hub::close(uint32_t port_no) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = ports_.find(port_no);
  if (it == ports_.end()) return ERROR_INVALID_HANDLE;
  it->second->closed = true;
  it->second->cv.notify_all();
  ports_.erase(it);
  return 0;
}

void notify_hub::close_owned(uint32_t owner) {
  std::lock_guard<std::mutex> l(mu_);
  for (auto it = ports_.begin(); it != ports_.end();) {
    if (it->second->owner == owner) {
      it->second->closed = true;
      it->second->cv.notify_all();
      it = ports_.erase(it);
    } else {
      ++it;
    }
  }
}

void notify_hub::close_all() {
  std::lock_guard<std::mutex> l(mu_);
  for (auto& [no, p] : ports_) {
    p->closed = true;
    p->cv.notify_all();
  }
  // next_ is kept, so a later create does not start again at old numbers.
  ports_.clear();
}

std::vector<port_stats> notify_hub::stats() {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<port_stats> out;
  for (auto& [no, p] : ports_) out.push_back({no, uint32_t(p->queue.size()), p->dropped});
  return out;
}

}  // namespace mscs
