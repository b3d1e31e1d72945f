// Test helper: the configuration of a node for the trace settings -- the
// meta database and a cluster database holding a qdtr_environment row --
// and the node's product log.
#pragma once

#include <stdio.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qdlg.h"
#include "qdtest.h"

namespace trace_node {

using qdtest::exists;
using qdtest::read_file;
using qdtest::write_file;

// One qdtr_environment cell: column = literal (quoted text, TRUE, 5 ...).
struct cell {
  std::string column, literal;
};

inline std::vector<cell> default_row(
    const std::string& trcfile_names = "qdtr1.trc;qdtr2.trc;qdtr3.trc") {
  return {{"envkey", "'MVXTRC'"},
          {"trc_exec_name", "'qdtrace'"},
          {"private_trace_buffer", "FALSE"},
          {"default_params", "'on'"},
          {"trcfile_names", "'" + trcfile_names + "'"}};
}

inline std::vector<cell> without(std::vector<cell> row, const std::string& column) {
  for (auto it = row.begin(); it != row.end(); ++it)
    if (it->column == column) {
      row.erase(it);
      break;
    }
  return row;
}

inline std::vector<cell> with(std::vector<cell> row, const std::string& column,
                              const std::string& literal) {
  for (auto& c : row)
    if (c.column == column) c.literal = literal;
  return row;
}

// base/config with the meta database naming "qdcluster.cfg".
inline void write_meta(const std::string& base) {
  mkdir(base.c_str(), 0700);
  mkdir((base + "/config").c_str(), 0700);
  write_file(base + "/config/qdmeta.cfg",
             "meta_configuration { computer_configuration_name = 'qdcomputer.cfg'\r\n"
             "        cluster_configuration_name = 'qdcluster.cfg'; }\r\n;\r\n");
}

inline std::string cluster_db(const std::string& base) { return base + "/config/qdcluster.cfg"; }

// The cluster database with one qdtr_environment row (none when rows is
// false), or with no such table when table is false.
inline void write_cluster(const std::string& base, const std::vector<cell>& row, bool rows = true,
                          bool table = true) {
  write_meta(base);
  std::string text;
  if (table) {
    text = "qdtr_environment {";
    if (rows) {
      for (const auto& c : row) text += "\r\n        " + c.column + " = " + c.literal;
      text += ";";
    }
    text += "\r\n}\r\n";
  } else {
    text = "qdgs_environment { log_level = 1; }\r\n";
  }
  write_file(cluster_db(base), text + ";\r\n");
}

// The lines of the node's product log.
inline std::vector<std::string> log_lines(const std::string& path = qdlg_log_path()) {
  std::ifstream f(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(f, l);) lines.push_back(l);
  return lines;
}

// True when some log line has the message id (8 hex digits) and the text.
inline bool logged(unsigned long id, const std::string& text,
                   const std::string& log = qdlg_log_path()) {
  char word[16];
  snprintf(word, sizeof word, " %08lx ", id);
  for (const auto& l : log_lines(log))
    if (l.find(word) != std::string::npos && l.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace trace_node
