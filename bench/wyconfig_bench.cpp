// wyconfig -install on 2, 4 and 8 harness nodes (each its one-node
// Microsoft cluster) with 10, 100 and 500 groups of two resources in the
// first node's cluster, its fixed waits divided by 1000, against the same
// keys and values of the product subtree written raw (ClusterRegCreateKey
// and ClusterRegSetValue through the Microsoft cluster library) into every
// node; and wy_nodeid_sync on 8 nodes of 500 groups each against the same
// value writes made raw through each node's registry.
//
// Before each install clussvc runs on every node and no node has the
// product subtree, as an administrator finds them at a first install; the
// install stops clussvc again, the baseline runs with it started.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    if (wait_process(h, 600000) == 0) get_exit_code_process(h, &code);
    close_process(h);
  }
  return code;
}

// The program's own node, under which every point's cluster lives.
std::string base_dir;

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
    setenv("QD_WYRG_TIME_DIVISOR", "1000", 1);
    std::string text = "WYCLUSTER\n127.0.0.200:255.0.0.0:Public\n";
    for (int n = 1; n <= nodes; ++n) text += "NODE" + std::to_string(n) + "\n";
    std::string config = cluster->node_dir(1) + "/config/";
    if (std::system(("mkdir -p '" + config + "'").c_str()) != 0 || !qdtest::write_file(config + "wyconfig.txt", text))
      return fail("wyconfig.txt not written");
    const char* install = std::getenv("QD_INSTALL_DIR");
    std::string schema = install ? qdtest::read_file(std::string(install) + "/etc/wyschema.txt") : "";
    if (schema.empty() || !qdtest::write_file(config + "wyschema.txt", schema)) return fail("no wyschema.txt");
    for (int n = 1; n <= (every_node ? nodes : 1); ++n)
      if (!make_groups(n)) return false;
    return true;
  }
  bool make_groups(int n) {
    HCLUSTER c = OpenCluster((L"NODE" + std::to_wstring(n)).c_str());
    if (!c) return fail("OpenCluster failed");
    for (int g = 0; g < groups; ++g) {
      std::wstring name = L"BG" + std::to_wstring(g);
      HGROUP h = CreateClusterGroup(c, name.c_str());
      if (!h) return fail("CreateClusterGroup failed");
      for (int r = 0; r < 2; ++r) {
        HRESOURCE res = CreateClusterResource(h, (name + L"_R" + std::to_wstring(r)).c_str(), L"IP Address", 0);
        if (!res) return fail("CreateClusterResource failed");
        CloseClusterResource(res);
      }
      CloseClusterGroup(h);
    }
    CloseCluster(c);
    return true;
  }
  bool fail(const std::string& why) {
    error = why;
    return false;
  }
  std::string out_file() const { return cluster->directory() + "/tool.out"; }
};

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
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  current.reset();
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
  node.remove();
  return 0;
}
