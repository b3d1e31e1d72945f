// wyrs_state_manager.h: the resource state manager, one per process.
//
// It listens to the Microsoft cluster's notifications on its own thread,
// keeps per monitored group the last states of the group and its
// resources, and for each real change calls the group's callback and
// queues a wygb_state_changed record; a worker (task doer) sends the
// queued records to the cluster service in batches (qd_rs_state_changed
// over its own wyqd_ha_rpc_client to the client key's local_port name,
// default "wyqdl").  Actions also hand it records directly: state_changed
// stores them in the local hive, notify_state_change forwards them.
//
// Road of a batch: notify_state_change / a notification -> pending queue
// (batch guard) -> send task on the worker -> qd_rs_state_changed.  A
// batch the call could not deliver (no connection after the client's own
// retries) goes back to the front of the queue in order and is sent again
// at most every 1000 ms (divided in tests); one the service refused is
// traced and dropped.  Every send takes all that is pending, so changes
// that arrive during a send go out together in the next batch.
//
// Threads: the notification thread, the worker, and the action threads
// calling the public operations.  The monitor guard protects the monitor
// list, the batch guard the queue; no code holds both.  Every public
// operation catches exceptions, traces "In catch ERROR\n" and returns
// 0x20000004.
#pragma once

#include <stdint.h>

#include <atomic>
#include <deque>
#include <list>
#include <memory>

#include "qdgl_sync.h"
#include "qdgl_task_doer.h"
#include "qdwin/cluster.h"
#include "wygb.h"
#include "wyrs_group_monitor.h"


class wyqd_ha_rpc_client;

class wyrs_state_manager {
 public:
  using records = std::deque<wygb_state_changed>;

  // Makes the singleton (exc_already_exists_t when there is one).
  static void create();
  // Deletes it (exc_does_not_exist_t when there is none).
  static void destroy();
  // The singleton (exc_assertion_failed_t "unexpected null pointer").
  static wyrs_state_manager* getSelf();
  // The singleton or null (no exception).
  static wyrs_state_manager* peek();

  // Takes cb over (deletes it before returning): 0, 183 already
  // monitored, 0x20000004.
  int monitor_group(const wygb_state_changed::wide& group, wyrs_group_monitor::callback* cb);
  int stop_group_monitor(const wygb_state_changed::wide& group);
  int stop_now_group_monitor(const wygb_state_changed::wide& group);
  // Stores each sender-stored record's state in the local hive, in order;
  // the first failure.
  int state_changed(const records& batch);
  // Queues copies and schedules a send; 0 or 0x20000004.
  int notify_state_change(const records& batch);
  int get_state(wygb_state_changed& record);
  static int convertNameToUUID(const wygb_state_changed::wide& name, int kind,
                               wygb_state_changed::wide& uuid);

  // Records waiting to be sent (tests).
  size_t pending_count();
  // The batch sender (tests; set before create, the manager then makes no
  // client): null puts back qd_rs_state_changed over the manager's client.
  using sender = int (*)(const records& batch);
  static void set_sender(sender fn);

 private:
  wyrs_state_manager();
  ~wyrs_state_manager();
  int set_state(const wygb_state_changed& record);
  void notification_loop();
  void handle_notification(qdwin::DWORD type, const wchar_t* name);
  void send_events();
  void schedule_send();
  friend struct wyrs_state_send_task;
  friend struct wyrs_state_stop_task;

  qdwin::HCHANGE port_ = nullptr;
  void* thread_ = nullptr;
  qdgl_guard monitor_guard_;
  std::list<wyrs_group_monitor> monitors_;
  qdgl_guard batch_guard_;
  records pending_;
  std::unique_ptr<qdgl_task_doer> doer_;
  std::unique_ptr<wyqd_ha_rpc_client> client_;
  std::atomic<bool> stopping_{false};
  int64_t last_failed_send_ms_ = 0;
};
