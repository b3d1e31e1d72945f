// wyrs_state_manager.cpp: the resource state manager.
#include "wyrs_state_manager.h"

#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>

#include "qdgl_exc.h"
#include "qdgl_task_doer.h"
#include "qdgl_sync.h"
#include "qdwin/errors.h"
#include "qdwin/kobj.h"
#include "qdwin/message.h"
#include "qdwin/registry.h"
#include "wyqd_clusapi.h"
#include "wyqd_ha_rpc_client.h"
#include "wyrssm_binding.h"
#include "wyrssm_names.h"
#include "wyrssm_os.h"
#include "wyrssm_trace.h"
#include "wyut.h"

using qdwin::DWORD;
using qdwin::HKEY;
using wide = wygb_state_changed::wide;

namespace {

// Set once the constructor has returned and cleared after the destructor has. The worker's tasks
// look the manager up here and do nothing when it is null.
wyrs_state_manager* g_self = nullptr;
// Atomic because the worker loads it for each batch while another thread may store it.
std::atomic<wyrs_state_manager::sender> g_sender{nullptr};

// Copies unit by unit, so a surrogate pair stays two characters and from_w gives the same units
// back. Null gives an empty string.
std::wstring to_w(const wide& w) {
  std::wstring s;
  for (const unsigned short* p = w; p && *p; ++p) s += static_cast<wchar_t>(*p);
  return s;
}

wide from_w(const wchar_t* s) {
  std::basic_string<unsigned short> u;
  for (const wchar_t* p = s; p && *p; ++p) u += static_cast<unsigned short>(*p);
  return wide(u.c_str());
}

std::string text_of(uint32_t rc) {
  const wide m = error_message(rc);
  return wyrssm_narrow(to_w(m).c_str());
}

// The service name of the local cluster service for clients: HKLM
// "SOFTWARE\Mervox\MVQD\WYQD_Client" local_port, default "wyqdl".
std::string client_service() {
  qdwin::HKEY key = nullptr;
  if (qdwin::RegOpenKeyExW(qdwin::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Mervox\\MVQD\\WYQD_Client", 0,
                           qdwin::KEY_QUERY_VALUE, &key) != 0)
    return "wyqdl";
  wchar_t value[261] = {};
  // One wchar_t less than the buffer holds, so the last zero survives and the text stays
  // terminated even when the stored value has no terminator.
  DWORD type = 0, size = sizeof(value) - sizeof(wchar_t);
  const qdwin::LONG q =
      qdwin::RegQueryValueExW(key, L"local_port", nullptr, &type, reinterpret_cast<qdwin::BYTE*>(value), &size);
  qdwin::RegCloseKey(key);
  // A failed query and an empty value both end in the default name.
  const std::string name = q == 0 ? wyrssm_narrow(value) : std::string();
  return name.empty() ? "wyqdl" : name;
}

// A batch that never reached the cluster service (its connection could
// not be made or broke after the client's retries) rather than one it
// answered.
bool undelivered(int rc) { return (rc >= 10000 && rc < 12000) || rc == 0x20000004 || rc == 0x20000001; }

const wchar_t* kind_key(int kind) {
  switch (kind) {
    case 0: return L"Tallowmere\\State\\Resources";
    case 1: return L"Tallowmere\\State\\Groups";
    case 2: return L"Tallowmere\\State\\Nodes";
    case 3: return L"Tallowmere\\State\\Networks";
    case 4: return L"Tallowmere\\State\\NetworkInterfaces";
    default: return nullptr;
  }
}

}  // namespace

struct wyrs_state_send_task : qdgl_task_message_base {
  void run() override {
    if (g_self) g_self->send_events();
  }
  qdgl_task_message_base* clone() const override { return new wyrs_state_send_task(*this); }
};

// Removes a group's monitor on the worker thread while stop_group_monitor waits for the post.
struct wyrs_state_stop_task : qdgl_task_message_base {
  wide group;
  // Shared, so that a copy made by clone posts the same semaphore the caller waits on.
  std::shared_ptr<qdgl_sync_sema_private> done;
  void run() override {
    if (g_self) {
      g_self->monitor_guard_.enterCriticalRegion();
      g_self->monitors_.remove_if([this](const wyrs_group_monitor& m) { return m.group() == group; });
      g_self->monitor_guard_.leaveCriticalRegion();
    }
    // Posted even when there is no manager; the waiting caller would otherwise never return.
    done->post();
  }
  qdgl_task_message_base* clone() const override { return new wyrs_state_stop_task(*this); }
};

void wyrs_state_manager::create() {
  if (g_self) throw exc_already_exists_t(__FILE__, __LINE__, "wyrs_state_manager");
  g_self = new wyrs_state_manager();
}

void wyrs_state_manager::destroy() {
  if (!g_self) throw exc_does_not_exist_t(__FILE__, __LINE__, "wyrs_state_manager");
  wyrs_state_manager* s = g_self;
  // g_self stays set while the destructor runs, so a task that the worker is still running finds
  // the manager until the worker has ended.
  delete s;
  g_self = nullptr;
}

wyrs_state_manager* wyrs_state_manager::getSelf() {
  if (!g_self) throw exc_assertion_failed_t(__FILE__, __LINE__, "unexpected null pointer");
  return g_self;
}

wyrs_state_manager* wyrs_state_manager::peek() { return g_self; }

void wyrs_state_manager::set_sender(sender fn) { g_sender.store(fn); }

wyrs_state_manager::wyrs_state_manager() {
  // Made before the notification thread starts, because that thread schedules its sends on it.
  doer_ = std::make_unique<qdgl_task_doer>(0x10000, 1);
  // Without the cluster call or an open cluster there is no port and no thread. Records handed to
  // notify_state_change are still queued and sent.
  if (wy_MSCreateClusterNotifyPort && wyrssm_g().ms_cluster) {
    port_ = wy_MSCreateClusterNotifyPort(reinterpret_cast<qdwin::HCHANGE>(-1), wyrssm_g().ms_cluster,
                                         0x80009100, 1000);
    if (!port_) {
      // Fetched first, since the trace and the text lookup may change the last error.
      const uint32_t rc = qdwin::get_last_error();
      wyrssm_trace("ERROR Create Port rc=%d\n%s", rc, text_of(rc).c_str());
      throw exc_t(__FILE__, __LINE__, "notification port", rc);
    }
    thread_ = new std::thread([this] { notification_loop(); });
  }
  // A test's sender stands in for the client and its service.
  if (!g_sender.load()) client_ = std::make_unique<wyqd_ha_rpc_client>(client_service().c_str(), true);
}

// The order matters. The stop flag is set first, so that the loop takes a failing wait as its end;
// closing the port then ends that wait. The thread is joined before the worker stops because it
// adds tasks to the worker, and the client goes last because a running send uses it.
wyrs_state_manager::~wyrs_state_manager() {
  stopping_ = true;
  if (port_ && wy_MSCloseClusterNotifyPort) {
    if (!wy_MSCloseClusterNotifyPort(port_)) {
      const uint32_t rc = qdwin::get_last_error();
      wyrssm_trace("ERROR Close Port FAILED rc=%d\n%s", rc, text_of(rc).c_str());
    }
  }
  if (thread_) {
    auto* t = static_cast<std::thread*>(thread_);
    if (t->joinable()) t->join();
    delete t;
  }
  if (doer_) doer_->terminate();
  client_.reset();
}

void wyrs_state_manager::notification_loop() {
  for (;;) {
    wchar_t name[260] = {};
    // The size is both the room offered and the length returned, so it is set afresh for each
    // call.
    DWORD size = 260, type = 0;
    qdwin::DWORD_PTR key = 0;
    const DWORD rc = wy_MSGetClusterNotify(port_, &key, &type, name, &size, 0xFFFFFFFF);
    if (rc == 0) {
      // An exception leaving the thread's function would end the process. One bad notification is
      // traced and the loop takes the next.
      try {
        handle_notification(type, name);
      } catch (...) {
        wyrssm_trace("In catch ERROR\n");
      }
      continue;
    }
    // 6 is the invalid handle error, which the wait gives once the port is closed. The flag covers
    // another error during shutdown.
    if (rc == 6 || stopping_.load()) {
      wyrssm_trace("Handle Closed, Thread Done\n");
      return;
    }
    wyrssm_trace("ERROR GetNotifyPort FAILED rc=%d\n%s", rc, text_of(rc).c_str());
    // A refusing service answers at once; wait a second before asking again.
    for (long left = wyrssm_scaled_ms(1000); left > 0 && !stopping_.load(); left -= 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Runs on the notification thread. It turns the object's name into its identifier, asks the
// cluster for the present state, lets the group's monitor decide whether that is news, and queues
// a record only if it is. A failed lookup drops the notification.
void wyrs_state_manager::handle_notification(DWORD type, const wchar_t* name) {
  wygb_state_changed r(wygb_state_changed::Resource, wide(), wide(), -1, wygb_state_changed::SenderStores);
  r.setWYQDUpdateRegistry();
  wide id, group;
  const wide wname = from_w(name);
  // The port's filter 0x80009100 is 0x80000000 + 0x8000 + 0x1000 + 0x100. The three lower bits are
  // the types handled here; another type is traced and dropped.
  if (type == 0x100) {
    r.setObjectType(wygb_state_changed::Resource);
    if (convertNameToUUID(wname, 1, id) != 0) return;
  } else if (type == 0x1000 || type == 0x8000) {
    r.setObjectType(wygb_state_changed::Group);
    if (convertNameToUUID(wname, 2, id) != 0) return;
  } else {
    wyrssm_trace("Invalid NotifyType=%d\n\n", type);
    return;
  }
  r.setObjectUUID(id);
  r.setObjectName(wname);
  if (r.getObjectType() == wygb_state_changed::Group) {
    qdwin::HGROUP g = wy_MSOpenClusterGroup(wyrssm_g().ms_cluster, name);
    if (!g) return;
    // The notification carries no state, so it is read now. Two quick notifications may therefore
    // see the same state, and the monitor then reports only the first as a change.
    const int state = wy_MSGetClusterGroupState(g, nullptr, nullptr);
    wy_MSCloseClusterGroup(g);
    // -1 is the cluster's answer for a failure, and also the value a monitor holds before its
    // first state.
    if (state == -1) {
      wyrssm_trace("BAD GROUP STATE FROM MS:%d\n", state);
      return;
    }
    r.setState(state);
    group = id;
  } else {
    qdwin::HRESOURCE h = wy_MSOpenClusterResource(wyrssm_g().ms_cluster, name);
    if (!h) return;
    wchar_t gname[260] = {};
    // 259 leaves room for the terminator in the buffer of 260.
    DWORD gsize = 259;
    const int state = wy_MSGetClusterResourceState(h, nullptr, nullptr, gname, &gsize);
    wy_MSCloseClusterResource(h);
    if (state == -1) {
      wyrssm_trace("BAD RES STATE FROM MS:%d %d\n", state, qdwin::get_last_error());
      return;
    }
    // A resource is followed through the group that owns it at this moment, so the owner's name is
    // looked up as kind 2, a group.
    if (convertNameToUUID(from_w(gname), 2, group) != 0) return;
    r.setState(state);
  }
  bool changed = false;
  // The guard is held through the callback, so the list cannot change under the loop.
  // monitor_group and the stop task wait until the callback returns.
  monitor_guard_.enterCriticalRegion();
  try {
    for (wyrs_group_monitor& m : monitors_) {
      if (!(m.group() == group)) continue;
      if (m.hasStateChanged(r)) {
        m.execute(r);
        changed = true;
      }
      break;
    }
  } catch (...) {
    // The guard has to be left by hand before the exception goes on to notification_loop, or later
    // users of the list would block.
    monitor_guard_.leaveCriticalRegion();
    throw;
  }
  monitor_guard_.leaveCriticalRegion();
  // Also the way out for a group that nobody monitors.
  if (!changed) return;
  batch_guard_.enterCriticalRegion();
  pending_.push_back(r);
  batch_guard_.leaveCriticalRegion();
  schedule_send();
}

void wyrs_state_manager::schedule_send() { doer_->add_task(wyrs_state_send_task()); }

// Runs on the worker. It takes the whole queue, waits if the last batch failed a short while ago,
// sends, and puts an undelivered batch back for another task.
void wyrs_state_manager::send_events() {
  records batch;
  batch_guard_.enterCriticalRegion();
  // The swap keeps the guard short. The send itself runs without it, so new records can be queued
  // meanwhile.
  batch.swap(pending_);
  batch_guard_.leaveCriticalRegion();
  // Usual when several tasks were scheduled and an earlier one has already taken all the records.
  if (batch.empty()) return;
  // After an undelivered batch, at most one attempt a second.
  const int64_t pace = wyrssm_scaled_ms(1000);
  // With a failure at 5000, a pace of 1000 and the time now 5300, the wait is 700. From 6000 on it
  // is zero or less and the send goes at once. A stored time of 0 means that the last send did not
  // fail this way.
  const int64_t wait = last_failed_send_ms_ + pace - wyrssm_os_current().now_ms();
  if (last_failed_send_ms_ != 0 && wait > 0 && !stopping_.load())
    std::this_thread::sleep_for(std::chrono::milliseconds(wait));
  // A manager created while a sender was set has no client, so that sender must stay set for as
  // long as the manager sends.
  const sender test_sender = g_sender.load();
  const int rc = test_sender ? test_sender(batch) : qd_rs_state_changed(batch, *client_);
  if (rc == 0) {
    last_failed_send_ms_ = 0;
    return;
  }
  wyrssm_trace("qd_rs_state_changed returned %d\n%s", rc, text_of(static_cast<uint32_t>(rc)).c_str());
  // During shutdown an undelivered batch is dropped as well, so the worker does not keep
  // scheduling sends for itself.
  if (!undelivered(rc) || stopping_.load()) return;  // refused: dropped
  // Back to the front, in order, before what arrived meanwhile.
  last_failed_send_ms_ = wyrssm_os_current().now_ms();
  batch_guard_.enterCriticalRegion();
  // The order lets the service see an object's later state last: with a and b undelivered and c
  // queued meanwhile, the queue becomes a, b, c.
  pending_.insert(pending_.begin(), batch.begin(), batch.end());
  batch_guard_.leaveCriticalRegion();
  schedule_send();
}

int wyrs_state_manager::monitor_group(const wide& group, wyrs_group_monitor::callback* cb) {
  int rc = 0;
  monitor_guard_.enterCriticalRegion();
  try {
    bool found = false;
    for (const wyrs_group_monitor& m : monitors_) found = found || m.group() == group;
    if (found) {
      wyrssm_trace("Already Monitoring Group:%S\n", to_w(group).c_str());
      rc = 183;
    } else {
      // The new monitor clones cb, so the list does not depend on the caller's object.
      monitors_.emplace_back(group, cb);
    }
  } catch (...) {
    wyrssm_trace("In catch ERROR\n");
    rc = 0x20000004;
  }
  monitor_guard_.leaveCriticalRegion();
  // Reached on each path, also for a group already monitored and after an exception, so the caller
  // must not use cb again.
  delete cb;
  return rc;
}

// The removal is a task for the worker, and the call blocks until it has run. It must not be
// called from a task on that worker, which would wait for one queued behind it. A group without a
// monitor also gives 0.
int wyrs_state_manager::stop_group_monitor(const wide& group) {
  try {
    wyrs_state_stop_task t;
    t.group = group;
    // Starts reset, so the wait holds until the task posts.
    t.done = std::make_shared<qdgl_sync_sema_private>(qdgl_sync_sema::state_reset);
    doer_->add_task(t);
    t.done->wait();
    return 0;
  } catch (...) {
    wyrssm_trace("In catch ERROR\n");
    return 0x20000004;
  }
}

// Removes only queued records about the group itself. Records of its resources stay queued, and
// the monitor stays in the list. A batch that send_events has already taken is not reached.
int wyrs_state_manager::stop_now_group_monitor(const wide& group) {
  batch_guard_.enterCriticalRegion();
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->getObjectUUID() == group && it->getObjectType() == wygb_state_changed::Group)
      it = pending_.erase(it);
    else
      ++it;
  }
  batch_guard_.leaveCriticalRegion();
  return 0;
}

// Stops at the first failure; the states stored before it remain stored.
int wyrs_state_manager::state_changed(const records& batch) {
  try {
    for (const wygb_state_changed& r : batch) {
      if (r.doesWYQDUpdateRegistry()) continue;
      const int rc = set_state(r);
      if (rc != 0) return rc;
    }
    return 0;
  } catch (...) {
    wyrssm_trace("In catch ERROR\n");
    return 0x20000004;
  }
}

int wyrs_state_manager::notify_state_change(const records& batch) {
  try {
    batch_guard_.enterCriticalRegion();
    for (const wygb_state_changed& r : batch) pending_.push_back(r);
    batch_guard_.leaveCriticalRegion();
    schedule_send();
    return 0;
  } catch (...) {
    wyrssm_trace("In catch ERROR\n");
    return 0x20000004;
  }
}

// A batch being sent at this moment is not counted, as send_events has moved it out of the queue.
size_t wyrs_state_manager::pending_count() {
  batch_guard_.enterCriticalRegion();
  const size_t n = pending_.size();
  batch_guard_.leaveCriticalRegion();
  return n;
}

// The record's type and identifier choose the key; its state is written only on success.
int wyrs_state_manager::get_state(wygb_state_changed& record) {
  const wchar_t* base = kind_key(record.getObjectType());
  if (!base) {
    wyrssm_trace("Bad Type:%d\n", static_cast<int>(record.getObjectType()));
    return 0x20000004;
  }
  const std::wstring path = std::wstring(base) + L"\\" + to_w(record.getObjectUUID());
  HKEY h = nullptr;
  // When the cluster call is not there, 31 takes the same failure path as a real error.
  uint32_t rc = wy_MSClusterRegOpenKey ? wy_MSClusterRegOpenKey(wyrssm_g().ms_root, path.c_str(), 0x20019, &h) : 31;
  if (rc != 0) {
    wyrssm_trace("MS ClusterRegOpenKey FAILED Key:%S at %S rc=%d\n%s\n", path.c_str(), L"State", rc,
                 text_of(rc).c_str());
    return static_cast<int>(rc);
  }
  DWORD value = 0, type = 0, size = sizeof(value);
  rc = wy_MSClusterRegQueryValue(h, L"State", &type, reinterpret_cast<::LPBYTE>(&value), &size);
  wy_MSClusterRegCloseKey(h);
  if (rc != 0 || type != qdwin::REG_DWORD || size != 4) {
    wyrssm_trace("MS ClusterRegQueryValue FAILED Key:%S at %S Value:%d Type:%d rc=%d\n%s\n", L"State", path.c_str(),
                 value, type, rc, text_of(rc).c_str());
    // A value of the wrong type or size comes with rc 0, which must not pass as success.
    return rc != 0 ? static_cast<int>(rc) : 0x20000004;
  }
  record.setState(static_cast<int>(value));
  return 0;
}

// Reads before it writes, so the object's key and its State value must already exist: a missing
// one ends here with get_state's error. An equal state costs no write.
int wyrs_state_manager::set_state(const wygb_state_changed& record) {
  // A copy, because get_state overwrites the state that is to be stored.
  wygb_state_changed stored(record);
  int rc = get_state(stored);
  if (rc != 0) return rc;
  if (stored.getState() == record.getState()) return 0;
  // kind_key cannot be null here, since get_state has already refused unknown types.
  const std::wstring path = std::wstring(kind_key(record.getObjectType())) + L"\\" + to_w(record.getObjectUUID());
  HKEY h = nullptr;
  rc = static_cast<int>(wy_MSClusterRegOpenKey(wyrssm_g().ms_root, path.c_str(), 0x20006, &h));
  if (rc != 0) {
    wyrssm_trace("MS ClusterRegOpenKey FAILED Key:%S at %S rc=%d\n%s\n", L"State", path.c_str(), rc,
                 text_of(static_cast<uint32_t>(rc)).c_str());
    return rc;
  }
  const DWORD value = static_cast<DWORD>(record.getState());
  rc = static_cast<int>(wy_MSClusterRegSetValue(h, L"State", qdwin::REG_DWORD,
                                                reinterpret_cast<const qdwin::BYTE*>(&value), sizeof(value)));
  if (rc != 0)
    wyrssm_trace("MS ClusterRegSetValue FAILED Key:%S at %S Value:%d rc=%d\n%s\n", L"State", path.c_str(), value, rc,
                 text_of(static_cast<uint32_t>(rc)).c_str());
  // The first error wins: a failed write keeps its own code, and a failed close counts only after
  // a good write.
  const int closed = static_cast<int>(wy_MSClusterRegCloseKey(h));
  if (rc == 0 && closed != 0) {
    wyrssm_trace("MS ClusterRegCloseKey FAILED Key:%S at %S Value:%d rc=%d\n%s\n", L"State", path.c_str(), value,
                 closed, text_of(static_cast<uint32_t>(closed)).c_str());
    rc = closed;
  }
  return rc;
}

// The callers pass kind 1 for a resource and 2 for a group. On failure uuid is left as it was.
int wyrs_state_manager::convertNameToUUID(const wide& name, int kind, wide& uuid) {
  wchar_t buffer[260] = {};
  DWORD size = 260;
  const std::wstring n = to_w(name);
  const uint32_t rc = wyut_name_to_uuid(wyrssm_g().ms_cluster, n.c_str(), static_cast<_WYUT_CLUSTER_OBJECT>(kind),
                                        buffer, &size, WYUT_UUID_WYQD);
  if (rc != 0) {
    wyrssm_trace("wyut_name_to_uuid FAILED Type:%d Name:%S rc=%d\n%s\n", kind, n.c_str(), rc, text_of(rc).c_str());
    return static_cast<int>(rc);
  }
  uuid = from_w(buffer);
  return 0;
}
