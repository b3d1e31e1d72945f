// Test support of the daemon-control tests: a node's four daemon-control
// tables written from a description, and component programs to name.
#pragma once

#include <string>
#include <vector>

namespace qdcc_test {

struct component_row {
  std::string id;
  std::string program;  // a name in the install's bin directory
  std::string lock;
  int startup_timeout = 5000;
  int shutdown_timeout = 500;
};

struct tables {
  bool mgr_row = true;
  bool cc_row = true;
  bool ccd_row = true;
  std::string recovery_mode = "service_restart";
  int node_shutdown_timeout = 30999;
  std::string startup_sequence = "a,b,c";
  std::string shutdown_sequence = "c,b,a";
  std::vector<component_row> components = {
      {"a", "comp_a", "lock_a"}, {"b", "comp_b", "lock_b"}, {"c", "comp_c", "lock_c"}};
};

// Writes the tables into the computer database at path (rows replaced).
void write_tables(const std::string& computer_db, const tables& t);

}  // namespace qdcc_test
