// The library on this test's own node (its ntnoded for the registry; the
// seam for the failures no real node gives at will): the hive primitives,
// the node registry, the node list, the node paths, service control and the
// fan-out, each as a table of the cases that matter.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qdgl_exc.h"
#include "qdtest.h"
#include "qdtest_seam.h"
#include "qdwin/errors.h"
#include "qdwin/node.h"
#include "qdwin/privilege_mask.h"
#include "qdwin/registry.h"
#include "wyrg.h"
#include "wyrg_os.h"

using namespace qdwin;

namespace {

std::string inst() { return instance_dir(); }
std::string tree_path(const std::string& windows) {
  std::string out;
  map_path(windows, &out);
  return out;
}
bool exists(const std::string& windows) {
  struct stat st;
  return stat(tree_path(windows).c_str(), &st) == 0;
}
void write(const std::string& windows, const std::string& text) {
  make_dirs(tree_path(windows).substr(0, tree_path(windows).rfind('/')));
  std::ofstream(tree_path(windows), std::ios::binary) << text;
}
std::string read(const std::string& windows) { return qdtest::read_file(tree_path(windows)); }

// ---- the hive primitives and the node registry on this node -------------------------

class WyrgLocal : public ::testing::Test {
 protected:
  void SetUp() override {
    exc_t::be_quiet(true);
    setenv("SystemRoot", "C:\\WINNT", 1);
    server_ = std::make_unique<qdtest::held_child>(qdtest::bin("ntnoded"), std::vector<std::string>{},
                                                   inst() + "/ready");
    ASSERT_TRUE(server_->ok());
    ASSERT_TRUE(make_dirs(inst() + "/drive/C/WINNT/Cluster/MSCS"));
    // A hive file CLUSDB with one node, saved from a key of SOFTWARE.
    enabled_privileges() = PRIVILEGE_BACKUP | PRIVILEGE_RESTORE;
    set(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Seed\\Nodes\\4", L"NodeName", L"NODE4");
    HKEY seed = open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Seed");
    ASSERT_EQ(RegSaveKeyA(seed, "C:\\WINNT\\Cluster\\CLUSDB", nullptr), 0);
    RegCloseKey(seed);
    enabled_privileges() = 0;
  }
  void TearDown() override {
    enabled_privileges() = PRIVILEGE_RESTORE;
    RegUnLoadKeyA(HKEY_LOCAL_MACHINE, "Cluster");
    enabled_privileges() = 0;
  }
  static HKEY open(HKEY root, const std::wstring& path) {
    HKEY k = nullptr;
    EXPECT_EQ(RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0)
        << wyrg_utf8(path.c_str());
    return k;
  }
  static void set(HKEY root, const std::wstring& path, const wchar_t* name, const std::wstring& v) {
    HKEY k = open(root, path);
    RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                   static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(k);
  }
  static std::wstring get(const std::wstring& path, const wchar_t* name) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k) != 0) return L"<no key>";
    wchar_t buf[256] = {};
    DWORD type = 0, size = sizeof buf - sizeof(wchar_t);
    const LONG rc = RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(k);
    return rc == 0 ? std::wstring(buf) : L"<no value>";
  }
  static bool loaded() { return wyrg_is_cluster_hive_loaded(HKEY_LOCAL_MACHINE); }
  static uint32_t load(const wchar_t* file) { return wyrg_load_cluster_hive(HKEY_LOCAL_MACHINE, file, file); }

  std::unique_ptr<qdtest::held_child> server_;
};

const wchar_t kClusdb[] = L"C:\\WINNT\\Cluster\\CLUSDB";
const wchar_t kCopy[] = L"C:\\WINNT\\Cluster\\COPY";

TEST_F(WyrgLocal, LoadUnloadAndTheMendedLoadOfAMissingFile) {
  EXPECT_FALSE(loaded());
  EXPECT_EQ(wyrg_unload_cluster_hive(HKEY_LOCAL_MACHINE), 0u);  // nothing mounted: 87 counts as done
  EXPECT_EQ(load(kClusdb), 0u);
  EXPECT_TRUE(loaded());
  EXPECT_EQ(get(L"Cluster\\Nodes\\4", L"NodeName"), L"NODE4");
  // A missing file: 2 or 3, and the mounted hive stays mounted.
  for (const wchar_t* missing : {L"C:\\WINNT\\Cluster\\NONE", L"C:\\WINNT\\NoDir\\NONE"}) {
    const uint32_t rc = load(missing);
    EXPECT_TRUE(rc == 2 || rc == 3) << rc;
    EXPECT_TRUE(loaded());
  }
  // A key held open: the unmount is refused and the load says so.
  HKEY held = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Cluster\\Nodes", 0, KEY_READ, &held), 0);
  EXPECT_EQ(wyrg_unload_cluster_hive(HKEY_LOCAL_MACHINE), 5u);
  RegCloseKey(held);
  EXPECT_EQ(wyrg_unload_cluster_hive(HKEY_LOCAL_MACHINE), 0u);
  EXPECT_FALSE(loaded());
  // A null root.
  EXPECT_EQ(wyrg_unload_cluster_hive(nullptr), 6u);
  EXPECT_FALSE(wyrg_is_cluster_hive_loaded(nullptr));
}

TEST_F(WyrgLocal, SaveModesAndTheirFailures) {
  ASSERT_EQ(load(kClusdb), 0u);
  // A missing target is written in either mode.
  for (auto m : {wyrg_net_hkey::keep_existing, wyrg_net_hkey::overwrite}) {
    unlink(tree_path("C:\\WINNT\\Cluster\\COPY").c_str());
    EXPECT_EQ(wyrg_save_cluster_hive(HKEY_LOCAL_MACHINE, kCopy, kCopy, m), 0u);
    EXPECT_TRUE(exists("C:\\WINNT\\Cluster\\COPY"));
  }
  // keep_existing onto an existing file: 0, the file as it was.
  write("C:\\WINNT\\Cluster\\COPY", "old");
  EXPECT_EQ(wyrg_save_cluster_hive(HKEY_LOCAL_MACHINE, kCopy, kCopy, wyrg_net_hkey::keep_existing), 0u);
  EXPECT_EQ(read("C:\\WINNT\\Cluster\\COPY"), "old");
  {
    // overwrite whose delete fails: its error, the old file kept.
    qdtest::scoped_os os(wyrg_os, wyrg_reset_os);
    os->delete_file = [](const char*) {
      set_last_error(ERROR_SHARING_VIOLATION);
      return false;
    };
    EXPECT_EQ(wyrg_save_cluster_hive(HKEY_LOCAL_MACHINE, kCopy, kCopy, wyrg_net_hkey::overwrite), 32u);
    EXPECT_EQ(read("C:\\WINNT\\Cluster\\COPY"), "old");
    // A disk that fills under RegSaveKey.
    os->delete_file = os.real().delete_file;
    os->RegSaveKeyW = [](HKEY, const wchar_t*, const void*) -> LONG { return 112; };
    EXPECT_EQ(wyrg_save_cluster_hive(HKEY_LOCAL_MACHINE, kCopy, kCopy, wyrg_net_hkey::overwrite), 112u);
    // Without the privilege step.
    os->OpenProcessToken = [](process_handle, uint32_t, token_handle*) {
      set_last_error(ERROR_ACCESS_DENIED);
      return false;
    };
    EXPECT_EQ(wyrg_save_cluster_hive(HKEY_LOCAL_MACHINE, kCopy, kCopy, wyrg_net_hkey::overwrite), 5u);
  }
  // overwrite writes the hive anew.
  EXPECT_EQ(wyrg_save_cluster_hive(HKEY_LOCAL_MACHINE, kCopy, kCopy, wyrg_net_hkey::overwrite), 0u);
  EXPECT_NE(read("C:\\WINNT\\Cluster\\COPY"), "old");
  // Nothing mounted: the key cannot be made below HKLM.
  ASSERT_EQ(wyrg_unload_cluster_hive(HKEY_LOCAL_MACHINE), 0u);
  EXPECT_NE(wyrg_save_cluster_hive(HKEY_LOCAL_MACHINE, kCopy, kCopy, wyrg_net_hkey::overwrite), 0u);
}

TEST_F(WyrgLocal, UnloadAnswered87CountsAsDone) {
  qdtest::scoped_os os(wyrg_os, wyrg_reset_os);
  os->RegUnLoadKeyW = [](HKEY, const wchar_t*) -> LONG { return 87; };
  EXPECT_EQ(wyrg_unload_cluster_hive(HKEY_LOCAL_MACHINE), 0u);
  os->RegUnLoadKeyW = [](HKEY, const wchar_t*) -> LONG { return 1016; };
  EXPECT_EQ(wyrg_unload_cluster_hive(HKEY_LOCAL_MACHINE), 1016u);
}

TEST_F(WyrgLocal, BackupCases) {
  const std::string mscs = "C:\\WINNT\\Cluster\\MSCS";
  // A missing directory: 2 or 3, nothing made.
  uint32_t rc = wyrg_backup_cluster_hive(L"C:\\WINNT\\Cluster\\Gone", wyrg_backup_all);
  EXPECT_TRUE(rc == 2 || rc == 3) << rc;
  EXPECT_FALSE(exists("C:\\WINNT\\Cluster\\Gone"));
  EXPECT_FALSE(exists("C:\\WINNT\\Cluster\\backup"));
  // quorum_only: the directory's files only; a name clash stays, 0.
  write(mscs + "\\quolog.log", "q");
  write(mscs + "\\a.tmp", "t");
  write(mscs + "\\backup\\a.tmp", "earlier");
  EXPECT_EQ(wyrg_backup_cluster_hive(L"C:\\WINNT\\Cluster\\MSCS", wyrg_backup_quorum_only), 0u);
  EXPECT_TRUE(exists(mscs + "\\backup\\quolog.log"));
  EXPECT_FALSE(exists(mscs + "\\quolog.log"));
  EXPECT_EQ(read(mscs + "\\a.tmp"), "t");
  EXPECT_EQ(read(mscs + "\\backup\\a.tmp"), "earlier");
  EXPECT_TRUE(exists("C:\\WINNT\\Cluster\\CLUSDB"));
  EXPECT_FALSE(exists("C:\\WINNT\\Cluster\\backup"));
  // all: the parent's CLUSDB files too.
  write("C:\\WINNT\\Cluster\\CLUSDB.LOG", "l");
  EXPECT_EQ(wyrg_backup_cluster_hive(L"C:\\WINNT\\Cluster\\MSCS", wyrg_backup_all), 0u);
  EXPECT_TRUE(exists("C:\\WINNT\\Cluster\\backup\\CLUSDB"));
  EXPECT_TRUE(exists("C:\\WINNT\\Cluster\\backup\\CLUSDB.LOG"));
  EXPECT_FALSE(exists("C:\\WINNT\\Cluster\\CLUSDB"));
  // A directory of subdirectories only: an empty backup directory, 0.
  ASSERT_TRUE(make_dirs(tree_path("C:\\Only\\sub")));
  EXPECT_EQ(wyrg_backup_cluster_hive(L"C:\\Only", wyrg_backup_quorum_only), 0u);
  EXPECT_TRUE(exists("C:\\Only\\backup"));
  EXPECT_TRUE(exists("C:\\Only\\sub"));
  // A failed move is traced and the result stays 0.
  qdtest::scoped_os os(wyrg_os, wyrg_reset_os);
  os->move_file = [](const char*, const char*, uint32_t) {
    set_last_error(ERROR_ACCESS_DENIED);
    return false;
  };
  write(mscs + "\\b.tmp", "b");
  EXPECT_EQ(wyrg_backup_cluster_hive(L"C:\\WINNT\\Cluster\\MSCS", wyrg_backup_quorum_only), 0u);
  EXPECT_TRUE(exists(mscs + "\\b.tmp"));
}

TEST_F(WyrgLocal, RestoreAndResetNodeIdAndRemove) {
  wyrg_net_hkey node(L"NODE1");
  const std::wstring params = L"SYSTEM\\ControlSet001\\Services\\ClusSvc\\Parameters";
  set(HKEY_LOCAL_MACHINE, params, L"NodeId", L"9");
  // restore_cluster_hive: a fresh copy of the source mounted.
  EXPECT_EQ(node.restore_cluster_hive(kCopy, kCopy, kClusdb, kClusdb, wyrg_net_hkey::overwrite), 0u);
  EXPECT_TRUE(node.is_hive_loaded());
  EXPECT_TRUE(exists("C:\\WINNT\\Cluster\\COPY"));
  // A missing source: 2 or 3; the hive mounted before stays mounted.
  const uint32_t rc =
      node.restore_cluster_hive(kCopy, kCopy, L"C:\\WINNT\\None", L"C:\\WINNT\\None", wyrg_net_hkey::overwrite);
  EXPECT_TRUE(rc == 2 || rc == 3) << rc;
  EXPECT_TRUE(node.is_hive_loaded());
  // reset_node_id: one node sets NodeId; none or two leave it as it is.
  EXPECT_EQ(node.reset_node_id(), 0u);
  EXPECT_EQ(get(params, L"NodeId"), L"4");
  set(HKEY_LOCAL_MACHINE, params, L"NodeId", L"9");
  set(HKEY_LOCAL_MACHINE, L"Cluster\\Nodes\\5", L"NodeName", L"NODE5");
  EXPECT_EQ(node.reset_node_id(), WYRG_RC_MORE_THAN_ONE_NODE);
  EXPECT_EQ(get(params, L"NodeId"), L"9");
  ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"Cluster\\Nodes\\5"), 0);
  ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"Cluster\\Nodes\\4"), 0);
  EXPECT_EQ(node.reset_node_id(), WYRG_RC_MORE_THAN_ONE_NODE);  // no node: NodeId kept
  EXPECT_EQ(get(params, L"NodeId"), L"9");
  // backup_cluster_hive unmounts first.
  EXPECT_EQ(node.backup_cluster_hive(L"C:\\WINNT\\Cluster\\MSCS"), 0u);
  EXPECT_FALSE(node.is_hive_loaded());
  EXPECT_TRUE(exists("C:\\WINNT\\Cluster\\backup\\CLUSDB"));
  // remove_mvqd: missing is done; a subdirectory keeps the directory.
  EXPECT_EQ(node.remove_mvqd(L"C:\\WINNT\\Cluster\\MVQD"), 0u);
  write("C:\\WINNT\\Cluster\\MVQD\\Cluster.ORG", "x");
  ASSERT_TRUE(make_dirs(tree_path("C:\\WINNT\\Cluster\\MVQD\\sub")));
  EXPECT_EQ(node.remove_mvqd(L"C:\\WINNT\\Cluster\\MVQD"), 145u);
  EXPECT_FALSE(exists("C:\\WINNT\\Cluster\\MVQD\\Cluster.ORG"));
  rmdir(tree_path("C:\\WINNT\\Cluster\\MVQD\\sub").c_str());
  EXPECT_EQ(node.remove_mvqd(L"C:\\WINNT\\Cluster\\MVQD"), 0u);
  EXPECT_FALSE(exists("C:\\WINNT\\Cluster\\MVQD"));
}

void write_list(const std::vector<std::string>& names);

// The all-node unload visits every node: an unreachable first node fails,
// this node (second) is still unmounted; the save of one node by ".".
TEST_F(WyrgLocal, UnloadVisitsEveryNodeAndSaveOnThisNode) {
  std::ofstream(inst() + "/hostname") << "NODE1\n";
  write_list({"NODEX", "NODE1"});
  ASSERT_EQ(load(kClusdb), 0u);
  EXPECT_EQ(wyrg_unload_hive(), 6u);  // NODEX: no registry root
  EXPECT_FALSE(loaded());
  EXPECT_EQ(wyrg_save_hive_on_node(L"Cluster.Info", wyrg_net_hkey::overwrite, "."), 2u);  // nothing mounted
  ASSERT_EQ(load(kClusdb), 0u);
  EXPECT_EQ(wyrg_save_hive_on_node(L"Cluster.Info", wyrg_net_hkey::overwrite, "."), 0u);
  EXPECT_TRUE(exists("C:\\WINNT\\Cluster\\MVQD\\Cluster.Info"));
  EXPECT_EQ(wyrg_save_hive_on_node(L"Cluster.Info", wyrg_net_hkey::overwrite, "NODE9"), WYRG_RC_INTERNAL_ERROR);
  // The all-node save writes nothing while a node has no hive.
  EXPECT_EQ(wyrg_save_hive(L"Cluster", wyrg_net_hkey::overwrite), 2u);
  EXPECT_FALSE(exists("C:\\WINNT\\Cluster\\MVQD\\Cluster"));
}

// ---- the node list (each file read by a wyrg_call of its own) ---------------------------

struct list_case {
  const char* name;
  std::string file;      // wyconfig.txt
  std::string hostname;  // this node's "hostname" file
  std::string nodes;     // wyrg_call nodes
};

TEST(WyrgNodeList, FilesAsTheListSeesThem) {
  const std::vector<list_case> cases = {
      {"line ends dropped, local kind by host name", "C\nA\nnodeA\nnodeB\n", "nodeb.example",
       "0 nodeA remote\n1 nodeB local\nlist array\n"},
      {"a last line without a line end keeps its last character", "C\nA\nnodeA\nnodeB", "x",
       "0 nodeA remote\n1 nodeB remote\nlist array\n"},
      {"CR LF", "C\r\nA\r\nnodeA\r\n", "nodea", "0 nodeA local\nlist array\n"},
      {"a blank line is a node of the remote kind", "C\nA\n\nnodeB\n", "x", "0  remote\n1 nodeB remote\nlist array\n"},
      {"two lines leave the list null", "C\nA\n", "x", "list null\n"},
      {"no file", "", "x", "list null\n"},
  };
  const std::string dir = inst() + "/lists";
  for (const list_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string d = dir + "/" + std::to_string(&c - cases.data());
    ASSERT_TRUE(make_dirs(d + "/config"));
    if (!c.file.empty()) std::ofstream(d + "/config/wyconfig.txt", std::ios::binary) << c.file;
    std::ofstream(d + "/hostname") << c.hostname << "\n";
    const std::string out = d + "/out";
    const int rc = qdtest::run_to_file(qdtest::test_bin("wyrg_call"), "wyrg_call", {"nodes"}, out,
                                       {"QD_INSTANCE_DIR=" + d, "QD_HOSTS_FILE=" + d + "/hosts"});
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(qdtest::read_file(out), c.nodes + "rc = 0\n");
  }
}

void write_list(const std::vector<std::string>& names) {
  make_dirs(inst() + "/config");
  std::ofstream f(inst() + "/config/wyconfig.txt", std::ios::binary);
  f << "C\nA\n";
  for (const std::string& n : names) f << n << "\n";
}

TEST(WyrgNodeList, IndexOfANameAndTheLocalHost) {
  exc_t::be_quiet(true);
  std::ofstream(inst() + "/hostname") << "NODEB\n";
  write_list({"nodeA", "nodeB", "nodeA"});
  wyrg_net_host& h = wyrg_net_host::host();
  EXPECT_EQ(h.size(), 3u);
  EXPECT_EQ(h.get_node_index(L"nodeA"), 0);  // listed twice: the first
  EXPECT_EQ(h.get_node_index(L"NODEA"), 0);
  EXPECT_EQ(h.get_node_index(L"NodeB"), 1);
  EXPECT_THROW(h.get_node_index(L"nodeC"), exc_does_not_exist_t);
  EXPECT_TRUE(h.is_local_host(L"nodeb"));
  EXPECT_FALSE(h.is_local_host(L"nodea"));
  EXPECT_EQ(dynamic_cast<wyrg_net_hkey_remote*>(&h[1]), nullptr);
  EXPECT_NE(dynamic_cast<wyrg_net_hkey_remote*>(&h[0]), nullptr);
  EXPECT_EQ(h[0].get_hkey(), nullptr);  // not reachable: every operation fails
  EXPECT_EQ(h[1].get_hkey(), HKEY_LOCAL_MACHINE);
  EXPECT_THROW(h[3], exc_domain_overflow_t);
  // resolve_host_name: "." is this machine.
  std::wstring w;
  EXPECT_EQ(resolve_host_name(&w, "."), 0u);
  EXPECT_EQ(w, L"NODEB");
  EXPECT_EQ(resolve_host_name(&w, "other"), 0u);
  EXPECT_EQ(w, L"other");
}

TEST(WyrgNodeList, FewerThanThreeLinesFailEveryOperation) {
  exc_t::be_quiet(true);
  write_list({});
  EXPECT_TRUE(wyrg_net_host::host().get_list().is_null());
  EXPECT_EQ(wyrg_save_hive(L"Cluster", wyrg_net_hkey::overwrite), WYRG_RC_INTERNAL_ERROR);
  EXPECT_EQ(wyrg_load_hive(L"Cluster"), WYRG_RC_INTERNAL_ERROR);
  EXPECT_EQ(wyrg_unload_hive(), WYRG_RC_INTERNAL_ERROR);
  EXPECT_EQ(wyrg_backup_hive(), WYRG_RC_INTERNAL_ERROR);
  EXPECT_NE(wyrg_init_hive(), 0u);
  EXPECT_NE(wyrg_service_stop(L"clussvc", 1, wyrg_service::demand_start), 0u);
  EXPECT_NE(wyrg_restore_hive(), 0u);
  EXPECT_NE(wyrg_uninstall(), 0u);
  EXPECT_EQ(wyrg_save_hive_on_node(L"Cluster", wyrg_net_hkey::overwrite, "."), WYRG_RC_INTERNAL_ERROR);
}

// ---- service control through a scripted manager --------------------------------------

// A manager of one service whose states follow a script: each status query
// takes the next state (the last one stays).
struct scripted_service {
  std::vector<DWORD> states;
  size_t next = 0;
  int opens_failing = 0;  // OpenService fails this many times (1060)
  int opens = 0, starts = 0, controls = 0, changes = 0, sleeps = 0, threads = 0;
  DWORD changed_to = 0;
  int refuse_thread = -1;  // the start_thread call (0-based) that is refused
};
scripted_service* g_svc = nullptr;
const wyrg_os_calls* g_real = nullptr;
SC_HANDLE const kScm = reinterpret_cast<SC_HANDLE>(uintptr_t(0x1000));
SC_HANDLE const kSvc = reinterpret_cast<SC_HANDLE>(uintptr_t(0x2000));

class WyrgServiceScript : public ::testing::Test {
 protected:
  void SetUp() override {
    exc_t::be_quiet(true);
    g_svc = &svc_;
    os_ = std::make_unique<qdtest::scoped_os<wyrg_os_calls>>(wyrg_os, wyrg_reset_os);
    wyrg_os_calls& c = **os_;
    c.OpenSCManager = [](const char*, const char*, DWORD) { return kScm; };
    c.OpenService = [](SC_HANDLE, const char*, DWORD) -> SC_HANDLE {
      ++g_svc->opens;
      if (g_svc->opens_failing > 0) {
        --g_svc->opens_failing;
        set_last_error(1060);
        return nullptr;
      }
      return kSvc;
    };
    c.CloseServiceHandle = [](SC_HANDLE) -> BOOL { return 1; };
    c.QueryServiceStatus = [](SC_HANDLE, SERVICE_STATUS* s) -> BOOL {
      *s = SERVICE_STATUS{};
      const size_t i = std::min(g_svc->next, g_svc->states.size() - 1);
      ++g_svc->next;
      s->dwCurrentState = g_svc->states[i];
      return 1;
    };
    c.StartService = [](SC_HANDLE, DWORD, const char**) -> BOOL {
      ++g_svc->starts;
      return 1;
    };
    c.ControlService = [](SC_HANDLE, DWORD, SERVICE_STATUS*) -> BOOL {
      ++g_svc->controls;
      return 1;
    };
    c.ChangeServiceConfig = [](SC_HANDLE, DWORD, DWORD start, DWORD, const char*, const char*, DWORD*, const char*,
                               const char*, const char*, const char*) -> BOOL {
      ++g_svc->changes;
      g_svc->changed_to = start;
      return 1;
    };
    c.sleep = [](uint32_t) { ++g_svc->sleeps; };
  }
  void TearDown() override {
    os_.reset();
    g_svc = nullptr;
  }
  scripted_service svc_;
  std::unique_ptr<qdtest::scoped_os<wyrg_os_calls>> os_;
};

struct service_case {
  const char* name;
  bool stop;  // else start
  uint32_t timeout;
  wyrg_service::mode mode;
  std::vector<DWORD> states;
  uint32_t rc;
  int starts, controls, changes;
};

TEST_F(WyrgServiceScript, StartAndStopCases) {
  constexpr DWORD S = SERVICE_STOPPED, R = SERVICE_RUNNING, SP = SERVICE_START_PENDING, XP = SERVICE_STOP_PENDING;
  const auto keep = wyrg_service::keep_start_type, demand = wyrg_service::demand_start;
  const std::vector<service_case> cases = {
      {"starting a running service: no start, demand start", false, 5, demand, {R}, 0, 0, 0, 1},
      {"starting a running service keeping its start type", false, 5, keep, {R}, 0, 0, 0, 0},
      {"a start that reaches running", false, 5, keep, {S, SP, R}, 0, 1, 0, 0},
      {"timeout 0: the start is sent, 1053 at once", false, 0, keep, {S, R}, 1053, 1, 0, 0},
      {"a start that hangs: 1053 after the time-out", false, 5, keep, {S, SP}, 1053, 1, 0, 0},
      {"stopping a stopped service: no control, start type kept", true, 5, demand, {S}, 0, 0, 0, 0},
      {"a stop that completes", true, 5, keep, {R, R, XP, S}, 0, 0, 1, 0},
      {"a stop that never completes", true, 5, keep, {R, XP}, 1053, 0, 1, 0},
      {"a starting service settles first, then stops", true, 5, keep, {SP, SP, R, XP, S}, 0, 0, 1, 0},
      {"a start that never settles: 1053, no control", true, 5, keep, {SP}, 1053, 0, 0, 0},
  };
  for (const service_case& c : cases) {
    SCOPED_TRACE(c.name);
    svc_ = scripted_service{};
    svc_.states = c.states;
    const uint32_t rc = c.stop ? wyrg_service_stop_on_node(L"MVQD", c.timeout, c.mode, ".")
                               : wyrg_service_start_on_node(L"MVQD", c.timeout, nullptr, c.mode, ".");
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(svc_.starts, c.starts);
    EXPECT_EQ(svc_.controls, c.controls);
    EXPECT_EQ(svc_.changes, c.changes);
    EXPECT_LE(svc_.sleeps, static_cast<int>(c.timeout));
    if (c.changes) {
      EXPECT_EQ(svc_.changed_to, static_cast<DWORD>(SERVICE_DEMAND_START));
    }
  }
}

TEST_F(WyrgServiceScript, AnUnknownServiceFailsAfterFiveOpens) {
  svc_.states = {SERVICE_STOPPED};
  svc_.opens_failing = 100;
  EXPECT_EQ(wyrg_service_start_on_node(L"NOSUCH", 5, nullptr, wyrg_service::keep_start_type, "."), 1060u);
  EXPECT_EQ(svc_.opens, 5);
}

TEST_F(WyrgServiceScript, FanOutServesNodesAndWaitsForStartedThreadsWhenOneIsRefused) {
  write_list({"n1", "n2", "n3"});
  svc_.states = {SERVICE_STOPPED};
  EXPECT_EQ(wyrg_service_stop(L"MVQD", 5, wyrg_service::keep_start_type), 0u);
  // The second thread refused: its error is the result, the first node's
  // thread is waited for.
  static std::atomic<int> calls{0};
  calls = 0;
  g_real = &os_->real();
  (**os_).start_thread = [](void (*fn)(void*), void* arg, unsigned stack) {
    if (calls++ == 1) {
      set_last_error(ERROR_NOT_ENOUGH_MEMORY);
      return false;
    }
    return g_real->start_thread(fn, arg, stack);
  };
  EXPECT_EQ(wyrg_service_stop(L"MVQD", 5, wyrg_service::keep_start_type), 8u);
  EXPECT_EQ(calls.load(), 2);
}

// The node list is read once a process: one list per test.
void served_threads(int nodes, uint32_t* rc, int* threads, qdtest::scoped_os<wyrg_os_calls>& os) {
  static std::atomic<int> calls{0};
  calls = 0;
  g_real = &os.real();
  os->start_thread = [](void (*fn)(void*), void* arg, unsigned stack) {
    ++calls;
    return g_real->start_thread(fn, arg, stack);
  };
  std::vector<std::string> names;
  for (int i = 0; i < nodes; ++i) names.push_back("n" + std::to_string(i));
  write_list(names);
  *rc = wyrg_service_stop(L"MVQD", 5, wyrg_service::keep_start_type);
  *threads = calls.load();
}

TEST_F(WyrgServiceScript, NodeListsOf255AreServed) {
  svc_.states = {SERVICE_STOPPED};
  uint32_t rc = 1;
  int threads = 0;
  served_threads(255, &rc, &threads, *os_);
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(threads, 255);
}

TEST_F(WyrgServiceScript, NodeListsOf256StartNoThread) {
  svc_.states = {SERVICE_STOPPED};
  uint32_t rc = 0;
  int threads = -1;
  served_threads(256, &rc, &threads, *os_);
  EXPECT_NE(rc, 0u);
  EXPECT_EQ(threads, 0);
}

// ---- node paths ------------------------------------------------------------------

uint32_t g_cancel_rc = 0;
int g_adds = 0, g_cancels = 0;

TEST(WyrgDrive, PathsShareAndTheCancelFailure) {
  exc_t::be_quiet(true);
  setenv("SystemRoot", "C:\\WINNT", 1);
  std::ofstream(inst() + "/hostname") << "NODE1\n";
  write_list({"NODE1", "N"});
  qdtest::scoped_os os(wyrg_os, wyrg_reset_os);
  os->WNetAddConnection2 = [](const net_resource* r, const char*, const char*, uint32_t) -> uint32_t {
    ++g_adds;
    return std::string(r->remote_name) == "\\\\N\\C$" ? 0 : 53;
  };
  os->WNetCancelConnection2 = [](const char*, uint32_t, bool) -> uint32_t {
    ++g_cancels;
    return g_cancel_rc;
  };
  {
    wyrg_net_drive d("N");
    EXPECT_FALSE(d.is_local());
    EXPECT_EQ(d.get_remote_mscs_path(), L"\\\\N\\C$\\WINNT\\Cluster\\MSCS");
    EXPECT_EQ(d.get_remote_path(), L"\\\\N\\C$\\WINNT\\Cluster\\MVQD");
    EXPECT_EQ(d.get_local_root(), L"C:\\WINNT\\Cluster");
    EXPECT_EQ(d.get_local_path(), L"C:\\WINNT\\Cluster\\MVQD");
  }
  EXPECT_EQ(g_adds, 1);
  EXPECT_EQ(g_cancels, 1);
  {
    // This machine (by its host name, without case): no share, plain paths.
    wyrg_net_drive d(L"node1");
    EXPECT_TRUE(d.is_local());
    EXPECT_EQ(d.get_remote_root(), L"C:\\WINNT\\Cluster");
    EXPECT_EQ(d.get_remote_mscs_path(), L"C:\\WINNT\\Cluster\\MSCS");
  }
  EXPECT_EQ(g_adds, 1);
  EXPECT_EQ(g_cancels, 1);
  // A share that cannot be connected raises its error.
  try {
    wyrg_net_drive d("M");
    ADD_FAILURE() << "no exception";
  } catch (const exc_t& e) {
    EXPECT_EQ(e.code, 53u);
  }
  EXPECT_EQ(g_cancels, 1);
  // Not connected at the end: traced only.
  g_cancel_rc = ERROR_NOT_CONNECTED;
  EXPECT_NO_THROW({ wyrg_net_drive d("N"); });
  // Another failure raises, unless an exception is already in flight: then
  // the first failure arrives and the process goes on.
  g_cancel_rc = 1231;
  try {
    wyrg_net_drive d("N");
  } catch (const exc_t& e) {
    EXPECT_EQ(e.code, 1231u);
  }
  try {
    wyrg_net_drive d("N");
    throw exc_does_not_exist_t(__FILE__, __LINE__, "first");
  } catch (const exc_t& e) {
    EXPECT_EQ(std::string(e.text).substr(0, 5), "first");
  }
  // setup_mvqd_dir: 0 also when the directory could not be made (its
  // parent is missing), when it was made and when it exists.
  wyrg_net_drive local(L"NODE1");
  EXPECT_EQ(local.setup_mvqd_dir(), 0u);
  EXPECT_FALSE(exists("C:\\WINNT\\Cluster\\MVQD"));
  ASSERT_TRUE(make_dirs(tree_path("C:\\WINNT\\Cluster")));
  EXPECT_EQ(local.setup_mvqd_dir(), 0u);
  EXPECT_TRUE(exists("C:\\WINNT\\Cluster\\MVQD"));
  EXPECT_EQ(local.setup_mvqd_dir(), 0u);
}

}  // namespace
