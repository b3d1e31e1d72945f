// The cluster library without a service: the binder's view of its exports
// (and of the test build without SetClusterQuorumResource), the errors of a
// cluster that cannot be reached or named, and handles checked before any
// request (closed, foreign or of another kind: 6).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "qdtest.h"
#include "qdwin/cluster.h"
#include "qdwin/file.h"
#include "qdwin/library.h"
#include "qdwin/node.h"

using namespace qdwin;

namespace {

// Binds every function of the library named "msclusapi.dll" as a caller
// does: 0 when all 95 are found, 31 when one is missing, else the load's
// error; *found counts the entries found.
uint32_t bind_all(int* found) {
  *found = 0;
  hmodule m = load_library("msclusapi.dll");
  if (!m) return get_last_error();
#define QD_BIND_ONE(name, upper) \
  if (reinterpret_cast<PCLUSAPI_##upper>(get_proc_address(m, #name))) ++*found;
  QD_CLUSAPI_FUNCTIONS(QD_BIND_ONE)
#undef QD_BIND_ONE
  free_library(m);
  return *found == kClusapiFunctionCount ? 0u : uint32_t(ERROR_GEN_FAILURE);
}

class Clusapi : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = qdtest::node_dir("node1");
    ASSERT_TRUE(qdtest::write_file(node_ + "/hosts", ""));
    setenv("QD_INSTANCE_DIR", node_.c_str(), 1);
    setenv("QD_HOSTS_FILE", (node_ + "/hosts").c_str(), 1);
  }
  std::string node_;
};

TEST_F(Clusapi, BinderFindsEveryNameAndTheTestBuildLacksOne) {
  int found = 0;
  EXPECT_EQ(bind_all(&found), 0u);
  EXPECT_EQ(found, 95);

  const char* install = std::getenv("QD_INSTALL_DIR");
  std::string saved = install ? install : "";
  std::string other = qdtest::node_dir("inst");
  ASSERT_TRUE(make_dirs(other + "/lib"));
  ASSERT_TRUE(copy_file(QD_NOQUORUM_MODULE, (other + "/lib/libmsclusapi.so").c_str(), false));
  setenv("QD_INSTALL_DIR", other.c_str(), 1);
  EXPECT_EQ(bind_all(&found), 31u);
  EXPECT_EQ(found, 94);
  setenv("QD_INSTALL_DIR", saved.c_str(), 1);
}

TEST_F(Clusapi, UnreachableAndUnknownClusters) {
  struct {
    const wchar_t* name;
    uint32_t error;
  } cases[] = {
      {nullptr, 1722},     // this node, its clussvc not running
      {L"", 1722},
      {L"NODE9", 53},      // no such host
      {L"\\\\NODE9", 53},
  };
  for (auto& c : cases) {
    set_last_error(0);
    EXPECT_EQ(OpenCluster(c.name), nullptr);
    EXPECT_EQ(get_last_error(), c.error) << (c.name ? "named" : "null");
  }
  // Another user, whom the node's run directory keeps from clussvc's
  // socket: access denied, not an unavailable cluster.
  const std::string run = qdwin::instance_dir() + "/run";
  const int other = qdtest::as_user(qdtest::nobody_uid, [&] {
    if (access(run.c_str(), X_OK) == 0) return 200;  // reachable: not this case
    return OpenCluster(nullptr) ? 0 : static_cast<int>(get_last_error());
  });
  if (other != 125 && other != 200) {
    EXPECT_EQ(other, 5);
  }
}

TEST_F(Clusapi, HandlesAreCheckedBeforeAnyRequest) {
  // Values that were never handles of the library: every call answers 6
  // (or NULL / FALSE / -1 with 6) without reaching a service.
  auto* bogus = reinterpret_cast<void*>(uintptr_t(0x1234));
  auto cl = static_cast<HCLUSTER>(bogus);
  auto gr = static_cast<HGROUP>(bogus);
  auto rs = static_cast<HRESOURCE>(bogus);
  auto nd = static_cast<HNODE>(bogus);
  auto ch = static_cast<HCHANGE>(bogus);
  auto key = reinterpret_cast<HKEY>(bogus);
  wchar_t name[64];
  DWORD chars = 64, type = 0;
  DWORD_PTR nk = 0;
  EXPECT_EQ(GetClusterInformation(cl, name, &chars, nullptr), 6u);
  EXPECT_EQ(OnlineClusterGroup(gr, nullptr), 6u);
  EXPECT_EQ(DeleteClusterResource(rs), 6u);
  EXPECT_EQ(PauseClusterNode(nd), 6u);
  EXPECT_EQ(ClusterRegSetValue(key, L"v", 4, nullptr, 0), 6u);
  EXPECT_EQ(ClusterRegCloseKey(HKEY_LOCAL_MACHINE), 6);  // a registry key is no cluster key
  EXPECT_EQ(GetClusterNotify(ch, &nk, &type, name, &chars, 0), 6u);
  EXPECT_EQ(ClusterEnum(reinterpret_cast<HCLUSENUM>(bogus), 0, &type, name, &chars), 6u);
  EXPECT_EQ(ClusterCloseEnum(nullptr), 6u);

  set_last_error(0);
  EXPECT_EQ(OpenClusterGroup(cl, L"G1"), nullptr);
  EXPECT_EQ(get_last_error(), 6u);
  set_last_error(0);
  EXPECT_EQ(GetClusterGroupState(gr, nullptr, nullptr), ClusterGroupStateUnknown);
  EXPECT_EQ(get_last_error(), 6u);
  set_last_error(0);
  EXPECT_EQ(GetClusterKey(cl, 0xF003F), nullptr);
  EXPECT_EQ(get_last_error(), 6u);
  EXPECT_FALSE(CloseCluster(cl));
  EXPECT_EQ(get_last_error(), 6u);
  EXPECT_FALSE(CloseClusterNotifyPort(ch));
  EXPECT_EQ(get_last_error(), 6u);
  set_last_error(0);
  EXPECT_EQ(CreateClusterNotifyPort(nullptr, cl, 0x4000, 1), nullptr);
  EXPECT_EQ(get_last_error(), 6u);
}

}  // namespace
