// What the tools' tests expect of the nodes' hives after a build from
// NODE3 (node 1 of the list NODE3, NODE1, NODE2), read through each node's
// registry with the hive under HKLM\Cluster.
#pragma once

#include "wyconfig_fixture.h"

// The product group's objects on node k, as the Microsoft cluster keeps them.
inline void expect_product_group(wyconfig_reader& t, int k, long persistent) {
  // Callers pass k from a loop over the nodes, so the trace puts the node number into every
  // failure message below.
  SCOPED_TRACE(k);
  // An empty id is how the reader answers for a name it does not find, so this asks that no
  // resource called "Time Service" is left on the node.
  EXPECT_EQ(t.id_of(k, L"Resources", L"Time Service"), L"");
  const std::wstring g = t.id_of(k, L"Groups", L"WYClusterGroup");
  // With an empty id the paths below would point at the Groups key itself, so the check ends here.
  // ASSERT returns from this function only, and the caller goes on with its next node.
  ASSERT_NE(g, L"");
  EXPECT_EQ(t.dw(k, L"Cluster\\Groups\\" + g, L"PersistentState"), persistent);
  std::vector<std::wstring> contains = t.multi(k, L"Cluster\\Groups\\" + g, L"Contains");
  // Contains holds resource ids, so each is turned into its name through node k's own Resources
  // key. The set makes the order of the entries irrelevant.
  std::set<std::wstring> names;
  for (const std::wstring& r : contains) names.insert(t.sz(k, L"Cluster\\Resources\\" + r, L"Name"));
  EXPECT_EQ(names, (std::set<std::wstring>{L"WYClusterIPAddress", L"WYClusterName", L"WYTimeService"}));
  const std::wstring ip = L"Cluster\\Resources\\" + t.id_of(k, L"Resources", L"WYClusterIPAddress");
  EXPECT_EQ(t.sz(k, ip, L"Type"), L"IP Address");
  EXPECT_EQ(t.sz(k, ip + L"\\Parameters", L"Address"), L"127.0.0.200");
  EXPECT_EQ(t.sz(k, ip + L"\\Parameters", L"SubnetMask"), L"255.0.0.0");
  EXPECT_EQ(t.dw(k, ip + L"\\Parameters", L"EnableNetbios"), 1);
  // The Network parameter is the id of the network and not the "Public" written in the address
  // line. It is looked up on node k itself, since this part of the hive is that node's own
  // cluster.
  EXPECT_EQ(t.sz(k, ip + L"\\Parameters", L"Network"), t.id_of(k, L"Networks", L"Public"));
  const std::wstring name = L"Cluster\\Resources\\" + t.id_of(k, L"Resources", L"WYClusterName");
  EXPECT_EQ(t.sz(k, name, L"Type"), L"Network Name");
  EXPECT_EQ(t.sz(k, name + L"\\Parameters", L"Name"), L"WYCLUSTER");
  // DependsOn must hold exactly one entry, the id of the IP address resource; a second dependency
  // would fail the comparison too.
  EXPECT_EQ(t.multi(k, name, L"DependsOn"),
            std::vector<std::wstring>{t.id_of(k, L"Resources", L"WYClusterIPAddress")});
  EXPECT_EQ(t.sz(k, L"Cluster\\Resources\\" + t.id_of(k, L"Resources", L"WYTimeService"), L"Type"), L"wytimeserv");
  const std::wstring type = L"Cluster\\ResourceTypes\\wytimeserv";
  EXPECT_EQ(t.sz(k, type, L"DllName"), L"wyrs_timeserv_dll.dll");
  EXPECT_EQ(t.dw(k, type, L"LooksAlivePollInterval"), 60000);
  EXPECT_EQ(t.dw(k, type, L"IsAlivePollInterval"), 120000);
}

// The subtree every node has after a build from NODE3 (node 1).
inline void expect_subtree(wyconfig_reader& t) {
  const std::wstring T = L"Cluster\\Tallowmere";
  // These ids are all read from NODE3 and then expected on every node, because the product subtree
  // is built there and copied. Looking them up on node k would compare against that node's own
  // Microsoft ids.
  const std::wstring wy = t.id_of(3, L"Groups", L"WYClusterGroup");
  const std::wstring g1 = t.id_of(3, L"Groups", L"G1");
  const std::wstring r1 = t.id_of(3, L"Resources", L"R1");
  const std::wstring cluster_group = t.id_of(3, L"Groups", L"Cluster Group");
  const std::wstring public3 = t.id_of(3, L"Networks", L"Public");
  // Both ids become parts of key paths below. An empty one would shorten a path to its parent key
  // and give misleading failures.
  ASSERT_NE(wy, L"");
  ASSERT_NE(g1, L"");
  for (int k = 1; k <= 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(t.dw(k, T, L"TimeStamp"), 0);
    EXPECT_EQ(t.sz(k, T + L"\\Property", L"ClusterName"), L"WYCLUSTER");
    EXPECT_EQ(t.sz(k, T + L"\\Property", L"ClusterNameResource"), t.id_of(3, L"Resources", L"WYClusterName"));
    EXPECT_GE(t.dw(k, T + L"\\Property", L"MajorVersion"), 0);
    EXPECT_EQ(t.sz(k, T + L"\\Property\\Quorum", L"Path"), L"C:\\WINNT\\Cluster\\MSCS");
    // k counts machines, while n is the product's node id, which is the position in the node list.
    // So names[0] and clusters[0] belong to id 1: key Nodes\1 must hold NODE3 and CLUSTER3 on
    // every machine.
    const wchar_t* names[] = {L"NODE3", L"NODE1", L"NODE2"};
    const wchar_t* clusters[] = {L"CLUSTER3", L"CLUSTER1", L"CLUSTER2"};
    // Sorted before comparing, so the test does not depend on the order in which keys are
    // enumerated.
    std::vector<std::wstring> nodes = t.keys(k, T + L"\\Property\\Nodes");
    std::sort(nodes.begin(), nodes.end());
    EXPECT_EQ(nodes, (std::vector<std::wstring>{L"1", L"2", L"3"}));
    for (int n = 1; n <= 3; ++n) {
      const std::wstring id = std::to_wstring(n);
      EXPECT_EQ(t.sz(k, T + L"\\Property\\Nodes\\" + id, L"NodeName"), names[n - 1]);
      EXPECT_EQ(t.dw(k, T + L"\\State\\Nodes\\" + id, L"State"), 1);
      EXPECT_EQ(t.sz(k, T + L"\\State\\Nodes\\" + id, L"SubClusterName"), clusters[n - 1]);
      EXPECT_TRUE(t.exists(k, T + L"\\List\\Nodes\\" + id));
      // Group G1 and resource R1 are expected to list every product node, not just NODE3, where
      // they come from.
      EXPECT_TRUE(t.exists(k, T + L"\\List\\GroupNodes\\" + g1 + L"\\" + id));
      EXPECT_TRUE(t.exists(k, T + L"\\List\\ResourceNodes\\" + r1 + L"\\" + id));
    }
    // Every node's own interface, its network the product's "Public".
    std::vector<std::wstring> interfaces = t.keys(k, T + L"\\Property\\NetworkInterfaces");
    EXPECT_EQ(interfaces.size(), 3u);
    for (int n = 1; n <= 3; ++n)
      for (const std::wstring& i : t.keys(n, L"Cluster\\NetworkInterfaces")) {
        // The interface ids come from hive n, but the network expected is NODE3's id for "Public",
        // even for the interfaces of NODE1 and NODE2. A copy that kept node n's own network id
        // would fail here.
        EXPECT_EQ(t.sz(k, T + L"\\Property\\NetworkInterfaces\\" + i, L"Network"), public3);
        EXPECT_EQ(t.dw(k, T + L"\\State\\NetworkInterfaces\\" + i, L"State"), 0);
      }
    // The groups: the product's and G1, whose Contains lost the hidden ones.
    std::vector<std::wstring> groups = t.keys(k, T + L"\\Property\\Groups");
    std::sort(groups.begin(), groups.end());
    // WYClusterGroup is one of NODE3's groups and so belongs to this list. The whole lists are
    // compared, so a group brought in from another node fails as well as a missing one.
    std::vector<std::wstring> want;  // every group of NODE3 but Cluster Group
    for (const std::wstring& g : t.keys(3, L"Cluster\\Groups"))
      if (g != cluster_group) want.push_back(g);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(groups, want);
    EXPECT_FALSE(t.exists(k, T + L"\\Property\\Groups\\" + cluster_group));
    EXPECT_EQ(t.multi(k, T + L"\\Property\\Groups\\" + g1, L"Contains"), std::vector<std::wstring>{r1});
    EXPECT_EQ(t.dw(k, T + L"\\State\\Groups\\" + g1, L"State"), 1);
    // Node is the text "-1", read as a string, while State and Recache beside it are numbers.
    EXPECT_EQ(t.sz(k, T + L"\\State\\Groups\\" + g1, L"Node"), L"-1");
    EXPECT_EQ(t.dw(k, T + L"\\State\\Groups\\" + g1, L"Recache"), 1);
    EXPECT_EQ(t.dw(k, T + L"\\State\\Resources\\" + r1, L"State"), 3);
    // Only the type is checked here. A value that was not written reads as type 0, so this shows
    // that Group exists and is a string, whatever it holds.
    EXPECT_EQ(t.value(k, T + L"\\State\\Resources\\" + r1, L"Group").type, qdwin::REG_SZ);
    EXPECT_EQ(t.dw(k, T + L"\\State\\Networks\\" + public3, L"State"), 3);
    for (const std::wstring& r : t.keys(k, T + L"\\Property\\Resources")) {
      std::wstring name = t.sz(k, T + L"\\Property\\Resources\\" + r, L"Name");
      // With start position 0, rfind can only match at the very beginning, so it returns 0 just
      // for names that start with the prefix. A name with "_Mervox_" further in gives npos and
      // passes.
      EXPECT_NE(name.rfind(L"_Mervox_", 0), 0u) << wyconfig_to_utf8(name);
      EXPECT_NE(name, L"Cluster Name");
      EXPECT_NE(name, L"Cluster IP Address");
    }
    EXPECT_EQ(t.sz(k, T + L"\\Property\\Resources\\" + r1 + L"\\Parameters", L"Address"),
              t.sz(3, L"Cluster\\Resources\\" + r1 + L"\\Parameters", L"Address"));
    EXPECT_EQ(t.keys(k, T + L"\\List\\GroupResources\\" + g1), std::vector<std::wstring>{r1});
    // The three are the resources that expect_product_group names: the IP address, the network
    // name and the time service.
    EXPECT_EQ(t.keys(k, T + L"\\List\\GroupResources\\" + wy).size(), 3u);
  }
  // Alike on every node.
  EXPECT_EQ(t.tree(1, T), t.tree(3, T));
  // Both other nodes are compared with NODE3, which makes them equal to each other too. The whole
  // trees are compared, so a difference in a value that no check above names is still found.
  EXPECT_EQ(t.tree(2, T), t.tree(3, T));
}

