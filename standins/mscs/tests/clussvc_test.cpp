// clussvc through its wire on one node: ntnoded and ntsvcd of the test's
// node, mscssetup, clussvc started by the service manager; the object
// model's operations and codes, states with delays, notifications, the
// controls' property lists, the hive's mount and unmount, the quorum log,
// a crash.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clus_proplist.h"
#include "mscs/clus_wire.h"
#include "qdtest.h"
#include "qdwin/cluster.h"
#include "qdwin/node.h"
#include "qdwin/privilege_mask.h"
#include "qdwin/registry.h"
#include "qdwin/svc.h"

namespace {

using namespace qdwin;
namespace w = mscs::clus_wire;
using w::put_str;
using w::put_u32;

// One connection to the node's clussvc.
class conn {
 public:
  // A failed connect leaves fd_ at -1 and raises no test failure, because one test expects the
  // refusal and checks ok().
  conn() {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string path = run_dir() + "/" + w::kSocketName;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Shuts the socket down but keeps the descriptor. A call blocked in another thread wakes up, and
  // the number cannot be reused under it before the destructor closes it.
  void hang_up() { ::shutdown(fd_, SHUT_RDWR); }
  // The status; the answer's fields in *fields.
  uint32_t call(uint32_t op, const std::string& body, std::string* fields = nullptr) {
    std::string msg = w::frame(op, body);
    // MSG_NOSIGNAL turns a send to a dead service into an error instead of a SIGPIPE that would
    // end the test program. 0xFFFFFFFF stands for a lost connection and is no status of the
    // service; the crash test relies on it.
    if (::send(fd_, msg.data(), msg.size(), MSG_NOSIGNAL) != ssize_t(msg.size())) return 0xFFFFFFFF;
    uint32_t status = 0;
    std::string got;
    if (!w::read_message(fd_, buffered_, &status, &got)) return 0xFFFFFFFF;
    if (fields) *fields = got;
    return status;
  }
  // A call answering one handle (0 on failure, *rc its status).
  uint32_t handle(uint32_t op, const std::string& body, uint32_t* rc = nullptr) {
    std::string f;
    uint32_t s = call(op, body, &f);
    if (rc) *rc = s;
    if (s != 0) return 0;
    w::reader r(f.data(), f.size());
    return r.u32();
  }
  uint32_t open(uint32_t kind, const std::string& name, uint32_t* rc = nullptr) {
    std::string b;
    put_u32(b, kind);
    put_str(b, name);
    return handle(w::kOpenObject, b, rc);
  }
  uint32_t h1(uint32_t op, uint32_t h) {
    std::string b;
    put_u32(b, h);
    return call(op, b);
  }
  // The third word is the target node, which only a move uses. It is 0 here, so the test of a move
  // writes its own body.
  uint32_t act(uint32_t h, uint32_t action) {
    std::string b;
    put_u32(b, h);
    put_u32(b, action);
    put_u32(b, 0);
    return call(w::kAction, b);
  }
  // Gives -1 when the call fails. No state the tests wait for has that value, so a poll on a lost
  // connection or a bad handle simply goes on until its time is up.
  int32_t state(uint32_t h, std::string* group = nullptr) {
    std::string b, f;
    put_u32(b, h);
    if (call(w::kGetState, b, &f) != 0) return -1;
    w::reader r(f.data(), f.size());
    int32_t s = int32_t(r.u32());
    // The string between the state and the group has to be read to get past it, though nobody uses
    // it.
    r.str();
    if (group) *group = r.str();
    return s;
  }
  // A control's status; output in *out (or the bytes needed in *bytes).
  uint32_t control(uint32_t kind, uint32_t h, uint32_t code, const std::string& in, uint32_t room,
                   std::string* out = nullptr, uint32_t* bytes = nullptr) {
    std::string b, f;
    put_u32(b, kind);
    put_u32(b, h);
    put_str(b, "");
    put_u32(b, code);
    put_str(b, in);
    put_u32(b, room);
    uint32_t s = call(w::kControl, b, &f);
    w::reader r(f.data(), f.size());
    // The fields are read whatever the status is, since ERROR_MORE_DATA also carries the bytes
    // needed.
    uint32_t n = r.u32();
    if (bytes) *bytes = n;
    if (out) *out = r.str();
    return s;
  }
  uint32_t port(uint32_t filter, uint64_t key) {
    std::string b;
    put_u32(b, 0);
    put_u32(b, filter);
    w::put_u64(b, key);
    return handle(w::kCreatePort, b);
  }
  // The next event: status, its filter and name.
  uint32_t event(uint32_t port, uint32_t ms, uint32_t* filter, std::string* name, uint32_t room = 260) {
    // On a status other than 0 and ERROR_MORE_DATA, *filter and *name keep their old values. On
    // ERROR_MORE_DATA *filter holds a length, not a filter.
    std::string b, f;
    put_u32(b, port);
    put_u32(b, ms);
    put_u32(b, room);
    uint32_t s = call(w::kGetNotify, b, &f);
    w::reader r(f.data(), f.size());
    if (s == 0) {
      // The port's key comes first in the answer and is dropped; without this read the filter
      // would be taken from its bytes.
      w::get_u64(r);
      *filter = r.u32();
      *name = r.str();
    } else if (s == ERROR_MORE_DATA) {
      *filter = r.u32();  // the characters needed
    }
    return s;
  }

 private:
  int fd_ = -1;
  // Handed to each read_message() and kept between calls, so a connection serves one call at a
  // time. A test that needs a second call during a waiting one opens another conn.
  std::string buffered_;
};

// Each test gets its own registry daemon, service manager and set-up cluster. SetUp opens the
// clussvc service but does not start it, so a test picks the arguments and may start and stop it
// several times. The helpers look at the cluster from two sides: id_of() asks the service over the
// wire, while mounted(), read_sz() and read_dw() go to the registry directly.
class ClussvcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inst_ = instance_dir();
    ASSERT_FALSE(inst_.empty());
    registry_ = std::make_unique<qdtest::held_child>(qdtest::bin("ntnoded"), std::vector<std::string>{},
                                                     inst_ + "/ntnoded.ready");
    ASSERT_TRUE(registry_->ok());
    pid_t m = qdtest::spawn(qdtest::bin("ntsvcd"), {inst_ + "/ntsvcd.ready"}, {"QD_SVC_TIME_DIVISOR=30"});
    // Stored before the next assertion can leave SetUp. TearDown runs even after a fatal failure
    // here and needs the pid to end the manager.
    manager_ = m;
    ASSERT_TRUE(qdtest::wait_until([&] { return qdtest::exists(inst_ + "/ntsvcd.ready"); }, 10000));
    // Has to come before OpenService, which expects clussvc to be installed already.
    ASSERT_EQ(run_setup({"CLUS1", "1"}), 0);
    scm_ = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm_, nullptr);
    svc_ = OpenService(scm_, "clussvc", SERVICE_ALL_ACCESS);
    ASSERT_NE(svc_, nullptr) << get_last_error();
  }
  void TearDown() override {
    // SetUp may have stopped halfway, so each handle is checked. A test may also have left the
    // service stopped; the failed control is then ignored and the wait returns at once.
    if (svc_) {
      SERVICE_STATUS st{};
      ControlService(svc_, SERVICE_CONTROL_STOP, &st);
      wait_state(SERVICE_STOPPED);
      CloseServiceHandle(svc_);
    }
    if (scm_) CloseServiceHandle(scm_);
    // The manager ends only after the stop above, which it has to carry out. The registry daemon
    // goes last, when registry_ is destroyed with the fixture.
    if (manager_ > 0) {
      ::kill(manager_, SIGTERM);
      qdtest::wait_child(manager_, 5000);
    }
  }
  int run_setup(const std::vector<std::string>& args) {
    return qdtest::run_to_file(qdtest::bin("mscssetup"), "mscssetup", args, inst_ + "/mscssetup.out");
  }
  SERVICE_STATUS status() {
    SERVICE_STATUS st{};
    QueryServiceStatus(svc_, &st);
    return st;
  }
  bool wait_state(uint32_t state) {
    return qdtest::wait_until([&] { return status().dwCurrentState == state; }, 10000);
  }
  // Starts clussvc and waits for RUNNING (or STOPPED).
  uint32_t start(std::vector<const char*> args = {"-noquorumlogging"}) {
    // Returns 0 once RUNNING, the service's exit code if it went to STOPPED instead, and a timeout
    // code if it reached neither within ten seconds. Arguments not given mean a start without the
    // quorum log.
    if (!StartService(svc_, DWORD(args.size()), args.data())) return get_last_error();
    SERVICE_STATUS st{};
    qdtest::wait_until([&] {
      // st lives outside the lambda, so the state that ended the wait is the one judged below,
      // with no second query that could see a later one.
      st = status();
      return st.dwCurrentState == SERVICE_RUNNING || st.dwCurrentState == SERVICE_STOPPED;
    }, 10000);
    if (st.dwCurrentState == SERVICE_RUNNING) return 0;
    return st.dwCurrentState == SERVICE_STOPPED ? st.dwWin32ExitCode : ERROR_SERVICE_REQUEST_TIMEOUT;
  }
  // Three outcomes: 0 when STOPPED was reached, the control's own error, or 1 when the wait ran
  // out.
  uint32_t stop() {
    SERVICE_STATUS st{};
    if (!ControlService(svc_, SERVICE_CONTROL_STOP, &st)) return get_last_error();
    return wait_state(SERVICE_STOPPED) ? 0 : 1;
  }
  // The hive counts as mounted when its root key opens. The key is closed at once, because a
  // handle left open in this process would get the next unmount refused.
  bool mounted() {
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Cluster", 0, KEY_READ, &k) != 0) return false;
    RegCloseKey(k);
    return true;
  }
  std::string read_sz(const std::string& path, const char* name) {
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k) != 0) return "<none>";
    char buf[512];
    // One byte is held back, so the terminator written at buf[size] stays inside the buffer even
    // when the value fills the rest.
    DWORD type = 0, size = sizeof buf - 1;
    LONG rc = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(k);
    if (rc != 0) return "<none>";
    buf[size] = 0;
    return buf;
  }
  uint32_t read_dw(const std::string& path, const char* name) {
    HKEY k = nullptr;
    // Also the answer when the key is missing, and when the query fails without writing v.
    uint32_t v = 0xFFFFFFFF;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k) != 0) return v;
    DWORD type = 0, size = 4;
    RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
    RegCloseKey(k);
    return v;
  }
  // The key name of the object of this kind and name (through the wire's GetId/control).
  std::string id_of(conn& c, uint32_t kind, const std::string& name) {
    // The control code is built for a group or, for any other kind, a resource, so only these two
    // kinds may be passed. The handle is closed again and does not pile up on the caller's
    // connection.
    uint32_t h = c.open(kind, name);
    std::string out;
    c.control(kind, h, clusctl(kind == w::kGroup ? CLUS_OBJECT_GROUP : CLUS_OBJECT_RESOURCE, CLCTL_GET_ID), "",
              1024, &out);
    c.h1(w::kClose, h);
    // The answer is wide characters and its size is in bytes, hence the division.
    return mscs::utf8_of_wide(reinterpret_cast<const wchar_t*>(out.data()), out.size() / sizeof(wchar_t));
  }

  std::string inst_;
  std::unique_ptr<qdtest::held_child> registry_;
  pid_t manager_ = -1;
  SC_HANDLE scm_ = nullptr, svc_ = nullptr;
};

// The body of the calls that take nothing but a name, such as kCreateGroup and
// kDeleteResourceType.
std::string name_body(const std::string& s) {
  std::string b;
  put_str(b, s);
  return b;
}

TEST_F(ClussvcTest, SetUpServesTheClusterAndItsObjectsByName) {
  // A second set-up on the same node is refused. The code, 183, fits the eight bits of an exit
  // status, so it arrives whole.
  EXPECT_EQ(run_setup({"CLUS1"}), int(ERROR_ALREADY_EXISTS));
  ASSERT_EQ(start(), 0u);
  conn c;
  ASSERT_TRUE(c.ok());
  std::string f;
  ASSERT_EQ(c.call(w::kGetInformation, "", &f), 0u);
  w::reader r(f.data(), f.size());
  EXPECT_EQ(r.str(), "CLUS1");
  // Open by name without case; each kind's not-found code.
  uint32_t g = c.open(w::kGroup, "CLUSTER group");
  ASSERT_NE(g, 0u);
  std::string group;
  EXPECT_EQ(c.state(g), ClusterGroupOnline);  // PersistentState 1 at start
  uint32_t ip = c.open(w::kResource, "cluster ip address");
  EXPECT_EQ(c.state(ip, &group), ClusterResourceOnline);
  EXPECT_EQ(group, "Cluster Group");
  const std::pair<uint32_t, uint32_t> missing[] = {{w::kGroup, 5013}, {w::kResource, 5007}, {w::kNode, 5042},
                                                   {w::kNetwork, 5045}, {w::kNetInterface, 5047}};
  for (auto [kind, code] : missing) {
    uint32_t rc = 0;
    EXPECT_EQ(c.open(kind, "nosuch", &rc), 0u);
    EXPECT_EQ(rc, code) << kind;
  }
  uint32_t node = c.open(w::kNode, node_name());
  EXPECT_EQ(c.state(node), ClusterNodeUp);
  EXPECT_NE(c.open(w::kNetwork, "public"), 0u);
  // Two groups of one Name written through the registry: open takes the first.
  {
    std::string b, f2;
    // Registry access over the wire starts at a cluster handle: kGetKey turns it into a handle of
    // the root key, and the paths created below are relative to that root.
    put_u32(b, c.handle(w::kOpenCluster, ""));
    put_str(b, "");
    put_u32(b, KEY_ALL_ACCESS);
    uint32_t root = c.handle(w::kGetKey, b);
    for (const char* key : {"Groups\\dup-a", "Groups\\dup-b"}) {
      b.clear();
      put_u32(b, root);
      put_str(b, key);
      put_u32(b, 0);
      put_u32(b, KEY_ALL_ACCESS);
      uint32_t k = c.handle(w::kRegCreate, b);
      ASSERT_NE(k, 0u);
      b.clear();
      put_u32(b, k);
      put_str(b, "Name");
      put_u32(b, REG_SZ);
      // String values cross the wire as wide characters, unlike the names, which go as they are.
      put_str(b, mscs::wide_bytes("Dup"));
      ASSERT_EQ(c.call(w::kRegSetValue, b), 0u);
    }
    EXPECT_EQ(id_of(c, w::kGroup, "dup"), "dup-a");
  }
  // A closed handle, and one of another connection: 6.
  EXPECT_EQ(c.h1(w::kClose, g), 0u);
  EXPECT_EQ(c.h1(w::kGetState, g), uint32_t(ERROR_INVALID_HANDLE));
  conn other;
  EXPECT_EQ(other.h1(w::kGetState, ip), uint32_t(ERROR_INVALID_HANDLE));
  // The enumeration of the cluster's groups and resources.
  std::string b;
  uint32_t cl = c.handle(w::kOpenCluster, "");
  put_u32(b, cl);
  put_u32(b, CLUSTER_ENUM_GROUP | CLUSTER_ENUM_RESOURCE);
  ASSERT_EQ(c.call(w::kEnum, b, &f), 0u);
  w::reader e(f.data(), f.size());
  // Cluster Name, Cluster IP Address and Time Service, then Cluster Group with dup-a and dup-b.
  // The two groups written through the registry count like any other.
  EXPECT_EQ(e.u32(), 6u);  // three resources, three groups
}

TEST_F(ClussvcTest, CreateOnlineAndDeleteWithTheirCodesAndEvents) {
  ASSERT_EQ(start(), 0u);
  conn c;
  ASSERT_TRUE(c.ok());
  // The bits checked below are 0x4000 for the new group, 0x1000 for a group's state and 0x100 for
  // a resource's state.
  uint32_t port = c.port(0x80009100u | 0x4000 | 0x80, 1000);
  ASSERT_NE(port, 0u);
  uint32_t filter = 0, rc = 0;
  std::string name;
  uint32_t g = c.handle(w::kCreateGroup, name_body("G1"));
  ASSERT_NE(g, 0u);
  // Taken off the queue now, so the list collected later starts with the state changes. That list
  // also shows that the refused creates and R1's own create queued nothing this filter takes.
  ASSERT_EQ(c.event(port, 1000, &filter, &name), 0u);
  EXPECT_EQ(filter, 0x4000u);
  EXPECT_EQ(name, "G1");
  EXPECT_EQ(c.handle(w::kCreateGroup, name_body("g1"), &rc), 0u);
  EXPECT_EQ(rc, uint32_t(ERROR_OBJECT_ALREADY_EXISTS));
  // g is captured by reference. When g is set to G2 further down, the same lambda creates R3 in
  // G2.
  auto create_res = [&](const std::string& n, const std::string& type, uint32_t* code) {
    std::string b;
    put_u32(b, g);
    put_str(b, n);
    put_str(b, type);
    put_u32(b, 0);
    return c.handle(w::kCreateResource, b, code);
  };
  EXPECT_EQ(create_res("R2", "nosuch", &rc), 0u);
  EXPECT_EQ(rc, uint32_t(ERROR_RESOURCE_TYPE_NOT_FOUND));
  uint32_t r1 = create_res("R1", "IP Address", &rc);
  ASSERT_NE(r1, 0u) << rc;
  std::string d;
  // The delay keeps R1 pending long enough for the next three checks to catch it; without it the
  // online would be done within the call.
  put_str(d, "IP Address");
  put_u32(d, 300);
  ASSERT_EQ(c.call(w::kSetDelay, d), 0u);

  EXPECT_EQ(c.act(g, w::kOnline), uint32_t(ERROR_IO_PENDING));
  EXPECT_EQ(c.state(g), ClusterGroupPending);
  EXPECT_EQ(c.act(r1, w::kOffline), uint32_t(ERROR_INVALID_STATE));  // meets the pending change
  std::vector<std::pair<uint32_t, std::string>> seen;
  // The first 0x1000 event comes with the group going pending, so the event alone does not end the
  // loop; the state must be online too. If that never happens, the two-second wait ends it and the
  // comparison shows what was seen.
  while (c.event(port, 2000, &filter, &name) == 0) {
    seen.push_back({filter, name});
    if (filter == 0x1000 && c.state(g) == ClusterGroupOnline) break;
  }
  // The group goes pending, R1 goes pending, R1 comes online, and only then is the group online.
  const std::vector<std::pair<uint32_t, std::string>> expected = {
      {0x1000, "G1"}, {0x100, "R1"}, {0x100, "R1"}, {0x1000, "G1"}};
  EXPECT_EQ(seen, expected);
  std::string group;
  EXPECT_EQ(c.state(r1, &group), ClusterResourceOnline);
  EXPECT_EQ(group, "G1");
  std::string gid = id_of(c, w::kGroup, "G1");
  // PersistentState records the wanted state, 1 after an online and 0 after an offline, and a
  // later start acts on it.
  EXPECT_EQ(read_dw("Cluster\\Groups\\" + gid, "PersistentState"), 1u);
  EXPECT_EQ(c.act(g, w::kOnline), 0u);  // already there

  EXPECT_EQ(c.h1(w::kDelete, r1), uint32_t(ERROR_RESOURCE_ONLINE));
  EXPECT_EQ(c.h1(w::kDelete, g), uint32_t(ERROR_INVALID_STATE));
  // Reuses the body in d: its last four bytes, the 300, are replaced by zeros. With no delay the
  // offline below finishes within the call and answers 0, not ERROR_IO_PENDING.
  ASSERT_EQ(c.call(w::kSetDelay, d.substr(0, d.size() - 4) + std::string(4, '\0')), 0u);
  EXPECT_EQ(c.act(g, w::kOffline), 0u);
  EXPECT_EQ(read_dw("Cluster\\Groups\\" + gid, "PersistentState"), 0u);
  // Offline is not enough for the group while it still holds R1, nor for the type while R1 is of
  // it. R1 therefore has to be deleted before the group.
  EXPECT_EQ(c.h1(w::kDelete, g), uint32_t(ERROR_DIR_NOT_EMPTY));
  EXPECT_EQ(c.call(w::kDeleteResourceType, name_body("IP Address")), uint32_t(ERROR_DIR_NOT_EMPTY));
  EXPECT_EQ(c.call(w::kDeleteResourceType, name_body("nosuch")), uint32_t(ERROR_RESOURCE_TYPE_NOT_FOUND));
  EXPECT_EQ(c.h1(w::kDelete, r1), 0u);
  EXPECT_EQ(c.h1(w::kDelete, g), 0u);

  // A type whose DllName is no library of the installation: its online
  // goes to the resource monitor (997), which cannot load it; the
  // resource and its group fail.
  std::string t;
  put_str(t, "Other");
  put_str(t, "Other");
  put_str(t, "other.dll");
  put_u32(t, 5000);
  put_u32(t, 60000);
  ASSERT_EQ(c.call(w::kCreateResourceType, t), 0u);
  EXPECT_EQ(c.call(w::kCreateResourceType, t), uint32_t(ERROR_OBJECT_ALREADY_EXISTS));
  g = c.handle(w::kCreateGroup, name_body("G2"));
  // Created as "Other" and asked for as "other": type names match without case as well.
  uint32_t r3 = create_res("R3", "other", &rc);
  ASSERT_NE(r3, 0u) << rc;
  EXPECT_EQ(c.act(g, w::kOnline), uint32_t(ERROR_IO_PENDING));
  // The online has only been accepted at this point, so both failures are polled for.
  EXPECT_TRUE(qdtest::wait_until([&] { return c.state(r3) == ClusterResourceFailed; }, 10000));
  EXPECT_TRUE(qdtest::wait_until([&] { return c.state(g) == ClusterGroupFailed; }, 10000));
  // Its PersistentState is 1: the next start fails it again.
  ASSERT_EQ(stop(), 0u);
  ASSERT_EQ(start(), 0u);
  // The stop ended the service that c talked to, and its handles went with it, so a new connection
  // is needed.
  conn again;
  EXPECT_TRUE(qdtest::wait_until(
      [&] { return again.state(again.open(w::kGroup, "G2")) == ClusterGroupFailed; }, 10000));
  // The failing G2 must not keep the other groups from coming online at the same start.
  EXPECT_EQ(again.state(again.open(w::kGroup, "Cluster Group")), ClusterGroupOnline);
}

TEST_F(ClussvcTest, DependenciesAndChangeOfGroupMoveTheJoinedResources) {
  ASSERT_EQ(start(), 0u);
  conn c;
  uint32_t name = c.open(w::kResource, "Cluster Name"), ip = c.open(w::kResource, "Cluster IP Address");
  uint32_t time = c.open(w::kResource, "Time Service");
  // how is 1 to add the dependency of a on b and 0 to remove it.
  auto dep = [&](uint32_t a, uint32_t b, uint32_t how) {
    std::string body;
    put_u32(body, a);
    put_u32(body, b);
    put_u32(body, how);
    return c.call(w::kDependency, body);
  };
  // The set-up already made the name depend on the address, and the rest of this test builds on
  // that link.
  EXPECT_EQ(dep(name, ip, 1), uint32_t(ERROR_DEPENDENCY_ALREADY_EXISTS));
  // Would close the loop: the name needs the address and the address would need the name.
  EXPECT_EQ(dep(ip, name, 1), uint32_t(ERROR_CIRCULAR_DEPENDENCY));
  EXPECT_EQ(dep(time, ip, 0), uint32_t(ERROR_DEPENDENCY_NOT_FOUND));
  // Offline takes the dependents first, online the dependencies.
  EXPECT_EQ(c.act(ip, w::kOffline), 0u);
  EXPECT_EQ(c.state(name), ClusterResourceOffline);
  EXPECT_EQ(c.act(name, w::kOnline), 0u);
  EXPECT_EQ(c.state(ip), ClusterResourceOnline);
  // A failure spreads to the dependents like an offline does, and one online of the name brings
  // both back before the move.
  EXPECT_EQ(c.act(ip, w::kFail), 0u);
  EXPECT_EQ(c.state(name), ClusterResourceFailed);
  EXPECT_EQ(c.act(name, w::kOnline), 0u);

  uint32_t g1 = c.handle(w::kCreateGroup, name_body("G1"));
  std::string body;
  // Only the name is asked to move. The address must follow because the dependency joins them,
  // while Time Service, joined to neither, stays behind.
  put_u32(body, name);
  put_u32(body, g1);
  ASSERT_EQ(c.call(w::kChangeGroup, body), 0u);
  std::string group;
  c.state(ip, &group);
  EXPECT_EQ(group, "G1");
  std::string g1id = id_of(c, w::kGroup, "G1"), cgid = id_of(c, w::kGroup, "Cluster Group");
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, ("Cluster\\Groups\\" + g1id).c_str(), 0, KEY_READ, &k), 0);
  char buf[512];
  DWORD type = 0, size = sizeof buf;
  ASSERT_EQ(RegQueryValueExA(k, "Contains", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size), 0);
  RegCloseKey(k);
  // Built with its length, since the list has a zero after each id and a plain C string would end
  // at the first one.
  std::string contains(buf, size);
  EXPECT_NE(contains.find(id_of(c, w::kResource, "Cluster IP Address")), std::string::npos);
  EXPECT_NE(contains.find(id_of(c, w::kResource, "Cluster Name")), std::string::npos);
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, ("Cluster\\Groups\\" + cgid).c_str(), 0, KEY_READ, &k), 0);
  // The query before replaced size with the length of its data, so it has to be set back to the
  // room in buf.
  size = sizeof buf;
  ASSERT_EQ(RegQueryValueExA(k, "Contains", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size), 0);
  RegCloseKey(k);
  // One id with its terminator, then the zero that ends the list, hence two zeros. The exact
  // comparison proves that the two moved ids are gone.
  EXPECT_EQ(std::string(buf, size), id_of(c, w::kResource, "Time Service") + std::string(2, '\0'));
}

TEST_F(ClussvcTest, NodeAndNetworkCalls) {
  ASSERT_EQ(start(), 0u);
  conn c;
  uint32_t node = c.open(w::kNode, node_name()), net = c.open(w::kNetwork, "Public");
  std::string f;
  ASSERT_EQ(c.call(w::kGetId, [&] { std::string b; put_u32(b, node); return b; }(), &f), 0u);
  w::reader r(f.data(), f.size());
  EXPECT_EQ(r.str(), "1");
  EXPECT_EQ(c.act(node, w::kEvict), uint32_t(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(c.act(node, w::kPause), 0u);
  EXPECT_EQ(c.state(node), ClusterNodePaused);
  EXPECT_EQ(c.act(node, w::kResume), 0u);
  EXPECT_EQ(c.state(node), ClusterNodeUp);
  // The body is a count of networks followed by their handles, here a single one.
  auto priority = [&](uint32_t h) {
    std::string b;
    put_u32(b, 1);
    put_u32(b, h);
    return c.call(w::kSetNetworkPriority, b);
  };
  EXPECT_EQ(priority(net), 0u);  // Role 3
  // Role becomes 2, written as a little-endian DWORD. The same priority call that just succeeded
  // must now be refused.
  EXPECT_EQ(c.control(w::kNetwork, net, CLUSCTL_NETWORK_SET_COMMON_PROPERTIES,
                      mscs::proplist_build({{"Role", REG_DWORD, std::string("\2\0\0\0", 4)}}), 0),
            0u);
  EXPECT_EQ(priority(net), uint32_t(ERROR_INVALID_PARAMETER));  // client access only
  // A move to the own node brings the group online; the group's owner.
  uint32_t g = c.open(w::kGroup, "Cluster Group");
  // Taken offline first, so that the online state at the end can only come from the move.
  EXPECT_EQ(c.act(g, w::kOffline), 0u);
  std::string mb;
  put_u32(mb, g);
  put_u32(mb, w::kMove);
  put_u32(mb, node);
  EXPECT_EQ(c.call(w::kAction, mb), 0u);
  EXPECT_EQ(c.state(g), ClusterGroupOnline);
}

TEST_F(ClussvcTest, ControlsGivePropertyListsAndStorePrivateSets) {
  ASSERT_EQ(start(), 0u);
  conn c;
  uint32_t name = c.open(w::kResource, "Cluster Name");
  std::string list = mscs::proplist_build({{"Name", REG_SZ, mscs::wide_bytes("NEWNAME")}});
  // This status is not a failure: the set is in the registry, as the read of the Parameters key
  // shows, but the running resource does not use it yet.
  EXPECT_EQ(c.control(w::kResource, name, CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES, list, 0),
            uint32_t(ERROR_RESOURCE_PROPERTIES_STORED));
  std::string rid = id_of(c, w::kResource, "Cluster Name");
  EXPECT_EQ(read_sz("Cluster\\Resources\\" + rid + "\\Parameters", "Name"), "NEWNAME");
  uint32_t bytes = 0;
  std::string out;
  // Room for 8 bytes is too little, so the call reports the full size. A second call with exactly
  // that much room must succeed and fill it.
  EXPECT_EQ(c.control(w::kResource, name, CLUSCTL_RESOURCE_GET_COMMON_PROPERTIES, "", 8, &out, &bytes),
            uint32_t(ERROR_MORE_DATA));
  ASSERT_GT(bytes, 8u);
  ASSERT_EQ(c.control(w::kResource, name, CLUSCTL_RESOURCE_GET_COMMON_PROPERTIES, "", bytes, &out, &bytes), 0u);
  EXPECT_EQ(out.size(), bytes);
  std::vector<mscs::property> props;
  ASSERT_EQ(mscs::proplist_parse(out, &props), 0u);
  // The list is searched by name, so its order does not matter to this check.
  bool found = false;
  for (const auto& p : props)
    if (p.name == "PersistentState") found = p.type == REG_DWORD && p.data == std::string("\1\0\0\0", 4);
  EXPECT_TRUE(found);
  // A code nobody knows and a disk code on a resource without a disk get the same answer.
  EXPECT_EQ(c.control(w::kResource, name, 0x01000123, "", 100), uint32_t(ERROR_INVALID_FUNCTION));
  EXPECT_EQ(c.control(w::kResource, name, CLUSCTL_RESOURCE_STORAGE_GET_DISK_INFO, "", 100),
            uint32_t(ERROR_INVALID_FUNCTION));
  // A list cut short changes nothing.
  EXPECT_EQ(c.control(w::kResource, name, CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES, list.substr(0, list.size() - 6), 0),
            uint32_t(ERROR_INVALID_PARAMETER));
  // Group common set of a taken Name: 5010.
  uint32_t g = c.open(w::kGroup, "Cluster Group");
  c.handle(w::kCreateGroup, name_body("G1"));
  // "g1" collides with the G1 just created, as a rename compares names without case too.
  std::string rename = mscs::proplist_build({{"Name", REG_SZ, mscs::wide_bytes("g1")}});
  EXPECT_EQ(c.control(w::kGroup, g, CLUSCTL_GROUP_SET_COMMON_PROPERTIES, rename, 0),
            uint32_t(ERROR_OBJECT_ALREADY_EXISTS));
}

TEST_F(ClussvcTest, NotifyQueueAnswersShortBufferTimeoutAndClose) {
  ASSERT_EQ(start(), 0u);
  // Unlike object handles, a port's number works from any connection: waiter will wait on the port
  // that c made, while c stays free to close it.
  conn c, waiter;
  uint32_t port = c.port(CLUSTER_CHANGE_GROUP_ADDED, 7);
  uint32_t filter = 0;
  std::string name;
  EXPECT_EQ(c.event(port, 50, &filter, &name), uint32_t(ERROR_WAIT_TIMEOUT));
  c.handle(w::kCreateGroup, name_body("Group1"));
  // No room at all. The event stays queued, so the next get with the usual room still reads
  // "Group1".
  EXPECT_EQ(c.event(port, 1000, &filter, &name, 0), uint32_t(ERROR_MORE_DATA));
  // Six letters and the terminator.
  EXPECT_EQ(filter, 7u);  // characters with the terminator
  ASSERT_EQ(c.event(port, 1000, &filter, &name), 0u);
  EXPECT_EQ(name, "Group1");
  // A registry change through a key handle: its path.
  uint32_t reg_port = c.port(CLUSTER_CHANGE_REGISTRY_VALUE | CLUSTER_CHANGE_REGISTRY_SUBTREE, 9);
  std::string b;
  put_u32(b, c.handle(w::kOpenCluster, ""));
  put_str(b, "");
  put_u32(b, KEY_ALL_ACCESS);
  uint32_t root = c.handle(w::kGetKey, b);
  ASSERT_NE(root, 0u);
  b.clear();
  put_u32(b, root);
  put_str(b, "Tallowmere");
  put_u32(b, 0);
  put_u32(b, KEY_ALL_ACCESS);
  uint32_t tk = c.handle(w::kRegCreate, b);
  ASSERT_NE(tk, 0u);
  b.clear();
  put_u32(b, tk);
  put_str(b, "Seen");
  put_u32(b, REG_DWORD);
  put_str(b, std::string("\5\0\0\0", 4));
  ASSERT_EQ(c.call(w::kRegSetValue, b), 0u);
  ASSERT_EQ(c.event(reg_port, 1000, &filter, &name), 0u);
  EXPECT_EQ(filter, uint32_t(CLUSTER_CHANGE_REGISTRY_VALUE));
  // The path is relative to the cluster's root and names the key, not the value "Seen" that was
  // set. Creating the key queued nothing before this, as the port filters value changes only.
  EXPECT_EQ(name, "Tallowmere");
  EXPECT_EQ(read_dw("Cluster\\Tallowmere", "Seen"), 5u);
  // With room for 2 bytes the type and the size of 4 still come back, but without data; with 4 the
  // value follows. The query asks for "seen", so value names ignore case.
  for (uint32_t room : {2u, 4u}) {
    b.clear();
    put_u32(b, tk);
    put_str(b, "seen");
    put_u32(b, room);
    put_u32(b, 1);
    std::string f;
    uint32_t rc = c.call(w::kRegQueryValue, b, &f);
    w::reader q(f.data(), f.size());
    EXPECT_EQ(q.u32(), uint32_t(REG_DWORD));
    EXPECT_EQ(q.u32(), 4u);
    if (room < 4) {
      EXPECT_EQ(rc, uint32_t(ERROR_MORE_DATA));
    } else {
      EXPECT_EQ(rc, 0u);
      EXPECT_EQ(q.str(), std::string("\5\0\0\0", 4));
    }
  }
  // A get waiting without end, the port closed by another connection: 6.
  uint32_t got = 0;
  // The thread writes filter and name as well as got, so the test must not touch any of them until
  // the join.
  std::thread t([&] { got = waiter.event(port, 0xFFFFFFFFu, &filter, &name); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(c.h1(w::kClosePort, port), 0u);
  t.join();
  EXPECT_EQ(got, uint32_t(ERROR_INVALID_HANDLE));
  EXPECT_EQ(c.event(port, 0, &filter, &name), uint32_t(ERROR_INVALID_HANDLE));
  // A registration on the cluster handle takes every change of its filter.
  uint32_t cport = c.port(0, 1);
  std::string rb;
  put_u32(rb, cport);
  put_u32(rb, CLUSTER_CHANGE_GROUP_ADDED);
  put_u32(rb, c.handle(w::kOpenCluster, ""));
  w::put_u64(rb, 21);
  ASSERT_EQ(c.call(w::kRegisterNotify, rb), 0u);
  c.handle(w::kCreateGroup, name_body("Group2"));
  ASSERT_EQ(c.event(cport, 1000, &filter, &name), 0u);
  EXPECT_EQ(name, "Group2");
  EXPECT_EQ(c.h1(w::kClosePort, cport), 0u);
  // A port's own connection closed under its waiting get: the port goes.
  conn owner;
  uint32_t own = owner.port(CLUSTER_CHANGE_GROUP_ADDED, 8);
  // The status is not kept, since the connection is cut under the call and no real answer can come
  // back.
  std::thread t2([&] { owner.event(own, 0xFFFFFFFFu, &filter, &name); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  owner.hang_up();
  t2.join();
  // The first word of the statistics is the number of ports the service holds.
  auto ports = [&] {
    std::string f;
    c.call(w::kPortStats, "", &f);
    w::reader r(f.data(), f.size());
    return r.u32();
  };
  // The other ports were closed by hand, and the last one must go with its owner's connection. The
  // service notices the hang-up in its own time, so the count is polled.
  EXPECT_TRUE(qdtest::wait_until([&] { return ports() == 1; }, 2000));  // reg_port alone
}

TEST_F(ClussvcTest, StopUnmountsAndStartsReadTheHiveWithOrWithoutQuorumLog) {
  ASSERT_EQ(start(), 0u);
  {
    conn c;
    c.handle(w::kCreateGroup, name_body("Kept"));
  }
  ASSERT_EQ(stop(), 0u);
  EXPECT_FALSE(mounted());
  // Mounted by hand, changed, unmounted.
  enabled_privileges() = PRIVILEGE_BACKUP | PRIVILEGE_RESTORE;
  std::string hive = system_root() + "\\Cluster\\CLUSDB";
  // Loading a hive needs the backup and restore privileges enabled just above.
  ASSERT_EQ(RegLoadKeyA(HKEY_LOCAL_MACHINE, "Cluster", hive.c_str()), 0);
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Cluster", 0, KEY_ALL_ACCESS, &k), 0);
  const char nm[] = "CLUS2";
  // The size includes the terminator, six bytes for "CLUS2".
  ASSERT_EQ(RegSetValueExA(k, "ClusterName", 0, REG_SZ, reinterpret_cast<const BYTE*>(nm), sizeof nm), 0);
  // Held by this process: clussvc stops with 1066 and the refusal.
  EXPECT_EQ(start(), uint32_t(ERROR_SERVICE_SPECIFIC_ERROR));
  // The exit code 1066 only says that the service has a code of its own; the reason is in this
  // field.
  EXPECT_EQ(status().dwServiceSpecificExitCode, uint32_t(ERROR_ACCESS_DENIED));
  // k stayed open up to here on purpose, to make the start fail. It must be closed now, because a
  // hive with an open key cannot be unloaded.
  RegCloseKey(k);
  ASSERT_EQ(RegUnLoadKeyA(HKEY_LOCAL_MACHINE, "Cluster"), 0);

  std::string qlog;
  // The file checks below work on the host's files, so the Windows path is translated first.
  ASSERT_EQ(map_path("C:\\WINNT\\Cluster\\MSCS\\quolog.log", &qlog), 0u);
  ASSERT_EQ(start(), 0u);
  {
    conn c;
    std::string f;
    ASSERT_EQ(c.call(w::kGetInformation, "", &f), 0u);
    w::reader r(f.data(), f.size());
    // The name written by hand while the service was down, so the start read the hive and kept
    // nothing from before.
    EXPECT_EQ(r.str(), "CLUS2");
    EXPECT_NE(c.open(w::kGroup, "kept"), 0u);
    // A change made with logging off, so the check for a missing log file means something.
    c.handle(w::kCreateGroup, name_body("Unlogged"));
  }
  EXPECT_FALSE(qdtest::exists(qlog));
  ASSERT_EQ(stop(), 0u);
  // No arguments, so without -noquorumlogging the quorum log is in use.
  ASSERT_EQ(start({}), 0u);
  {
    conn c;
    c.handle(w::kCreateGroup, name_body("Logged"));
  }
  // Read right after the create has answered, with no wait: the record has to be in the file by
  // then.
  EXPECT_NE(qdtest::read_file(qlog).find("Logged"), std::string::npos);
  // A reader holding Cluster\Tallowmere: the unmount is refused and logged, STOPPED.
  HKEY held = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Cluster\\Tallowmere", 0, nullptr, 0, KEY_READ, nullptr, &held,
                            nullptr), 0);
  // The stop must still reach STOPPED although the unmount fails, and the hive stays mounted.
  ASSERT_EQ(stop(), 0u);
  EXPECT_TRUE(mounted());
  EXPECT_NE(qdtest::read_file(inst_ + "/log/cluster.log").find("refused"), std::string::npos);
  // With the last handle gone, the same unload now succeeds.
  RegCloseKey(held);
  EXPECT_EQ(RegUnLoadKeyA(HKEY_LOCAL_MACHINE, "Cluster"), 0);
}

TEST_F(ClussvcTest, KilledServiceKeepsEveryChangeInTheHive) {
  ASSERT_EQ(start(), 0u);
  {
    conn c;
    ASSERT_NE(c.handle(w::kCreateGroup, name_body("Survivor")), 0u);
    // The service dies before it answers, so the call ends as a lost connection.
    EXPECT_EQ(c.call(w::kCrash, ""), 0xFFFFFFFFu);
  }
  // The manager has to notice the death by itself, as no stop was asked for.
  ASSERT_TRUE(wait_state(SERVICE_STOPPED));
  EXPECT_EQ(status().dwWin32ExitCode, uint32_t(ERROR_PROCESS_ABORTED));
  conn gone;
  EXPECT_FALSE(gone.ok());
  // The mount outlives its holder; unmounted and mounted by hand, the hive
  // holds the group.
  enabled_privileges() = PRIVILEGE_BACKUP | PRIVILEGE_RESTORE;
  // Polled, because the unload can be refused for a moment while the dead process's hold on the
  // hive goes away.
  ASSERT_TRUE(qdtest::wait_until([&] { return RegUnLoadKeyA(HKEY_LOCAL_MACHINE, "Cluster") == 0; }, 5000));
  ASSERT_EQ(RegLoadKeyA(HKEY_LOCAL_MACHINE, "Cluster", (system_root() + "\\Cluster\\CLUSDB").c_str()), 0);
  bool found = false;
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Cluster\\Groups", 0, KEY_READ, &k), 0);
  // The loop normally ends at the first failing index, past the last group; 100 only bounds it.
  for (DWORD i = 0; i < 100; ++i) {
    char name[128];
    // Set anew for each key, since the call replaces it with the length of the name it found.
    DWORD chars = sizeof name;
    if (RegEnumKeyExA(k, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != 0) break;
    found = found || read_sz(std::string("Cluster\\Groups\\") + name, "Name") == "Survivor";
  }
  // Closed before the unload below, which an open key would block.
  RegCloseKey(k);
  EXPECT_TRUE(found);
  EXPECT_EQ(RegUnLoadKeyA(HKEY_LOCAL_MACHINE, "Cluster"), 0);
  // A new start takes over a mount left behind, held by nobody.
  ASSERT_EQ(RegLoadKeyA(HKEY_LOCAL_MACHINE, "Cluster", (system_root() + "\\Cluster\\CLUSDB").c_str()), 0);
  EXPECT_EQ(start(), 0u);
}

}  // namespace
