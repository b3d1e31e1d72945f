// The tools' steps on three harness nodes, each with its running one-node
// Microsoft cluster: renumbering through the nodes' registry roots, the
// product group and the time service type through the cluster API, the
// copy into every node's Tallowmere with its List branch, the clean-up.
#include "wyconfig_expect.h"
#include "wyconfig_fixture.h"
#include "wyconfig_nodeid.h"
#include "wyconfig_os.h"
#include "wyconfig_tools.h"
#include "qdtest_seam.h"

using namespace qdwin;

namespace {

// Calls the step functions inside the test process while the nodes' clusters run, then reads the
// outcome back from the three registries through hives. Each test starts from a fixture set up
// anew, so the steps it depends on are called in its own body: the registry build comes after the
// renumbering. Expected numbers follow the order of wyconfig.txt, and the error log is checked or
// printed where a return value alone says too little.
class WyconfigSteps : public WyconfigNodes {
 protected:
  qdtest::scoped_os<wyconfig_os_calls> os_{wyconfig_os, wyconfig_reset_os};
};

// NODE3 is node 1, NODE1 node 2, NODE2 node 3.
const int kPlace[4] = {0, 2, 3, 1};

// The list order NODE3, NODE1, NODE2 gives the ids 1, 2, 3, so every node changes its id: 3
// becomes 1, 1 becomes 2, 2 becomes 3. As each cluster has one node, an owner list must end as
// that single id.
TEST_F(WyconfigSteps, RenumberingMakesEachNodeItsPlaceInTheList) {
  // A group without PreferredOwners keeps having none.
  HKEY r = hives.root(3), g1 = nullptr;
  ASSERT_EQ(0, RegOpenKeyExW(r, (L"Cluster\\Groups\\" + hives.id_of(3, L"Groups", L"G1")).c_str(), 0, KEY_ALL_ACCESS, &g1));
  // The assert also shows that G1 had the value, so its absence after the renumbering is no
  // accident of the set-up.
  ASSERT_EQ(0, RegDeleteValueW(g1, L"PreferredOwners"));
  RegCloseKey(g1);
  RegCloseKey(r);
  ASSERT_EQ(0u, wyut_nodeid_setnode_id()) << error_log();
  for (int k = 1; k <= 3; ++k) {
    SCOPED_TRACE(k);
    const std::wstring id = std::to_wstring(kPlace[k]);
    EXPECT_EQ(hives.sz(k, L"SYSTEM\\ControlSet001\\Services\\ClusSvc\\Parameters", L"NodeId"), id);
    // Comparing the whole key list proves that the old key is gone: NODE3 must hold 1 alone, not 1
    // and 3.
    EXPECT_EQ(hives.keys(k, L"Cluster\\Nodes"), std::vector<std::wstring>{id});
    EXPECT_EQ(hives.sz(k, L"Cluster\\Nodes\\" + id, L"NodeName"), L"NODE" + std::to_wstring(k));
    int preferred = 0;
    for (const std::wstring& g : hives.keys(k, L"Cluster\\Groups")) {
      wyconfig_value v = hives.value(k, L"Cluster\\Groups\\" + g, L"PreferredOwners");
      if (hives.sz(k, L"Cluster\\Groups\\" + g, L"Name") == L"G1") {
        EXPECT_EQ(v.type, 0u);  // none stays none
      }
      if (v.type == 0) continue;
      ++preferred;
      EXPECT_EQ(hives.multi(k, L"Cluster\\Groups\\" + g, L"PreferredOwners"), std::vector<std::wstring>{id});
    }
    // Some group other than G1 must supply a list, or the loop above would pass without comparing
    // one.
    EXPECT_GE(preferred, 1);
    for (const std::wstring& r : hives.keys(k, L"Cluster\\Resources")) {
      if (hives.value(k, L"Cluster\\Resources\\" + r, L"PossibleOwners").type != 0) {
        EXPECT_EQ(hives.multi(k, L"Cluster\\Resources\\" + r, L"PossibleOwners"), std::vector<std::wstring>{id});
      }
    }
    for (const std::wstring& t : hives.keys(k, L"Cluster\\ResourceTypes")) {
      if (hives.value(k, L"Cluster\\ResourceTypes\\" + t, L"PossibleNodes").type != 0) {
        EXPECT_EQ(hives.multi(k, L"Cluster\\ResourceTypes\\" + t, L"PossibleNodes"), std::vector<std::wstring>{id});
      }
    }
    std::vector<std::wstring> interfaces = hives.keys(k, L"Cluster\\NetworkInterfaces");
    EXPECT_FALSE(interfaces.empty());
    for (const std::wstring& i : interfaces) EXPECT_EQ(hives.sz(k, L"Cluster\\NetworkInterfaces\\" + i, L"Node"), id);
  }
}

// NODE3 comes first in the list, so its failure also shows that the step goes on to NODE1 and
// NODE2, which still get 2 and 3.
TEST_F(WyconfigSteps, ANodeWithTwoNodeKeysIsLeftUntouchedAndTheOthersRenumbered) {
  HKEY r = hives.root(3), made = nullptr;
  ASSERT_EQ(0, RegCreateKeyExW(r, L"Cluster\\Nodes\\9", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &made, nullptr));
  RegCloseKey(made);
  RegCloseKey(r);
  EXPECT_EQ(kWyconfigNodeKeys, wyut_nodeid_setnode_id());
  EXPECT_EQ(hives.sz(3, L"SYSTEM\\ControlSet001\\Services\\ClusSvc\\Parameters", L"NodeId"), L"3");
  std::vector<std::wstring> nodes = hives.keys(3, L"Cluster\\Nodes");
  std::sort(nodes.begin(), nodes.end());
  EXPECT_EQ(nodes, (std::vector<std::wstring>{L"3", L"9"}));
  EXPECT_EQ(hives.keys(1, L"Cluster\\Nodes"), std::vector<std::wstring>{L"2"});
  EXPECT_EQ(hives.keys(2, L"Cluster\\Nodes"), std::vector<std::wstring>{L"3"});
  std::string log = error_log();
  EXPECT_NE(log.find("ErrorCode:999991 ErrorMsg:more than one node, not supported File:"), std::string::npos) << log;
  EXPECT_NE(log.find("ErrorMsg:wyut_nodeid_setnode_id(). failed"), std::string::npos) << log;
}

TEST_F(WyconfigSteps, ProductGroupAndTimeServiceTypeOnEveryNodeAndAgain) {
  ASSERT_EQ(0u, wyclustergroup(0)) << error_log();
  for (int k = 1; k <= 3; ++k) expect_product_group(hives, k, 0);
  // The name stays the same across both runs; only the identifier tells a rebuilt group from one
  // left in place.
  std::wstring first = hives.id_of(2, L"Groups", L"WYClusterGroup");
  ASSERT_EQ(0u, wyclustergroup(1)) << error_log();  // no Time Service left: straight on
  for (int k = 1; k <= 3; ++k) expect_product_group(hives, k, 1);
  EXPECT_NE(first, hives.id_of(2, L"Groups", L"WYClusterGroup"));  // deleted and made anew
}

TEST_F(WyconfigSteps, RegistryBuildFillsEveryNodesSubtreeAlike) {
  ASSERT_EQ(0u, wyut_nodeid_setnode_id()) << error_log();
  uint32_t rc = wyregistry_func();
  // (The hives' save is the registry library's.)
  EXPECT_TRUE(rc == 0 || rc == 120) << rc << error_log();
  expect_subtree(hives);
  // The identifier comes from NODE3, first in the list, and must name the group in the product
  // subtree of all three nodes. dw gives -1 for a missing value, so an absent PersistentState
  // fails as well as a 0.
  const std::wstring wy = hives.id_of(3, L"Groups", L"WYClusterGroup");
  for (int k = 1; k <= 3; ++k)
    EXPECT_EQ(hives.dw(k, L"Cluster\\Tallowmere\\Property\\Groups\\" + wy, L"PersistentState"), 1) << k;
  EXPECT_NE(error_log().find("ErrorCode:0 ErrorMsg: wyregistry execution started .......... File:"),
            std::string::npos);
}

}  // namespace
