// One node of the multi-process tests: runs qdpa in its own process and
// obeys one command per line on standard input, answering one line each on
// standard output.  Status callbacks are reported as "cb <status>" lines.
//
//   init <node> <nodes> <disk>    -> rc <hex>
//   times <interval> <join> <leave> -> rc <hex>
//   start | stop | cinfo | term   -> rc <hex>
//   update <n>,<n>,...            -> rc <hex>
//   check <mode>                  -> rc <hex> result <r> ms <elapsed>
//   log                           -> log <path of the product log>
//   exit                          -> (ends the process)
// End of input ends the process too, so a node never outlives its test.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "qdlg.h"
#include "qdpa.h"

namespace {

std::mutex g_out;
std::string g_disk;  // referenced by qdpa while initialised

void emit(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_out);
  std::string l = line + "\n";
  const char* p = l.data();
  size_t left = l.size();
  while (left > 0) {
    ssize_t n = ::write(1, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%x", v);
  return b;
}

void on_status(uint32_t status) { emit("cb " + hex(status)); }

std::vector<short> parse_list(const std::string& text) {
  std::vector<short> nodes;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ','))
    if (!item.empty()) nodes.push_back(static_cast<short>(std::atoi(item.c_str())));
  return nodes;
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::stringstream in(line);
    std::string cmd;
    in >> cmd;
    uint32_t rc = 0;
    if (cmd == "init") {
      int node = 0, nodes = 0;
      in >> node >> nodes >> g_disk;
      rc = qdpa_init(node, nodes, g_disk.c_str(), on_status);
    } else if (cmd == "times") {
      int interval = 0, join = 0, leave = 0;
      in >> interval >> join >> leave;
      rc = qdpa_heartbeat_interval_set(interval);
      if (rc == 0) rc = qdpa_join_timeout_set(join);
      if (rc == 0) rc = qdpa_leave_timeout_set(leave);
    } else if (cmd == "start") {
      rc = qdpa_heartbeat_start();
    } else if (cmd == "stop") {
      rc = qdpa_heartbeat_stop();
    } else if (cmd == "cinfo") {
      rc = qdpa_cluster_info_update();
    } else if (cmd == "term") {
      rc = qdpa_terminate();
    } else if (cmd == "update") {
      std::string list;
      in >> list;
      std::vector<short> nodes = parse_list(list);
      rc = qdpa_node_info_update(static_cast<int>(nodes.size()), nodes.data());
    } else if (cmd == "check") {
      int mode = 0, result = -1;
      in >> mode;
      auto t0 = std::chrono::steady_clock::now();
      rc = qdpa_membership_check(mode, &result);
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - t0)
                    .count();
      emit("rc " + hex(rc) + " result " + std::to_string(result) + " ms " + std::to_string(ms));
      continue;
    } else if (cmd == "log") {
      emit(std::string("log ") + qdlg_log_path());
      continue;
    } else if (cmd == "exit") {
      break;
    } else {
      emit("unknown " + cmd);
      continue;
    }
    emit("rc " + hex(rc));
  }
  qdpa_terminate();  // stops the heartbeat thread if it still runs
  return 0;
}
