// Test support: a node's daemon-control tables (computer database) and its
// trace settings (qdtr_environment, cluster database), written whole.  Used
// by the daemon-control fixture (qdcc_node.h) and the cluster harness.
//
// Object names are per node already (the kernel-object namespace), so every
// node gets the same logical names.  Throws the database library's
// exceptions when a database cannot be written.  One thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qdcc_block.h"

namespace qdcc_test {

struct component {
  std::string id;
  std::string program;  // program name in the install's bin directory
  int startup_timeout_ms = 10000;
  int shutdown_timeout_ms = 1000;
};

struct settings {
  std::vector<component> components;
  // Empty: the ids in order (start-up) and in reverse order (shut-down).
  std::string startup_sequence, shutdown_sequence;
  int restart_retry_count = 3;
  int restart_time_wait = 0;  // ms
  int restart_time_span = 60000;  // ms
  std::string recovery_mode = "service_restart";
  int node_shutdown_timeout = 30999;  // ms
  std::string controller = "qdccd";
  int startup_timeout = 20000;  // the manager's wait for each report, ms
  int shutdown_timeout = 1000;
  std::string trcfile_names = "qdcc1.trc;qdcc2.trc";
  std::string trace_command = "qdtrc";
};

// The ids joined by commas (reverse: last first).
std::string sequence(const std::vector<component>& components, bool reverse);

// Replaces the four daemon-control tables of the computer database and the
// qdtr_environment row of the cluster database.
void write_tables(const std::string& computer_db, const std::string& cluster_db,
                  const settings& s);

// A copy of the daemon-control block of the node of the process's
// environment (QD_INSTANCE_DIR), attached only for the moment of the copy so
// that the caller never keeps it alive; false when there is none.
bool read_block(QDCC_CONFIG* copy);
// The pid that the block records for the component of that id (0: none).
uint32_t component_pid(const QDCC_CONFIG& block, const std::string& id);

}  // namespace qdcc_test
