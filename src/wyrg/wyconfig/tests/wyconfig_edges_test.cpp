// The edge cases of the tools' steps on three harness nodes with their
// running Microsoft clusters: the address line, a type still in use, the
// filtered lists, a long Contains, the schema file, the clean-up's
// mappings, and a build that fails on its second node.
#include "qdtest_seam.h"
#include "wyconfig_expect.h"
#include "wyconfig_fixture.h"
#include "wyconfig_nodeid.h"
#include "wyconfig_os.h"
#include "wyconfig_tools.h"

using namespace qdwin;

namespace {

class WyconfigEdges : public WyconfigNodes {
 protected:
  qdtest::scoped_os<wyconfig_os_calls> os_{wyconfig_os, wyconfig_reset_os};

  // A group of NODE3 with resources of the type (names as given).
  void make_group(const wchar_t* group, const std::vector<std::wstring>& resources,
                  const wchar_t* type = L"IP Address") {
    HCLUSTER c = OpenCluster(L"NODE3");
    ASSERT_TRUE(c);
    HGROUP g = OpenClusterGroup(c, group);
    if (!g) g = CreateClusterGroup(c, group);
    ASSERT_TRUE(g) << get_last_error();
    for (const std::wstring& r : resources) {
      HRESOURCE h = CreateClusterResource(g, r.c_str(), type, 0);
      ASSERT_TRUE(h) << get_last_error();
      CloseClusterResource(h);
    }
    CloseClusterGroup(g);
    CloseCluster(c);
  }
  void depend(const wchar_t* resource, const wchar_t* on) {
    HCLUSTER c = OpenCluster(L"NODE3");
    HRESOURCE r = OpenClusterResource(c, resource), o = OpenClusterResource(c, on);
    ASSERT_TRUE(r && o);
    ASSERT_EQ(0u, AddClusterResourceDependency(r, o));
    CloseClusterResource(r);
    CloseClusterResource(o);
    CloseCluster(c);
  }
  // A value of node k's registry set or taken out.
  void set_value(int k, const std::wstring& path, const wchar_t* name, DWORD type, const std::vector<BYTE>& data) {
    HKEY r = hives.root(k), key = nullptr;
    ASSERT_EQ(0, RegCreateKeyExW(r, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
    ASSERT_EQ(0, RegSetValueExW(key, name, 0, type, data.data(), static_cast<DWORD>(data.size())));
    RegCloseKey(key);
    RegCloseKey(r);
  }
  void delete_value(int k, const std::wstring& path, const wchar_t* name) {
    HKEY r = hives.root(k), key = nullptr;
    ASSERT_EQ(0, RegOpenKeyExW(r, path.c_str(), 0, KEY_ALL_ACCESS, &key));
    ASSERT_EQ(0, RegDeleteValueW(key, name));
    RegCloseKey(key);
    RegCloseKey(r);
  }
};

TEST_F(WyconfigEdges, AddressLineAndATypeStillInUse) {
  // Line 2 without colons: no network, the group stays as far as it was made.
  write_config({"WYCLUSTER", "127.0.0.200", "NODE3", "NODE1", "NODE2"});
  EXPECT_NE(0u, wyclustergroup(0));
  EXPECT_NE(error_log().find("ErrorMsg:create_wyclustergroup() failed"), std::string::npos) << error_log();
  EXPECT_NE(hives.id_of(3, L"Groups", L"WYClusterGroup"), L"");
  EXPECT_EQ(hives.id_of(1, L"Groups", L"WYClusterGroup"), L"");  // the run ended on the first node
  // A fourth field is ignored; the next run removes the half-made group;
  // a resource of wytimeserv outside the group keeps the type (145).
  make_group(L"G1", {L"Other"}, L"wytimeserv");
  write_config({"WYCLUSTER", "127.0.0.200:255.0.0.0:Public:extra", "NODE3", "NODE1", "NODE2"});
  ASSERT_EQ(0u, wyclustergroup(0)) << error_log();
  for (int k = 1; k <= 3; ++k) expect_product_group(hives, k, 0);
  EXPECT_NE(hives.id_of(3, L"Resources", L"Other"), L"");
  // Fewer than three lines: nothing is done.
  write_config({"WYCLUSTER", "127.0.0.200:255.0.0.0:Public"});
  EXPECT_EQ(13u, wyclustergroup(0));
}

TEST_F(WyconfigEdges, ListsLoseEveryHiddenResourceAndLongListsAreCopiedWhole) {
  make_group(L"G2", {L"_Mervox_c"});  // every resource hidden
  std::vector<std::wstring> many;
  for (int i = 0; i < 20; ++i) many.push_back(L"R3_" + std::to_wstring(i));
  make_group(L"G3", many);  // a Contains of 20 identifiers, over 1200 bytes
  make_group(L"G1", {L"R2"});
  depend(L"R1", L"_Mervox_a");  // only a hidden one: not copied
  depend(L"R2", L"_Mervox_a");  // two hidden ones and R1: R1 stays
  depend(L"R2", L"R1");
  depend(L"R2", L"_Mervox_b");
  ASSERT_EQ(0u, wyut_nodeid_setnode_id());
  uint32_t rc = wyregistry_func();
  ASSERT_EQ(0u, rc) << error_log();
  const std::wstring P = L"Cluster\\Tallowmere\\Property\\";
  const std::wstring g2 = hives.id_of(3, L"Groups", L"G2"), g3 = hives.id_of(3, L"Groups", L"G3");
  const std::wstring r1 = hives.id_of(3, L"Resources", L"R1"), r2 = hives.id_of(3, L"Resources", L"R2");
  for (int k = 1; k <= 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(hives.value(k, P + L"Groups\\" + g2, L"Contains").type, 0u);  // left empty: not written
    EXPECT_TRUE(hives.exists(k, L"Cluster\\Tallowmere\\List\\GroupResources\\" + g2));
    EXPECT_TRUE(hives.keys(k, L"Cluster\\Tallowmere\\List\\GroupResources\\" + g2).empty());
    EXPECT_EQ(hives.multi(k, P + L"Groups\\" + g3, L"Contains").size(), 20u);
    EXPECT_EQ(hives.keys(k, L"Cluster\\Tallowmere\\List\\GroupResources\\" + g3).size(), 20u);
    EXPECT_EQ(hives.value(k, P + L"Resources\\" + r1, L"DependsOn").type, 0u);
    EXPECT_EQ(hives.multi(k, P + L"Resources\\" + r2, L"DependsOn"), std::vector<std::wstring>{r1});
  }
}

TEST_F(WyconfigEdges, SchemaFileMissingOrWithoutQuorum) {
  std::remove((config_dir() + "wyschema.txt").c_str());
  EXPECT_EQ(2u, wyregistry_func());
  EXPECT_NE(error_log().find("ErrorCode:2 ErrorMsg:Unable to open wyschema.txt file"), std::string::npos);
  EXPECT_NE(error_log().find("ErrorMsg:createschema() failed"), std::string::npos);
  ASSERT_TRUE(qdtest::write_file(config_dir() + "wyschema.txt", "Tallowmere Tallowmere\\Property\n"));
  EXPECT_EQ(2u, wyregistry_func());
  EXPECT_NE(error_log().find("ErrorMsg:enum_and_set_values() failed"), std::string::npos) << error_log();
  EXPECT_FALSE(qdtest::exists(cluster_->node_dir(3) + "/drive/C/WINNT/Cluster/MVQD/Cluster"));
}

TEST_F(WyconfigEdges, AFailureWhileCopyingToTheSecondNodeLeavesTheHivesUnsaved) {
  // NODE1 (the second node line) has an interface without its network.
  delete_value(1, L"Cluster\\NetworkInterfaces\\" + hives.keys(1, L"Cluster\\NetworkInterfaces")[0], L"Network");
  EXPECT_NE(0u, wyregistry_func());
  EXPECT_NE(error_log().find("ErrorMsg:set_netwrkintf_information() failed"), std::string::npos) << error_log();
  EXPECT_TRUE(hives.exists(3, L"Cluster\\Tallowmere\\Property\\Nodes\\3"));  // the first node's copy stands
  for (int k = 1; k <= 3; ++k)
    EXPECT_FALSE(qdtest::exists(cluster_->node_dir(k) + "/drive/C/WINNT/Cluster/MVQD/Cluster")) << k;
}

TEST_F(WyconfigEdges, CleanUpMappingsOnOneNode) {
  // NODE2's hive with a product subtree made by hand: two Microsoft groups
  // named "Twin", a product group without Contains and one whose name
  // matches no Microsoft group.
  const std::wstring twin_a = L"aaaa-twin", twin_b = L"zzzz-twin";
  for (const std::wstring& g : {twin_a, twin_b}) {
    set_value(2, L"Cluster\\Groups\\" + g, L"Name", REG_SZ, wyconfig_sz_bytes(L"Twin"));
    set_value(2, L"Cluster\\Groups\\" + g, L"PersistentState", REG_DWORD, {1, 0, 0, 0});
  }
  const std::wstring T = L"Cluster\\Tallowmere\\Property\\Groups\\";
  set_value(2, T + L"a-twin", L"Name", REG_SZ, wyconfig_sz_bytes(L"Twin"));
  set_value(2, T + L"z-none", L"Name", REG_SZ, wyconfig_sz_bytes(L"NoSuchGroup"));
  HKEY r = hives.root(2);
  std::wstring id = L"unchanged";
  EXPECT_EQ(0u, wyut_ntreg_name_to_uuid(r, L"Twin", &id, "GROUPS", "LOCAL"));
  EXPECT_EQ(id, twin_b);  // every key examined, the last match wins
  id = L"unchanged";
  EXPECT_EQ(0u, wyut_ntreg_name_to_uuid(r, L"twin", &id, "GROUPS", "LOCAL"));  // exact case
  EXPECT_EQ(id, L"unchanged");
  std::wstring name;
  EXPECT_EQ(0u, wyut_ntreg_uuid_to_name(r, &name, L"a-twin", "GROUPS", "GLOBAL"));
  EXPECT_EQ(name, L"Twin");
  EXPECT_EQ(87u, wyut_ntreg_uuid_to_name(r, &name, L"a-twin", "NODES", "GLOBAL"));
  EXPECT_EQ(87u, wyut_ntreg_name_to_uuid(r, L"Twin", &id, "GROUPS", "ELSEWHERE"));
  RegCloseKey(r);

  // clean 0: the later twin made non-persistent, the group without
  // Contains handled alone; the unmatched one's own key does not exist
  // (traced, the loop ends); the subtree removed through the running cluster.
  EXPECT_EQ(0u, wyut_cleanup_hive(0));
  EXPECT_EQ(hives.dw(2, L"Cluster\\Groups\\" + twin_b, L"PersistentState"), 0);
  EXPECT_EQ(hives.dw(2, L"Cluster\\Groups\\" + twin_a, L"PersistentState"), 1);
  EXPECT_FALSE(hives.exists(2, L"Cluster\\Tallowmere"));
  EXPECT_FALSE(hives.exists(2, L"Cluster\\Groups\\p-none"));
  // A node without a product subtree is only asked to take WYClusterGroup offline.
  EXPECT_EQ(0u, wyut_cleanup_hive(1));
  EXPECT_TRUE(hives.exists(2, L"Cluster\\Groups\\" + twin_b));
}

}  // namespace
