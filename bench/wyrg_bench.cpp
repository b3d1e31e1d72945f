// wyrg_bench: the cluster registry library on harness nodes (gscluster up 8
// --mscs), each figure against a baseline of the same run:
//   - wyrg_save_hive over three nodes with hives of 1k, 10k and 100k values
//     against SQLite's online backup of the same three hive files
//     (sqlite3_backup_step(-1)): at most 2x at each size, and the ratio at
//     100k within 1.25x of the ratio at 1k;
//   - wyrg_init_hive on a prepared node set (clussvc stopped, hives of 10k
//     values) on 1, 3 and 8 nodes: 8 nodes at most 1.5x of 1 node; 1 node at
//     most 1.3x the same steps through the raw registry and file calls on
//     one thread;
//   - wyrg_load_hive then wyrg_unload_hive on three nodes against
//     RegLoadKey and RegUnLoadKey of each node in turn: at most 1.3x.
//
// The library reads its node list once a process, so each node count runs
// in a child of this program (--wyrg-part=NAME) that prints its times per
// repetition ("wyrgtime NAME t1 t2 ..."); the parent lays the nodes out,
// writes node 1's wyconfig.txt for each child, and prints the ratios.
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "hive.h"
#include "qdgl_exc.h"
#include "qdwin/file.h"
#include "qdwin/node.h"
#include "qdwin/privilege_mask.h"
#include "qdwin/registry.h"
#include "qdwin/svc.h"
#include "wyrg.h"

using namespace qdwin;

namespace {

std::string g_dir;  // the cluster directory

std::string node_dir(int n) { return g_dir + "/node" + std::to_string(n); }
std::string unc(int n) { return "\\\\NODE" + std::to_string(n); }
std::string tree(int n, const std::string& rel) { return node_dir(n) + "/drive/C/WINNT/Cluster/" + rel; }

[[maybe_unused]] HKEY root(int n) {
  static std::map<int, HKEY> roots;
  HKEY& k = roots[n];
  if (!k && n != 1) RegConnectRegistryA(unc(n).c_str(), HKEY_LOCAL_MACHINE, &k);
  return n == 1 ? HKEY_LOCAL_MACHINE : k;
}

// Writes a hive file (the node server's format) holding the key Bench
// with values REG_SZ values, 1000 a subkey; false when it cannot.
bool make_hive(const std::string& path, int values) {
  unlink(path.c_str());
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
  std::string sql = "BEGIN;" + ntnode::hive_schema_sql("main") +
                    "INSERT INTO hive_keys(id, parent, name, folded) VALUES(1, 0, '', '');"
                    "INSERT INTO hive_keys(id, parent, name, folded) VALUES(2, 1, 'Bench', 'bench');";
  bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_stmt* key = nullptr;
  sqlite3_stmt* value = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO hive_keys(id, parent, name, folded) VALUES(?, 2, ?, ?)", -1, &key, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO hive_values(key, name, folded, type, data) VALUES(?, ?, ?, 1, ?)", -1, &value,
                     nullptr);
  for (int v = 0; ok && v < values; ++v) {
    const int k = 3 + v / 1000;
    if (v % 1000 == 0) {
      const std::string name = "k" + std::to_string(v / 1000);
      sqlite3_bind_int(key, 1, k);
      sqlite3_bind_text(key, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(key, 3, name.c_str(), -1, SQLITE_TRANSIENT);
      ok = sqlite3_step(key) == SQLITE_DONE;
      sqlite3_reset(key);
    }
    const std::string name = "v" + std::to_string(v % 1000), text = "value " + std::to_string(v);
    std::u16string data(text.begin(), text.end());
    data.push_back(0);  // REG_SZ as Windows stores it: UTF-16LE with its terminator
    sqlite3_bind_int(value, 1, k);
    sqlite3_bind_text(value, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(value, 3, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(value, 4, data.data(), static_cast<int>(data.size() * 2), SQLITE_TRANSIENT);
    ok = ok && sqlite3_step(value) == SQLITE_DONE;
    sqlite3_reset(value);
  }
  sqlite3_finalize(key);
  sqlite3_finalize(value);
  ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

void write_config(int nodes) {
  std::string s = "WYCLUSTER\n127.0.0.200:255.0.0.0:Public\n";
  for (int i = 1; i <= nodes; ++i) s += "NODE" + std::to_string(i) + "\n";
  FILE* f = fopen((node_dir(1) + "/config/wyconfig.txt").c_str(), "w");
  if (f) {
    fputs(s.c_str(), f);
    fclose(f);
  }
}

// ---- the children's benchmarks -----------------------------------------------------

// A stopped check of the fixture: the operation's result must be 0.
bool ok(benchmark::State& state, uint32_t rc, const char* what) {
  if (rc == 0) return true;
  state.SkipWithError((std::string(what) + " failed rc = " + std::to_string(rc)).c_str());
  return false;
}

void BM_wyrg_init_hive(benchmark::State& state) {
  for (auto _ : state)
    if (!ok(state, wyrg_init_hive(), "wyrg_init_hive")) break;
}

// The steps of a prepared node's initialisation, on node 1 through the raw
// calls: the service queried, Cluster.ORG mounted, the MSCS and CLUSDB files
// moved aside, the mounted hive saved as CLUSDB, CLUSDB mounted.
void move_all(const std::string& dir, const std::string& pattern) {
  find_data fd{};
  find_handle h = find_first_file((dir + "/" + pattern).c_str(), &fd);
  if (!h) return;
  do {
    if (!(fd.attributes & FILE_ATTRIBUTE_DIRECTORY))
      move_file((dir + "/" + fd.file_name).c_str(), (dir + "/backup/" + fd.file_name).c_str(), 0);
  } while (find_next_file(h, &fd));
  find_close(h);
}

void BM_raw_init_steps(benchmark::State& state) {
  const std::string org = "C:\\WINNT\\Cluster\\MVQD\\Cluster.ORG", db = "C:\\WINNT\\Cluster\\CLUSDB";
  enabled_privileges() = PRIVILEGE_BACKUP | PRIVILEGE_RESTORE;
  for (auto _ : state) {
    SC_HANDLE m = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE s = OpenService(m, "clussvc", SERVICE_ALL_ACCESS);
    SERVICE_STATUS st{};
    QueryServiceStatus(s, &st);
    CloseServiceHandle(s);
    CloseServiceHandle(m);
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Cluster", 0, KEY_ALL_ACCESS, &k) == 0) {
      RegCloseKey(k);
      RegFlushKey(HKEY_LOCAL_MACHINE);
      RegUnLoadKeyA(HKEY_LOCAL_MACHINE, "Cluster");
    }
    get_file_attributes(org.c_str());
    LONG rc = RegLoadKeyA(HKEY_LOCAL_MACHINE, "Cluster", org.c_str());
    move_all(tree(1, "MSCS"), "*.*");
    move_all(tree(1, ""), "CLUSDB*");
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Cluster", 0, nullptr, REG_OPTION_BACKUP_RESTORE, KEY_ALL_ACCESS, nullptr,
                        &k, nullptr) == 0) {
      get_file_attributes(db.c_str());
      delete_file(db.c_str());
      if (rc == 0) rc = RegSaveKeyA(k, db.c_str(), nullptr);
      RegCloseKey(k);
    }
    RegFlushKey(HKEY_LOCAL_MACHINE);
    RegUnLoadKeyA(HKEY_LOCAL_MACHINE, "Cluster");
    get_file_attributes(db.c_str());
    if (rc == 0) rc = RegLoadKeyA(HKEY_LOCAL_MACHINE, "Cluster", db.c_str());
    if (!ok(state, static_cast<uint32_t>(rc), "raw steps")) break;
  }
}

void BM_wyrg_save_hive(benchmark::State& state) {
  for (auto _ : state)
    if (!ok(state, wyrg_save_hive(L"Bench.hiv", wyrg_net_hkey::overwrite), "wyrg_save_hive")) break;
}

// SQLite's online backup of each node's copy of its mounted hive file into
// a file of the product directory.
void BM_sqlite_backup(benchmark::State& state) {
  for (auto _ : state) {
    for (int n = 1; n <= 3; ++n) {
      sqlite3 *src = nullptr, *dst = nullptr;
      sqlite3_open_v2(tree(n, "MVQD/Copy").c_str(), &src, SQLITE_OPEN_READONLY, nullptr);
      const std::string to = tree(n, "MVQD/Bench.sqlite");
      unlink(to.c_str());
      sqlite3_open(to.c_str(), &dst);
      sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
      const int rc = b ? sqlite3_backup_step(b, -1) : SQLITE_ERROR;
      if (b) sqlite3_backup_finish(b);
      sqlite3_close(dst);
      sqlite3_close(src);
      if (rc != SQLITE_DONE) {
        state.SkipWithError("sqlite backup failed");
        return;
      }
    }
  }
}

void BM_wyrg_load_unload(benchmark::State& state) {
  for (auto _ : state) {
    if (!ok(state, wyrg_load_hive(L"Bench.hiv"), "wyrg_load_hive")) break;
    if (!ok(state, wyrg_unload_hive(), "wyrg_unload_hive")) break;
  }
}

void BM_raw_load_unload(benchmark::State& state) {
  enabled_privileges() = PRIVILEGE_BACKUP | PRIVILEGE_RESTORE;
  for (auto _ : state) {
    LONG rc = 0;
    for (int n = 1; n <= 3 && rc == 0; ++n)
      rc = RegLoadKeyA(root(n), "Cluster", "C:\\WINNT\\Cluster\\MVQD\\Bench.hiv");
    for (int n = 1; n <= 3; ++n) RegUnLoadKeyA(root(n), "Cluster");
    if (!ok(state, static_cast<uint32_t>(rc), "RegLoadKey")) break;
  }
}

// Runs the named benchmarks and prints their times per repetition.
int run_part(const std::string& part, int argc, char** argv) {
  exc_t::be_quiet(true);
  if (part.rfind("init", 0) == 0) {
    // A first initialisation outside the timing prepares the nodes (MSCS
    // stopped, Cluster.ORG kept); the timed ones are the later runs.
    if (wyrg_init_hive() != 0) fprintf(stderr, "wyrg_bench: the first wyrg_init_hive failed\n");
    benchmark::RegisterBenchmark(("BM_wyrg_init_hive/" + part.substr(4)).c_str(), BM_wyrg_init_hive)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    if (part == "init1")
      benchmark::RegisterBenchmark("BM_raw_init_steps", BM_raw_init_steps)->Unit(benchmark::kMillisecond)->UseRealTime();
  } else if (part == "stop") {
    return wyrg_service_stop(L"clussvc", 60, wyrg_service::demand_start) == 0 ? 0 : 1;
  } else if (part == "save") {
    for (int size : {1000, 10000, 100000}) {
      // Each size's hives (two equal files a node: one mounted, one for the
      // baseline, which cannot read a mounted file) made and mounted before
      // its two benchmarks run.
      benchmark::RegisterBenchmark(("BM_prepare/" + std::to_string(size)).c_str(),
                                   [size](benchmark::State& st) {
                                     for (auto _ : st) {
                                       const std::string src = "MVQD/Src" + std::to_string(size);
                                       for (int n = 1; n <= 3; ++n)
                                         if (!make_hive(tree(n, src), size) ||
                                             !copy_file(tree(n, src).c_str(), tree(n, "MVQD/Copy").c_str(), false))
                                           st.SkipWithError("hive file not made");
                                       ok(st, wyrg_load_hive(wyrg_wide(("Src" + std::to_string(size)).c_str()).c_str()),
                                          "wyrg_load_hive");
                                     }
                                   })
          ->Iterations(1)
          ->Repetitions(1);
      benchmark::RegisterBenchmark(("BM_wyrg_save_hive/" + std::to_string(size)).c_str(), BM_wyrg_save_hive)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      benchmark::RegisterBenchmark(("BM_sqlite_backup/" + std::to_string(size)).c_str(), BM_sqlite_backup)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
    benchmark::RegisterBenchmark("BM_wyrg_load_unload", BM_wyrg_load_unload)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("BM_raw_load_unload", BM_raw_load_unload)->Unit(benchmark::kMillisecond)->UseRealTime();
  }
  bench_initialize(&argc, argv);
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const auto& [name, times] : reporter.times) {
    printf("wyrgtime %s", name.c_str());
    for (double t : times) printf(" %.6f", t);
    printf("\n");
  }
  fflush(stdout);
  return reporter.finish();  // a failed case fails the part
}

// ---- the parent -------------------------------------------------------------------

int run(const std::string& command) {
  const int rc = system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Runs a part with nodes nodes in the list; its times into times.  A part
// that fails (a failed case, or it did not run) fails the program.
void child(const char* self, const std::string& part, int nodes, std::map<std::string, std::vector<double>>* times,
           const std::string& extra) {
  write_config(nodes);
  const std::string cmd = "QD_INSTANCE_DIR='" + node_dir(1) + "' QD_NODE_ADDRESS=127.0.0.1 QD_HOSTS_FILE='" + g_dir +
                          "/hosts' SystemRoot='C:\\WINNT' '" + self + "' --wyrg-part=" + part + extra;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    bench_fail("part " + part + ": not started");
    return;
  }
  char line[4096];
  while (fgets(line, sizeof line, p)) {
    if (strncmp(line, "wyrgtime ", 9) != 0) {
      fputs(line, stdout);
      continue;
    }
    char* save = nullptr;
    strtok_r(line, " \n", &save);
    const std::string name = strtok_r(nullptr, " \n", &save);
    std::vector<double>& v = (*times)[name];
    while (char* t = strtok_r(nullptr, " \n", &save)) v.push_back(atof(t));
  }
  const int status = pclose(p);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    bench_fail("part " + part + ": exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (strncmp(argv[i], "--wyrg-part=", 12) == 0) {
      const std::string part = argv[i] + 12;
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      const char* d = getenv("QD_INSTANCE_DIR");
      g_dir = d ? std::string(d).substr(0, std::string(d).rfind('/')) : "";
      return run_part(part, argc, argv);
    }
  // Extra words for the children (a repetition count, say).
  std::string extra;
  for (int i = 1; i < argc; ++i) extra += std::string(" '") + argv[i] + "'";
  const char* t = getenv("TMPDIR");
  g_dir = std::string(t ? t : "/tmp") + "/wyrg_bench." + std::to_string(getpid());
  setenv("QD_INSTALL_DIR", install_dir().c_str(), 0);  // gscluster's programs, the children's
  const std::string gscluster = program_path("gscluster");
  printf("wyrg_bench: 8 nodes in %s (gscluster up --mscs)\n", g_dir.c_str());
  fflush(stdout);
  if (run("'" + gscluster + "' up 8 '" + g_dir + "' --mscs >/dev/null 2>&1") != 0) {
    fprintf(stderr, "wyrg_bench: the nodes did not come up (%s up 8 %s --mscs)\n", gscluster.c_str(), g_dir.c_str());
    run("'" + gscluster + "' down '" + g_dir + "' >/dev/null 2>&1");
    return 1;
  }
  setenv("QD_HOSTS_FILE", (g_dir + "/hosts").c_str(), 1);
  setenv("QD_INSTANCE_DIR", node_dir(1).c_str(), 1);
  setenv("SystemRoot", "C:\\WINNT", 1);
  make_dirs(node_dir(1) + "/config");
  // The parts' times, reported as every program reports them: each ratio
  // as soon as the part that completes it ends.
  ratio_reporter reporter;
  const auto ratios = [](const ratio_reporter& r) {
    for (const char* size : {"1000", "10000", "100000"})
      r.print({{std::string("wyrg_save_hive/") + size + " vs sqlite backup",
                std::string("BM_wyrg_save_hive/") + size + "/real_time",
                std::string("BM_sqlite_backup/") + size + "/real_time", "<= 2", false}});
    ratio_reporter::report("wyrg_save_hive ratio at 100k over ratio at 1k",
                           r.per_repetition({"BM_wyrg_save_hive/100000/real_time", "BM_sqlite_backup/100000/real_time",
                                             "BM_wyrg_save_hive/1000/real_time", "BM_sqlite_backup/1000/real_time"},
                                            [](const std::vector<double>& t) {
                                              return t[1] > 0 && t[2] > 0 && t[3] > 0 ? (t[0] / t[1]) / (t[2] / t[3])
                                                                                      : -1;
                                            }),
                           "<= 1.25");
    r.print({{"wyrg_init_hive 8 nodes vs 1 node", "BM_wyrg_init_hive/8/real_time", "BM_wyrg_init_hive/1/real_time",
              "<= 1.5", false},
             {"wyrg_init_hive 3 nodes vs 1 node", "BM_wyrg_init_hive/3/real_time", "BM_wyrg_init_hive/1/real_time",
              "none", false},
             {"wyrg_init_hive 1 node vs raw calls", "BM_wyrg_init_hive/1/real_time", "BM_raw_init_steps/real_time",
              "<= 1.3", false},
             {"wyrg_load_hive+unload vs RegLoadKey+RegUnLoadKey", "BM_wyrg_load_unload/real_time",
              "BM_raw_load_unload/real_time", "<= 1.3", false}});
  };
  std::map<std::string, std::vector<double>> times;
  const auto part = [&](const std::string& name, int nodes, const std::string& words) {
    child(argv[0], name, nodes, &times, words);
    reporter.times = times;
    bench_outcomes().final_pass = false;
    ratios(reporter);
    bench_outcomes().final_pass = true;
  };
  // MSCS stopped everywhere, and hives of 10k values as the nodes' CLUSDB
  // for the initialisation (kept in Cluster.ORG by the first run).
  part("stop", 8, "");
  for (int n = 1; n <= 8; ++n)
    if (!make_hive(tree(n, "CLUSDB"), 10000)) bench_fail("node " + std::to_string(n) + "'s CLUSDB not made");
  part("init8", 8, extra);
  part("init3", 3, extra);
  part("init1", 1, extra);
  part("save", 3, extra);
  run("'" + gscluster + "' down '" + g_dir + "' >/dev/null 2>&1");
  // The nodes' last processes may still be leaving their directories.
  for (int i = 0; i < 50 && run("rm -rf '" + g_dir + "' 2>/dev/null") != 0; ++i) usleep(100000);

  reporter.each_case(ratios);
  return reporter.finish();
}
