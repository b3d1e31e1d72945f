// The resource monitor on node 2 of three Windows nodes with MSCS: the
// probe DLL's resources online and offline (at once, pending, failing),
// their notifications and group states, Startup's refusal, a DllName
// outside the installation, LogEvent's inserts, the IsAlive polls (and
// the IsAlive that a FALSE LooksAlive asks for),
// PendingTimeout and Terminate, a separate monitor, a DLL that crashes its
// monitor and a monitor killed; the utility library's property search and
// worker threads.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mscs_nodes.h"
#include "qdtest.h"
#include "qdwin/cluster.h"
#include "qdwin/node.h"
#include "qdwin/resapi.h"

namespace {

using namespace qdwin;

class Resmon : public MscsNodes {
 protected:
  void SetUp() override {
    MscsNodes::SetUp();
    if (HasFatalFailure()) return;
    c_ = OpenCluster(L"NODE2");
    ASSERT_NE(c_, nullptr) << get_last_error();
  }
  void TearDown() override {
    if (c_) CloseCluster(c_);
    if (cluster_ && HasFailure()) std::cerr << "cluster.log of node 2:\n" << qdtest::read_file(cluster_log()) << "\n";
    MscsNodes::TearDown();
  }

  std::string cluster_log() {
    std::string out;
    map_path_on(cluster_->node_dir(2), "C:\\WINNT\\Cluster\\cluster.log", &out);
    return out;
  }
  std::string probe_log() { return qdtest::read_file(cluster_->log_dir(2) + "/resdll_probe.log"); }

  // A DWORD value of the resource's key (common) or of its Parameters.
  static void set_dword(HRESOURCE r, const wchar_t* name, DWORD v, bool parameter = true) {
    HKEY key = GetClusterResourceKey(r, KEY_ALL_ACCESS);
    ASSERT_NE(key, nullptr);
    HKEY target = key;
    if (parameter) {
      ASSERT_EQ(ClusterRegCreateKey(key, L"Parameters", 0, KEY_ALL_ACCESS, nullptr, &target, nullptr), 0);
    }
    EXPECT_EQ(ClusterRegSetValue(target, name, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4), 0u);
    if (parameter) ClusterRegCloseKey(target);
    ClusterRegCloseKey(key);
  }
  static int32_t state(HRESOURCE r) { return GetClusterResourceState(r, nullptr, nullptr, nullptr, nullptr); }
  static bool reaches(HRESOURCE r, int32_t s, int ms = 10000) {
    return qdtest::wait_until([&] { return state(r) == s; }, ms);
  }
  // A group's state follows its resources' once its transition ended.
  static bool greaches(HGROUP g, int32_t st, int ms = 5000) {
    return qdtest::wait_until([&] { return GetClusterGroupState(g, nullptr, nullptr) == st; }, ms);
  }

  // The resource monitors of node n: process ids whose command line begins
  // with "resrcmon".
  std::vector<pid_t> monitors(int n) {
    std::vector<pid_t> out;
    const std::string want = "QD_INSTANCE_DIR=" + cluster_->node_dir(n);
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string pid = e.path().filename();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmd = qdtest::read_file("/proc/" + pid + "/cmdline");
      if (cmd.rfind("resrcmon", 0) != 0) continue;
      std::string env = qdtest::read_file("/proc/" + pid + "/environ");
      if (env.find(want + std::string(1, '\0')) != std::string::npos) out.push_back(pid_t(std::stoi(pid)));
    }
    return out;
  }

  // Whether a state change of name comes on the port within ms.
  static bool changed(HCHANGE port, const std::wstring& name, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      wchar_t buf[256];
      DWORD chars = 256, filter = 0;
      DWORD_PTR key = 0;
      if (GetClusterNotify(port, &key, &filter, buf, &chars, 100) != 0) continue;
      if (filter == CLUSTER_CHANGE_RESOURCE_STATE && std::wstring(buf, chars) == name) return true;
    }
    return false;
  }

  HCLUSTER c_ = nullptr;
};

TEST_F(Resmon, ProbeOnlineOfflineStartupRefusalAndForeignDll) {
  ASSERT_EQ(CreateClusterResourceType(c_, L"probetype", L"probetype", L"resdll_probe.dll", 60000, 120000), 0u);
  HGROUP g1 = CreateClusterGroup(c_, L"G1");
  ASSERT_NE(g1, nullptr);
  HRESOURCE p = CreateClusterResource(g1, L"P", L"probetype", 0);
  ASSERT_NE(p, nullptr) << get_last_error();
  set_dword(p, L"PendMs", 1000);
  set_dword(p, L"LogInsert", 7);
  HCHANGE port = CreateClusterNotifyPort(nullptr, c_, CLUSTER_CHANGE_RESOURCE_STATE | CLUSTER_CHANGE_GROUP_STATE, 1);
  ASSERT_NE(port, nullptr);

  EXPECT_EQ(OnlineClusterResource(p), 997u);
  EXPECT_EQ(state(p), ClusterResourceOnlinePending);
  EXPECT_TRUE(changed(port, L"P", 5000));
  ASSERT_TRUE(reaches(p, ClusterResourceOnline));
  EXPECT_TRUE(changed(port, L"P", 5000));
  EXPECT_TRUE(greaches(g1, ClusterGroupOnline));
  // The monitor: its command line, LogEvent's insert formatted.
  std::vector<pid_t> mons = monitors(2);
  ASSERT_EQ(mons.size(), 1u);
  EXPECT_NE(qdtest::read_file(cluster_log()).find("P: level 2: Online service sanity check failed! ResourceId = 7.\n"),
            std::string::npos);

  // G1's common properties searched by the utility library.
  std::vector<char> list(4096);
  DWORD bytes = 0, v = 99;
  ASSERT_EQ(ClusterGroupControl(g1, nullptr, CLUSCTL_GROUP_GET_COMMON_PROPERTIES, nullptr, 0, list.data(),
                                DWORD(list.size()), &bytes), 0u);
  EXPECT_EQ(ResUtilFindDwordProperty(list.data(), bytes, L"persistentstate", &v), 0u);
  EXPECT_LE(v, 1u);
  EXPECT_EQ(ResUtilFindDwordProperty(list.data(), bytes, L"Nosuch", &v), 2u);
  EXPECT_EQ(ResUtilFindDwordProperty(list.data(), 6, L"PersistentState", &v), 13u);

  // Controls: the DLL's answer, else (1, or no type entry) the cluster's.
  wchar_t name[16];
  bytes = 99;
  EXPECT_EQ(ClusterResourceControl(p, nullptr, CLUSCTL_RESOURCE_UNKNOWN, nullptr, 0, nullptr, 0, &bytes), 0u);
  EXPECT_EQ(bytes, 0u);
  EXPECT_NE(probe_log().find("P ResourceControl"), std::string::npos);
  ASSERT_EQ(ClusterResourceControl(p, nullptr, CLUSCTL_RESOURCE_GET_NAME, nullptr, 0, name, sizeof name, &bytes), 0u);
  EXPECT_EQ(std::wstring(name), L"P");
  EXPECT_EQ(ClusterResourceTypeControl(c_, L"probetype", nullptr, CLUSCTL_RESOURCE_TYPE_GET_COMMON_PROPERTIES, nullptr,
                                       0, list.data(), DWORD(list.size()), &bytes), 0u);
  EXPECT_EQ(ResUtilFindDwordProperty(list.data(), bytes, L"IsAlivePollInterval", &v), 0u);
  EXPECT_EQ(v, 120000u);

  // A status after Offline ended is dropped.
  set_dword(p, L"LateStatus", 100);
  EXPECT_EQ(OfflineClusterResource(p), 997u);
  EXPECT_EQ(state(p), ClusterResourceOfflinePending);
  ASSERT_TRUE(reaches(p, ClusterResourceOffline));
  EXPECT_TRUE(greaches(g1, ClusterGroupOffline));
  EXPECT_TRUE(qdtest::wait_until([&] { return probe_log().find("P late-status 0") != std::string::npos; }, 5000));
  EXPECT_EQ(state(p), ClusterResourceOffline);

  // A second type on the DLL, refused by its Startup (126): one Startup
  // per type, and its resource fails with the line in the log.
  ASSERT_EQ(CreateClusterResourceType(c_, L"othertype", L"othertype", L"resdll_probe.dll", 60000, 120000), 0u);
  HGROUP g2 = CreateClusterGroup(c_, L"G2");
  HRESOURCE q = CreateClusterResource(g2, L"Q", L"othertype", 0);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(OnlineClusterResource(q), 997u);
  ASSERT_TRUE(reaches(q, ClusterResourceFailed));
  EXPECT_TRUE(greaches(g2, ClusterGroupFailed));
  EXPECT_NE(qdtest::read_file(cluster_log()).find("Startup of type othertype (resdll_probe.dll) failed, error 126"),
            std::string::npos);
  std::string plog = probe_log();
  EXPECT_EQ(plog.find("Startup probetype"), plog.rfind("Startup probetype"));

  // A DllName naming a file outside the installation: a working copy of
  // the probe put there is never loaded.
  std::string evil;
  ASSERT_EQ(map_path_on(cluster_->node_dir(2), "C:\\x\\evil.dll", &evil), 0u);
  std::filesystem::create_directories(std::filesystem::path(evil).parent_path());
  std::filesystem::copy_file(qdwin::install_dir() + "/lib/libresdll_probe.so", evil);
  ASSERT_EQ(CreateClusterResourceType(c_, L"probeevil", L"probeevil", L"C:\\x\\evil.dll", 60000, 120000), 0u);
  HRESOURCE e = CreateClusterResource(g2, L"E", L"probeevil", 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(OnlineClusterResource(e), 997u);
  ASSERT_TRUE(reaches(e, ClusterResourceFailed));
  EXPECT_NE(qdtest::read_file(cluster_log()).find("\"C:\\x\\evil.dll\" is no library of the installation"),
            std::string::npos);
  EXPECT_EQ(qdtest::read_file("/proc/" + std::to_string(mons[0]) + "/maps").find("evil"), std::string::npos);

  // Open giving null: failed with its last error; never closed.
  HRESOURCE z = CreateClusterResource(g1, L"Z", L"probetype", 0);
  ASSERT_NE(z, nullptr);
  set_dword(z, L"OpenError", 1234);
  EXPECT_EQ(OnlineClusterResource(z), 997u);
  ASSERT_TRUE(reaches(z, ClusterResourceFailed));
  EXPECT_NE(qdtest::read_file(cluster_log()).find("Z: level 2: Open failed, error 1234"), std::string::npos);
  EXPECT_EQ(OfflineClusterResource(z), 997u);
  ASSERT_TRUE(reaches(z, ClusterResourceOffline));
  EXPECT_EQ(DeleteClusterResource(z), 0u);
  CloseClusterResource(z);

  // Deleted while its monitor holds it open (Close), a status coming
  // after the Close is dropped; then the type.
  set_dword(p, L"PendMs", 0);
  set_dword(p, L"LateStatus", 300);
  EXPECT_EQ(OnlineClusterResource(p), 997u);
  ASSERT_TRUE(reaches(p, ClusterResourceOnline));
  EXPECT_EQ(OfflineClusterResource(p), 997u);
  ASSERT_TRUE(reaches(p, ClusterResourceOffline));
  EXPECT_EQ(DeleteClusterResource(p), 0u);
  CloseClusterResource(p);
  EXPECT_TRUE(qdtest::wait_until([&] { return probe_log().find("P Close") != std::string::npos; }, 5000));
  EXPECT_TRUE(qdtest::wait_until([&] { return probe_log().find("P late-status 6") != std::string::npos; }, 5000))
      << probe_log();
  EXPECT_EQ(probe_log().find("Z "), std::string::npos);  // no entry call of Z's reached the DLL
  EXPECT_EQ(DeleteClusterResourceType(c_, L"probetype"), 0u);
  for (HRESOURCE r : {q, e}) CloseClusterResource(r);
  CloseClusterNotifyPort(port);
  CloseClusterGroup(g1);
  CloseClusterGroup(g2);
}

TEST_F(Resmon, PollsTimeoutsSeparateMonitorsAndMonitorDeath) {
  ASSERT_EQ(CreateClusterResourceType(c_, L"probefast", L"probefast", L"resdll_probe.dll", 50, 100), 0u);
  HCHANGE port = CreateClusterNotifyPort(nullptr, c_, CLUSTER_CHANGE_RESOURCE_STATE, 1);
  ASSERT_NE(port, nullptr);

  // IsAlive FALSE from its second poll: P fails, its group is partially
  // online with R still online.
  HGROUP g1 = CreateClusterGroup(c_, L"G1");
  HRESOURCE p = CreateClusterResource(g1, L"P", L"probefast", 0);
  HRESOURCE r = CreateClusterResource(g1, L"R", L"probefast", 0);
  ASSERT_TRUE(p && r);
  set_dword(p, L"FailAfter", 2);
  EXPECT_EQ(OnlineClusterGroup(g1, nullptr), 997u);
  ASSERT_TRUE(reaches(r, ClusterResourceOnline));
  ASSERT_TRUE(reaches(p, ClusterResourceFailed));
  EXPECT_TRUE(greaches(g1, ClusterGroupPartialOnline));
  EXPECT_TRUE(changed(port, L"P", 1000));
  EXPECT_NE(probe_log().find("P IsAlive"), std::string::npos);

  // IsAlive polled every 10 minutes: only a FALSE LooksAlive asks it.  L
  // (LooksAlive FALSE, IsAlive FALSE from its second call) fails, and its
  // group, L alone, is failed; K (LooksAlive TRUE) is never asked IsAlive.
  ASSERT_EQ(CreateClusterResourceType(c_, L"probelooks", L"probelooks", L"resdll_probe.dll", 50, 600000), 0u);
  HGROUP gl = CreateClusterGroup(c_, L"GL");
  HGROUP gk = CreateClusterGroup(c_, L"GK");
  HRESOURCE l = CreateClusterResource(gl, L"L", L"probelooks", 0);
  HRESOURCE k = CreateClusterResource(gk, L"K", L"probelooks", 0);
  ASSERT_TRUE(gl && gk && l && k);
  set_dword(l, L"LooksAlive", 0);
  set_dword(l, L"FailAfter", 2);
  set_dword(k, L"FailAfter", 1);
  EXPECT_EQ(OnlineClusterGroup(gk, nullptr), 997u);
  EXPECT_EQ(OnlineClusterGroup(gl, nullptr), 997u);
  ASSERT_TRUE(reaches(k, ClusterResourceOnline));
  ASSERT_TRUE(reaches(l, ClusterResourceFailed));
  EXPECT_TRUE(greaches(gl, ClusterGroupFailed));
  {
    const std::string log = probe_log();
    const size_t looked = log.find("L LooksAlive\n");
    ASSERT_NE(looked, std::string::npos) << log;
    EXPECT_NE(log.find("L IsAlive\n", looked), std::string::npos) << log;
    EXPECT_NE(log.find("K LooksAlive\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("K IsAlive"), std::string::npos) << log;
  }
  EXPECT_EQ(state(k), ClusterResourceOnline);
  EXPECT_TRUE(greaches(gk, ClusterGroupOnline));

  // Hanging in Online past PendingTimeout: Terminate reaches it.
  HGROUP g2 = CreateClusterGroup(c_, L"G2");
  HRESOURCE h = CreateClusterResource(g2, L"H", L"probefast", 0);
  ASSERT_NE(h, nullptr);
  set_dword(h, L"Hang", 1);
  set_dword(h, L"PendingTimeout", 2000, false);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(OnlineClusterResource(h), 997u);
  EXPECT_EQ(state(h), ClusterResourceOnlinePending);
  ASSERT_TRUE(reaches(h, ClusterResourceFailed, 15000));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1900));
  EXPECT_TRUE(qdtest::wait_until([&] { return probe_log().find("H Terminate") != std::string::npos; }, 5000));
  EXPECT_TRUE(greaches(g2, ClusterGroupFailed));

  // A separate monitor, and a DLL that crashes its own: clussvc and the
  // shared monitor go on; after three restarts it stays failed.
  HGROUP g3 = CreateClusterGroup(c_, L"G3");
  HRESOURCE s = CreateClusterResource(g3, L"S", L"probefast", CLUSTER_RESOURCE_SEPARATE_MONITOR);
  HRESOURCE x = CreateClusterResource(g3, L"X", L"probefast", CLUSTER_RESOURCE_SEPARATE_MONITOR);
  ASSERT_TRUE(s && x);
  EXPECT_EQ(OnlineClusterResource(s), 997u);
  ASSERT_TRUE(reaches(s, ClusterResourceOnline));
  EXPECT_EQ(monitors(2).size(), 2u);
  set_dword(x, L"Crash", 1);
  EXPECT_EQ(OnlineClusterResource(x), 997u);
  ASSERT_TRUE(reaches(x, ClusterResourceFailed));
  EXPECT_TRUE(qdtest::wait_until([&] {
    std::string log = probe_log();
    size_t n = 0;
    for (size_t at = log.find("X Online"); at != std::string::npos; at = log.find("X Online", at + 1)) ++n;
    return n == 4 && state(x) == ClusterResourceFailed;
  }, 15000)) << probe_log();
  EXPECT_TRUE(cluster_->clussvc_serves(2));
  EXPECT_EQ(state(s), ClusterResourceOnline);
  EXPECT_EQ(state(r), ClusterResourceOnline);

  // The shared monitor killed, W coming online on it: its resources fail,
  // a new monitor brings them online again.
  HGROUP g4 = CreateClusterGroup(c_, L"G4");
  HRESOURCE pw = CreateClusterResource(g4, L"W", L"probefast", 0);
  ASSERT_NE(pw, nullptr);
  set_dword(pw, L"PendMs", 3000);
  EXPECT_EQ(OnlineClusterResource(pw), 997u);
  ASSERT_TRUE(qdtest::wait_until([&] { return probe_log().find("W Online") != std::string::npos; }, 5000));
  EXPECT_EQ(state(pw), ClusterResourceOnlinePending);
  std::vector<pid_t> before = monitors(2);
  ASSERT_EQ(before.size(), 2u);
  pid_t shared = 0;
  const std::string shared_line = std::string("resrcmon") + '\0' + "-monitor" + '\0' + "0" + '\0';
  for (pid_t m : before)
    if (qdtest::read_file("/proc/" + std::to_string(m) + "/cmdline") == shared_line) shared = m;
  ASSERT_NE(shared, 0);
  ASSERT_EQ(kill(shared, SIGKILL), 0);
  ASSERT_TRUE(reaches(r, ClusterResourceFailed, 5000));
  EXPECT_EQ(state(s), ClusterResourceOnline);  // its own monitor lives on
  ASSERT_TRUE(reaches(r, ClusterResourceOnline));
  ASSERT_TRUE(reaches(pw, ClusterResourceOnline));
  EXPECT_TRUE(qdtest::wait_until([&] {
    std::string log = probe_log();
    return log.find("W Online") != log.rfind("W Online");  // asked again in the new monitor
  }, 5000)) << probe_log();
  EXPECT_TRUE(greaches(g4, ClusterGroupOnline));
  std::vector<pid_t> after = monitors(2);
  EXPECT_EQ(after.size(), 2u);
  for (pid_t m : after) EXPECT_NE(m, shared);
  EXPECT_EQ(state(p), ClusterResourceFailed);  // was failed: not restarted
  // mscsctl's list: each DLL resource's monitor and its last report.
  std::string listed;
  ASSERT_EQ(on(1, qdtest::bin("mscsctl"), {"\\\\NODE2", "list"}, &listed), 0);
  pid_t shared_now = 0;
  for (pid_t m : after)
    if (qdtest::read_file("/proc/" + std::to_string(m) + "/cmdline") == shared_line) shared_now = m;
  EXPECT_NE(listed.find("resource R online G1 monitor " + std::to_string(shared_now) + " reported online\n"),
            std::string::npos) << listed;
  EXPECT_NE(listed.find("resource P failed G1 monitor - reported failed\n"), std::string::npos) << listed;
  EXPECT_NE(listed.find("resource Cluster Name online Cluster Group\n"), std::string::npos) << listed;
  // Offline, a failed resource is offline.
  EXPECT_EQ(OfflineClusterResource(p), 997u);
  EXPECT_TRUE(reaches(p, ClusterResourceOffline));

  CloseClusterNotifyPort(port);
  for (HRESOURCE res : {p, r, h, s, x, pw, l, k}) CloseClusterResource(res);
  for (HGROUP g : {g1, g2, g3, g4, gl, gk}) CloseClusterGroup(g);
}

// The utility library's workers: terminate waits for the thread's end.
TEST(ResUtils, WorkersEndOnTerminate) {
  struct run {
    std::atomic<int> polls{0};
    std::atomic<bool> ended{false};
  } st;
  CLUS_WORKER w{};
  ClusWorkerTerminate(&w);  // never started: at once
  ASSERT_EQ(ClusWorkerCreate(&w, [](CLUS_WORKER* worker, void* p) -> DWORD {
              auto* s = static_cast<run*>(p);
              while (!ClusWorkerCheckTerminate(worker) && s->polls < 100000) {
                ++s->polls;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
              s->ended = true;
              return 0;
            }, &st), 0u);
  ASSERT_TRUE(qdtest::wait_until([&] { return st.polls > 3; }, 5000));
  ClusWorkerTerminate(&w);
  EXPECT_TRUE(st.ended);
  EXPECT_EQ(w.hThread, nullptr);
  EXPECT_TRUE(ClusWorkerCheckTerminate(&w));
  ClusWorkerTerminate(&w);  // ended: at once
}

}  // namespace
