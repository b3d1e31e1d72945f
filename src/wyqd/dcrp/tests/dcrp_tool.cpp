// dcrp_tool: the replication functions run one at a time on this node
// (QD_INSTANCE_DIR), for tests and the demo.
//
//   dcrp_tool COMMAND [ARGS] [+ COMMAND [ARGS]]...
//
//   dump PATH            wyqd_dcrp_stream_out_ntreg(PATH): the stream to
//                        standard output, the result to standard error
//   replace              wyqd_dcrp_main_util on standard input
//   mount [FILE]         the hive (%SystemRoot%\Cluster\CLUSDB unless a
//                        Windows path is given) at HKLM\Cluster
//   unmount
//   save [FILE]          its backup FILE.tmp; restore [FILE] from it
//   quolog               wyqd_dcrp_quolog_backup
//   stamp peek|get       the time stamp (peek's or get's value, printed as
//                        "stamp N")
//   stamp inc N | set N
//   persist              wyqd_dcrp_init_mscs_persistent_state
//   status-init PATH     wyqd_dcrp_status_init (through the cluster API)
//   copy SOURCE TARGET   wyqd_dcrp_local_copy_ntreg; copy -c: the hive
//                        helpers' wyqd_cluster_key_copy (cluster API)
//   deltree PATH [MODE]  wyqd_dcrp_delete_subtree_ntreg (mode 1 unless
//                        given); deltree -c PATH: wyqd_dcrp_delete_subtree
//   reads COUNT          COUNT reads of Cluster's "ClusterName" through the
//                        cluster API (wyqd_cluster_value_get), then as many
//                        by RegQueryValueExW: "reads api US reg US",
//                        microseconds a read (the benchmark's figures)
//   hold PATH MS         holds HKLM\PATH open for MS milliseconds ("held"
//                        once open), for the tests of a busy hive
//
// The functions' trace lines (refusals' texts among them) go to standard
// error.
// Commands joined by "+" run in one process, in order (a key held by an
// earlier one is still held by the process).  Each prints "rc N (0xN)"
// ("stamp N" for the time stamp's) or, when it threw, "exception: <text>".  Exit status 0 when every
// command gave 0, else 1; 2 for a command line it cannot read.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "qdgl_exc.h"
#include "qdgl_input.h"
#include "qdgl_output.h"
#include "qdwin/node.h"
#include "wyqd_cluster_hive.h"
#include "wyqd_dcrp.h"
#include "wyqd_dcrp_fixup.h"
#include "wyqd_dcrp_stream.h"
#include "qdwin/registry.h"
#include "wyqd_ms_api.h"
#include "wyqd_trace.h"

namespace {

std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::string hive_path() { return qdwin::system_root() + "\\Cluster\\CLUSDB"; }

// The cluster API, bound once for the commands that use it.
uint32_t bound() {
  static uint32_t rc = wyqd_dll_init();
  return rc;
}

uint32_t with_api(uint32_t (*f)(const std::vector<std::string>&), const std::vector<std::string>& a) {
  uint32_t rc = bound();
  return rc != 0 ? rc : f(a);
}

// One command; false when its arguments cannot be read.
bool run(const std::vector<std::string>& a, uint32_t* rc, bool* printed) {
  const std::string& c = a[0];
  const size_t n = a.size();
  if (c == "dump" && n == 2) {
    // Straight to standard output: a string target grows by a character
    // at a time, far too slowly for a large hive.
    qdgl_output_file& out = qdgl_output_file::std_output();
    *rc = wyqd_dcrp_stream_out_ntreg(wide(a[1]).c_str(), out);
    out.flush();
    fprintf(stderr, "rc %u (0x%08x)\n", *rc, *rc);
    *printed = true;
  } else if (c == "replace" && n == 1) {
    std::stringstream all;
    all << std::cin.rdbuf();
    const std::string text = all.str();
    qdgl_input_str in(text.c_str());
    *rc = wyqd_dcrp_main_util(in);
  } else if (c == "mount" && n <= 2) {
    *rc = wyqd_dcrp_load_cluster_hive(n == 2 ? a[1] : hive_path());
  } else if (c == "unmount" && n == 1) {
    *rc = wyqd_dcrp_unload_cluster_hive();
  } else if (c == "save" && n <= 2) {
    *rc = wyqd_dcrp_save_cluster_hive(n == 2 ? a[1] : hive_path());
  } else if (c == "restore" && n <= 2) {
    *rc = wyqd_dcrp_restore_cluster_hive(n == 2 ? a[1] : hive_path());
  } else if (c == "reads" && n == 2) {
    const int count = atoi(a[1].c_str());
    *rc = bound();
    qdwin::HKEY key = nullptr;
    if (*rc == 0)
      *rc = static_cast<uint32_t>(qdwin::RegOpenKeyExW(qdwin::HKEY_LOCAL_MACHINE, L"Cluster", 0, qdwin::KEY_READ, &key));
    double us[2] = {0, 0};
    for (int way = 0; way < 2 && *rc == 0; ++way) {
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < count && *rc == 0; ++i) {
        wchar_t name[64];
        uint32_t type = 0, size = sizeof name;
        qdwin::DWORD t = 0, s = sizeof name;
        *rc = way == 0 ? wyqd_cluster_value_get(L"", qdwin::KEY_READ, L"ClusterName", &type, name, &size)
                       : static_cast<uint32_t>(qdwin::RegQueryValueExW(key, L"ClusterName", nullptr, &t,
                                                                       reinterpret_cast<qdwin::BYTE*>(name), &s));
      }
      us[way] = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
                (count > 0 ? count : 1);
    }
    if (key) qdwin::RegCloseKey(key);
    if (*rc == 0) printf("reads api %.1f reg %.1f\n", us[0], us[1]);
  } else if (c == "hold" && n == 3) {
    qdwin::HKEY key = nullptr;
    *rc = static_cast<uint32_t>(
        qdwin::RegOpenKeyExA(qdwin::HKEY_LOCAL_MACHINE, a[1].c_str(), 0, qdwin::KEY_READ, &key));
    if (*rc == 0) {
      printf("held\n");
      fflush(stdout);
      usleep(static_cast<useconds_t>(atoi(a[2].c_str())) * 1000u);
      qdwin::RegCloseKey(key);
    }
  } else if (c == "quolog" && n == 1) {
    *rc = wyqd_dcrp_quolog_backup();
  } else if (c == "stamp" && n == 2 && (a[1] == "peek" || a[1] == "get")) {
    uint32_t v = a[1] == "peek" ? wyqd_dcrp_timestamp::peek() : wyqd_dcrp_timestamp::timestamp().get();
    printf("stamp %u\n", v);
    *rc = 0;
    *printed = true;
  } else if (c == "stamp" && n == 3 && (a[1] == "inc" || a[1] == "set")) {
    const uint32_t v = static_cast<uint32_t>(strtoul(a[2].c_str(), nullptr, 0));
    if (a[1] == "inc") {
      wyqd_dcrp_timestamp::timestamp().inc(v);
    } else {
      wyqd_dcrp_timestamp::timestamp().set(v);
    }
    printf("stamp %u\n", wyqd_dcrp_timestamp::timestamp().cached());
    *rc = 0;
    *printed = true;
  } else if (c == "persist" && n == 1) {
    *rc = wyqd_dcrp_init_mscs_persistent_state();
  } else if (c == "status-init" && n == 2) {
    *rc = with_api([](const std::vector<std::string>& v) { return wyqd_dcrp_status_init(v[1].c_str()); }, a);
  } else if (c == "copy" && n == 3) {
    *rc = wyqd_dcrp_local_copy_ntreg(wide(a[1]).c_str(), wide(a[2]).c_str());
  } else if (c == "copy" && n == 4 && a[1] == "-c") {
    *rc = with_api([](const std::vector<std::string>& v) {
      return wyqd_cluster_key_copy(wide(v[2]).c_str(), wide(v[3]).c_str());
    }, a);
  } else if (c == "deltree" && (n == 2 || n == 3) && a[1] != "-c") {
    *rc = wyqd_dcrp_delete_subtree_ntreg(wide(a[1]).c_str(), n == 3 ? atoi(a[2].c_str()) : 1);
  } else if (c == "deltree" && n == 3 && a[1] == "-c") {
    *rc = with_api([](const std::vector<std::string>& v) {
      return wyqd_dcrp_delete_subtree(wide(v[2]).c_str());
    }, a);
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  exc_t::be_quiet(true);
  wyqd_trace_open("/dev/stderr");
  std::vector<std::vector<std::string>> commands(1);
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "+") == 0) {
      commands.emplace_back();
    } else {
      commands.back().push_back(argv[i]);
    }
  }
  int status = 0;
  for (const auto& command : commands) {
    if (command.empty()) {
      fprintf(stderr, "usage: dcrp_tool COMMAND [ARGS] [+ COMMAND [ARGS]]...\n");
      return 2;
    }
    uint32_t rc = 0;
    bool printed = false;
    try {
      if (!run(command, &rc, &printed)) {
        fprintf(stderr, "dcrp_tool: cannot read the command \"%s\"\n", command[0].c_str());
        return 2;
      }
      if (!printed) printf("rc %u (0x%08x)\n", rc, rc);
    } catch (const exc_t& e) {
      printf("exception: %s\n", e.text);
      rc = 1;
    }
    fflush(stdout);
    if (rc != 0) status = 1;
  }
  return status;
}
