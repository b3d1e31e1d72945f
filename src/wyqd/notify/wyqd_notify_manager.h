// wyqd_notify_manager.h: the notification manager in its least form, until
// the notification family lands.
//
// What it keeps: no notification ports.  stream_out writes an empty port
// list (the count 0), reset reads one (a count other than 0 is refused
// with WYQD_RC_STATE_READ_FAILED), client_died and every event generator
// write one line each to the node's "wyqd_notify.log" (in the directory
// given to create).  Left out here: ports, filters, queued events, the
// notification family 0x05 (it stays out of the family table).
//
// Threads: any thread; one lock orders the lines.  The server manager calls
// client_died while it holds its own lock; this manager never calls back.
// getSelf without a manager throws exc_assertion_failed_t "unexpected null
// pointer".  Generators never throw.
#pragma once

#include <mutex>
#include <string>

#include "qdgl_client_id.h"
#include "qdgl_input.h"
#include "qdgl_ntarray.h"
#include "qdgl_output.h"
#include "qdgl_value.h"

class wyqd_notify_manager {
 public:
  using uni = qdgl_ntarray_of<unsigned short, 0>;

  // log_dir: the node's log directory (with its separator), "" for no file.
  static void create(const std::string& log_dir);
  static wyqd_notify_manager& getSelf();
  static void destroy();

  int stream_out(qdgl_output& out);
  int reset(qdgl_input& in);
  void client_died(const qdgl_client_id& id);

  void created_group(uni uuid, uni name);
  void deleted_group(uni uuid, uni name);
  void created_resource(uni uuid, uni name, uni group_uuid, uni group_name);
  void deleted_resource(uni uuid, uni name, uni group_uuid, uni group_name);
  void change_cluster_group(const qdgl_value& uuids, const qdgl_value& names, uni old_uuid,
                            uni old_name, uni new_uuid, uni new_name);
  void created_resource_type(uni type, uni name);
  void deleted_resource_type(uni type, uni name);
  void resource_state(uni uuid, uni name);
  void group_state(uni uuid, uni name);
  void node_state(uni uuid, uni name);
  void network_state(uni uuid, uni name);
  void netinterface_state(uni uuid, uni name);
  void resource_property(uni uuid, uni name);
  void group_property(uni uuid, uni name);
  void node_property(uni uuid, uni name);
  void network_property(uni uuid, uni name);
  void netinterface_property(uni uuid, uni name);
  void cluster_property(uni old_name, uni new_name);
  void closed_handle(uni id, uni name, int handle);
  void registry_name(uni key, uni subkey);
  void registry_attributes(uni key);
  void registry_value(uni key);

 private:
  explicit wyqd_notify_manager(const std::string& log_dir);
  void note(const char* what, std::initializer_list<uni> texts, int number = 0);

  std::mutex lock_;
  std::string path_;
};
