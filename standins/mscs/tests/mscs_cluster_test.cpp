// Three Windows nodes of the harness, each with its own one-node Microsoft
// cluster (mscssetup, clussvc under the node's manager), driven through the
// cluster library from node 1: clusters of other nodes by name, objects and
// their codes, states with a delay and the notifications they raise,
// moves of joined resources, controls and property lists, wyut's names and
// identifiers, a port closed under a waiting get, clussvc's stop and death.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mscs_nodes.h"
#include "qdtest.h"
#include "qdwin/cluster.h"
#include "qdwin/node.h"
#include "qdwin/svc.h"
#include "wyut.h"

namespace {

using namespace qdwin;

constexpr DWORD kKeyRead = 0x20019;

class MscsCluster : public MscsNodes {
 protected:
  // The next event of a port within ms: its status, filter and name.
  static DWORD next(HCHANGE port, DWORD ms, DWORD* filter, std::wstring* name) {
    wchar_t buf[512];
    DWORD chars = 512;
    DWORD_PTR key = 0;
    DWORD rc = GetClusterNotify(port, &key, filter, buf, &chars, ms);
    if (rc == 0) {
      EXPECT_EQ(key, DWORD_PTR(1000));
      name->assign(buf, chars);
    }
    return rc;
  }

  static std::wstring group_id(HCLUSTER c, const wchar_t* name) {
    wchar_t id[100];
    DWORD size = 100;
    EXPECT_EQ(wyut_name_to_uuid(c, name, WYUT_CLUSTER_GROUP, id, &size, WYUT_UUID_MSCS), 0u);
    return std::wstring(id);
  }

};

TEST_F(MscsCluster, ClustersOfOtherNodesByName) {
  HCLUSTER two = OpenCluster(L"NODE2");
  ASSERT_NE(two, nullptr) << get_last_error();
  wchar_t name[64];
  DWORD chars = 64;
  CLUSTERVERSIONINFO info{};
  info.dwVersionInfoSize = sizeof info;
  ASSERT_EQ(GetClusterInformation(two, name, &chars, &info), 0u);
  EXPECT_EQ(std::wstring(name, chars), L"CLUSTER2");
  EXPECT_EQ(info.dwVersionInfoSize, 268u);
  CloseCluster(two);

  // Identifiers are made on each node: node 3's "Cluster Group" is not node 1's.
  HCLUSTER one = OpenCluster(nullptr);
  HCLUSTER three = OpenCluster(L"NODE3");
  ASSERT_NE(one, nullptr);
  ASSERT_NE(three, nullptr);
  std::wstring id1 = group_id(one, L"Cluster Group"), id3 = group_id(three, L"cluster group");
  EXPECT_EQ(id1.size(), 36u);
  EXPECT_NE(id1, id3);
  // A handle of one cluster is foreign to another's calls.
  HGROUP g3 = OpenClusterGroup(three, L"Cluster Group");
  ASSERT_NE(g3, nullptr);
  HRESOURCE r1 = OpenClusterResource(one, L"Cluster Name");
  ASSERT_NE(r1, nullptr);
  EXPECT_EQ(ChangeClusterResourceGroup(r1, g3), 6u);
  CloseClusterResource(r1);
  CloseClusterGroup(g3);
  CloseCluster(three);
  CloseCluster(one);

  ASSERT_EQ(on(3, qdtest::bin("ntsc"), {"stop", "clussvc"}), 0);
  ASSERT_TRUE(qdtest::wait_until([&] { return !cluster_->clussvc_serves(3); }, 10000));
  // Stopped, clussvc has unmounted its hive: node 3 has no HKLM\Cluster.
  std::string out;
  EXPECT_TRUE(qdtest::wait_until(
      [&] { return on(1, qdtest::bin("ntreg"), {"query", "\\\\NODE3\\HKLM\\Cluster"}, &out) != 0; }, 5000))
      << out;
  set_last_error(0);
  EXPECT_EQ(OpenCluster(L"NODE3"), nullptr);
  EXPECT_EQ(get_last_error(), 1722u);
  EXPECT_EQ(OpenCluster(L"NODE9"), nullptr);
  EXPECT_EQ(get_last_error(), 53u);

  // Node 2's clussvc killed: STOPPED with 1067, its clients cut off (1722).

  HCLUSTER c2 = OpenCluster(L"NODE2");
  ASSERT_NE(c2, nullptr);
  HGROUP kept = CreateClusterGroup(c2, L"Kept");
  ASSERT_NE(kept, nullptr);
  ASSERT_EQ(on(2, qdtest::bin("mscsctl"), {"crash"}), 0);
  ASSERT_TRUE(qdtest::wait_until([&] { return !cluster_->clussvc_serves(2); }, 10000));
  SC_HANDLE scm = OpenSCManager("NODE2", nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(scm, nullptr);
  SC_HANDLE s = OpenService(scm, "clussvc", SERVICE_QUERY_STATUS);
  ASSERT_NE(s, nullptr);
  SERVICE_STATUS st{};
  EXPECT_TRUE(qdtest::wait_until(
      [&] { return QueryServiceStatus(s, &st) && st.dwCurrentState == SERVICE_STOPPED; }, 10000));
  EXPECT_EQ(st.dwWin32ExitCode, 1067u);
  CloseServiceHandle(s);
  CloseServiceHandle(scm);
  EXPECT_EQ(OnlineClusterGroup(kept, nullptr), 1722u);
  set_last_error(0);
  EXPECT_EQ(OpenCluster(L"NODE2"), nullptr);
  EXPECT_EQ(get_last_error(), 1722u);
  CloseClusterGroup(kept);
  CloseCluster(c2);
}

TEST_F(MscsCluster, ObjectsStatesAndTheirEventsOnNodeTwo) {
  HCLUSTER c = OpenCluster(L"NODE2");
  ASSERT_NE(c, nullptr);
  HCHANGE port = CreateClusterNotifyPort(nullptr, c, 0x80009100u | 0x4000u | 0x80u, 1000);
  ASSERT_NE(port, nullptr) << get_last_error();
  DWORD filter = 0;
  std::wstring name;
  EXPECT_EQ(next(port, 0, &filter, &name), 258u);  // nothing yet

  HGROUP g = CreateClusterGroup(c, L"G1");
  ASSERT_NE(g, nullptr) << get_last_error();
  ASSERT_EQ(next(port, 5000, &filter, &name), 0u);
  EXPECT_EQ(filter, 0x4000u);
  EXPECT_EQ(name, L"G1");
  // Without a name buffer: 234 with the characters needed, and the event
  // stays for the next get.
  HGROUP g2 = CreateClusterGroup(c, L"G22");
  ASSERT_NE(g2, nullptr);
  DWORD needed = 0;
  DWORD_PTR key = 0;
  EXPECT_EQ(GetClusterNotify(port, &key, &filter, nullptr, &needed, 5000), 234u);
  EXPECT_GE(needed, 3u);
  ASSERT_EQ(next(port, 0, &filter, &name), 0u);
  EXPECT_EQ(name, L"G22");
  EXPECT_EQ(DeleteClusterGroup(g2), 0u);
  CloseClusterGroup(g2);

  ASSERT_EQ(on(2, qdtest::bin("mscsctl"), {"delay", "IP Address", "2000"}), 0);
  HRESOURCE r = CreateClusterResource(g, L"R1", L"IP Address", 0);
  ASSERT_NE(r, nullptr) << get_last_error();
  EXPECT_EQ(OnlineClusterGroup(g, nullptr), 997u);
  wchar_t owner[64];
  DWORD oc = 64;
  EXPECT_EQ(GetClusterGroupState(g, owner, &oc), ClusterGroupPending);
  EXPECT_EQ(std::wstring(owner, oc), L"NODE2");
  EXPECT_EQ(OnlineClusterGroup(g, nullptr), 5023u);  // meets the pending change
  // The events up to G1's online: R1's state change comes before G1's last.
  int last_r1 = -1, last_g1 = -1;
  for (int i = 0; i < 50 && GetClusterGroupState(g, nullptr, nullptr) != ClusterGroupOnline; ++i) {
    while (next(port, 100, &filter, &name) == 0) {
      ++i;
      if (filter == 0x100u && name == L"R1") last_r1 = i;
      if (filter == 0x1000u && name == L"G1") last_g1 = i;
    }
  }
  while (next(port, 200, &filter, &name) == 0) {
    if (filter == 0x100u && name == L"R1") last_r1 = 1000;
    if (filter == 0x1000u && name == L"G1") last_g1 = 1001;
  }
  EXPECT_EQ(GetClusterGroupState(g, nullptr, nullptr), ClusterGroupOnline);
  EXPECT_GE(last_r1, 0);
  EXPECT_GT(last_g1, last_r1);
  wchar_t group[64];
  DWORD gc = 64;
  oc = 64;
  EXPECT_EQ(GetClusterResourceState(r, owner, &oc, group, &gc), ClusterResourceOnline);
  EXPECT_EQ(std::wstring(group, gc), L"G1");
  std::string out;
  const std::wstring g1_id = group_id(c, L"G1");
  ASSERT_EQ(on(2, qdtest::bin("ntreg"),
               {"query", "HKLM\\Cluster\\Groups\\" + std::string(g1_id.begin(), g1_id.end()), "/v",
                "PersistentState"},
               &out),
            0);
  EXPECT_NE(out.find("PersistentState"), std::string::npos) << out;
  EXPECT_NE(out.find("0x1"), std::string::npos) << out;

  // Deletions and their codes.
  EXPECT_EQ(DeleteClusterResource(r), 5019u);
  EXPECT_EQ(DeleteClusterGroup(g), 5023u);
  ASSERT_EQ(on(2, qdtest::bin("mscsctl"), {"delay", "IP Address", "0"}), 0);
  EXPECT_EQ(OfflineClusterGroup(g), 0u);
  EXPECT_EQ(GetClusterGroupState(g, nullptr, nullptr), ClusterGroupOffline);
  EXPECT_EQ(DeleteClusterGroup(g), 145u);
  EXPECT_EQ(DeleteClusterResourceType(c, L"IP Address"), 145u);
  EXPECT_EQ(DeleteClusterResourceType(c, L"nosuch"), 1813u);
  set_last_error(0);
  EXPECT_EQ(OpenClusterResource(c, L"nosuch"), nullptr);
  EXPECT_EQ(get_last_error(), 5007u);
  EXPECT_EQ(CreateClusterGroup(c, L"g1"), nullptr);
  EXPECT_EQ(get_last_error(), 5010u);
  HGROUP again = OpenClusterGroup(c, L"g1");  // names compare without case
  EXPECT_NE(again, nullptr);
  CloseClusterGroup(again);

  // A handle used after its close: 6.
  ASSERT_TRUE(CloseClusterResource(r));
  EXPECT_EQ(OnlineClusterResource(r), 6u);

  // The port closed under a get that waits without end: the get ends with 6.
  DWORD waited = 0;
  std::thread waiter([&] { waited = next(port, 0xFFFFFFFFu, &filter, &name); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Drain what the deletes raised meanwhile does not matter: close now.
  EXPECT_TRUE(CloseClusterNotifyPort(port));
  waiter.join();
  EXPECT_TRUE(waited == 6u || waited == 0u) << waited;
  EXPECT_EQ(next(port, 0, &filter, &name), 6u);
  CloseClusterGroup(g);
  CloseCluster(c);
}

TEST_F(MscsCluster, JoinedResourcesMoveAndControlsOnNodeOne) {
  HCLUSTER c = OpenCluster(nullptr);
  ASSERT_NE(c, nullptr);
  HGROUP g = CreateClusterGroup(c, L"G1");
  ASSERT_NE(g, nullptr);
  HRESOURCE name = OpenClusterResource(c, L"Cluster Name");
  ASSERT_NE(name, nullptr);
  ASSERT_EQ(ChangeClusterResourceGroup(name, g), 0u);
  std::vector<std::wstring> contains;
  HGROUPENUM e = ClusterGroupOpenEnum(g, CLUSTER_GROUP_ENUM_CONTAINS);
  ASSERT_NE(e, nullptr);
  for (DWORD i = 0;; ++i) {
    wchar_t item[128];
    DWORD chars = 128, type = 0;
    if (ClusterGroupEnum(e, i, &type, item, &chars) != 0) break;
    contains.emplace_back(item, chars);
  }
  ClusterGroupCloseEnum(e);
  EXPECT_EQ(contains.size(), 2u);
  EXPECT_NE(std::find(contains.begin(), contains.end(), L"Cluster IP Address"), contains.end());
  EXPECT_NE(std::find(contains.begin(), contains.end(), L"Cluster Name"), contains.end());

  // Controls: a private set on the online resource is stored (5024).
  void* list = nullptr;
  DWORD room = 0, length = 0, count = 0;
  ASSERT_EQ(wyut_proplist_sz(&list, &room, &length, &count, L"Name", L"NEWNAME"), 0u);
  EXPECT_EQ(OnlineClusterResource(name), 0u);
  DWORD bytes = 0;
  EXPECT_EQ(ClusterResourceControl(name, nullptr, CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES, list,
                                   length, nullptr, 0, &bytes),
            5024u);
  wyut_proplist_free(list);
  HKEY key = GetClusterResourceKey(name, kKeyRead);
  ASSERT_NE(key, nullptr);
  HKEY params = nullptr;
  ASSERT_EQ(ClusterRegOpenKey(key, L"Parameters", kKeyRead, &params), 0);
  wchar_t value[64] = {};
  DWORD type = 0, size = sizeof value;
  ASSERT_EQ(ClusterRegQueryValue(params, L"Name", &type, reinterpret_cast<BYTE*>(value), &size), 0);
  EXPECT_EQ(std::wstring(value), L"NEWNAME");
  ClusterRegCloseKey(params);
  ClusterRegCloseKey(key);

  char small[8];
  EXPECT_EQ(ClusterResourceControl(name, nullptr, CLUSCTL_RESOURCE_GET_COMMON_PROPERTIES, nullptr, 0,
                                   small, sizeof small, &bytes),
            234u);
  ASSERT_GT(bytes, 8u);
  std::vector<char> full(bytes);
  DWORD got = 0;
  ASSERT_EQ(ClusterResourceControl(name, nullptr, CLUSCTL_RESOURCE_GET_COMMON_PROPERTIES, nullptr, 0,
                                   full.data(), bytes, &got),
            0u);
  DWORD found = 0;
  EXPECT_NE(wyut_proplist_search(full.data(), got, L"PersistentState", &found), nullptr);
  EXPECT_EQ(found, 1u);
  EXPECT_EQ(ClusterResourceControl(name, nullptr, 0x01000FF1u, nullptr, 0, nullptr, 0, &bytes), 1u);
  CloseClusterResource(name);
  CloseClusterGroup(g);

  // wyut: the Microsoft identifier of "Cluster Group" is its key name.
  wchar_t id[100];
  DWORD chars = 10;
  EXPECT_EQ(wyut_name_to_uuid(c, L"Cluster Group", WYUT_CLUSTER_GROUP, id, &chars, WYUT_UUID_MSCS), 234u);
  EXPECT_EQ(chars, 37u);
  chars = 100;
  ASSERT_EQ(wyut_name_to_uuid(c, L"Cluster Group", WYUT_CLUSTER_GROUP, id, &chars, WYUT_UUID_MSCS), 0u);
  HKEY root = GetClusterKey(c, kKeyRead);
  ASSERT_NE(root, nullptr);
  HKEY gk = nullptr;
  EXPECT_EQ(ClusterRegOpenKey(root, (std::wstring(L"Groups\\") + id).c_str(), kKeyRead, &gk), 0);
  if (gk) ClusterRegCloseKey(gk);
  wchar_t back[100];
  chars = 100;
  EXPECT_EQ(wyut_uuid_to_name_hkey(root, id, WYUT_CLUSTER_GROUP, back, &chars, WYUT_UUID_MSCS), 0u);
  EXPECT_EQ(std::wstring(back), L"Cluster Group");

  // The product's identifier: a Tallowmere\Property key written with ntreg.
  const std::string product = "0b7e5a4c-1111-4222-8333-944455556666";
  ASSERT_EQ(on(1, qdtest::bin("ntreg"),
               {"add", "HKLM\\Cluster\\Tallowmere\\Property\\Groups\\" + product, "/v", "Name", "/t",
                "REG_SZ", "/d", "Cluster Group"}),
            0);
  chars = 100;
  ASSERT_EQ(wyut_name_to_uuid(c, L"Cluster Group", WYUT_CLUSTER_GROUP, id, &chars, WYUT_UUID_WYQD), 0u);
  EXPECT_EQ(std::wstring(id), std::wstring(product.begin(), product.end()));
  chars = 100;
  EXPECT_EQ(wyut_uuid_to_name(c, id, WYUT_CLUSTER_GROUP, back, &chars, WYUT_UUID_WYQD), 0u);
  EXPECT_EQ(std::wstring(back), L"Cluster Group");
  wchar_t mscs_id[100];
  chars = 100;
  EXPECT_EQ(wyut_wyqd_to_mscs_uuid(c, WYUT_CLUSTER_GROUP, id, mscs_id, &chars), 0u);
  EXPECT_EQ(std::wstring(mscs_id), group_id(c, L"Cluster Group"));

  // A node's name is its value NodeName, on both sides (its key name the
  // node's number).
  ASSERT_EQ(on(1, qdtest::bin("ntreg"),
               {"add", "HKLM\\Cluster\\Tallowmere\\Property\\Nodes\\1", "/v", "NodeName", "/t", "REG_SZ", "/d",
                "NODE1"}),
            0);
  for (const auto type : {WYUT_UUID_MSCS, WYUT_UUID_WYQD}) {
    chars = 100;
    ASSERT_EQ(wyut_name_to_uuid(c, L"node1", WYUT_CLUSTER_NODE, id, &chars, type), 0u) << type;
    EXPECT_EQ(std::wstring(id), L"1") << type;
    chars = 100;
    EXPECT_EQ(wyut_uuid_to_name(c, L"1", WYUT_CLUSTER_NODE, back, &chars, type), 0u) << type;
    EXPECT_EQ(std::wstring(back), L"NODE1") << type;
  }
  chars = 100;
  EXPECT_EQ(wyut_uuid_to_name(c, L"7", WYUT_CLUSTER_NODE, back, &chars, WYUT_UUID_WYQD), 5042u);
  ClusterRegCloseKey(root);
  CloseCluster(c);
}

}  // namespace
