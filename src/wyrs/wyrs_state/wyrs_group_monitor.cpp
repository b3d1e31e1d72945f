// wyrs_group_monitor.cpp: the states of one monitored group.
#include "wyrs_group_monitor.h"

#include "qdgl_exc.h"
#include "wyrssm_trace.h"

// Remembers the last state of one group and of its resources, so that a caller can tell a real
// change from a repeated report. A record goes to hasStateChanged, which stores a differing state
// and answers true; the caller then passes the record to execute. Each monitor owns its own clone
// of the callback.
wyrs_group_monitor::wyrs_group_monitor(const wygb_state_changed::wide& group, const callback* cb)
    : group_(group), cb_(cb ? cb->clone() : nullptr) {}

wyrs_group_monitor::wyrs_group_monitor(const wyrs_group_monitor& o)
    : group_(o.group_), group_state_(o.group_state_), cb_(o.cb_ ? o.cb_->clone() : nullptr),
      resources_(o.resources_) {}

wyrs_group_monitor& wyrs_group_monitor::operator=(const wyrs_group_monitor& o) {
  if (this == &o) return *this;
  // Cloned before the old callback is deleted, so a clone that throws leaves this monitor as it
  // was.
  callback* copy = o.cb_ ? o.cb_->clone() : nullptr;
  delete cb_;
  cb_ = copy;
  group_ = o.group_;
  group_state_ = o.group_state_;
  resources_ = o.resources_;
  return *this;
}

wyrs_group_monitor::~wyrs_group_monitor() { delete cb_; }

bool wyrs_group_monitor::hasStateChanged(const wygb_state_changed& r) {
  switch (r.getObjectType()) {
    case wygb_state_changed::Resource:
      return hasResourceStateChanged(r.getObjectUUID(), r.getState());
    case wygb_state_changed::Group:
      // The stored state starts at -1, so the first state other than -1 counts as a change.
      if (group_state_ == r.getState()) return false;
      group_state_ = r.getState();
      return true;
    default:
      wyrssm_trace("Bad Type:%d\n", static_cast<int>(r.getObjectType()));
      throw exc_assertion_failed_t(__FILE__, __LINE__, "bad object type");
  }
}

bool wyrs_group_monitor::hasResourceStateChanged(const wygb_state_changed::wide& uuid, int state) {
  for (wyrs_resource_state& r : resources_) {
    if (!(r.uuid == uuid)) continue;
    if (r.state == state) return false;
    r.state = state;
    return true;
  }
  resources_.push_back(wyrs_resource_state{uuid, state});
  return true;
}

// Stores like hasResourceStateChanged but does not tell whether anything changed.
void wyrs_group_monitor::setResourceState(const wygb_state_changed::wide& uuid, int state) {
  for (wyrs_resource_state& r : resources_)
    if (r.uuid == uuid) {
      r.state = state;
      return;
    }
  resources_.push_back(wyrs_resource_state{uuid, state});
}

void wyrs_group_monitor::execute(wygb_state_changed& record) {
  if (cb_) cb_->call(record);
}
