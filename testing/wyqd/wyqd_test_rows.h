// wyqd_test_rows.h: the cluster database rows a cluster service node of the
// tests and benchmarks reads at start-up (wyqd_environment with T = 2 s,
// the heartbeat tunable, the topology of nodes on the harness's addresses),
// and the computer database's node number.  Called from the harness's
// database_rows, in the node's environment.
#pragma once

#include <string>

#include "gsd_cluster.h"
#include "qdql_class.h"

inline void wyqd_test_rows(int n, const std::string& cluster_db, const std::string& computer_db,
                           const char* service, const char* group, int nodes) {
  const auto kChange = static_cast<qdql_action_requested>(18);
  qdql_context c(cluster_db.c_str(), kChange, qdql_process_scope);
  c.exec("delete from wyqd_environment where 1=1");
  c.exec(
      "insert into wyqd_environment ( local_comm, group_name, debug, quorum_timeout, "
      "is_mscs_alive_interval, shared_anything, ha_ping_timeout, ha_max_retries, "
      "ha_sleep_before_retry ) values ( %s, %s, %b, %d, %d, %d, %d, %d, %d )",
      service, group, 0, 1000, 1000, 0, 2000, 2, 1000);
  c.exec("delete from qdts_tunables where 1=1");
  c.exec("insert into qdts_tunables ( heartbeat_interval ) values ( %d )", 100);
  c.exec("delete from qd_topology where 1=1");
  for (int i = 1; i <= nodes; ++i)
    c.exec("insert into qd_topology ( computer_id, network_name, priority, ip_address ) values ( "
           "%d, %s, %d, %s )",
           i, "net", 1, gsd_cluster::node_address(1, i).c_str());
  qdql_context m(computer_db.c_str(), kChange, qdql_process_scope);
  m.exec("delete from qd_computer where 1=1");
  m.exec("insert into qd_computer ( id ) values ( %d )", n);
}
