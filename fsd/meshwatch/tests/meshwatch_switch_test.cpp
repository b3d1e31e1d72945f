// The switch service on one node against the switch manager stand-in and a
// console played by the test: start-up through the node's service manager
// (adapters, pipes, the leftover switch managers of this node only),
// discovery answers, the command table, events to registered consoles,
// supervision with its restarts and lost-contact records, the exit records
// of a stop (and the exit code any node process reads), the start-up
// failures, and, with the service in a test's child, restarts racing on one
// adapter; plus the small rules (sequence numbers, the restart window,
// definition-file names).
//
// The service's waits run 20 times faster (QD_MESHWATCH_TIME_DIVISOR):
// 130 s answers in 6.5 s, the 360 s watch in 18 s, the 100 s restart
// window in 5 s (a restarted switch manager under AddressSanitizer on a
// loaded machine took nearly 3 s to be back, so 2 s split its two exits).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fsd/fsd_protocol.h"
#include "fsd/meshwatch_alerts.h"
#include "fsd/meshwatch_link.h"
#include "fsd/meshwatch_os.h"
#include "fsd/meshwatch_registry.h"
#include "fsd/meshwatch_server.h"
#include "fsd/meshwatch_service.h"
#include "fsd/meshwatch_state.h"
#include "fsd_node.h"
#include "qdtest.h"
#include "qdtest_seam.h"
#include "qdwin/node.h"
#include "qdwin/process.h"
#include "qdwin/registry.h"
#include "qdwin/security_os.h"
#include "qdwin/svc.h"
#include "qdwin/winproc.h"

namespace {

using namespace fsd;

constexpr const char* kNodeAddress = "127.0.0.41";
constexpr const char* kConsoleAddress = "127.0.0.42";

uint32_t host_address(const char* dotted) { return ntohl(::inet_addr(dotted)); }

// The test's console on its own address.
class console : public fsdtest::test_console {
 public:
  console() : test_console(kConsoleAddress) {}
  void hello(uint16_t discovery_port, uint32_t origin = 0) { test_console::hello(kNodeAddress, discovery_port, origin); }
  static std::string command(uint16_t command_port, const FsdRequest& r, size_t bytes = kFsdRequestSize) {
    return console().test_console::command(kNodeAddress, command_port, r, bytes);
  }
};

FsdRequest request(uint16_t type, uint16_t adapter, uint32_t seq, uint16_t eventport) {
  FsdRequest r;
  r.type = type;
  r.adapter = adapter;
  r.Seq = seq;
  r.eventport = eventport;
  return r;
}

// The hello answers' flags word.
uint16_t decoded_hello_flags(const std::string& d) {
  HelloResponse r;
  return decode_hello_response(d.data(), d.size(), &r) ? r.flags : 0;
}

FsdResponse decoded(const std::string& bytes) {
  FsdResponse r;
  EXPECT_EQ(bytes.size(), kFsdResponseSize);
  decode_fsd_response(bytes.data(), bytes.size(), &r);
  return r;
}

using fsdtest::occurrences;

// Handles on the node's running processes of that Windows name (the caller
// closes them).
std::vector<qdwin::process_handle> node_processes(const char* name) {
  std::vector<qdwin::process_handle> found;
  uint32_t ids[256], bytes = 0;
  if (!qdwin::EnumProcesses(ids, sizeof ids, &bytes)) return found;
  for (uint32_t i = 0; i < bytes / sizeof ids[0]; ++i) {
    qdwin::process_handle p = qdwin::open_process(ids[i]);
    char base[64] = {};
    if (p && qdwin::GetModuleBaseName(p, base, sizeof base) && std::strcmp(base, name) == 0)
      found.push_back(p);
    else if (p)
      qdwin::close_process(p);
  }
  return found;
}

class SwitchServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = std::make_unique<fsdtest::switch_node>("NODE1", kNodeAddress);
    inst_ = node_->instance();
    discovery_port_ = qdtest::free_port(SOCK_DGRAM, kNodeAddress);
    ASSERT_TRUE(qdtest::write_file(inst_ + "/services", "meshwatch " + std::to_string(discovery_port_) + "/udp\n"));
    for (const std::string& e : node_->env()) env_.push_back(e);
    env_.push_back("QD_SERVICES_FILE=" + inst_ + "/services");
    env_.push_back("QD_MESHWATCH_TIME_DIVISOR=20");
    env_.push_back("QD_MESHMGR_CONNECT_MS=20000");
    for (const std::string& e : env_) {
      size_t eq = e.find('=');
      saved_.emplace_back(e.substr(0, eq), std::getenv(e.substr(0, eq).c_str()));
      ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    registry_ = std::make_unique<qdtest::held_child>(qdtest::bin("ntnoded"), std::vector<std::string>{},
                                                     inst_ + "/ntnoded.ready");
    ASSERT_TRUE(registry_->ok());
    qdwin::HKEY k = nullptr;
    ASSERT_EQ(qdwin::RegCreateKeyExA(qdwin::HKEY_LOCAL_MACHINE,
                                     "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application", 0, nullptr, 0,
                                     qdwin::KEY_ALL_ACCESS, nullptr, &k, nullptr), 0);
    qdwin::RegCloseKey(k);
    manager_pid_ = qdtest::spawn(qdtest::bin("ntsvcd"), {inst_ + "/ntsvcd.ready"}, {"QD_SVC_TIME_DIVISOR=30"});
    ASSERT_TRUE(qdtest::wait_until([&] { return qdtest::exists(inst_ + "/ntsvcd.ready"); }, 10000));
    ASSERT_TRUE(qdwin::make_dirs(inst_ + "/cwd"));
    ASSERT_EQ(::chdir((inst_ + "/cwd").c_str()), 0);
    std::string out;
    ASSERT_EQ(qdtest::run_to_file(qdtest::bin("meshwatch"), "meshwatch", {"-install"}, inst_ + "/install.out"), 0);
    ASSERT_EQ(qdtest::read_file(inst_ + "/install.out"), "Mervox VR2 Switch Manager Service installed.\n");
    // Node numbers the lost-contact and exit records carry.
    MeshwatchValues v{};
    for (int slot = 0; slot < 2; ++slot) {
      ASSERT_EQ(GetMeshwatchValues(slot, &v), 0);
      v.SWITCH_NODE_NUMBER = 3 + static_cast<uint32_t>(slot);
      char failed[64];
      ASSERT_EQ(SetMeshwatchValues(slot, v, failed), 0);
    }
  }
  void TearDown() override {
    stop_service();
    if (manager_pid_ > 0) {
      ::kill(manager_pid_, SIGTERM);
      qdtest::wait_child(manager_pid_, 5000);
    }
    for (auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value, 1);
      else
        ::unsetenv(name.c_str());
    }
  }

  std::string log() { return qdtest::read_file(qdwin::log_dir() + "/MESHWTCH.LOG"); }
  bool log_has(const std::string& what, size_t times = 1, int ms = 10000) {
    return qdtest::wait_until([&] { return occurrences(log(), what) >= times; }, ms);
  }

  // Starts the service through the manager: RUNNING and (with serving)
  // serving commands.
  void start_service(bool serving = true) {
    qdwin::SC_HANDLE scm = qdwin::OpenSCManager(nullptr, nullptr, qdwin::SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm, nullptr);
    qdwin::SC_HANDLE svc = qdwin::OpenService(scm, kServiceName, qdwin::SERVICE_ALL_ACCESS);
    ASSERT_NE(svc, nullptr);
    ASSERT_TRUE(qdwin::StartService(svc, 0, nullptr));
    qdwin::SERVICE_STATUS st{};
    EXPECT_TRUE(qdtest::wait_until(
        [&] { return qdwin::QueryServiceStatus(svc, &st) && st.dwCurrentState == qdwin::SERVICE_RUNNING; }, 10000));
    qdwin::CloseServiceHandle(svc);
    qdwin::CloseServiceHandle(scm);
    if (!serving) return;
    find_command_port();
  }
  // The command port from a hello answer, once the service receives.
  void find_command_port() {
    ASSERT_TRUE(log_has("Receiving on port ")) << log();
    console c;
    for (int i = 0; i < 50 && command_port_ == 0; ++i) {
      c.hello(discovery_port_);
      for (const std::string& d : c.receive(200, 2)) {
        HelloResponse r;
        if (decode_hello_response(d.data(), d.size(), &r)) command_port_ = r.port;
      }
    }
    ASSERT_NE(command_port_, 0);
  }
  // Stops it through the manager (if it runs): its exit code's report.
  void stop_service() {
    qdwin::SC_HANDLE scm = qdwin::OpenSCManager(nullptr, nullptr, qdwin::SC_MANAGER_ALL_ACCESS);
    if (!scm) return;
    qdwin::SC_HANDLE svc = qdwin::OpenService(scm, kServiceName, qdwin::SERVICE_ALL_ACCESS);
    qdwin::SERVICE_STATUS st{};
    if (svc && qdwin::QueryServiceStatus(svc, &st) && st.dwCurrentState != qdwin::SERVICE_STOPPED) {
      qdwin::ControlService(svc, qdwin::SERVICE_CONTROL_STOP, &st);
      qdtest::wait_until(
          [&] { return qdwin::QueryServiceStatus(svc, &st) && st.dwCurrentState == qdwin::SERVICE_STOPPED; }, 15000);
    }
    if (svc) qdwin::CloseServiceHandle(svc);
    qdwin::CloseServiceHandle(scm);
  }
  std::string ctl(int slot, const std::vector<std::string>& args) {
    std::string out;
    EXPECT_EQ(node_->meshmgrctl(slot, args, &out), 0) << out;
    return out;
  }
  // Whether the adapter's switch manager runs and is connected.
  bool connected(int slot) {
    std::string out;
    return node_->meshmgrctl(slot, {"state"}, &out) == 0 && out.rfind("connected", 0) == 0;
  }
  FsdResponse send(const FsdRequest& r) { return decoded(console::command(command_port_, r)); }

  std::unique_ptr<fsdtest::switch_node> node_;
  std::string inst_;
  std::vector<std::string> env_;
  std::vector<std::pair<std::string, const char*>> saved_;
  std::unique_ptr<qdtest::held_child> registry_;
  pid_t manager_pid_ = -1;
  uint16_t discovery_port_ = 0;
  uint16_t command_port_ = 0;
};

TEST_F(SwitchServiceTest, StartsAnswersHellosAndServesTheCommandTable) {
  // Leftover switch managers: this node's is killed, another node's stays.
  fsdtest::switch_node other("NODE2", "127.0.0.43");
  std::vector<std::string> other_env = other.env();
  other_env.push_back("QD_MESHMGR_CONNECT_MS=20000");
  pid_t leftover = qdtest::spawn(qdtest::bin("meshmgr"), {"-a1"});
  pid_t foreign = qdtest::spawn(qdtest::bin("meshmgr"), {"-a1"}, other_env);
  ASSERT_TRUE(qdtest::wait_until([&] { return qdtest::exists(inst_ + "/run/meshmgr-a1.ctl"); }, 5000));
  start_service();
  EXPECT_GE(qdtest::wait_child(leftover, 5000), 0) << "this node's leftover is ended";
  EXPECT_EQ(::kill(foreign, 0), 0) << "another node's switch manager survives";
  ::kill(foreign, SIGKILL);
  qdtest::wait_child(foreign, 5000);

  std::string text = log();
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(^\d\d/\d\d/\d\d \d\d:\d\d:\d\d\. \d{1,3} -  thread = \d+ )"
                                                 R"(ServiceStart Mervox Solvane Tarn Switch Service Entered \n)")));
  for (const char* line : {"ServiceStart Found Adapter 1 \n", "ServiceStart Found Adapter 2 \n",
                           "Communication pipe \\\\.\\pipe\\ToMeshwatch0 created successfully. \n",
                           "Communication pipe \\\\.\\pipe\\FromMeshwatch1 created successfully. \n",
                           "GUI_Commands Commands will be sent to port ",
                           "Equery completes successfully. \n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  EXPECT_NE(text.find("Receiving on port " + std::to_string(discovery_port_) + ". \n"), std::string::npos);

  // Hello: one 364-byte answer per adapter, from the discovery port.
  console c;
  c.hello(discovery_port_);
  std::vector<uint16_t> ports;
  std::vector<std::string> answers = c.receive(500, 10, &ports);
  ASSERT_EQ(answers.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(answers[i].substr(0, 4), std::string("\x02\x00\x6C\x01", 4));
    EXPECT_EQ(ports[i], discovery_port_);
    HelloResponse r;
    ASSERT_TRUE(decode_hello_response(answers[i].data(), answers[i].size(), &r));
    EXPECT_EQ(r.number, i + 1);
    EXPECT_EQ(r.exaddr, host_address(kNodeAddress));
    EXPECT_EQ(r.port, command_port_);
    EXPECT_EQ(text_of(r.computername), "NODE1");
    EXPECT_EQ(r.flags & kHelloHasSfd, 0);
    EXPECT_EQ(answers[i].substr(108), std::string(256, '\0'));
  }

  // The command table.
  const uint16_t ev = 0x1234;
  std::string monitor = console::command(command_port_, request(kMonitor, 1, 77, ev));
  ASSERT_EQ(monitor.size(), kFsdResponseSize);
  EXPECT_EQ(monitor.substr(0, 4), std::string("\x06\x00\xEC\x03", 4));
  FsdResponse m = decoded(monitor);
  EXPECT_EQ(m.Seq, 77u);
  EXPECT_EQ(m.status, 0u);
  EXPECT_EQ(monitor.substr(12, 2), std::string("\x00\x80", 2));
  // Both adapters on one fabric name: the console is registered on both.
  auto registered = [&](int adapter) {
    return occurrences(log(), "added to Interested Parties list for adapter " + std::to_string(adapter));
  };
  EXPECT_EQ(registered(1), 1u);
  EXPECT_EQ(registered(2), 1u) << "the mirror with one name";
  std::string bad = console::command(command_port_, request(kMonitor, 3, 78, ev));
  EXPECT_EQ(decoded(bad).status, 1u);
  EXPECT_EQ(bad.substr(14, 2), std::string("\xF6\xFF", 2));

  // The status answer becomes the adapter's status: the next Monitor hands
  // it out (heartbeats, which also replace it, held back meanwhile).
  ctl(0, {"heartbeats", "off"});
  FsdResponse st = send(request(kGetFabricStatus, 1, 79, ev));
  EXPECT_EQ(st.status, 0u);
  EXPECT_EQ(st.flags, kResponseHasStatus);
  EXPECT_EQ(st.message.seq, 2u) << "the start-up query took 1";
  EXPECT_EQ(st.message.msgtype, static_cast<uint32_t>(kCommand));
  EXPECT_NE(ctl(0, {"requests"}).find("seq=2 command=GETCLUSTERSTATUS"), std::string::npos);
  FsdResponse held = send(request(kMonitor, 1, 79, ev));
  EXPECT_EQ(held.message.msgtype, static_cast<uint32_t>(kCommand));
  EXPECT_EQ(held.message.seq, 2u);
  EXPECT_EQ(held.message.command, st.message.command);
  ctl(0, {"heartbeats", "on"});

  struct refused {
    const char* what;
    FsdRequest r;
    int16_t ecode;
  };
  FsdRequest fence15 = request(kFence, 1, 80, ev);
  fence15.nodecount = 15;
  FsdRequest fence14 = request(kFence, 1, 81, ev);
  fence14.nodecount = 1;
  fence14.nodes[0] = 14;
  FsdRequest primary15 = request(kStartFabric, 1, 82, ev);
  primary15.primary = 15;
  set_text(primary15.sfd.topologyname, "NODE8CHIP1");
  FsdRequest long_name = request(kConfigureFabricName, 1, 83, ev);
  ASSERT_TRUE(set_configure_name(&long_name, "ABCDEFGHIJKLMNOPQ"));
  FsdRequest unknown = request(4, 1, 84, ev);
  for (const refused& k : std::vector<refused>{{"15 nodes", fence15, kTooManyNodes},
                                               {"node 14", fence14, kBadSnn},
                                               {"primary 15", primary15, kBadSnn},
                                               {"17 characters", long_name, kSwitchNameLen},
                                               {"no such type", unknown, kBadIndex}}) {
    FsdResponse a = send(k.r);
    EXPECT_EQ(a.status, 1u) << k.what;
    EXPECT_EQ(a.ecode, k.ecode) << k.what;
    EXPECT_EQ(a.Seq, k.r.Seq) << k.what;
    EXPECT_EQ(a.id, k.r.type + 1) << k.what;
  }
  MeshwatchValues v{};
  ASSERT_EQ(GetMeshwatchValues(0, &v), 0) << "a refused rename keeps the service's start";

  // Rename, start the fabric: the definition file, then hellos carry it.
  FsdRequest rename = request(kConfigureFabricName, 1, 85, ev);
  ASSERT_TRUE(set_configure_name(&rename, "FAB1"));
  EXPECT_EQ(send(rename).status, 0u);
  ASSERT_EQ(GetMeshwatchValues(0, &v), 0);
  EXPECT_STREQ(v.SWITCH_FABRIC_NAME, "FAB1");
  FsdRequest start = request(kStartFabric, 1, 86, ev);
  set_text(start.fabricname, "FAB1");
  set_text(start.sfd.fabricname, "FAB1");
  set_text(start.sfd.topologyname, "NODE8CHIP1");
  set_text(start.sfd.chip1data, "DRAWER1/A");
  start.sfd.stamp = 12345;
  FsdResponse started = send(start);
  EXPECT_EQ(started.status, 0u);
  EXPECT_EQ(started.message.completion, static_cast<uint32_t>(kSuccess));
  unsigned char sfd[kSfdSize];
  encode_sfd(start.sfd, sfd);
  EXPECT_EQ(qdtest::read_file(inst_ + "/top/FAB1.NODE8CHIP1.sfd"),
            std::string(reinterpret_cast<char*>(sfd), sizeof sfd));
  c.drain();
  c.hello(discovery_port_);
  answers = c.receive(500, 10);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(decoded_hello_flags(answers[0]) & kHelloHasSfd, kHelloHasSfd);
  EXPECT_EQ(answers[0].substr(108), std::string(reinterpret_cast<char*>(sfd), sizeof sfd));
  FsdRequest again = request(kConfigureFabricName, 1, 87, ev);
  ASSERT_TRUE(set_configure_name(&again, "FAB2"));
  EXPECT_EQ(send(again).ecode, kFabricActive);
  // Two names now: a Monitor of adapter 1 registers on adapter 1 only.
  ASSERT_EQ(send(request(kMonitor, 1, 93, 0x2222)).status, 0u);
  EXPECT_EQ(registered(1), 2u);
  EXPECT_EQ(registered(2), 1u) << "no mirror with two names";

  // A rename whose registry write fails: status 1, -12, nothing stored.
  const std::string required2 =
      "SYSTEM\\CurrentControlSet\\Services\\MERVOX_VR2_PCI\\meshmgr Parameters\\Adapter1\\Required";
  MeshwatchValues v2{};
  ASSERT_EQ(GetMeshwatchValues(1, &v2), 0);
  ASSERT_EQ(qdwin::RegDeleteKeyA(qdwin::HKEY_LOCAL_MACHINE, required2.c_str()), 0);
  FsdRequest unwritten = request(kConfigureFabricName, 2, 92, ev);
  ASSERT_TRUE(set_configure_name(&unwritten, "FAB3"));
  FsdResponse refused_write = send(unwritten);
  EXPECT_EQ(refused_write.status, 1u);
  EXPECT_EQ(refused_write.ecode, kWriteFileError);
  EXPECT_TRUE(log_has(" SetFabricName ")) << log();
  qdwin::HKEY k2 = nullptr;
  ASSERT_EQ(qdwin::RegCreateKeyExA(qdwin::HKEY_LOCAL_MACHINE, required2.c_str(), 0, nullptr, 0, qdwin::KEY_ALL_ACCESS,
                                   nullptr, &k2, nullptr), 0);
  qdwin::RegCloseKey(k2);
  char failed_value[64];
  ASSERT_EQ(SetMeshwatchValues(1, v2, failed_value), 0);

  // A start answered FAIL: no file, no registration (an event of adapter 2
  // does not reach the console that asked).
  ctl(1, {"answer", "fail"});
  FsdRequest start2 = request(kStartFabric, 2, 88, c.port());
  set_text(start2.fabricname, "FAB9");
  set_text(start2.sfd.topologyname, "NODE8CHIP1");
  FsdResponse failed = send(start2);
  EXPECT_EQ(failed.status, 0u);
  EXPECT_EQ(failed.flags, kResponseHasStatus);
  EXPECT_EQ(failed.message.completion, static_cast<uint32_t>(kFail));
  EXPECT_FALSE(qdtest::exists(inst_ + "/top/FAB9.NODE8CHIP1.sfd"));
  c.drain();
  ctl(1, {"message", "NODECHANGE"});
  EXPECT_TRUE(c.receive(500).empty());
  EXPECT_EQ(occurrences(log(), "added to Interested Parties list for adapter 2"), 1u) << log();

  // No answer in time: -13; the late answer is dropped, the next command served.
  ctl(0, {"late", "9000"});  // past the 6.5 s answer wait
  EXPECT_EQ(send(request(kGetFabricStatus, 1, 89, ev)).ecode, kTimedOut);
  EXPECT_TRUE(log_has("Received an unexpected response from Switch Manager", 1, 8000)) << log();
  ctl(0, {"late", "0"});
  EXPECT_EQ(send(request(kGetFabricStatus, 1, 90, ev)).status, 0u);

  // 300 of 376 bytes: closed without an answer.
  EXPECT_EQ(console::command(command_port_, request(kGetFabricStatus, 1, 91, ev), 300), "");
  EXPECT_TRUE(log_has("Invalid Command received on Command Socket"));
}

TEST_F(SwitchServiceTest, EventsReachRegisteredConsolesAndSupervisionRestarts) {
  start_service();
  console c;
  const uint16_t ev = c.port();
  ASSERT_EQ(send(request(kMonitor, 1, 1, ev)).status, 0u);
  std::string req = console::command(command_port_, request(kMonitor, 1, 2, 0x1234));
  // (the event port travels big-endian)
  FsdRequest probe = request(kMonitor, 1, 2, 0x1234);
  unsigned char raw[kFsdRequestSize];
  encode_fsd_request(probe, raw);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw) + 8, 2), std::string("\x12\x34", 2));

  // Forwarded: NODECHANGE, ERROR, TAKEOVER as their first 264 bytes; not
  // HEARTBEAT nor an unawaited COMMAND.
  ctl(0, {"message", "HEARTBEAT"});
  ctl(0, {"message", "COMMAND"});
  ctl(0, {"message", "NODECHANGE"});
  ctl(0, {"error", "2001", "7", "text"});
  ctl(0, {"message", "TAKEOVER"});
  std::vector<std::string> events = c.receive(500);
  ASSERT_EQ(events.size(), 3u);
  const uint32_t types[] = {kNodeChange, kError, kTakeover};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].size(), kFabricEventRecordSize);
    MeshmgrResponse m;
    ASSERT_TRUE(decode_event_record(events[i].data(), events[i].size(), &m));
    EXPECT_EQ(m.msgtype, types[i]);
    EXPECT_EQ(m.node_adapternum, 1u);
  }
  MeshmgrResponse err;
  decode_event_record(events[1].data(), events[1].size(), &err);
  EXPECT_EQ(err.message.id, 2001u);
  EXPECT_EQ(err.message.argc, 2u);
  // The mirror (one fabric name on both adapters): adapter 2's events too.
  ctl(1, {"message", "NODECHANGE"});
  std::vector<std::string> mirrored = c.receive(500);
  ASSERT_EQ(mirrored.size(), 1u);
  MeshmgrResponse mm;
  ASSERT_TRUE(decode_event_record(mirrored[0].data(), mirrored[0].size(), &mm));
  EXPECT_EQ(mm.node_adapternum, 2u);

  // 983 bytes are dropped, the next message handled.
  ctl(0, {"bytes", "983"});
  ctl(0, {"message", "LINKCHANGE"});
  EXPECT_EQ(c.receive(500).size(), 1u);
  EXPECT_TRUE(log_has("Wrong size data packet received from Switch Manager.  Size = 983 \n")) << log();

  // At most 20 consoles per adapter: the 21st is not registered.
  for (uint16_t p = 1; p <= 20; ++p) send(request(kMonitor, 1, 100 + p, static_cast<uint16_t>(40000 + p)));
  EXPECT_EQ(occurrences(log(), "added to Interested Parties list for adapter 1"), 20u) << log();

  // Exit 30037 twice in a second: two restarts.
  auto restarts = [&] { return occurrences(log(), "Communication pipe \\\\.\\pipe\\ToMeshwatch0 created"); };
  ASSERT_EQ(restarts(), 1u);
  ctl(0, {"exit", "30037"});
  ASSERT_TRUE(qdtest::wait_until([&] { return restarts() == 2 && connected(0); }, 15000));
  ctl(0, {"exit", "30037"});
  ASSERT_TRUE(qdtest::wait_until([&] { return restarts() == 3 && connected(0); }, 15000));
  EXPECT_EQ(occurrences(log(), "The exit code was 30037."), 2u);

  // Exit 3 twice within the window: one restart, then the lost-contact record.
  c.drain();
  ctl(0, {"exit", "3"});
  ASSERT_TRUE(qdtest::wait_until([&] { return restarts() == 4 && connected(0); }, 15000));
  ctl(0, {"exit", "3"});
  ASSERT_TRUE(log_has("Lost contact with Switch Manager for adapter 1 \n", 1, 15000)) << log();
  std::vector<std::string> lost = c.receive(500);
  ASSERT_FALSE(lost.empty());
  EXPECT_EQ(lost[0].substr(0, 4), std::string("\x06\x00\x00\x00", 4));
  MeshmgrResponse rec;
  ASSERT_TRUE(decode_event_record(lost[0].data(), lost[0].size(), &rec));
  EXPECT_EQ(rec.completion, 0u);
  EXPECT_EQ(rec.msgtype, static_cast<uint32_t>(kAbort));
  EXPECT_EQ(rec.node_index, 3u);
  EXPECT_EQ(rec.node_adapternum, 1u);
  EXPECT_EQ(restarts(), 4u);

  // Adapter 2: 30022 sends the record and restarts nothing.
  ASSERT_EQ(send(request(kMonitor, 2, 3, ev)).status, 0u);
  c.drain();
  auto restarts2 = [&] { return occurrences(log(), "Communication pipe \\\\.\\pipe\\ToMeshwatch1 created"); };
  ctl(1, {"exit", "30022"});
  // (a switch manager not yet gone when looked at is found by the next watch)
  std::vector<std::string> lost2 = c.receive(15000, 1);
  ASSERT_FALSE(lost2.empty());
  ASSERT_TRUE(decode_event_record(lost2[0].data(), lost2[0].size(), &rec));
  EXPECT_EQ(rec.msgtype, static_cast<uint32_t>(kAbort));
  EXPECT_EQ(rec.node_index, 4u);
  EXPECT_EQ(rec.node_adapternum, 2u);
  EXPECT_EQ(restarts2(), 1u);
}

TEST_F(SwitchServiceTest, SilentSwitchManagerIsLeftRunningAndAStopSendsExitRecords) {
  start_service();
  console c;
  ASSERT_EQ(send(request(kMonitor, 1, 1, c.port())).status, 0u);
  ASSERT_EQ(send(request(kMonitor, 2, 2, c.port())).status, 0u);
  // Heartbeats stop, the process lives: a watch period passes, nothing restarts.
  ctl(0, {"heartbeats", "off"});
  EXPECT_TRUE(log_has("RestartMeshmgr Invoked with code 130 \n", 1, 20000)) << log();
  EXPECT_EQ(occurrences(log(), "ToMeshwatch0 created"), 1u);
  EXPECT_TRUE(connected(0));

  // 985 bytes overflow the 984-byte read: adapter 2's I/O thread ends (no
  // restart), its events are no longer passed on.
  ctl(1, {"bytes", "985"});
  EXPECT_TRUE(log_has("MeshmgrIOThread ReadFile failed.  ")) << log();
  c.drain();
  ctl(1, {"message", "NODECHANGE"});
  EXPECT_TRUE(c.receive(500).empty());
  EXPECT_EQ(occurrences(log(), "ToMeshwatch1 created"), 1u);

  // The service's process, to read its exit code once the manager stopped it.
  std::vector<qdwin::process_handle> services = node_processes("meshwatch.exe");
  ASSERT_EQ(services.size(), 1u);
  qdwin::process_handle service = services[0];

  c.drain();
  stop_service();
  std::vector<std::string> records = c.receive(1000);
  ASSERT_EQ(records.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    MeshmgrResponse m;
    ASSERT_TRUE(decode_event_record(records[i].data(), records[i].size(), &m));
    EXPECT_EQ(m.command, static_cast<uint32_t>(kNoCommand));
    EXPECT_EQ(m.msgtype, static_cast<uint32_t>(kAbort));
    EXPECT_EQ(m.node_adapternum, i + 1);
  }
  EXPECT_TRUE(log_has("ServiceExit Switch Service is exiting.  Code = 10 \n")) << log();
  EXPECT_EQ(qdwin::wait_process(service, 5000), qdwin::WAIT_OBJECT_0);
  uint32_t code = 0;
  EXPECT_TRUE(qdwin::get_exit_code_process(service, &code));
  EXPECT_EQ(code, 10u) << "the exit code under the service manager";
  qdwin::close_process(service);

  // No device: the debug start ends with 13.
  ::unlink((inst_ + "/dev/mervoxvr20").c_str());
  ::unlink((inst_ + "/dev/mervoxvr21").c_str());
  EXPECT_EQ(qdtest::run_to_file(qdtest::bin("meshwatch"), "meshwatch", {"-debug"}, inst_ + "/debug.out", {}, 10000),
            13);
}

// Silent command connections (of uid 65534 when the test runs as root, in
// a child that holds them) delay no console: the console's command, from
// the same address, is answered at once while 50 of them are open; beyond
// 64 from one address a connection is closed at once; a silent one is
// closed at its first-byte deadline (2 s), unanswered.
TEST_F(SwitchServiceTest, SilentConnectionsDelayNoConsole) {
  start_service();
  auto dial = [&](const char* from) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in b{};
    b.sin_family = AF_INET;
    b.sin_addr.s_addr = ::inet_addr(from);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(command_port_);
    a.sin_addr.s_addr = ::inet_addr(kNodeAddress);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    return fd;
  };
  // Whether the service closed fd within ms without a byte.
  auto closed_within = [](int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    char b;
    return ::poll(&p, 1, ms) == 1 && ::recv(fd, &b, 1, 0) == 0;
  };
  // Held by another user when the test runs as root.
  const uid_t holder_uid = ::geteuid() == 0 ? qdtest::nobody_uid : ::geteuid();
  std::vector<int> held;
  qdtest::user_child holder(holder_uid, [&] {
    for (int i = 0; i < 50; ++i) held.push_back(dial(kConsoleAddress));
    for (int fd : held)
      if (fd < 0) return false;
    return true;
  });
  ASSERT_TRUE(holder.ok());
  const auto start = std::chrono::steady_clock::now();
  FsdResponse st = send(request(kGetFabricStatus, 1, 90, 0x1234));
  const long ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  EXPECT_EQ(st.status, 0u);
  EXPECT_EQ(st.Seq, 90u);
  EXPECT_LT(ms, 1000) << "the console's command waited for the silent connections";
  std::printf("GetFabricStatus beside 50 silent connections: %ld ms\n", ms);
  EXPECT_EQ(holder.release(), 0);

  // 70 from one address: the 6 beyond 64 closed at once, the rest at 2 s.
  std::vector<int> many;
  for (int i = 0; i < 70; ++i) many.push_back(dial("127.0.0.44"));
  int at_once = 0;
  for (size_t i = 64; i < many.size(); ++i) at_once += closed_within(many[i], 500);
  EXPECT_EQ(at_once, 6);
  const auto waited = std::chrono::steady_clock::now();
  int later = 0;
  for (size_t i = 0; i < 64; ++i) later += closed_within(many[i], 5000);
  EXPECT_EQ(later, 64);
  EXPECT_GE(std::chrono::steady_clock::now() - waited, std::chrono::milliseconds(1000));
  for (int fd : many) ::close(fd);
  EXPECT_EQ(send(request(kGetFabricStatus, 1, 91, 0x1234)).Seq, 91u);
}

// Registrations age by one each watch period that brought a heartbeat of
// their adapter, and go at 11; an adapter without heartbeats ages nothing.
// The service in debug mode at a thousandth of its waits (the watch every
// 360 ms), its switch managers' heartbeats every 100 ms.
TEST_F(SwitchServiceTest, RegistrationsAgeOnlyWithHeartbeats) {
  pid_t service = qdtest::spawn(qdtest::bin("meshwatch"), {"-debug"},
                                {"QD_MESHWATCH_TIME_DIVISOR=1000", "QD_MESHMGR_HEARTBEAT_MS=100"});
  ASSERT_GT(service, 0);
  find_command_port();
  ASSERT_TRUE(qdtest::wait_until([&] { return connected(0) && connected(1); }, 10000));
  ctl(1, {"heartbeats", "off"});
  console c;
  ASSERT_EQ(send(request(kMonitor, 1, 1, c.port())).status, 0u);
  ASSERT_EQ(send(request(kMonitor, 2, 2, c.port())).status, 0u);
  EXPECT_TRUE(log_has("removed from Interested Parties list for adapter 1 \n", 1, 15000)) << log();
  EXPECT_TRUE(log_has("Lost contact with GUI at " + std::string(kConsoleAddress) + " \n"));
  EXPECT_TRUE(log_has("RestartMeshmgr Invoked with code 130 \n"));
  EXPECT_EQ(occurrences(log(), "removed from Interested Parties list for adapter 2"), 0u) << log();
  c.drain();
  ctl(0, {"message", "NODECHANGE"});
  ctl(1, {"message", "NODECHANGE"});
  std::vector<std::string> events = c.receive(500);
  ASSERT_EQ(events.size(), 1u) << "only adapter 2 still has the console";
  MeshmgrResponse m;
  ASSERT_TRUE(decode_event_record(events[0].data(), events[0].size(), &m));
  EXPECT_EQ(m.node_adapternum, 2u);
  ::kill(service, SIGINT);
  EXPECT_EQ(qdtest::wait_child(service, 10000), 10);
}

TEST_F(SwitchServiceTest, ASwitchManagerThatNeverConnectsSilencesHellosUntilItsQueryGivesUp) {
  ctl(1, {"never-connect"});
  start_service(false);
  console c;
  c.hello(discovery_port_);
  EXPECT_TRUE(c.receive(1000).empty()) << "no command port while the start-up query waits";
  ASSERT_TRUE(log_has("Equery Timeout on  meshmgr Connect 2 \n")) << log();
  EXPECT_TRUE(log_has("Switch Manger 2  is not responding and cannot be restarted. \n"));
  ASSERT_TRUE(log_has("Receiving on port "));
  c.hello(discovery_port_);
  std::vector<std::string> answers = c.receive(1000);
  ASSERT_EQ(answers.size(), 1u) << "adapter 2 is no longer served";
  HelloResponse r;
  ASSERT_TRUE(decode_hello_response(answers[0].data(), answers[0].size(), &r));
  EXPECT_EQ(r.number, 1u);
  command_port_ = r.port;
  FsdResponse st = send(request(kGetFabricStatus, 2, 5, c.port()));
  EXPECT_EQ(st.status, 1u);
  EXPECT_EQ(st.ecode, kBadIndex);
  // A switch manager that has ended silences its adapter.
  ctl(0, {"exit", "30022"});
  ASSERT_TRUE(log_has("Lost contact with Switch Manager for adapter 1 \n", 1, 15000)) << log();
  c.hello(discovery_port_);
  EXPECT_TRUE(c.receive(1000).empty());
}

// In a child running the service in-process (debug mode): restarts racing
// on one adapter start one switch manager, and every caller finds it; a
// request whose write fails has used its sequence number.
TEST_F(SwitchServiceTest, RacingRestartsStartOneSwitchManagerAndAFailedWriteUsesItsSeq) {
  ::testing::FLAGS_gtest_death_test_style = "fast";
  auto meshmgrs = [] {
    std::vector<qdwin::process_handle> running = node_processes("meshmgr.exe");
    for (qdwin::process_handle p : running) qdwin::close_process(p);
    return running.size();
  };
  auto steer = [&](int slot, const std::vector<std::string>& args) {
    std::string out;
    return node_->meshmgrctl(slot, args, &out) == 0;
  };
  EXPECT_EXIT(
      {
        set_debug_mode();
        std::thread([] { ServiceStart(0, nullptr); }).detach();
        std::string verdict;
        if (!log_has("Receiving on port ") || !connected(0) || !connected(1)) verdict += " not started;";
        // Two callers meet the adapter's restart besides its own I/O thread.
        std::atomic<bool> go{false};
        std::atomic<int> found{0};
        std::vector<std::thread> racers;
        for (int i = 0; i < 2; ++i)
          racers.emplace_back([&] {
            while (!go) std::this_thread::yield();
            if (RestartMeshmgr(0, 109) == 1) ++found;
          });
        steer(0, {"exit", "30037"});
        qdtest::wait_until([] { return !meshmgr_running(0); }, 5000);
        go = true;
        for (std::thread& t : racers) t.join();
        auto made = [&] { return occurrences(log(), "ToMeshwatch0 created"); };
        if (!qdtest::wait_until([&] { return made() >= 2 && connected(0); }, 10000)) verdict += " no restart;";
        ::usleep(500 * 1000);
        if (made() != 2) verdict += " links made: " + std::to_string(made()) + ";";
        if (found != 2) verdict += " callers that found it: " + std::to_string(found.load()) + ";";
        if (meshmgrs() != 2) verdict += " switch managers: " + std::to_string(meshmgrs()) + ";";
        // Adapter 2 lost (30022, no restart): a request's write fails, its
        // number is used; the next link's first request gets the next one.
        steer(1, {"exit", "30022"});
        log_has("Lost contact with Switch Manager for adapter 2 \n");
        const int failed = GetClusterStatus(2);
        if (failed != kWriteFileError) verdict += " failed write gave " + std::to_string(failed) + ";";
        ClosePipes(2);
        if (!CreateMeshmgrPipes(2) || !qdtest::wait_until([&] { return connected(1); }, 10000))
          verdict += " adapter 2 not relinked;";
        const int next = GetClusterStatus(2);
        if (next != 3) verdict += " next seq " + std::to_string(next) + ";";
        std::fprintf(stderr, "verdict:%s\n", verdict.empty() ? " ok" : verdict.c_str());
        StopService();  // ServiceExit(10) ends the child
        for (int i = 0; i < 300; ++i) ::usleep(100 * 1000);
        std::_Exit(2);
      },
      ::testing::ExitedWithCode(10), "verdict: ok");
}

TEST_F(SwitchServiceTest, StartUpRefusesWithoutAdministratorOrWinSock) {
  ::testing::FLAGS_gtest_death_test_style = "fast";
  set_debug_mode();
  EXPECT_EXIT(
      {
        qdtest::scoped_os os(qdwin::security_os, qdwin::security_reset_os);
        qdwin::security_os().held = [](const char* p) { return std::strcmp(p, "SeTakeOwnershipPrivilege") != 0; };
        ServiceStart(0, nullptr);
      },
      ::testing::ExitedWithCode(5), "");
  EXPECT_NE(log().find("does not have administrative authority."), std::string::npos) << log();
  EXPECT_EXIT(
      {
        qdtest::scoped_os os(meshwatch_os, meshwatch_reset_os);
        meshwatch_os().wsa_startup = [](uint16_t, uint16_t* v) {
          *v = 0x0101;
          return 0;
        };
        ServiceStart(0, nullptr);
      },
      ::testing::ExitedWithCode(6), "");
  EXPECT_NE(log().find("Could not find usable WinSock."), std::string::npos) << log();
  // A second ServiceExit (the exit path already runs) ends the process at once with 1.
  EXPECT_EXIT(
      {
        mw().stopping = true;
        ServiceExit(10);
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(log().find("Code = 10"), std::string::npos) << log();
}

// The small rules.
TEST(SwitchServiceRules, SequenceNumbersRestartWindowAndDefinitionNames) {
  EXPECT_EQ(next_seq(0), 1u);
  EXPECT_EQ(next_seq(0x7FFFFFFE), 0x7FFFFFFFu);
  EXPECT_EQ(next_seq(0x7FFFFFFF), 1u);
  // The window across the tick count's wrap and on a machine up less than it.
  EXPECT_TRUE(restart_due(50000, 0xFFFF0000u, 100000));
  EXPECT_FALSE(restart_due(10000, 0xFFFFF000u, 100000));
  EXPECT_FALSE(restart_due(99999, 0, 100000));
  EXPECT_TRUE(restart_due(100000, 0, 100000));
  struct { const char* name; bool ok; } names[] = {
      {"FAB1", true}, {"ABCDEFGHIJKLMNOP", true}, {"ABCDEFGHIJKLMNOPQ", false}, {"../x", false},
      {"a\\b", false}, {"a\tb", false}, {"", true}};
  for (const auto& n : names) {
    char field[kNameFieldSize + 8] = {};
    std::strncpy(field, n.name, sizeof field - 1);
    EXPECT_EQ(sfd_name_ok(field, sizeof field), n.ok) << n.name;
  }
  char unterminated[kNameFieldSize];
  std::memset(unterminated, 'A', sizeof unterminated);
  EXPECT_FALSE(sfd_name_ok(unterminated, sizeof unterminated));
  EXPECT_EQ(WriteSFD("../x", "NODE8CHIP1", "", "", 0), 0);
}

}  // namespace

// --- Enclosure alerts ----------------------------------------------------
//
// The same node with switch enclosures on its simulated service processor
// (the build's lib/libencldrv.so, driven by encldrvctl), the
// systems-management software's SLRootPath value and a console registered
// on adapter 1: alert records to the console, tollbell's runs, message 61.

namespace {

// One alert record as the console got it.
struct alert_seen {
  uint32_t id = 0;
  std::vector<std::string> inserts;  // texts; numbers as decimal; a character as itself
};

alert_seen alert_of(const std::string& d) {
  alert_seen a;
  MeshmgrResponse m;
  if (d.size() != kFabricEventRecordSize || !decode_event_record(d.data(), d.size(), &m) || m.seq != kAlertSeq)
    return a;
  a.id = m.message.id;
  for (int i = 0; i < m.message.args_used(); ++i) {
    const MessageArg& g = m.message.args[i];
    const char* v = reinterpret_cast<const char*>(g.value);
    if (g.kind == 4) {
      a.inserts.emplace_back(v, ::strnlen(v, sizeof g.value));
    } else if (g.kind == 3) {
      a.inserts.emplace_back(1, v[0]);
    } else {
      int32_t n = 0;
      std::memcpy(&n, g.value, sizeof n);
      a.inserts.push_back(std::to_string(n));
    }
  }
  return a;
}

}  // namespace

class EnclosureAlertTest : public SwitchServiceTest {
 protected:
  void SetUp() override {
    SwitchServiceTest::SetUp();
    if (HasFatalFailure()) return;
    encl({"-i", "plug", "SW1", "123"});
    encl({"-i", "device", "1", "PSP0", "PRIMARY", "900"});
    set_solvane(true);
  }
  // encldrvctl on this node: its output; the exit code expected.
  std::string encl(const std::vector<std::string>& args, int expect = 0) {
    const std::string file = inst_ + "/encldrvctl.out";
    EXPECT_EQ(qdtest::run_to_file(qdtest::bin("encldrvctl"), "encldrvctl", args, file, node_->env(), 10000), expect)
        << qdtest::read_file(file);
    return qdtest::read_file(file);
  }
  void set_solvane(bool installed) {
    qdwin::HKEY k = nullptr;
    ASSERT_EQ(qdwin::RegCreateKeyExA(qdwin::HKEY_LOCAL_MACHINE, "SOFTWARE\\Mervox\\Solvane\\CurrentVersion", 0,
                                     nullptr, 0, qdwin::KEY_ALL_ACCESS, nullptr, &k, nullptr), 0);
    if (installed) {
      const char path[] = "C:\\Solvane";
      ASSERT_EQ(qdwin::RegSetValueExA(k, "SLRootPath", 0, qdwin::REG_SZ, reinterpret_cast<const qdwin::BYTE*>(path),
                                      sizeof path), 0);
    } else {
      qdwin::RegDeleteValueA(k, "SLRootPath");
    }
    qdwin::RegCloseKey(k);
  }
  // The service running with the console c registered on adapter 1 only
  // (the Monitor passed on over the fabric registers it on adapter 2 too).
  void start_watched(console& c) {
    start_service();
    ASSERT_EQ(send(request(kMonitor, 1, 1, c.port())).status, 0u);
    ASSERT_TRUE(log_has("added to Interested Parties list for adapter 2")) << log();
    ASSERT_EQ(send(request(kEndMonitor, 2, 1, c.port())).status, 0u);
    ASSERT_TRUE(log_has("removed from Interested Parties list for adapter 2")) << log();
    c.drain();
  }
  // The alert records that arrive: until want of them came (at most 5 s),
  // then any more within quiet_ms.
  static std::vector<alert_seen> alerts(console& c, size_t want, int quiet_ms = 300) {
    std::vector<alert_seen> got;
    auto take = [&](int ms) {
      for (const std::string& d : c.receive(ms, 400))
        if (alert_seen a = alert_of(d); a.id != 0) got.push_back(a);
    };
    for (int i = 0; i < 100 && got.size() < want; ++i) take(50);
    take(quiet_ms);
    return got;
  }
  // tollbell's recorded runs, each as its argument words.
  std::vector<std::vector<std::string>> bells() {
    std::vector<std::vector<std::string>> runs;
    std::istringstream in(qdtest::read_file(inst_ + "/log/tollbell.log"));
    for (std::string line; std::getline(in, line);) runs.push_back(qdwin::command_line_words(line.c_str()));
    return runs;
  }
  // The requests the driver received, one a line (hex).
  std::vector<std::string> requests() {
    std::istringstream in(encl({"requests"}));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  std::string requests_since(size_t n) {
    std::string text;
    const std::vector<std::string> lines = requests();
    for (size_t i = n; i < lines.size(); ++i) text += lines[i] + "\n";
    return text;
  }
  std::vector<std::vector<std::string>> bells_after(size_t known, size_t want) {
    qdtest::wait_until([&] { return bells().size() >= known + want; }, 3000);
    std::vector<std::vector<std::string>> all = bells();
    return {all.begin() + static_cast<long>(std::min(known, all.size())), all.end()};
  }
};

TEST_F(EnclosureAlertTest, AFanFailureReachesTheConsoleTheAlertProgramAndTheLog) {
  console c;
  start_watched(c);
  c.hello(discovery_port_);
  std::vector<std::string> answers = c.receive(500, 10);
  ASSERT_EQ(answers.size(), 2u);
  for (const std::string& a : answers) EXPECT_EQ(decoded_hello_flags(a) & kHelloReachesSp, kHelloReachesSp);

  encl({"fan", "123", "1A", "failed"});
  std::vector<std::string> got = c.receive(1000);
  ASSERT_EQ(got.size(), 1u) << log();
  const std::string& r = got[0];
  ASSERT_EQ(r.size(), 264u);
  EXPECT_EQ(r.substr(0, 16), std::string("\x06\0\0\0\0\0\0\0\xFF\xFF\xFF\xFF\x02\0\0\0", 16));
  EXPECT_EQ(r.substr(24, 8), std::string("\x89\x13\0\0\x04\0\0\0", 8));
  auto arg = [&](int i) { return r.substr(32 + 36 * static_cast<size_t>(i), 36); };
  EXPECT_EQ(arg(0), std::string("\x04\0\0\0SW1", 7) + std::string(29, '\0'));
  EXPECT_EQ(arg(1), std::string("\x04\0\0\0" "123", 7) + std::string(29, '\0'));
  EXPECT_EQ(arg(2), std::string("\x01\0\0\0\x01", 5) + std::string(31, '\0'));
  EXPECT_EQ(arg(3), std::string("\x03\0\0\0A", 5) + std::string(31, '\0'));

  const std::vector<std::vector<std::string>> runs = bells_after(0, 1);
  ASSERT_EQ(runs.size(), 1u);
  const std::vector<std::string> want = {
      "/T:Mervox Solvane Tarn Switch SW1 with serial number 123 has a failure in fan 1 on side A.", "/APP:Wardmont",
      "/SEV:2", "/TYPE:DEVFLT", "/ATYPE:0002"};
  EXPECT_EQ(runs[0], want);
  EXPECT_TRUE(log_has("FormatedAlert Command issued for Solvane alert tollbell.exe /T:\"Mervox Solvane Tarn Switch "
                      "SW1 with serial number 123 has a failure in fan 1 on side A.\" /APP:Wardmont  /SEV:2 "
                      "/TYPE:DEVFLT /ATYPE:0002 \n")) << log();

  // The same failure again raises nothing until the fan was good again.
  encl({"alert", "123", "0F"});
  EXPECT_TRUE(alerts(c, 0).empty());
  encl({"fan", "123", "1A", "good"});
  EXPECT_TRUE(alerts(c, 0).empty());
  encl({"fan", "123", "1A", "failed"});
  ASSERT_EQ(alerts(c, 1).size(), 1u);
  EXPECT_EQ(bells_after(1, 1).size(), 1u);
}

TEST_F(EnclosureAlertTest, StateChangesGiveTheirAlertsAndSeverities) {
  console c;
  start_watched(c);
  struct step {
    const char* what;
    std::vector<std::vector<std::string>> commands;
    uint32_t id;                       // 0: no alert
    std::vector<std::string> inserts;  // of the alert
    const char* severity;
    const char* type;
  };
  const std::vector<step> steps = {
      {"supply of bit 02", {{"supply", "123", "02", "failed"}}, 5000, {"SW1", "123", "1B"}, "/SEV:1", "/ATYPE:0001"},
      {"3.3 V A, enclosure off", {{"power", "123", "off"}, {"supply", "123", "04", "failed"}}, 0, {}, "", ""},
      {"3.3 V A, enclosure on", {{"supply", "123", "04", "good"}, {"power", "123", "on"},
                                 {"supply", "123", "04", "failed"}}, 5000, {"SW1", "123", "2A"}, "/SEV:1", "/ATYPE:0001"},
      {"ambient warm", {{"temp", "123", "ambient", "warm"}}, 5002, {"SW1", "123"}, "/SEV:1", "/ATYPE:0003"},
      {"ambient hot", {{"temp", "123", "ambient", "hot"}}, 5002, {"SW1", "123"}, "/SEV:1", "/ATYPE:0003"},
      {"ambient hot to warm", {{"temp", "123", "ambient", "warm"}}, 0, {}, "", ""},
      {"board B warm", {{"temp", "123", "B", "warm"}}, 5003, {"SW1", "123", "B"}, "/SEV:1", "/ATYPE:0004"},
      {"bank 1 fan 0", {{"fan", "123", "1B", "failed"}}, 5001, {"SW1", "123", "1", "B"}, "/SEV:2", "/ATYPE:0002"},
  };
  size_t known = 0;
  for (const step& s : steps) {
    for (const std::vector<std::string>& cmd : s.commands) encl(cmd);
    std::vector<alert_seen> got = alerts(c, s.id ? 1 : 0);
    if (s.id == 0) {
      EXPECT_TRUE(got.empty()) << s.what;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << s.what;
    EXPECT_EQ(got[0].id, s.id) << s.what;
    EXPECT_EQ(got[0].inserts, s.inserts) << s.what;
    std::vector<std::vector<std::string>> runs = bells_after(known, 1);
    ASSERT_EQ(runs.size(), 1u) << s.what;
    known += runs.size();
    ASSERT_EQ(runs[0].size(), 5u) << s.what;
    EXPECT_EQ(runs[0][2], s.severity) << s.what;
    EXPECT_EQ(runs[0][4], s.type) << s.what;
  }
  EXPECT_TRUE(log_has("has exceeded maximum recommended temperature on board B.", 1)) << log();

  // Turning the enclosure on re-reads fans and temperatures after 500 ms.
  encl({"power", "123", "off"});
  alerts(c, 0);
  size_t asked = requests().size();
  encl({"power", "123", "on"});
  alerts(c, 0, 1000);  // the re-reads come 500 ms after
  const std::string after = requests_since(asked);
  EXPECT_NE(after.find(" 0F "), std::string::npos) << after;
  EXPECT_NE(after.find(" 0E "), std::string::npos) << after;

  // SW1 unplugged, an event from a new SW2: one lost alert, SW2 refreshed
  // (its serial in the queries) and its event not replayed.
  encl({"unplug", "123"});
  encl({"plug", "SW2", "456"});
  asked = requests().size();
  encl({"alert", "456", "0F"});
  std::vector<alert_seen> got = alerts(c, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(requests_since(asked).find("34 35 36"), std::string::npos);
  EXPECT_EQ(got[0].id, kAlertLost);
  EXPECT_EQ(got[0].inserts, (std::vector<std::string>{"SW1", "123"}));
  std::vector<std::vector<std::string>> runs = bells_after(known, 1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0][2], "/SEV:2");
  EXPECT_EQ(runs[0][4], "/ATYPE:0005");
  ++known;

  // An event of an enclosure the list does not hold: a new listing, no alert.
  asked = requests().size();
  encl({"stranger", "SW8", "888", "0F"});
  EXPECT_TRUE(alerts(c, 0).empty());
  EXPECT_NE(requests_since(asked).find("1C 01"), std::string::npos) << requests_since(asked);

  // Without SLRootPath the record still goes and no program runs.
  set_solvane(false);
  encl({"fan", "456", "1A", "failed"});
  got = alerts(c, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].inserts, (std::vector<std::string>{"SW2", "456", "1", "A"}));
  ::usleep(300 * 1000);
  EXPECT_EQ(bells().size(), known);
}

TEST_F(EnclosureAlertTest, AlertsKeepTheStatusAndWrappingNumbersCount) {
  console c;
  start_watched(c);
  FsdRequest rename = request(kConfigureFabricName, 1, 2, c.port());
  ASSERT_TRUE(set_configure_name(&rename, "FAB1"));
  ASSERT_EQ(send(rename).status, 0u);
  FsdRequest start = request(kStartFabric, 1, 3, c.port());
  start.primary = 0;  // the stand-in numbers its one node 0
  set_text(start.fabricname, "FAB1");
  set_text(start.sfd.fabricname, "FAB1");
  set_text(start.sfd.topologyname, "NODE8CHIP1");
  ASSERT_EQ(send(start).status, 0u);
  send(request(kEndMonitor, 2, 4, c.port()));  // registered there again by the start
  auto hello_flags = [&] {
    c.drain();
    c.hello(discovery_port_);
    for (const std::string& d : c.receive(500, 10)) {
      HelloResponse h;
      if (decode_hello_response(d.data(), d.size(), &h) && h.number == 1) return h.flags;
    }
    return uint16_t{0};
  };
  bool primary = false;
  for (int i = 0; i < 10 && !primary; ++i) primary = (hello_flags() & kHelloPrimary) != 0;
  ASSERT_TRUE(primary);

  // Numbers from 250 past 255: every alternation of the fan counts.
  encl({"sequence", "250"});
  for (int i = 0; i < 5; ++i) {
    encl({"fan", "123", "2A", "failed"});
    encl({"fan", "123", "2A", "good"});
  }
  EXPECT_EQ(alerts(c, 5).size(), 5u);
  EXPECT_EQ(bells_after(0, 5).size(), 5u);
  // The alerts left the adapter's status alone.
  EXPECT_EQ(hello_flags() & (kHelloPrimary | kHelloReachesSp), kHelloPrimary | kHelloReachesSp);
  FsdRequest again = request(kConfigureFabricName, 1, 4, c.port());
  ASSERT_TRUE(set_configure_name(&again, "FAB2"));
  EXPECT_EQ(send(again).ecode, kFabricActive);
}

TEST_F(EnclosureAlertTest, AStopDuringASlowRescanIsClean) {
  console c;
  start_watched(c);
  // Every reply after 300 ms; an unknown enclosure's event starts a rescan
  // that takes seconds, during which the service is stopped.
  encl({"plug", "SW3", "789"});
  encl({"delay", "300"});
  encl({"fan", "789", "1A", "failed"});
  ::usleep(400 * 1000);
  stop_service();
  EXPECT_TRUE(log_has("Switch Service is exiting.  Code = 10 \n")) << log();
}

TEST_F(EnclosureAlertTest, AnEnclosureKeepsAServiceWithoutAdaptersRunning) {
  std::remove((inst_ + "/dev/mervoxvr20").c_str());
  std::remove((inst_ + "/dev/mervoxvr21").c_str());
  start_service(false);
  EXPECT_EQ(occurrences(log(), "Found Adapter"), 0u) << log();
  EXPECT_EQ(log().find("Code = 13"), std::string::npos) << log();
  stop_service();
  // Without the enclosure as well: exit 13.
  std::remove((inst_ + "/run/encldrv.init").c_str());
  std::vector<std::string> env = node_->env();
  env.push_back("QD_MESHWATCH_TIME_DIVISOR=20");
  EXPECT_EQ(qdtest::run_to_file(qdtest::bin("meshwatch"), "meshwatch", {"-debug"}, inst_ + "/debug.out", env, 20000),
            13)
      << qdtest::read_file(inst_ + "/debug.out");
}
