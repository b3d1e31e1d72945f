// wyrs_group_monitor.h: the last known states of one monitored group and
// its resources, with the group's callback.
//
// A monitor belongs to the state manager's list (its monitor guard); it is
// copied into the list with a clone of its callback and deletes the
// callback with itself.  Monitors compare by group identifier.
#pragma once

#include <list>

#include "qdgl_callback.h"
#include "wygb.h"

struct wyrs_resource_state {
  wygb_state_changed::wide uuid;
  int state = -1;
};

class wyrs_group_monitor {
 public:
  using callback = qdgl_callback<wygb_state_changed>;
  // Takes a clone of cb (cb stays the caller's).
  wyrs_group_monitor(const wygb_state_changed::wide& group, const callback* cb);
  wyrs_group_monitor(const wyrs_group_monitor& other);
  wyrs_group_monitor& operator=(const wyrs_group_monitor& other);
  ~wyrs_group_monitor();

  const wygb_state_changed::wide& group() const { return group_; }
  bool operator==(const wyrs_group_monitor& o) const { return group_ == o.group_; }

  // Kind 0: hasResourceStateChanged; kind 1: the group's state changed
  // (stored); another kind throws (traced "Bad Type:%d\n").
  bool hasStateChanged(const wygb_state_changed& record);
  // A new resource counts as changed; an equal state does not; else stored.
  bool hasResourceStateChanged(const wygb_state_changed::wide& uuid, int state);
  void setResourceState(const wygb_state_changed::wide& uuid, int state);
  // Calls the callback with the record (nothing without one).
  void execute(wygb_state_changed& record);

 private:
  wygb_state_changed::wide group_;
  int group_state_ = -1;
  callback* cb_ = nullptr;
  std::list<wyrs_resource_state> resources_;
};
