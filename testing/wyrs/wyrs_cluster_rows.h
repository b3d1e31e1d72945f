// wyrs_cluster_rows.h: what a harness node (gsd_cluster.h) needs for the
// resource services daemon wyrsd, laid as the node is: its
// wyrs_environment rows (agent "wyrsl", initial_smd_file "wyrscfsm.smd";
// the node's state row 'down'), the definition files of the build
// (<build>/smd/*.smd) in <node>/smd/, the agent's service line and the
// node's agent cookie.  Shared by gscluster --wyrs, its tests and the
// benchmark.  Called in the node's environment (QD_INSTANCE_DIR).
#pragma once

#include <dirent.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "qdql_class.h"
#include "qdtest.h"

struct wyrs_cluster_settings {
  uint16_t port = 0;                 // the agent "wyrsl"'s TCP port (each node its own address)
  std::string agent = "wyrsl";
  int wait_for_qdgs_timeout_ms = 2000;
  int shutdown_timeout_ms = 30000;
  std::string partition_file;        // non-empty: use_qdpa_partition 1 on this file
  std::string debug_flags = "0-99.0 38.1";
};

inline void wyrs_cluster_rows(int n, const std::string& cluster_db, const std::string& computer_db,
                              const wyrs_cluster_settings& s) {
  const auto kChange = static_cast<qdql_action_requested>(18);
  {
    qdql_context c(cluster_db.c_str(), kChange, qdql_process_scope);
    c.exec("delete from wyrs_environment where 1=1");
    c.exec(
        "insert into wyrs_environment ( agent_name, debug_flags, qdgs_group_name, "
        "wait_for_qdgs_timeout, shutdown_timeout, qdpa_hb_interval, qdpa_join_timeout, "
        "qdpa_leave_timeout, qdpa_partition_name, use_qdpa_partition, shutdown_timeout_go_sm, "
        "shutdown_timeout_cl_sm, shutdown_timeout_gs_sm, shutdown_timeout_rg_sm, panic, "
        "initial_smd_file ) values ( %s, %s, %s, %d, %d, %d, %d, %d, %s, %b, %d, %d, %d, %d, %b, %s )",
        s.agent.c_str(), s.debug_flags.c_str(), "WYRSGS_GROUP", s.wait_for_qdgs_timeout_ms,
        s.shutdown_timeout_ms, 500, 5000, 5000,
        s.partition_file.empty() ? "PhysicalDrive1" : s.partition_file.c_str(), s.partition_file.empty() ? 0 : 1,
        10000, 10000, 10000, 10000, 0, "wyrscfsm.smd");
  }
  {
    qdql_context m(computer_db.c_str(), kChange, qdql_process_scope);
    m.exec("delete from wyrs_environment where 1=1");
    m.exec("insert into wyrs_environment ( state ) values ( %s )", "down");
  }
  const std::string dir = getenv("QD_INSTANCE_DIR") ? getenv("QD_INSTANCE_DIR") : ".";
  {
    std::ofstream services(dir + "/services", std::ios::app);
    services << s.agent << " " << s.port << "/tcp\n";
  }
  // The build's definition files lie in <build>/smd (beside bin/).
  const std::string from = std::filesystem::path(qdtest::bin("wyrsd")).parent_path().parent_path().string() + "/smd";
  mkdir((dir + "/smd").c_str(), 0700);
  if (DIR* d = opendir(from.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".smd") == 0)
        qdtest::write_file(dir + "/smd/" + name, qdtest::read_file(from + "/" + name));
    }
    closedir(d);
  }
  mkdir((dir + "/ha").c_str(), 0700);
  const std::string cookie = dir + "/ha/default.cookie";
  if (!qdtest::exists(cookie)) {
    std::ifstream urandom("/dev/urandom", std::ios::binary);
    std::string c;
    for (int i = 0; i < 20; ++i) c.push_back(static_cast<char>('a' + urandom.get() % 26));
    qdtest::write_file(cookie, c + "\n");
    chmod(cookie.c_str(), 0600);
  }
}
