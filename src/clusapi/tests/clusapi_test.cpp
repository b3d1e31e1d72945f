// The cluster API library loaded as "clusapi.dll" from an installation
// folder of the test's own, with the recording double as "msclusapi.dll"
// and a scripted cluster service: its load, the routing of each call by
// its handles, and the query family's requests and length rules.
#include <gtest/gtest.h>

#include <ctype.h>
#include <inttypes.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <set>
#include <thread>
#include <vector>

#include "qdtest.h"
#include "qdwin/cluster.h"
#include "qdwin/errors.h"
#include "qdwin/library.h"
#include "qdwin/node.h"
#include "qdwin/registry.h"

using namespace qdwin;

namespace {

// The library's entries, bound by name from the loaded module.
struct api {
#define QD_API_ENTRY(name, upper) PCLUSAPI_##upper name = nullptr;
  QD_CLUSAPI_FUNCTIONS(QD_API_ENTRY)
#undef QD_API_ENTRY
  bool bind(hmodule m) {
    bool all = true;
#define QD_API_BIND(name, upper)                                             \
  name = reinterpret_cast<PCLUSAPI_##upper>(get_proc_address(m, #name)); \
  all = all && name;
    QD_CLUSAPI_FUNCTIONS(QD_API_BIND)
#undef QD_API_BIND
    return all;
  }
};

std::string g_root;  // the test's installation folder

// Makes <root>/lib with the library and a Microsoft library (or none).
void install(const char* ms_module) {
  g_root = qdtest::node_dir("clusapi_inst" + std::to_string(getpid()));
  std::string lib = g_root + "/lib";
  mkdir(lib.c_str(), 0700);
  unlink((lib + "/libMervoxClusApi.so").c_str());
  unlink((lib + "/libmsclusapi.so").c_str());
  ASSERT_EQ(0, symlink(QD_CLUSAPI_MODULE, (lib + "/libMervoxClusApi.so").c_str()));
  if (ms_module) {
    ASSERT_EQ(0, symlink(ms_module, (lib + "/libmsclusapi.so").c_str()));
  }
  setenv("QD_INSTALL_DIR", g_root.c_str(), 1);
}

// This node's host name, which reaches its address whatever its case.
std::wstring node_name(bool upper) {
  std::wstring w;
  for (char ch : qdwin::node_name()) w.push_back(static_cast<wchar_t>(upper ? toupper(ch) : tolower(ch)));
  return w;
}

std::vector<std::string> lines(const std::string& path) {
  std::vector<std::string> out;
  std::string all = qdtest::read_file(path), line;
  for (char c : all) {
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return out;
}

// One library for the rest of the process (it keeps itself loaded).
class Clusapi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string dir = qdtest::node_dir("clusapi_files" + std::to_string(getpid()));
    ms_log_ = dir + "/ms.log";
    ms_script_ = dir + "/ms.script";
    server_log_ = dir + "/server.log";
    server_script_ = dir + "/server.script";
    setenv("QD_MSREC_LOG", ms_log_.c_str(), 1);
    setenv("QD_MSREC_SCRIPT", ms_script_.c_str(), 1);
    // The node's registry, where the clients' service name lives.
    std::string ready = dir + "/ntnoded.ready";
    unlink(ready.c_str());
    registry_ = new qdtest::held_child(qdtest::bin("ntnoded"), {}, ready);
    ASSERT_TRUE(registry_->ok());
    server_bin_ = qdtest::test_bin("wyqd_script_server");  // before the folder changes
    install(QD_MSREC_MODULE);
    module_ = load_library("clusapi.dll");
    ASSERT_TRUE(module_) << get_last_error();
    ASSERT_TRUE(a_.bind(module_));
  }
  static void TearDownTestSuite() {
    delete registry_;
    registry_ = nullptr;
  }
  void SetUp() override {
    qdtest::write_file(ms_log_, "");
    qdtest::write_file(ms_script_, "");
  }
  void TearDown() override { stop_server(); }

  // A scripted cluster service on a free port, named by local_port.  A
  // port found free can be taken by another test's process before the
  // server binds it (the server then ends): a few other ports are tried.
  void start_server(const std::string& script, const std::vector<std::string>& settings = {}) {
    const bool same_port = !port_.empty() && !settings.empty();
    for (int attempt = 0; attempt < 5; ++attempt) {
      qdtest::write_file(server_log_, "");
      qdtest::write_file(server_script_, script);
      unlink((server_log_ + ".ready").c_str());
      if (!same_port) port_ = std::to_string(qdtest::free_port());
      const std::string& port = port_;
      HKEY key = nullptr;
      ASSERT_EQ(0, RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Mervox\\MVQD\\WYQD_Client", 0,
                                   nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
      std::wstring wide(port.begin(), port.end());
      ASSERT_EQ(0, RegSetValueExW(key, L"local_port", 0, REG_SZ,
                                  reinterpret_cast<const BYTE*>(wide.c_str()),
                                  static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t))));
      RegCloseKey(key);
      std::vector<std::string> args{port, server_log_, server_script_};
      args.insert(args.end(), settings.begin(), settings.end());
      server_ = qdtest::spawn(server_bin_, args);
      ASSERT_GT(server_, 0);
      bool ended = false;
      const bool ready = qdtest::wait_until(
          [&] {
            if (qdtest::exists(server_log_ + ".ready")) return true;
            int status = 0;
            ended = waitpid(server_, &status, WNOHANG) == server_;
            return ended;
          },
          10000);
      if (ready && !ended) return;
      if (!ended) stop_server();
      server_ = 0;
      if (same_port) break;
    }
    FAIL() << "the scripted cluster service did not start";
  }
  void stop_server() {
    if (server_ > 0) {
      kill(server_, SIGKILL);
      qdtest::wait_child(server_, 5000);
      server_ = 0;
    }
  }
  // The Microsoft cluster marked as the product's (Tallowmere opens).
  void product() { qdtest::write_file(ms_script_, "ClusterRegOpenKey 0\n"); }

  static api a_;
  static hmodule module_;
  static qdtest::held_child* registry_;
  static std::string server_bin_;
  static std::string ms_log_, ms_script_, server_log_, server_script_;
  pid_t server_ = 0;
  std::string port_;
};
api Clusapi::a_;
hmodule Clusapi::module_ = nullptr;
qdtest::held_child* Clusapi::registry_ = nullptr;
std::string Clusapi::server_bin_;
std::string Clusapi::ms_log_, Clusapi::ms_script_, Clusapi::server_log_, Clusapi::server_script_;

// Before any load succeeds (a loaded library stays for the process).
TEST(ClusapiLoad, RefusedWithoutTheMicrosoftLibraryOrOneOfItsFunctions) {
  for (const char* ms : {static_cast<const char*>(nullptr), QD_MSREC_SHORT_MODULE}) {
    install(ms);
    EXPECT_EQ(nullptr, load_library("clusapi.dll")) << (ms ? ms : "none");
    EXPECT_EQ(1114u, get_last_error());
  }
}

TEST_F(Clusapi, StaysLoadedAfterItsProgramFreesIt) {
  hmodule again = load_library("clusapi.dll");
  ASSERT_EQ(module_, again);
  EXPECT_TRUE(free_library(again));
  EXPECT_TRUE(free_library(again));  // the program's own reference too
  EXPECT_EQ(module_, get_module_handle("clusapi.dll"));
  module_ = load_library("clusapi.dll");
}

TEST_F(Clusapi, MicrosoftHandlesAndNullGoThereUnchanged) {
  qdtest::write_file(ms_script_, "ClusterRegOpenKey 2 2\n");
  HCLUSTER c = a_.OpenCluster(L"ms1");
  ASSERT_NE(nullptr, c);
  std::vector<std::string> log = lines(ms_log_);
  ASSERT_EQ(4u, log.size());
  EXPECT_EQ("OpenCluster \"ms1\"", log[0]);
  EXPECT_EQ(0u, log[1].rfind("GetClusterKey 0x", 0));
  EXPECT_NE(std::string::npos, log[2].find(" \"Tallowmere\" 131097 0x")) << log[2];
  EXPECT_EQ(0u, log[3].rfind("ClusterRegCloseKey 0x", 0));
  qdtest::write_file(ms_log_, "");
  HGROUP g = a_.OpenClusterGroup(c, L"g1");
  EXPECT_NE(nullptr, g);
  EXPECT_TRUE(a_.CloseCluster(nullptr));
  EXPECT_EQ(0u, a_.OnlineClusterGroup(g, nullptr));
  log = lines(ms_log_);
  ASSERT_EQ(3u, log.size());
  EXPECT_EQ(0u, log[0].rfind("OpenClusterGroup 0x", 0));
  EXPECT_NE(std::string::npos, log[0].find(" \"g1\""));
  EXPECT_EQ("CloseCluster 0", log[1]);
  EXPECT_EQ(0u, log[2].rfind("OnlineClusterGroup 0x", 0));
  // A Microsoft failure comes back as it was.
  qdtest::write_file(ms_script_, "OpenClusterNode 0 5042\n");
  EXPECT_EQ(nullptr, a_.OpenClusterNode(c, L"n9"));
  EXPECT_EQ(5042u, get_last_error());
}

TEST_F(Clusapi, ProductClusterOverOneConnectionPerName) {
  product();
  start_server("0 \"Clus1\"\n0 \"{g-uuid}\"\n259\n");
  HCLUSTER c = a_.OpenCluster(nullptr);
  ASSERT_NE(nullptr, c) << get_last_error();
  HCLUSTER c2 = a_.OpenCluster(nullptr);
  ASSERT_NE(nullptr, c2);
  HGROUP g = a_.OpenClusterGroup(c2, L"g1");
  ASSERT_NE(nullptr, g) << get_last_error();
  EXPECT_EQ(nullptr, a_.OpenClusterGroup(c, L"nosuch"));
  EXPECT_EQ(5013u, get_last_error());
  std::vector<std::string> log = lines(server_log_);
  ASSERT_EQ(4u, log.size());
  size_t q = log[0].find('"');
  std::string u = log[0].substr(q, log[0].find('"', q + 1) - q + 1);
  EXPECT_EQ("17301505 1 " + u + " 1 \"V1.0 3/13/00 09:10:09\"", log[0]);
  EXPECT_EQ("65536 2 " + u + " 1", log[1]);
  EXPECT_EQ("65537 3 " + u + " 1 \"g1\"", log[2]);
  EXPECT_EQ("65537 4 " + u + " 1 \"nosuch\"", log[3]);
  // Closing sends nothing (no port watches these handles); the group
  // handle outlives its cluster handle.
  EXPECT_TRUE(a_.CloseCluster(c));
  EXPECT_EQ(0u, get_last_error());
  EXPECT_TRUE(a_.CloseCluster(c2));
  EXPECT_TRUE(a_.CloseClusterGroup(g));
  EXPECT_EQ(4u, lines(server_log_).size());
  // Nothing of the product reached the Microsoft library after the probe.
  for (const std::string& l : lines(ms_log_))
    EXPECT_TRUE(l.rfind("OpenCluster ", 0) == 0 || l.rfind("GetClusterKey", 0) == 0 ||
                l.rfind("ClusterReg", 0) == 0 || l.rfind("CloseCluster 0x", 0) == 0)
        << l;
}

TEST_F(Clusapi, EnumerationSnapshotAndItsLengthRules) {
  product();
  start_server("0 \"Clus2\"\n0 2 \"node1\" 1 \"g1\" 8\n");
  // The name is the host to reach: this node's own name, in capitals (a
  // record and connection of its own beside the lower-case one).
  HCLUSTER c = a_.OpenCluster(node_name(true).c_str());
  ASSERT_NE(nullptr, c) << get_last_error();
  EXPECT_EQ(0u, lines(server_log_)[0].rfind("17301505 1 ", 0));
  for (DWORD bad : {0u, 64u, 0x41u}) {
    EXPECT_EQ(nullptr, a_.ClusterOpenEnum(c, bad));
    EXPECT_EQ(87u, get_last_error());
  }
  HCLUSENUM e = a_.ClusterOpenEnum(c, 0x3F);
  ASSERT_NE(nullptr, e) << get_last_error();
  struct Case {
    DWORD index;
    bool buffer;
    DWORD chars;
    DWORD rc, chars_after, type;
  } cases[] = {
      {0, false, 0, 0, 6, 1},   // no buffer: the length with the zero
      {0, true, 5, 234, 6, 1},  // one short
      {0, true, 6, 0, 5, 1},    // exact fit: the length without the zero
      {1, true, 0, 234, 3, 8},  // a count of 0
      {2, true, 10, 259, 10, 0},
  };
  for (const Case& k : cases) {
    wchar_t name[16] = L"untouched";
    DWORD chars = k.chars, type = 0;
    EXPECT_EQ(k.rc, a_.ClusterEnum(e, k.index, &type, k.buffer ? name : nullptr, &chars))
        << k.index << " " << k.chars;
    EXPECT_EQ(k.chars_after, chars);
    EXPECT_EQ(k.type, type);
    if (k.rc == 0 && k.buffer) {
      EXPECT_STREQ(L"node1", name);
    }
    if (k.rc == 234) {
      EXPECT_STREQ(L"untouched", name);
    }
  }
  DWORD chars = 10;
  EXPECT_EQ(87u, a_.ClusterEnum(e, 0, nullptr, nullptr, &chars));
  EXPECT_EQ(0u, a_.ClusterCloseEnum(e));
  EXPECT_EQ(3u, lines(server_log_).size());
  EXPECT_NE(std::string::npos, lines(server_log_)[2].find("65545 3 "));
  EXPECT_TRUE(a_.CloseCluster(c));
}

// The notification calls' routing: a no-cluster port made and waited on
// without any service, product handles never handed to the Microsoft
// library (6), a no-cluster port with a Microsoft cluster refused (50).
TEST_F(Clusapi, NotificationPortsRouting) {
  product();
  start_server("0 \"Clus6\"\n");
  HCLUSTER c = a_.OpenCluster(node_name(false).c_str());
  ASSERT_NE(nullptr, c) << get_last_error();
  qdtest::write_file(ms_script_, "ClusterRegOpenKey 2\n");
  HCLUSTER ms = a_.OpenCluster(L"ms2");
  ASSERT_NE(nullptr, ms);
  qdtest::write_file(ms_log_, "");
  const size_t served = lines(server_log_).size();
  HCHANGE invalid = reinterpret_cast<HCHANGE>(INVALID_HANDLE_VALUE);
  HCHANGE none = a_.CreateClusterNotifyPort(invalid, reinterpret_cast<HCLUSTER>(INVALID_HANDLE_VALUE), 0x40, 1);
  ASSERT_NE(nullptr, none);
  DWORD_PTR key = 0;
  DWORD filter = 0, chars = 8;
  WCHAR name[8] = {};
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(258u, a_.GetClusterNotify(none, &key, &filter, name, &chars, 100));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(90));
  EXPECT_EQ(nullptr, a_.CreateClusterNotifyPort(none, ms, 0x40, 1));
  EXPECT_EQ(50u, get_last_error());
  HCHANGE foreign = reinterpret_cast<HCHANGE>(0x1234);  // not this library's: a Microsoft port
  EXPECT_EQ(nullptr, a_.CreateClusterNotifyPort(foreign, c, 0x40, 1));
  EXPECT_EQ(6u, get_last_error());
  EXPECT_EQ(nullptr, a_.CreateClusterNotifyPort(nullptr, c, 0x40, 1));
  EXPECT_EQ(6u, get_last_error());
  EXPECT_EQ(6u, a_.RegisterClusterNotify(foreign, 0x40, reinterpret_cast<HANDLE>(c), 1));
  EXPECT_EQ(87u, a_.GetClusterNotify(invalid, &key, &filter, name, &chars, 0));
  // The no-cluster port's handle (kind 3) outside the notification calls:
  // 87, and neither library is called.
  EXPECT_EQ(nullptr, a_.GetClusterKey(reinterpret_cast<HCLUSTER>(none), KEY_READ));
  EXPECT_EQ(87u, get_last_error());
  EXPECT_EQ(nullptr, a_.ClusterOpenEnum(reinterpret_cast<HCLUSTER>(none), CLUSTER_ENUM_GROUP));
  EXPECT_EQ(87u, get_last_error());
  EXPECT_EQ(0u, lines(ms_log_).size());
  EXPECT_EQ(served, lines(server_log_).size());
  EXPECT_TRUE(a_.CloseClusterNotifyPort(none));
  EXPECT_TRUE(a_.CloseCluster(ms));
  EXPECT_TRUE(a_.CloseCluster(c));
}

TEST_F(Clusapi, MixedHandlesReachNeither) {
  product();
  start_server("0 \"Clus3\"\n0 \"{r1}\"\n");
  HCLUSTER c = a_.OpenCluster(node_name(false).c_str());
  ASSERT_NE(nullptr, c) << get_last_error();
  HRESOURCE r = a_.OpenClusterResource(c, L"r1");
  ASSERT_NE(nullptr, r);
  qdtest::write_file(ms_script_, "ClusterRegOpenKey 2\n");
  HCLUSTER ms = a_.OpenCluster(L"ms2");
  ASSERT_NE(nullptr, ms);
  HRESOURCE msr = a_.OpenClusterResource(ms, L"r2");
  ASSERT_NE(nullptr, msr);
  qdtest::write_file(ms_log_, "");
  size_t served = lines(server_log_).size();
  EXPECT_EQ(6u, a_.AddClusterResourceDependency(r, msr));
  EXPECT_EQ(6u, get_last_error());
  EXPECT_EQ(6u, a_.AddClusterResourceDependency(msr, r));
  EXPECT_EQ(0u, lines(ms_log_).size());
  EXPECT_EQ(served, lines(server_log_).size());
  EXPECT_TRUE(a_.CloseClusterResource(r));
  EXPECT_TRUE(a_.CloseCluster(c));
}

}  // namespace

namespace {

// The uuid text of the connection's client, from its handshake line.
std::string client_of(const std::string& handshake) {
  size_t q = handshake.find('"');
  return handshake.substr(q, handshake.find('"', q + 1) - q + 1);
}

TEST_F(Clusapi, RegistrySetValueAndTheMappedReplies) {
  product();
  start_server("0 \"Clus4\"\n0\n0\n2\n5\n536870912\n");
  HCLUSTER c = a_.OpenCluster(nullptr);
  ASSERT_NE(nullptr, c) << get_last_error();
  HKEY root = a_.GetClusterKey(c, KEY_ALL_ACCESS);
  ASSERT_NE(nullptr, root) << get_last_error();
  for (DWORD expected : {0u, 2u, 5u, 87u}) {
    EXPECT_EQ(expected, a_.ClusterRegSetValue(root, L"X", REG_SZ,
                                              reinterpret_cast<const BYTE*>(L"v"), 4));
    EXPECT_EQ(expected, get_last_error());
  }
  std::vector<std::string> log = lines(server_log_);
  ASSERT_EQ(7u, log.size());
  std::string u = client_of(log[0]);
  EXPECT_EQ("131079 3 " + u + " 1 \"Tallowmere\\Property\" 983103", log[2]);
  EXPECT_EQ("16908288 4 " + u + " 1 \"Tallowmere\\Property\" 983103 \"X\" 1 #76000000", log[3]);
  EXPECT_EQ(0, a_.ClusterRegCloseKey(root));
  EXPECT_EQ(7u, lines(server_log_).size());  // a close is local
}

TEST_F(Clusapi, RegistryChecksSendNothing) {
  product();
  start_server("0 \"Clus5\"\n0\n");
  HCLUSTER c = a_.OpenCluster(nullptr);
  ASSERT_NE(nullptr, c);
  HKEY k = a_.GetClusterKey(c, KEY_READ);
  ASSERT_NE(nullptr, k);
  HKEY out = nullptr;
  DWORD disposition = 0, chars = 10, size = 4, type = 0;
  BYTE data[4];
  wchar_t name[10];
  struct Case {
    const char* what;
    LONG rc;
  } cases[] = {
      {"open NULL subkey", a_.ClusterRegOpenKey(k, nullptr, KEY_READ, &out)},
      {"open NULL result", a_.ClusterRegOpenKey(k, L"a", KEY_READ, nullptr)},
      {"create access 0", a_.ClusterRegCreateKey(k, L"a", 0, 0, nullptr, &out, &disposition)},
      {"create NULL disposition", a_.ClusterRegCreateKey(k, L"a", 0, KEY_READ, nullptr, &out, nullptr)},
      {"create NULL result", a_.ClusterRegCreateKey(k, L"a", 0, KEY_READ, nullptr, nullptr, &disposition)},
      {"delete key empty", a_.ClusterRegDeleteKey(k, L"")},
      {"delete value NULL", static_cast<LONG>(a_.ClusterRegDeleteValue(k, nullptr))},
      {"delete value empty", static_cast<LONG>(a_.ClusterRegDeleteValue(k, L""))},
      {"set NULL name", static_cast<LONG>(a_.ClusterRegSetValue(k, nullptr, REG_DWORD, data, 4))},
      {"set NULL data", static_cast<LONG>(a_.ClusterRegSetValue(k, L"a", REG_DWORD, nullptr, 4))},
      {"query NULL name", a_.ClusterRegQueryValue(k, nullptr, &type, data, &size)},
      {"query data without size", a_.ClusterRegQueryValue(k, L"a", &type, data, nullptr)},
      {"enum key NULL name", a_.ClusterRegEnumKey(k, 0, nullptr, &chars, nullptr)},
      {"enum value NULL count", static_cast<LONG>(a_.ClusterRegEnumValue(k, 0, name, nullptr, &type, nullptr, nullptr))},
      {"security NULL size", a_.ClusterRegGetKeySecurity(k, 4, nullptr, nullptr)},
      {"info NULL subkeys", a_.ClusterRegQueryInfoKey(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)},
      {"set security NULL", a_.ClusterRegSetKeySecurity(k, 4, nullptr)},
  };
  const LONG expected[] = {1780, 87, 5, 87, 87, 87, 1780, 87, 87, 87, 87, 87, 87, 87, 87, 87, 87};
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
    EXPECT_EQ(expected[i], cases[i].rc) << cases[i].what;
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(3u, lines(server_log_).size());
  // GetWYClusterKey of a Microsoft handle: 87, no Microsoft call.
  qdtest::write_file(ms_script_, "ClusterRegOpenKey 2\n");
  HCLUSTER ms = a_.OpenCluster(L"ms3");
  ASSERT_NE(nullptr, ms);
  qdtest::write_file(ms_log_, "");
  using wy_key = HKEY (*)(HCLUSTER, REGSAM);
  auto wy = reinterpret_cast<wy_key>(get_proc_address(module_, "GetWYClusterKey"));
  ASSERT_NE(nullptr, wy);
  EXPECT_EQ(nullptr, wy(ms, KEY_READ));
  EXPECT_EQ(87u, get_last_error());
  EXPECT_EQ(0u, lines(ms_log_).size());
  // A NULL handle alike: no cluster opened, no request, no Microsoft call.
  const size_t requests = lines(server_log_).size();
  set_last_error(0);
  EXPECT_EQ(nullptr, wy(nullptr, KEY_READ));
  EXPECT_EQ(87u, get_last_error());
  EXPECT_EQ(0u, lines(ms_log_).size());
  EXPECT_EQ(requests, lines(server_log_).size());
}

TEST_F(Clusapi, RegistryPathsAndLengthRules) {
  product();
  std::string long_path(120, 'p');
  start_server("0 \"Clus6\"\n"            // open cluster
               "0\n"                      // GetWYClusterKey
               "0\n"                      // open "Software\"
               "0 1 #41424300\n"          // query: exact fit
               "0 1 #41424300\n"          // query: one short
               "0 1 4\n"                  // query: size only
               "0 \"{grp}\"\n"            // open group
               "0 \"" + long_path + "\"\n"  // its key
               "259\n"                    // enum key past the end
               "234\n"                    // enum value: too small
               "0 2 7 100\n");            // ... and the key's longest sizes
  HCLUSTER c = a_.OpenCluster(nullptr);
  ASSERT_NE(nullptr, c);
  using wy_key = HKEY (*)(HCLUSTER, REGSAM);
  auto wy = reinterpret_cast<wy_key>(get_proc_address(module_, "GetWYClusterKey"));
  HKEY root = wy(c, KEY_READ);
  ASSERT_NE(nullptr, root) << get_last_error();
  HKEY sw = nullptr;
  ASSERT_EQ(0, a_.ClusterRegOpenKey(root, L"Software\\", KEY_READ, &sw));
  struct Case {
    bool data;
    DWORD size, rc, size_after;
  } cases[] = {{true, 4, 0, 4}, {true, 3, 234, 4}, {false, 0, 0, 4}};
  for (const Case& k : cases) {
    BYTE buffer[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    DWORD size = k.size, type = 0;
    EXPECT_EQ(static_cast<LONG>(k.rc),
              a_.ClusterRegQueryValue(sw, L"v", &type, k.data ? buffer : nullptr, &size));
    EXPECT_EQ(k.size_after, size);
    EXPECT_EQ(1u, type);
    EXPECT_EQ(k.rc == 0 && k.data ? 0x41 : 9, buffer[0]);
  }
  HGROUP g = a_.OpenClusterGroup(c, L"g1");
  ASSERT_NE(nullptr, g);
  HKEY gk = a_.GetClusterGroupKey(g, KEY_READ);
  ASSERT_NE(nullptr, gk);
  wchar_t name[8];
  DWORD chars = 8;
  EXPECT_EQ(259, a_.ClusterRegEnumKey(gk, 5, name, &chars, nullptr));
  EXPECT_EQ(0u, chars);
  DWORD name_chars = 2, type = 0, size = 1;
  BYTE data[1];
  EXPECT_EQ(234u, a_.ClusterRegEnumValue(sw, 0, name, &name_chars, &type, data, &size));
  EXPECT_EQ(8u, name_chars);
  EXPECT_EQ(100u, size);
  std::vector<std::string> log = lines(server_log_);
  ASSERT_EQ(12u, log.size());
  std::string u = client_of(log[0]);
  EXPECT_EQ("131079 3 " + u + " 1 \"Tallowmere\" 131097", log[2]);
  EXPECT_EQ("131079 4 " + u + " 1 \"Tallowmere\\Software\" 131097", log[3]);
  EXPECT_EQ("131072 7 " + u + " 1 \"Tallowmere\\Software\" 131097 \"v\" 0", log[6]);
  EXPECT_EQ("131080 10 " + u + " 1 \"" + long_path + "\" 131097 5 8", log[9]);
  EXPECT_EQ("131083 12 " + u + " 1 \"Tallowmere\\Software\" 131097 12", log[11]);
}

}  // namespace

namespace {

TEST_F(Clusapi, StatesAndTheirNames) {
  product();
  start_server("0 \"Clus7\"\n0 \"{grp7}\"\n"
               "0 1 \"NODE22\"\n0 1 \"NODE22\"\n0 1 \"NODE22\"\n"
               "0 \"{res7}\"\n0 2 \"NODE22\" \"grp\"\n5013\n");
  HCLUSTER c = a_.OpenCluster(nullptr);
  ASSERT_NE(nullptr, c);
  HGROUP g = a_.OpenClusterGroup(c, L"g7");
  ASSERT_NE(nullptr, g);
  struct Case {
    bool buffer;
    DWORD chars;
    int state;
    DWORD error, chars_after;
    const wchar_t* text;
  } cases[] = {
      {false, 0, 1, 0, 7, L"untouched"},    // no buffer: the size needed
      {true, 4, -1, 234, 7, L"untouched"},  // too small: needed, buffer as it was
      {true, 7, 1, 0, 6, L"NODE22"},        // exact fit
  };
  for (const Case& k : cases) {
    wchar_t name[16] = L"untouched";
    DWORD chars = k.chars;
    set_last_error(0);
    EXPECT_EQ(k.state, a_.GetClusterGroupState(g, k.buffer ? name : nullptr, &chars)) << k.chars;
    EXPECT_EQ(k.error, get_last_error());
    EXPECT_EQ(k.chars_after, chars);
    EXPECT_STREQ(k.text, name);
  }
  wchar_t name[16];
  EXPECT_EQ(-1, a_.GetClusterGroupState(g, name, nullptr));
  EXPECT_EQ(87u, get_last_error());
  HRESOURCE r = a_.OpenClusterResource(c, L"r7");
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(2, a_.GetClusterResourceState(r, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(-1, a_.GetClusterResourceState(r, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(5013u, get_last_error());
  std::vector<std::string> log = lines(server_log_);
  ASSERT_EQ(9u, log.size());  // the call without a count sent nothing
  EXPECT_EQ("262144 4 " + client_of(log[0]) + " 1 \"{grp7}\"", log[3]);
}

TEST_F(Clusapi, ActionsTheirSecondTextsAndEvict) {
  product();
  start_server("0 \"Clus8\"\n0 \"{g8}\"\n0 \"{n8}\"\n0 \"{r8}\"\n997\n0\n5\n");
  HCLUSTER c = a_.OpenCluster(nullptr);
  ASSERT_NE(nullptr, c);
  HGROUP g = a_.OpenClusterGroup(c, L"g8");
  HNODE n = a_.OpenClusterNode(c, L"n8");
  HRESOURCE r = a_.OpenClusterResource(c, L"r8");
  ASSERT_TRUE(g && n && r);
  EXPECT_EQ(997u, a_.OnlineClusterGroup(g, nullptr));
  EXPECT_EQ(997u, get_last_error());
  EXPECT_EQ(0u, a_.MoveClusterGroup(g, n));
  EXPECT_EQ(5u, a_.OfflineClusterResource(r));
  EXPECT_EQ(50u, a_.EvictClusterNode(n));
  std::vector<std::string> log = lines(server_log_);
  ASSERT_EQ(8u, log.size());
  std::string u = client_of(log[0]);
  EXPECT_EQ("17170432 6 " + u + " 1 \"{g8}\" \"NULL\"", log[5]);
  EXPECT_EQ("17170433 7 " + u + " 1 \"{g8}\" \"{n8}\"", log[6]);
  EXPECT_EQ("17170437 8 " + u + " 1 \"{r8}\" \"\"", log[7]);
  // A Microsoft node that the Microsoft library evicts.
  qdtest::write_file(ms_script_, "ClusterRegOpenKey 2\n");
  HCLUSTER ms = a_.OpenCluster(L"ms4");
  HNODE msn = a_.OpenClusterNode(ms, L"n1");
  ASSERT_NE(nullptr, msn);
  EXPECT_EQ(0u, a_.EvictClusterNode(msn));
  // A Microsoft destination for a group of the product: neither is asked.
  qdtest::write_file(ms_log_, "");
  EXPECT_EQ(6u, a_.MoveClusterGroup(g, msn));
  EXPECT_EQ(0u, lines(ms_log_).size());
  EXPECT_EQ(8u, lines(server_log_).size());
}

}  // namespace

namespace {

TEST_F(Clusapi, ControlCodesPerObjectAndTheirReplies) {
  product();
  start_server("0 \"Clus9\"\n0 \"{g9}\"\n0 \"{r9}\"\n0 \"{n9}\"\n"
               "0 16973831 1 \"x\" 1 5013\n"              // set private: status after a header
               "0 3\n"                                    // disk info: a size alone
               "0 #414243\n"                              // path valid: 3 bytes for 2
               "0 16973826 1 \"x\" 1 0 1 2 3 4 #4e3100\n");  // node name, 4 values skipped
  HCLUSTER c = a_.OpenCluster(nullptr);
  ASSERT_NE(nullptr, c);
  HGROUP g = a_.OpenClusterGroup(c, L"g9");
  HRESOURCE r = a_.OpenClusterResource(c, L"r9");
  HNODE n = a_.OpenClusterNode(c, L"n9");
  ASSERT_TRUE(g && r && n);
  struct Case {
    const char* what;
    DWORD rc, returned;
    int command;  // sent, or 0 for none
  };
  BYTE in[2] = {'a', 'b'};
  BYTE out[8];
  memset(out, 7, sizeof(out));
  DWORD returned = 0;
  std::vector<Case> cases;
  auto run = [&](const char* what, DWORD rc, int command) {
    cases.push_back({what, rc, returned, command});
  };
  run("set private", a_.ClusterResourceControl(r, nullptr, 0x01400086, in, 2, nullptr, 0, &returned), 0x1030007);
  run("disk info", a_.ClusterResourceControl(r, nullptr, 0x01000191, nullptr, 0, nullptr, 0, &returned), 0x103000C);
  run("path valid", a_.ClusterResourceControl(r, nullptr, 0x01000199, nullptr, 0, out, 2, &returned), 0x30001);
  run("checkpoint", a_.ClusterResourceControl(r, nullptr, 0x014000A2, nullptr, 0, nullptr, 0, &returned), 0);
  run("group class info", a_.ClusterGroupControl(g, nullptr, 0x0300000D, nullptr, 0, nullptr, 0, &returned), 0);
  run("group code to a resource", a_.ClusterResourceControl(r, nullptr, 0x03000059, nullptr, 0, nullptr, 0, &returned), 0);
  run("node name", a_.ClusterNodeControl(n, nullptr, 0x04000029, nullptr, 0, out + 4, 4, &returned), 0x1030002);
  const DWORD rcs[] = {5013, 0, 234, 50, 1, 1, 0};
  const DWORD returns[] = {0, 3, 3, 3, 3, 3, 3};
  std::vector<std::string> log = lines(server_log_);
  size_t sent = 5;  // handshake, cluster, group, resource, node
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(rcs[i], cases[i].rc) << cases[i].what;
    EXPECT_EQ(returns[i], cases[i].returned) << cases[i].what;
    if (cases[i].command) {
      ASSERT_LT(sent, log.size());
      EXPECT_EQ(0u, log[sent].rfind(std::to_string(cases[i].command) + " ", 0)) << log[sent];
      ++sent;
    }
  }
  EXPECT_EQ(sent, log.size());
  EXPECT_NE(std::string::npos, log[5].find("\"{r9}\" \"\" 20971654 #6162 0")) << log[5];
  EXPECT_EQ(7, out[0]);  // the short buffer untouched
  EXPECT_EQ(0, memcmp(out + 4, "N1", 3));
}

}  // namespace

namespace {

TEST_F(Clusapi, InformationAndItsLengthRules) {
  product();
  std::string info = "0 \"Clus10\" 1 2 3 \"Vendor\" \"SP1\"\n";
  start_server("0 \"Clus10\"\n" + info + info + info + info + "0 \"{node-id}\"\n" +
               "0 \"if1\"\n0 \"if1\"\n");
  HCLUSTER c = a_.OpenCluster(nullptr);
  ASSERT_NE(nullptr, c);
  struct Case {
    DWORD chars, version_size, rc, chars_after;
  } cases[] = {{6, 0, 234, 7}, {7, 0, 0, 6}, {7, 267, 31, 6}, {7, 268, 0, 6}};
  for (const Case& k : cases) {
    wchar_t name[16] = L"untouched";
    CLUSTERVERSIONINFO v{};
    v.dwVersionInfoSize = k.version_size;
    DWORD chars = k.chars;
    EXPECT_EQ(k.rc, a_.GetClusterInformation(c, name, &chars, k.version_size ? &v : nullptr))
        << k.chars << " " << k.version_size;
    EXPECT_EQ(k.chars_after, chars);
    EXPECT_STREQ(k.rc == 234 ? L"untouched" : L"Clus10", name);
    EXPECT_EQ(k.version_size == 268 ? 3 : 0, v.BuildNumber);
    if (k.version_size == 268) {
      EXPECT_EQ(1, v.MajorVersion);
      EXPECT_EQ(u'V', v.szVendorId[0]);
      EXPECT_EQ(0, v.szVendorId[6]);
    }
  }
  HNODE n = a_.OpenClusterNode(c, L"n1");
  ASSERT_NE(nullptr, n);
  struct Id {
    bool buffer;
    DWORD chars, rc, chars_after;
  } ids[] = {{false, 0, 0, 10}, {true, 9, 234, 10}, {true, 10, 0, 9}};
  for (const Id& k : ids) {
    wchar_t id[16] = L"";
    DWORD chars = k.chars;
    EXPECT_EQ(k.rc, a_.GetClusterNodeId(n, k.buffer ? id : nullptr, &chars)) << k.chars;
    EXPECT_EQ(k.chars_after, chars);
  }
  wchar_t id[16];
  EXPECT_EQ(87u, a_.GetClusterNodeId(n, id, nullptr));
  // The interface name's length comes back without its terminator.
  for (DWORD given : {3u, 4u}) {
    wchar_t name[8] = L"x";
    DWORD chars = given;
    EXPECT_EQ(given == 3 ? 234u : 0u, a_.GetClusterNetInterface(c, L"n1", L"net", name, &chars));
    EXPECT_EQ(3u, chars);
    EXPECT_STREQ(given == 3 ? L"x" : L"if1", name);
  }
  DWORD chars = 4;
  EXPECT_EQ(87u, a_.GetClusterNetInterface(c, L"n1", L"net", nullptr, &chars));
  EXPECT_EQ(50u, a_.GetClusterQuorumResource(c, nullptr, nullptr, nullptr, nullptr, nullptr));
  std::vector<std::string> log = lines(server_log_);
  ASSERT_EQ(9u, log.size());  // nothing for the ids, the checks and the quorum
  EXPECT_EQ("65549 8 " + client_of(log[0]) + " 1 \"n1\" \"net\"", log[7]);
}

}  // namespace

namespace {

TEST_F(Clusapi, ConfigurationRequestsAndTheClusterName) {
  product();
  start_server("0 \"Clus11\"\n"
               "0 17235968 3 \"x\" 1 \"g11\" \"{g11}\"\n"  // create group: header, name, uuid
               "0\n"                                       // node list
               "0 \"{wyc}\"\n0 16973831 5 \"x\" 1 0\n"     // "a_b": the resource, its control
               "0 \"{wyc}\"\n0 16973831 7 \"x\" 1 0\n"     // 15 characters
               "259\n"                                     // no WYClusterName
               "0\n");                                     // delete group
  HCLUSTER c = a_.OpenCluster(nullptr);
  ASSERT_NE(nullptr, c);
  HGROUP g = a_.CreateClusterGroup(c, L"g11");
  ASSERT_NE(nullptr, g) << get_last_error();
  EXPECT_EQ(0u, a_.SetClusterGroupNodeList(g, 0, nullptr));
  for (const wchar_t* bad : {L"", L"abcdefghijklmnop", L"a-b", L"_ab", L"ab_"}) {
    EXPECT_EQ(1214u, a_.SetClusterName(c, bad)) << std::wstring(bad).size();
    EXPECT_EQ(1214u, get_last_error());
  }
  EXPECT_EQ(0u, a_.SetClusterName(c, L"a_b"));
  EXPECT_EQ(0u, a_.SetClusterName(c, L"abcdefghijklm15"));
  EXPECT_EQ(5007u, a_.SetClusterName(c, L"abc"));
  HRESOURCE r = reinterpret_cast<HRESOURCE>(g);  // any product handle: refused before use
  EXPECT_EQ(50u, a_.SetClusterQuorumResource(r, L"q", 0));
  EXPECT_EQ(0u, a_.DeleteClusterGroup(g));
  EXPECT_TRUE(a_.CloseClusterGroup(g));  // still valid after the delete
  std::vector<std::string> log = lines(server_log_);
  ASSERT_EQ(10u, log.size());
  std::string u = client_of(log[0]);
  EXPECT_EQ("17235968 3 " + u + " 1 \"g11\"", log[2]);
  EXPECT_EQ("17235969 4 " + u + " 1 \"{g11}\" ()", log[3]);
  EXPECT_EQ("65541 5 " + u + " 1 \"WYClusterName\"", log[4]);
  EXPECT_EQ(0u, log[5].rfind("16973831 6 " + u + " 1 \"{wyc}\" \"\" 20971654 #", 0)) << log[5];
  EXPECT_EQ("17235974 10 " + u + " 1 \"{g11}\"", log[9]);
}

}  // namespace

namespace {

// A service that died after taking a request: the request is sent once
// more after the retry sleep to the service started again on its port;
// with the retries spent the call fails with the mapped code.
TEST_F(Clusapi, ARequestOutlivesItsServiceOnce) {
  product();
  const std::vector<std::string> quick{"130", "1", "1"};  // T, retry sleep 1 s, 1 retry
  start_server("0 \"Clus12\"\nexit\n", quick);
  HCLUSTER c = a_.OpenCluster(nullptr);
  ASSERT_NE(nullptr, c);
  pid_t first = server_;
  std::thread restart([&] {
    qdtest::wait_child(first, 10000);  // it ends at the request
    server_ = 0;
    std::string kept = qdtest::read_file(server_log_);
    start_server("0 \"{g12}\"\n", quick);
    qdtest::write_file(server_log_, kept + qdtest::read_file(server_log_));
  });
  HGROUP g = a_.OpenClusterGroup(c, L"g12");
  restart.join();
  ASSERT_NE(nullptr, g) << get_last_error();
  std::vector<std::string> log = lines(server_log_);
  ASSERT_GE(log.size(), 5u);
  EXPECT_EQ(log[2], log[4]);  // the same request, the same sequence number
  EXPECT_EQ(0u, log[3].rfind("17301505 ", 0)) << log[3];  // after a new handshake
  // No service at all: the retry is spent and the call fails.
  stop_server();
  EXPECT_EQ(nullptr, a_.OpenClusterGroup(c, L"g12"));
  EXPECT_NE(0u, get_last_error());
}

}  // namespace

namespace {

// Two threads on one connection take turns: every request answered, each
// with a sequence number of its own, each handle with its own record.
TEST_F(Clusapi, TwoThreadsOnOneConnection) {
  product();
  std::string script = "0 \"Clus13\"\n";
  for (int i = 0; i < 40; ++i) script += "0 \"{g" + std::to_string(i) + "}\"\n";
  start_server(script);
  HCLUSTER c = a_.OpenCluster(nullptr);
  ASSERT_NE(nullptr, c);
  std::vector<HGROUP> got[2];
  auto work = [&](int t) {
    for (int i = 0; i < 20; ++i) got[t].push_back(a_.OpenClusterGroup(c, L"g"));
  };
  std::thread one(work, 0), two(work, 1);
  one.join();
  two.join();
  std::set<HGROUP> distinct;
  for (auto& list : got)
    for (HGROUP g : list) {
      EXPECT_NE(nullptr, g);
      distinct.insert(g);
    }
  EXPECT_EQ(40u, distinct.size());
  std::set<std::string> sequences;
  std::vector<std::string> log = lines(server_log_);
  ASSERT_EQ(42u, log.size());
  for (size_t i = 2; i < log.size(); ++i) sequences.insert(log[i].substr(0, log[i].find(" \"")));
  EXPECT_EQ(40u, sequences.size());
  for (HGROUP g : distinct) EXPECT_TRUE(a_.CloseClusterGroup(g));
}

// Edge cases of names, handles, keys and descriptors: a name differing only
// in case is another cluster (a connection of its own); a value sharing a
// stored handle's low 32 bits is no handle of ours and goes to the
// Microsoft library unchanged; an absolute descriptor is sent in its
// self-relative form; a key outlives its cluster handle; GetClusterKey(NULL)
// opens the local cluster for the call alone and its key stays usable.
TEST_F(Clusapi, EdgeCasesOfNamesHandlesKeysAndDescriptors) {
  product();
  start_server("0 \"Clus14\"\n0 \"Clus14\"\n0\n0\n0\n0 \"Clus14\"\n0\n0\n");
  ASSERT_NE(node_name(false), node_name(true));
  HCLUSTER lower = a_.OpenCluster(node_name(false).c_str());
  ASSERT_NE(nullptr, lower) << get_last_error();
  HCLUSTER upper = a_.OpenCluster(node_name(true).c_str());
  ASSERT_NE(nullptr, upper) << get_last_error();
  std::vector<std::string> log = lines(server_log_);
  ASSERT_EQ(4u, log.size());
  // Two handshakes, each opening its own connection (the client's
  // connection number after its uuid).
  const std::string u = client_of(log[0]);
  EXPECT_EQ(0u, log[0].rfind("17301505 1 " + u + " 1 ", 0)) << log[0];
  EXPECT_EQ(0u, log[2].rfind("17301505 1 " + u + " 2 ", 0)) << log[2];

  HKEY root = a_.GetClusterKey(lower, KEY_ALL_ACCESS);
  ASSERT_NE(nullptr, root) << get_last_error();
  qdtest::write_file(ms_log_, "");
  const auto twin =
      reinterpret_cast<HCLUSTER>(reinterpret_cast<uintptr_t>(lower) ^ (uintptr_t(1) << 40));
  a_.GetClusterKey(twin, KEY_READ);
  char hex[32];
  snprintf(hex, sizeof hex, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(twin));
  const std::vector<std::string> ms = lines(ms_log_);
  ASSERT_EQ(1u, ms.size());
  EXPECT_EQ(0u, ms[0].rfind(std::string("GetClusterKey ") + hex, 0)) << ms[0];
  EXPECT_EQ(5u, lines(server_log_).size());

  SECURITY_DESCRIPTOR sd;
  ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, true, nullptr, false));  // absolute, a null DACL
  EXPECT_EQ(0, a_.ClusterRegSetKeySecurity(root, DACL_SECURITY_INFORMATION, &sd));
  log = lines(server_log_);
  ASSERT_EQ(6u, log.size());
  EXPECT_EQ(0u, log[5].rfind("16908292 ", 0)) << log[5];
  EXPECT_NE(std::string::npos, log[5].find("#0100048000000000000000000000000000000000")) << log[5];

  EXPECT_TRUE(a_.CloseCluster(lower));
  const DWORD one = 1;
  EXPECT_EQ(0u, a_.ClusterRegSetValue(root, L"X", REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4));
  log = lines(server_log_);
  ASSERT_EQ(7u, log.size());
  EXPECT_EQ("16908288 5 " + u + " 1 \"Tallowmere\\Property\" 983103 \"X\" 4 #01000000", log[6]);
  EXPECT_EQ(0, a_.ClusterRegCloseKey(root));

  HKEY local = a_.GetClusterKey(nullptr, KEY_ALL_ACCESS);
  ASSERT_NE(nullptr, local) << get_last_error();
  EXPECT_EQ(0u, a_.ClusterRegSetValue(local, L"X", REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4));
  log = lines(server_log_);
  ASSERT_EQ(11u, log.size());
  EXPECT_EQ(0u, log[7].rfind("17301505 1 " + u + " 3 ", 0)) << log[7];
  EXPECT_EQ("131079 3 " + u + " 3 \"Tallowmere\\Property\" 983103", log[9]);
  EXPECT_EQ(0u, log[10].rfind("16908288 4 " + u + " 3 ", 0)) << log[10];
  EXPECT_EQ(0, a_.ClusterRegCloseKey(local));
  EXPECT_TRUE(a_.CloseCluster(upper));
}

}  // namespace
