// wyconfig -install on 2, 4 and 8 harness nodes (each its one-node
// Microsoft cluster) with 10, 100 and 500 groups of two resources in the
// first node's cluster, its fixed waits divided by 1000 (100 at 500 groups,
// below), against the same
// keys and values of the product subtree written raw (ClusterRegCreateKey
// and ClusterRegSetValue through the Microsoft cluster library) into every
// node; and wy_nodeid_sync on 8 nodes of 500 groups each against the same
// value writes made raw through each node's registry.
//
// Before each install clussvc runs on every node and no node has the
// product subtree, as an administrator finds them at a first install; the
// install stops clussvc again, the baseline runs with it started.  The
// groups are seeded untimed: the first through the cluster API, the others
// copied from it into the node's hive file while its clussvc is stopped.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_node.h"
#include "bench_ratio.h"
#include "gsd_cluster.h"
#include "qdtest.h"
#include "qdwin/cluster.h"
#include "qdwin/node.h"
#include "qdwin/privilege_mask.h"
#include "qdwin/registry.h"
#include "qdwin/winproc.h"

using namespace qdwin;

namespace {

struct value {
  std::wstring name;
  DWORD type = 0;
  std::vector<BYTE> data;
};
struct entry {
  std::wstring path;
  std::vector<value> values;
};

// Every key below root\path (registry) with its values, parents first.
void walk(HKEY root, const std::wstring& path, const std::wstring& rel, std::vector<entry>* out) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != 0) return;
  entry e;
  e.path = rel;
  for (DWORD i = 0;; ++i) {
    wchar_t name[512];
    DWORD chars = 512, type = 0, bytes = 1 << 16;
    std::vector<BYTE> data(bytes);
    if (RegEnumValueW(key, i, name, &chars, nullptr, &type, data.data(), &bytes) != 0) break;
    data.resize(bytes);
    e.values.push_back({name, type, data});
  }
  out->push_back(e);
  std::vector<std::wstring> subs;
  for (DWORD i = 0;; ++i) {
    wchar_t name[512];
    DWORD chars = 512;
    if (RegEnumKeyExW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != 0) break;
    subs.push_back(name);
  }
  RegCloseKey(key);
  for (const std::wstring& s : subs) walk(root, path + L"\\" + s, rel + L"\\" + s, out);
}

HKEY node_root(int n) {
  HKEY r = nullptr;
  std::wstring host = L"NODE" + std::to_wstring(n);
  RegConnectRegistryW(host.c_str(), HKEY_LOCAL_MACHINE, &r);
  return r;
}

// A program of the build on node 1: its 32-bit exit code.
uint32_t run(const std::string& out_file, const std::string& program, const std::vector<std::string>& args) {
  int fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int saved = ::dup(1);
  std::fflush(stdout);
  ::dup2(fd, 1);
  ::close(fd);
  std::vector<std::string> argv{qdtest::bin(program)};
  argv.insert(argv.end(), args.begin(), args.end());
  process_handle h = create_process_argv(argv, nullptr, nullptr, 0);
  ::dup2(saved, 1);
  ::close(saved);
  uint32_t code = 0xDEADBEEF;
  if (h) {
    if (wait_process(h, 3600000) == 0) get_exit_code_process(h, &code);  // 8 x 500 takes over 10 minutes
    close_process(h);
  }
  return code;
}

// The program's own node, under which every point's cluster lives.
std::string base_dir;

std::string copy_groups(const std::string& path, int node, int groups);

// One point's cluster: its nodes, node 1's files, the groups made.
struct point {
  int nodes = 0, groups = 0;
  bool every_node = false;  // the groups on every node (else the first only)
  std::unique_ptr<gsd_cluster::cluster> cluster;
  std::vector<std::vector<entry>> trees;  // each node's subtree after an install
  std::string error;

  bool up() {
    gsd_cluster::options o;
    o.nodes = nodes;
    o.nt_nodes = o.service_manager = o.mscs = true;
    o.daemon_env = {"QD_SVC_TIME_DIVISOR=10"};
    o.directory = base_dir + "/c" + std::to_string(nodes) + "_" + std::to_string(groups);
    cluster = std::make_unique<gsd_cluster::cluster>(o);
    if (!cluster->up()) return fail("the cluster did not come up: " + cluster->error());
    setenv("QD_INSTANCE_DIR", cluster->node_dir(1).c_str(), 1);
    setenv("QD_HOSTS_FILE", (cluster->directory() + "/hosts").c_str(), 1);
    setenv("QD_NODE_ADDRESS", cluster->address(1).c_str(), 1);
    setenv("SystemRoot", "C:\\WINNT", 1);
    // 1000 unless the user set one: the registry library's service polls
    // are divided too (a poll a millisecond, the time limit with it), and
    // with 500 groups clussvc's start and stop outlast that limit (1053), so
    // those points divide by 100 (the fixed waits 50 ms, the limits 10 s).
    static const bool user_divisor = std::getenv("QD_WYRG_TIME_DIVISOR") != nullptr;
    if (!user_divisor) setenv("QD_WYRG_TIME_DIVISOR", groups >= 500 ? "100" : "1000", 1);
    std::string text = "WYCLUSTER\n127.0.0.200:255.0.0.0:Public\n";
    for (int n = 1; n <= nodes; ++n) text += "NODE" + std::to_string(n) + "\n";
    std::string config = cluster->node_dir(1) + "/config/";
    if (std::system(("mkdir -p '" + config + "'").c_str()) != 0 || !qdtest::write_file(config + "wyconfig.txt", text))
      return fail("wyconfig.txt not written");
    const std::string schema = qdtest::read_file(qdwin::install_dir() + "/etc/wyschema.txt");
    if (schema.empty() || !qdtest::write_file(config + "wyschema.txt", schema)) return fail("no wyschema.txt");
    for (int n = 1; n <= (every_node ? nodes : 1); ++n)
      if (!make_groups(n)) return false;
    return true;
  }
  // Node n's groups BG0..: BG0 with its two resources through the cluster
  // API, the others copied from it straight into the node's hive file while
  // its clussvc is stopped (one transaction), then clussvc started again.
  // Creating them one call at a time takes minutes at 8 x 500.
  bool make_groups(int n) {
    HCLUSTER c = OpenCluster((L"NODE" + std::to_wstring(n)).c_str());
    if (!c) return fail("OpenCluster failed");
    HGROUP h = CreateClusterGroup(c, L"BG0");
    if (!h) return fail("CreateClusterGroup failed");
    for (int r = 0; r < 2; ++r) {
      HRESOURCE res = CreateClusterResource(h, (L"BG0_R" + std::to_wstring(r)).c_str(), L"IP Address", 0);
      if (!res) return fail("CreateClusterResource failed");
      CloseClusterResource(res);
    }
    CloseClusterGroup(h);
    CloseCluster(c);
    if (groups == 1) return true;
    if (!clussvc(n, "stop", "STOPPED")) return fail("node " + std::to_string(n) + "'s clussvc did not stop");
    const std::string why =
        copy_groups(cluster->node_dir(n) + "/drive/C/WINNT/Cluster/CLUSDB", n, groups);
    if (!why.empty()) return fail("node " + std::to_string(n) + "'s hive: " + why);
    if (!clussvc(n, "start", "RUNNING")) return fail("node " + std::to_string(n) + "'s clussvc did not start");
    // The cluster serves again, with every group.
    for (int tries = 0; tries < 200; ++tries) {
      HCLUSTER again = OpenCluster((L"NODE" + std::to_wstring(n)).c_str());
      HGROUP last = again ? OpenClusterGroup(again, (L"BG" + std::to_wstring(groups - 1)).c_str()) : nullptr;
      if (last) CloseClusterGroup(last);
      if (again) CloseCluster(again);
      if (last) return true;
      usleep(50000);
    }
    return fail("node " + std::to_string(n) + "'s cluster does not show the copied groups");
  }
  // ntsc VERB clussvc on node n, then until ntsc query shows state (60 s).
  bool clussvc(int n, const std::string& verb, const std::string& state) {
    const std::string out = cluster->directory() + "/ntsc.out";
    const pid_t p = cluster->start_client(n, qdtest::bin("ntsc"), {verb, "clussvc"}, out);
    if (p <= 0 || qdtest::wait_child(p, 60000) < 0) return false;
    return qdtest::wait_until(
        [&] {
          const pid_t q = cluster->start_client(n, qdtest::bin("ntsc"), {"query", "clussvc"}, out);
          return q > 0 && qdtest::wait_child(q, 20000) == 0 && qdtest::read_file(out).find(state) != std::string::npos;
        },
        60000);
  }
  bool fail(const std::string& why) {
    error = why;
    return false;
  }
  std::string out_file() const { return cluster->directory() + "/tool.out"; }
};

// UTF-16LE of ASCII text with its terminator (REG_SZ), and of a list of
// them with the list's own terminator (REG_MULTI_SZ).
std::string utf16(const std::string& text) {
  std::string w;
  for (char c : text) w += {c, '\0'};
  return w + std::string(2, '\0');
}
std::string utf16_list(const std::vector<std::string>& texts) {
  std::string w;
  for (const std::string& t : texts) w += utf16(t);
  return w + std::string(2, '\0');
}

// Copies of group BG0 and its resources as BG1..BG<groups - 1> (resources
// BG<g>_R0 and _R1) in the hive file at path (clussvc stopped), in one
// transaction; "" or what failed.
std::string copy_groups(const std::string& path, int node, int groups) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    return "not opened";
  }
  std::string why;
  auto exec = [&](const std::string& sql) {
    if (why.empty() && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) why = sqlite3_errmsg(db);
  };
  // The id of the key below parent whose value "Name" holds name, or 0.
  auto named = [&](int64_t parent, const std::string& name) -> int64_t {
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT k.id FROM hive_keys k JOIN hive_values v ON v.key = k.id "
                       "WHERE k.parent = ? AND v.folded = 'name' AND v.data = ?",
                       -1, &q, nullptr);
    const std::string data = utf16(name);
    sqlite3_bind_int64(q, 1, parent);
    sqlite3_bind_blob(q, 2, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
    const int64_t id = sqlite3_step(q) == SQLITE_ROW ? sqlite3_column_int64(q, 0) : 0;
    sqlite3_finalize(q);
    return id;
  };
  auto child = [&](int64_t parent, const char* folded) -> int64_t {
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db, "SELECT id FROM hive_keys WHERE parent = ? AND folded = ?", -1, &q, nullptr);
    sqlite3_bind_int64(q, 1, parent);
    sqlite3_bind_text(q, 2, folded, -1, SQLITE_STATIC);
    const int64_t id = sqlite3_step(q) == SQLITE_ROW ? sqlite3_column_int64(q, 0) : 0;
    sqlite3_finalize(q);
    return id;
  };
  // Key src with its values and sub-keys, as name below parent; the
  // values of overrides (folded name -> bytes) replaced.
  std::function<int64_t(int64_t, int64_t, const std::string&, const std::vector<std::pair<std::string, std::string>>&)>
      copy = [&](int64_t src, int64_t parent, const std::string& name,
                 const std::vector<std::pair<std::string, std::string>>& overrides) -> int64_t {
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO hive_keys(parent, name, folded, class, security, written) "
                       "SELECT ?, ?, lower(?), class, security, written FROM hive_keys WHERE id = ?",
                       -1, &q, nullptr);
    sqlite3_bind_int64(q, 1, parent);
    sqlite3_bind_text(q, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(q, 3, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(q, 4, src);
    const bool made = sqlite3_step(q) == SQLITE_DONE;
    sqlite3_finalize(q);
    if (!made) {
      why = "key " + name + ": " + sqlite3_errmsg(db);
      return 0;
    }
    const int64_t id = sqlite3_last_insert_rowid(db);
    exec("INSERT INTO hive_values(key, name, folded, type, data) SELECT " + std::to_string(id) +
         ", name, folded, type, data FROM hive_values WHERE key = " + std::to_string(src));
    for (const auto& [folded, bytes] : overrides) {
      sqlite3_prepare_v2(db, "UPDATE hive_values SET data = ? WHERE key = ? AND folded = ?", -1, &q, nullptr);
      sqlite3_bind_blob(q, 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(q, 2, id);
      sqlite3_bind_text(q, 3, folded.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(q) != SQLITE_DONE) why = "value " + folded + ": " + sqlite3_errmsg(db);
      sqlite3_finalize(q);
    }
    std::vector<std::pair<int64_t, std::string>> kids;
    sqlite3_prepare_v2(db, "SELECT id, name FROM hive_keys WHERE parent = ?", -1, &q, nullptr);
    sqlite3_bind_int64(q, 1, src);
    while (sqlite3_step(q) == SQLITE_ROW)
      kids.emplace_back(sqlite3_column_int64(q, 0), reinterpret_cast<const char*>(sqlite3_column_text(q, 1)));
    sqlite3_finalize(q);
    for (const auto& [kid, kid_name] : kids) copy(kid, id, kid_name, {});
    return id;
  };
  exec("BEGIN IMMEDIATE");
  const int64_t group_keys = child(1, "groups"), resource_keys = child(1, "resources");
  const int64_t group = named(group_keys, "BG0");
  const int64_t resources[2] = {named(resource_keys, "BG0_R0"), named(resource_keys, "BG0_R1")};
  if (why.empty() && (!group || !resources[0] || !resources[1])) why = "BG0 or its resources not found";
  char id[64];
  for (int g = 1; g < groups && why.empty(); ++g) {
    std::vector<std::string> contains;
    for (int r = 0; r < 2; ++r) {
      std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", node, g * 2 + r);
      contains.push_back(id);
      copy(resources[r], resource_keys, id,
           {{"name", utf16("BG" + std::to_string(g) + "_R" + std::to_string(r))}});
    }
    std::snprintf(id, sizeof id, "%08x-0000-4000-9000-%012x", node, g);
    copy(group, group_keys, id, {{"name", utf16("BG" + std::to_string(g))}, {"contains", utf16_list(contains)}});
  }
  exec(why.empty() ? "COMMIT" : "ROLLBACK");
  sqlite3_close(db);
  return why;
}

std::unique_ptr<point> current;

point* at(int nodes, int groups, bool every_node, benchmark::State& s) {
  if (!current || current->nodes != nodes || current->groups != groups || current->every_node != every_node) {
    current.reset();
    current = std::make_unique<point>();
    current->nodes = nodes;
    current->groups = groups;
    current->every_node = every_node;
    if (!current->up()) {
      s.SkipWithError(current->error.c_str());
      return nullptr;
    }
  }
  return current.get();
}

// Deletes root\sub with its tree through the cluster library.
void clus_delete(HKEY root, const std::wstring& sub) {
  HKEY key = nullptr;
  if (ClusterRegOpenKey(root, sub.c_str(), KEY_ALL_ACCESS, &key) != 0) return;
  for (int guard = 0; guard < 1000000; ++guard) {
    wchar_t name[512];
    DWORD chars = 512;
    if (ClusterRegEnumKey(key, 0, name, &chars, nullptr) != 0) break;
    clus_delete(key, name);
  }
  ClusterRegCloseKey(key);
  ClusterRegDeleteKey(root, sub.c_str());
}

// Every node's product subtree deleted, as a first install finds the
// nodes (the install's own clean-up of a previous subtree is not part of
// the work the baseline does).
bool delete_subtrees(const point& p) {
  for (int n = 1; n <= p.nodes; ++n) {
    HCLUSTER c = OpenCluster((L"NODE" + std::to_wstring(n)).c_str());
    HKEY root = c ? GetClusterKey(c, KEY_ALL_ACCESS) : nullptr;
    if (!root) {
      if (c) CloseCluster(c);
      return false;
    }
    clus_delete(root, L"Tallowmere");
    ClusterRegCloseKey(root);
    CloseCluster(c);
  }
  return true;
}

void BM_install(benchmark::State& s) {
  point* p = at(static_cast<int>(s.range(0)), static_cast<int>(s.range(1)), false, s);
  if (!p) return;
  for (auto _ : s) {
    s.PauseTiming();
    if (!delete_subtrees(*p)) {
      s.SkipWithError("a node's cluster did not open");
      break;
    }
    s.ResumeTiming();
    uint32_t rc = run(p->out_file(), "wyconfig", {"-install"});
    s.PauseTiming();
    if (rc != 0) {
      s.SkipWithError(("wyconfig -install failed: " + qdtest::read_file(p->out_file())).c_str());
      break;
    }
    // clussvc running again, as the next install and the baseline find it.
    rc = run(p->out_file(), "wyrg_start", {"clussvc"});
    if (rc != 0) {
      s.SkipWithError("wyrg_start clussvc failed");
      break;
    }
    if (p->trees.empty())
      for (int n = 1; n <= p->nodes; ++n) {
        p->trees.emplace_back();
        HKEY r = node_root(n);
        walk(r, L"Cluster\\Tallowmere", L"WYBENCH", &p->trees.back());
        RegCloseKey(r);
      }
    s.ResumeTiming();
  }
}

void BM_raw(benchmark::State& s) {
  point* p = at(static_cast<int>(s.range(0)), static_cast<int>(s.range(1)), false, s);
  if (!p) return;
  if (p->trees.empty()) {
    s.SkipWithError("no install ran before");
    return;
  }
  for (auto _ : s) {
    for (int n = 1; n <= p->nodes; ++n) {
      HCLUSTER c = OpenCluster((L"NODE" + std::to_wstring(n)).c_str());
      HKEY root = c ? GetClusterKey(c, KEY_ALL_ACCESS) : nullptr;
      if (!root) {
        s.SkipWithError("the node's cluster did not open");
        return;
      }
      for (const entry& e : p->trees[n - 1]) {
        HKEY key = nullptr;
        if (ClusterRegCreateKey(root, e.path.c_str(), 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != 0) {
          s.SkipWithError("ClusterRegCreateKey failed");
          return;
        }
        for (const value& v : e.values)
          ClusterRegSetValue(key, v.name.c_str(), v.type, v.data.data(), static_cast<DWORD>(v.data.size()));
        ClusterRegCloseKey(key);
      }
      s.PauseTiming();
      clus_delete(root, L"WYBENCH");
      s.ResumeTiming();
      ClusterRegCloseKey(root);
      CloseCluster(c);
    }
  }
}

// wy_nodeid_sync's registry writes, made raw on each node's mounted hive
// (its CLUSDB): NodeId, the node key and its NodeName, every owner list
// that exists and every interface's Node.
void renumber_raw(HKEY root, const std::wstring& id, const std::wstring& name, benchmark::State& s) {
  auto set = [&](HKEY key, const wchar_t* value, DWORD type, const std::vector<BYTE>& data) {
    if (RegSetValueExW(key, value, 0, type, data.data(), static_cast<DWORD>(data.size())) != 0)
      s.SkipWithError("RegSetValueEx failed");
  };
  auto sz = [](const std::wstring& t) {
    std::vector<BYTE> b((t.size() + 1) * sizeof(wchar_t));
    std::memcpy(b.data(), t.c_str(), b.size());
    return b;
  };
  std::vector<BYTE> multi = sz(id);
  multi.resize(multi.size() + sizeof(wchar_t), 0);
  HKEY key = nullptr;
  RegOpenKeyExW(root, L"SYSTEM\\ControlSet001\\Services\\ClusSvc\\Parameters", 0, KEY_ALL_ACCESS, &key);
  set(key, L"NodeId", REG_SZ, sz(id));
  RegCloseKey(key);
  HKEY node = nullptr;
  RegCreateKeyExW(root, (L"Cluster\\Nodes\\" + id).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &node, nullptr);
  set(node, L"NodeName", REG_SZ, sz(name));
  RegCloseKey(node);
  struct {
    const wchar_t* folder;
    const wchar_t* value;
    DWORD type;
  } lists[] = {{L"Cluster\\Groups", L"PreferredOwners", REG_MULTI_SZ},
               {L"Cluster\\ResourceTypes", L"PossibleNodes", REG_MULTI_SZ},
               {L"Cluster\\Resources", L"PossibleOwners", REG_MULTI_SZ},
               {L"Cluster\\NetworkInterfaces", L"Node", REG_SZ}};
  for (const auto& l : lists) {
    HKEY base = nullptr;
    if (RegOpenKeyExW(root, l.folder, 0, KEY_ALL_ACCESS, &base) != 0) continue;
    for (DWORD i = 0;; ++i) {
      wchar_t sub[512];
      DWORD chars = 512;
      if (RegEnumKeyExW(base, i, sub, &chars, nullptr, nullptr, nullptr, nullptr) != 0) break;
      HKEY k = nullptr;
      if (RegOpenKeyExW(base, sub, 0, KEY_ALL_ACCESS, &k) != 0) continue;
      DWORD bytes = 0;
      if (l.type == REG_SZ || RegQueryValueExW(k, l.value, nullptr, nullptr, nullptr, &bytes) == 0)
        set(k, l.value, l.type, l.type == REG_SZ ? sz(id) : multi);
      RegCloseKey(k);
    }
    RegCloseKey(base);
  }
}

void BM_nodeid_sync(benchmark::State& s) {
  point* p = at(8, 500, true, s);
  if (!p) return;
  for (auto _ : s) {
    uint32_t rc = run(p->out_file(), "wy_nodeid_sync", {});
    if (rc != 0) {
      s.SkipWithError(("wy_nodeid_sync failed: " + qdtest::read_file(p->out_file())).c_str());
      break;
    }
  }
}

void BM_nodeid_raw(benchmark::State& s) {
  point* p = at(8, 500, true, s);
  if (!p) return;
  for (auto _ : s) {
    s.PauseTiming();
    std::vector<HKEY> roots;
    for (int n = 1; n <= 8; ++n) {
      roots.push_back(node_root(n));
      RegLoadKeyW(roots.back(), L"Cluster", L"C:\\WINNT\\Cluster\\CLUSDB");
    }
    s.ResumeTiming();
    for (int n = 1; n <= 8; ++n)
      renumber_raw(roots[n - 1], std::to_wstring(n), L"NODE" + std::to_wstring(n), s);
    s.PauseTiming();
    for (HKEY r : roots) {
      RegUnLoadKeyW(r, L"Cluster");
      RegCloseKey(r);
    }
    s.ResumeTiming();
  }
}

}  // namespace

// Each point's install, then its baseline (the install makes the subtree
// the baseline writes), before the next point's cluster comes up.
void register_benchmarks() {
  for (int nodes : {2, 4, 8})
    for (int groups : {10, 100, 500}) {
      benchmark::RegisterBenchmark("BM_install", BM_install)
          ->Args({nodes, groups})
          ->Iterations(1)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark("BM_raw", BM_raw)
          ->Args({nodes, groups})
          ->Iterations(1)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
  benchmark::RegisterBenchmark("BM_nodeid_sync", BM_nodeid_sync)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_nodeid_raw", BM_nodeid_raw)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
}

int main(int argc, char** argv) {
  bench_node node("wyconfig_bench");
  if (!node.ok()) return 1;
  base_dir = qdwin::instance_dir();
  enabled_privileges() = ~0u;  // the baseline mounts the nodes' hives
  bench_initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  register_benchmarks();
  ratio_reporter reporter;
  reporter.each_case([&](const ratio_reporter&) {
    for (int nodes : {2, 4, 8})
      for (int groups : {10, 100, 500}) {
        std::string a = std::to_string(nodes) + "/" + std::to_string(groups);
        reporter.report("wyconfig -install " + a + " / raw writes",
                        reporter.ratios("BM_install/" + a + "/iterations:1/real_time",
                                        "BM_raw/" + a + "/iterations:1/real_time"),
                        "<= 3");
      }
    reporter.report("install ratio at 8/500 over the ratio at 2/10",
                    reporter.per_repetition({"BM_install/8/500/iterations:1/real_time",
                                             "BM_raw/8/500/iterations:1/real_time",
                                             "BM_install/2/10/iterations:1/real_time",
                                             "BM_raw/2/10/iterations:1/real_time"},
                                            [](const std::vector<double>& t) { return (t[0] / t[1]) / (t[2] / t[3]); }),
                    "<= 1.5");
    reporter.report("wy_nodeid_sync 8 nodes x 500 groups / raw writes",
                    reporter.ratios("BM_nodeid_sync/iterations:1/real_time", "BM_nodeid_raw/iterations:1/real_time"),
                    "<= 2");
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  current.reset();
  const int status = reporter.finish();
  node.remove();
  return status;
}
