// The tools' steps on three harness nodes, each with its running one-node
// Microsoft cluster: renumbering through the nodes' registry roots, the
// product group and the time service type through the cluster API, the
// copy into every node's Tallowmere with its List branch, the clean-up.
#include "wyconfig_fixture.h"
#include "wyconfig_nodeid.h"
#include "wyconfig_os.h"
#include "wyconfig_tools.h"
#include "qdtest_seam.h"

using namespace qdwin;

namespace {

class WyconfigSteps : public WyconfigNodes {
 protected:
  qdtest::scoped_os<wyconfig_os_calls> os_{wyconfig_os, wyconfig_reset_os};
};

// NODE3 is node 1, NODE1 node 2, NODE2 node 3.
const int kPlace[4] = {0, 2, 3, 1};

TEST_F(WyconfigSteps, RenumberingMakesEachNodeItsPlaceInTheList) {
  // A group without PreferredOwners keeps having none.
  HKEY r = root(3), g1 = nullptr;
  ASSERT_EQ(0, RegOpenKeyExW(r, (L"Cluster\\Groups\\" + id_of(3, L"Groups", L"G1")).c_str(), 0, KEY_ALL_ACCESS, &g1));
  ASSERT_EQ(0, RegDeleteValueW(g1, L"PreferredOwners"));
  RegCloseKey(g1);
  RegCloseKey(r);
  ASSERT_EQ(0u, wyut_nodeid_setnode_id()) << error_log();
  for (int k = 1; k <= 3; ++k) {
    SCOPED_TRACE(k);
    const std::wstring id = std::to_wstring(kPlace[k]);
    EXPECT_EQ(sz(k, L"SYSTEM\\ControlSet001\\Services\\ClusSvc\\Parameters", L"NodeId"), id);
    EXPECT_EQ(keys(k, L"Cluster\\Nodes"), std::vector<std::wstring>{id});
    EXPECT_EQ(sz(k, L"Cluster\\Nodes\\" + id, L"NodeName"), L"NODE" + std::to_wstring(k));
    int preferred = 0;
    for (const std::wstring& g : keys(k, L"Cluster\\Groups")) {
      wyconfig_value v = value(k, L"Cluster\\Groups\\" + g, L"PreferredOwners");
      if (sz(k, L"Cluster\\Groups\\" + g, L"Name") == L"G1") {
        EXPECT_EQ(v.type, 0u);  // none stays none
      }
      if (v.type == 0) continue;
      ++preferred;
      EXPECT_EQ(multi(k, L"Cluster\\Groups\\" + g, L"PreferredOwners"), std::vector<std::wstring>{id});
    }
    EXPECT_GE(preferred, 1);
    for (const std::wstring& r : keys(k, L"Cluster\\Resources")) {
      if (value(k, L"Cluster\\Resources\\" + r, L"PossibleOwners").type != 0) {
        EXPECT_EQ(multi(k, L"Cluster\\Resources\\" + r, L"PossibleOwners"), std::vector<std::wstring>{id});
      }
    }
    for (const std::wstring& t : keys(k, L"Cluster\\ResourceTypes")) {
      if (value(k, L"Cluster\\ResourceTypes\\" + t, L"PossibleNodes").type != 0) {
        EXPECT_EQ(multi(k, L"Cluster\\ResourceTypes\\" + t, L"PossibleNodes"), std::vector<std::wstring>{id});
      }
    }
    std::vector<std::wstring> interfaces = keys(k, L"Cluster\\NetworkInterfaces");
    EXPECT_FALSE(interfaces.empty());
    for (const std::wstring& i : interfaces) EXPECT_EQ(sz(k, L"Cluster\\NetworkInterfaces\\" + i, L"Node"), id);
  }
}

TEST_F(WyconfigSteps, ANodeWithTwoNodeKeysIsLeftUntouchedAndTheOthersRenumbered) {
  HKEY r = root(3), made = nullptr;
  ASSERT_EQ(0, RegCreateKeyExW(r, L"Cluster\\Nodes\\9", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &made, nullptr));
  RegCloseKey(made);
  RegCloseKey(r);
  EXPECT_EQ(kWyconfigNodeKeys, wyut_nodeid_setnode_id());
  EXPECT_EQ(sz(3, L"SYSTEM\\ControlSet001\\Services\\ClusSvc\\Parameters", L"NodeId"), L"3");
  std::vector<std::wstring> nodes = keys(3, L"Cluster\\Nodes");
  std::sort(nodes.begin(), nodes.end());
  EXPECT_EQ(nodes, (std::vector<std::wstring>{L"3", L"9"}));
  EXPECT_EQ(keys(1, L"Cluster\\Nodes"), std::vector<std::wstring>{L"2"});
  EXPECT_EQ(keys(2, L"Cluster\\Nodes"), std::vector<std::wstring>{L"3"});
  std::string log = error_log();
  EXPECT_NE(log.find("ErrorCode:999991 ErrorMsg:more than one node, not supported File:"), std::string::npos) << log;
  EXPECT_NE(log.find("ErrorMsg:wyut_nodeid_setnode_id(). failed"), std::string::npos) << log;
}

// The product group's objects on node k, as the Microsoft cluster keeps them.
void expect_product_group(WyconfigNodes& t, int k, long persistent) {
  SCOPED_TRACE(k);
  EXPECT_EQ(t.id_of(k, L"Resources", L"Time Service"), L"");
  const std::wstring g = t.id_of(k, L"Groups", L"WYClusterGroup");
  ASSERT_NE(g, L"");
  EXPECT_EQ(t.dw(k, L"Cluster\\Groups\\" + g, L"PersistentState"), persistent);
  std::vector<std::wstring> contains = t.multi(k, L"Cluster\\Groups\\" + g, L"Contains");
  std::set<std::wstring> names;
  for (const std::wstring& r : contains) names.insert(t.sz(k, L"Cluster\\Resources\\" + r, L"Name"));
  EXPECT_EQ(names, (std::set<std::wstring>{L"WYClusterIPAddress", L"WYClusterName", L"WYTimeService"}));
  const std::wstring ip = L"Cluster\\Resources\\" + t.id_of(k, L"Resources", L"WYClusterIPAddress");
  EXPECT_EQ(t.sz(k, ip, L"Type"), L"IP Address");
  EXPECT_EQ(t.sz(k, ip + L"\\Parameters", L"Address"), L"127.0.0.200");
  EXPECT_EQ(t.sz(k, ip + L"\\Parameters", L"SubnetMask"), L"255.0.0.0");
  EXPECT_EQ(t.dw(k, ip + L"\\Parameters", L"EnableNetbios"), 1);
  EXPECT_EQ(t.sz(k, ip + L"\\Parameters", L"Network"), t.id_of(k, L"Networks", L"Public"));
  const std::wstring name = L"Cluster\\Resources\\" + t.id_of(k, L"Resources", L"WYClusterName");
  EXPECT_EQ(t.sz(k, name, L"Type"), L"Network Name");
  EXPECT_EQ(t.sz(k, name + L"\\Parameters", L"Name"), L"WYCLUSTER");
  EXPECT_EQ(t.multi(k, name, L"DependsOn"),
            std::vector<std::wstring>{t.id_of(k, L"Resources", L"WYClusterIPAddress")});
  EXPECT_EQ(t.sz(k, L"Cluster\\Resources\\" + t.id_of(k, L"Resources", L"WYTimeService"), L"Type"), L"wytimeserv");
  const std::wstring type = L"Cluster\\ResourceTypes\\wytimeserv";
  EXPECT_EQ(t.sz(k, type, L"DllName"), L"wyrs_timeserv_dll.dll");
  EXPECT_EQ(t.dw(k, type, L"LooksAlivePollInterval"), 60000);
  EXPECT_EQ(t.dw(k, type, L"IsAlivePollInterval"), 120000);
}

TEST_F(WyconfigSteps, ProductGroupAndTimeServiceTypeOnEveryNodeAndAgain) {
  ASSERT_EQ(0u, wyclustergroup(0)) << error_log();
  for (int k = 1; k <= 3; ++k) expect_product_group(*this, k, 0);
  std::wstring first = id_of(2, L"Groups", L"WYClusterGroup");
  ASSERT_EQ(0u, wyclustergroup(1)) << error_log();  // no Time Service left: straight on
  for (int k = 1; k <= 3; ++k) expect_product_group(*this, k, 1);
  EXPECT_NE(first, id_of(2, L"Groups", L"WYClusterGroup"));  // deleted and made anew
}

// The subtree every node has after a build from NODE3 (node 1).
void expect_subtree(WyconfigNodes& t) {
  const std::wstring T = L"Cluster\\Tallowmere";
  const std::wstring wy = t.id_of(3, L"Groups", L"WYClusterGroup");
  const std::wstring g1 = t.id_of(3, L"Groups", L"G1");
  const std::wstring r1 = t.id_of(3, L"Resources", L"R1");
  const std::wstring cluster_group = t.id_of(3, L"Groups", L"Cluster Group");
  const std::wstring public3 = t.id_of(3, L"Networks", L"Public");
  ASSERT_NE(wy, L"");
  ASSERT_NE(g1, L"");
  for (int k = 1; k <= 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(t.dw(k, T, L"TimeStamp"), 0);
    EXPECT_EQ(t.sz(k, T + L"\\Property", L"ClusterName"), L"WYCLUSTER");
    EXPECT_EQ(t.sz(k, T + L"\\Property", L"ClusterNameResource"), t.id_of(3, L"Resources", L"WYClusterName"));
    EXPECT_GE(t.dw(k, T + L"\\Property", L"MajorVersion"), 0);
    EXPECT_EQ(t.sz(k, T + L"\\Property\\Quorum", L"Path"), L"C:\\WINNT\\Cluster\\MSCS");
    const wchar_t* names[] = {L"NODE3", L"NODE1", L"NODE2"};
    const wchar_t* clusters[] = {L"CLUSTER3", L"CLUSTER1", L"CLUSTER2"};
    std::vector<std::wstring> nodes = t.keys(k, T + L"\\Property\\Nodes");
    std::sort(nodes.begin(), nodes.end());
    EXPECT_EQ(nodes, (std::vector<std::wstring>{L"1", L"2", L"3"}));
    for (int n = 1; n <= 3; ++n) {
      const std::wstring id = std::to_wstring(n);
      EXPECT_EQ(t.sz(k, T + L"\\Property\\Nodes\\" + id, L"NodeName"), names[n - 1]);
      EXPECT_EQ(t.dw(k, T + L"\\State\\Nodes\\" + id, L"State"), 1);
      EXPECT_EQ(t.sz(k, T + L"\\State\\Nodes\\" + id, L"SubClusterName"), clusters[n - 1]);
      EXPECT_TRUE(t.exists(k, T + L"\\List\\Nodes\\" + id));
      EXPECT_TRUE(t.exists(k, T + L"\\List\\GroupNodes\\" + g1 + L"\\" + id));
      EXPECT_TRUE(t.exists(k, T + L"\\List\\ResourceNodes\\" + r1 + L"\\" + id));
    }
    // Every node's own interface, its network the product's "Public".
    std::vector<std::wstring> interfaces = t.keys(k, T + L"\\Property\\NetworkInterfaces");
    EXPECT_EQ(interfaces.size(), 3u);
    for (int n = 1; n <= 3; ++n)
      for (const std::wstring& i : t.keys(n, L"Cluster\\NetworkInterfaces")) {
        EXPECT_EQ(t.sz(k, T + L"\\Property\\NetworkInterfaces\\" + i, L"Network"), public3);
        EXPECT_EQ(t.dw(k, T + L"\\State\\NetworkInterfaces\\" + i, L"State"), 0);
      }
    // The groups: the product's and G1, whose Contains lost the hidden ones.
    std::vector<std::wstring> groups = t.keys(k, T + L"\\Property\\Groups");
    std::sort(groups.begin(), groups.end());
    std::vector<std::wstring> want{wy, g1};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(groups, want);
    EXPECT_FALSE(t.exists(k, T + L"\\Property\\Groups\\" + cluster_group));
    EXPECT_EQ(t.multi(k, T + L"\\Property\\Groups\\" + g1, L"Contains"), std::vector<std::wstring>{r1});
    EXPECT_EQ(t.dw(k, T + L"\\State\\Groups\\" + g1, L"State"), 1);
    EXPECT_EQ(t.sz(k, T + L"\\State\\Groups\\" + g1, L"Node"), L"-1");
    EXPECT_EQ(t.dw(k, T + L"\\State\\Groups\\" + g1, L"Recache"), 1);
    EXPECT_EQ(t.dw(k, T + L"\\State\\Resources\\" + r1, L"State"), 3);
    EXPECT_EQ(t.value(k, T + L"\\State\\Resources\\" + r1, L"Group").type, qdwin::REG_SZ);
    EXPECT_EQ(t.dw(k, T + L"\\State\\Networks\\" + public3, L"State"), 3);
    for (const std::wstring& r : t.keys(k, T + L"\\Property\\Resources")) {
      std::wstring name = t.sz(k, T + L"\\Property\\Resources\\" + r, L"Name");
      EXPECT_NE(name.rfind(L"_Mervox_", 0), 0u) << wyconfig_to_utf8(name);
      EXPECT_NE(name, L"Cluster Name");
      EXPECT_NE(name, L"Cluster IP Address");
    }
    EXPECT_EQ(t.sz(k, T + L"\\Property\\Resources\\" + r1 + L"\\Parameters", L"Address"),
              t.sz(3, L"Cluster\\Resources\\" + r1 + L"\\Parameters", L"Address"));
    EXPECT_EQ(t.keys(k, T + L"\\List\\GroupResources\\" + g1), std::vector<std::wstring>{r1});
    EXPECT_EQ(t.keys(k, T + L"\\List\\GroupResources\\" + wy).size(), 3u);
  }
  // Alike on every node.
  EXPECT_EQ(t.tree(1, T), t.tree(3, T));
  EXPECT_EQ(t.tree(2, T), t.tree(3, T));
}

TEST_F(WyconfigSteps, RegistryBuildFillsEveryNodesSubtreeAlike) {
  ASSERT_EQ(0u, wyut_nodeid_setnode_id()) << error_log();
  uint32_t rc = wyregistry_func();
  // (The hives' save is the registry library's.)
  EXPECT_TRUE(rc == 0 || rc == 120) << rc << error_log();
  expect_subtree(*this);
  const std::wstring wy = id_of(3, L"Groups", L"WYClusterGroup");
  for (int k = 1; k <= 3; ++k)
    EXPECT_EQ(dw(k, L"Cluster\\Tallowmere\\Property\\Groups\\" + wy, L"PersistentState"), 1) << k;
  EXPECT_NE(error_log().find("ErrorCode:0 ErrorMsg: wyregistry execution started .......... File:"),
            std::string::npos);
}

}  // namespace
