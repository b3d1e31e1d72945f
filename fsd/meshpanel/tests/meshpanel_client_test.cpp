// The protocol client against the scripted console-service peer (fsdpeer):
// discovery, the trace log, the commands and their faults (in process, one
// client per test process, as ctest runs each case); then the whole core
// in meshpanel_cli against the peer: discovery to a monitored fabric,
// start, fence, an ERROR event and a lost primary.
#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "meshpanel/agent_api.h"
#include "meshpanel/meshpanel_os.h"
#include "meshpanel/settings.h"
#include "qdtest.h"
#include "qdtest_seam.h"
#include "qdwin/node.h"
#include "qdwin/winsock.h"

namespace {

using namespace meshpanel;

// The peer on the node's address; its hello port is the node's discovery
// port (the services file of the instance directory says so).
struct Peer {
  explicit Peer(std::vector<std::string> args) {
    hello_port = qdtest::free_port(SOCK_DGRAM, qdwin::node_address());
    services = qdwin::instance_dir() + "/services";
    std::ofstream(services) << "meshwatch " << hello_port << "/udp\n";
    args.insert(args.begin(), {"--address", qdwin::node_address(), "--hello-port", std::to_string(hello_port)});
    child = std::make_unique<qdtest::line_child>(qdtest::test_bin("fsdpeer"), args);
    std::string line;
    ok = child->next_line(line, 10000) == qdtest::line_child::got_line && line.rfind("ready", 0) == 0;
  }
  ~Peer() {
    if (child && child->pid() > 0) {
      ::kill(child->pid(), SIGKILL);
      qdtest::wait_child(child->pid(), 5000);
    }
  }
  // The next line that starts with prefix (others are kept in seen).
  std::string expect(const std::string& prefix, int ms = 10000) {
    std::string line;
    while (child->next_line(line, ms) == qdtest::line_child::got_line) {
      seen.push_back(line);
      if (line.rfind(prefix, 0) == 0) return line;
    }
    return {};
  }
  uint16_t hello_port = 0;
  std::string services;
  std::unique_ptr<qdtest::line_child> child;
  std::vector<std::string> seen;
  bool ok = false;
};

// A main window that records what the client hands it.
struct Window final : MainWindow {
  void post(unsigned msg) override {
    std::lock_guard<std::mutex> g(lock);
    posts.push_back(msg);
    changed.notify_all();
  }
  void send(unsigned msg, const void* data, size_t size) override {
    std::lock_guard<std::mutex> g(lock);
    if (msg == kMsgCommandComplete && size == fsd::kFsdResponseSize) {
      fsd::FsdResponse r;
      fsd::decode_fsd_response(data, size, &r);
      answers[r.Seq] = r;
      raw[r.Seq].assign(static_cast<const unsigned char*>(data), static_cast<const unsigned char*>(data) + size);
    }
    changed.notify_all();
  }
  void set_timer(unsigned id, unsigned) override {
    std::lock_guard<std::mutex> g(lock);
    timers.push_back(id);
  }
  void kill_timer(unsigned id) override {
    std::lock_guard<std::mutex> g(lock);
    kills.push_back(id);
  }
  void EndBusy() override {}
  void WakeDiscovery() override {}
  int MessageBox(const std::string&, const std::string&, int) override { return kIdOk; }
  bool wait_answer(uint32_t seq) {
    std::unique_lock<std::mutex> g(lock);
    return changed.wait_for(g, std::chrono::seconds(10), [&] { return answers.count(seq) > 0; });
  }
  std::mutex lock;
  std::condition_variable changed;
  std::vector<unsigned> posts, timers, kills;
  std::map<uint32_t, fsd::FsdResponse> answers;
  std::map<uint32_t, std::vector<unsigned char>> raw;
};

uint32_t node_ip() { return ntohl(qdwin::inet_addr(qdwin::node_address().c_str())); }

TEST(AgentApi, DiscoveryTraceAndCommandFaults) {
  ASSERT_EQ(::chdir(qdwin::instance_dir().c_str()), 0);
  std::ofstream("AgentAPI.99999.last") << "an earlier run's\n";
  Peer peer({"--hello", "computer=node02,number=1,fabric=F1", "--step", "length2000", "--step", "close",
             "--step", "ok+split3", "--step", "seq-5", "--step", "ok"});
  ASSERT_TRUE(peer.ok);
  ::setenv("QD_SERVICES_FILE", peer.services.c_str(), 1);
  Trace(4, "Early", kTraceText);  // before Discover: nothing, no failure
  Window& w = *new Window;  // never destroyed: the client's workers may outlive the test
  qdwin::handle wake = qdwin::create_event(nullptr, false, false);
  EXPECT_EQ(Discover(&w, {}, {}, 5, 10, wake), -5);
  // A label of 70 letters is no host name: the resolver fails it at once.
  const std::string bad_host(70, 'x');
  ASSERT_EQ(Discover(&w, {bad_host}, {node_ip()}, 5, 3, wake), 0);
  EXPECT_EQ(Discover(&w, {}, {}, 5, 3, wake), -2);
  EXPECT_FALSE(qdtest::exists("AgentAPI.99999.last")) << "earlier trace files are deleted";
  // Two requests: to the node itself, and to the listed address.
  const std::string first = peer.expect("hello from");
  const std::string second = peer.expect("hello from");
  // id 1, length 12, flags (0x8000 only to a listed address), the
  // response port little-endian, origin 0.
  const std::string trace0 = qdtest::read_file(TraceFilePath());
  const size_t at = trace0.find(":::Receiving Hello responses on port ");
  ASSERT_NE(at, std::string::npos) << trace0;
  const int rport = std::atoi(trace0.c_str() + at + 37);
  char port_le[8];
  std::snprintf(port_le, sizeof port_le, "%02X %02X", rport & 0xFF, rport >> 8);
  EXPECT_NE(first.find("hex=01 00 0C 00 00 00 " + std::string(port_le) + " 00 00 00 00"), std::string::npos)
      << first;
  EXPECT_NE(second.find("hex=01 00 0C 00 00 80 " + std::string(port_le) + " 00 00 00 00"), std::string::npos)
      << "the listed address gets flags 0x8000\n" << second;
  unsigned char h[fsd::kHelloResponseSize];
  ASSERT_TRUE(qdtest::wait_until([&] { return DequeueHello(h) == 0; }, 10000));
  fsd::HelloResponse hello;
  fsd::decode_hello_response(h, sizeof h, &hello);
  EXPECT_EQ(std::string(fsd::text_of(hello.computername)), "node02");
  ASSERT_TRUE(qdtest::wait_until([&] { return EventPort() != 0; }, 5000));
  {
    std::lock_guard<std::mutex> g(w.lock);
    EXPECT_EQ(w.timers.front(), static_cast<unsigned>(kTimerHelloTimeout));
  }

  // The commands and their faults, one connection each.
  const int s1 = GetFabricStatus(hello.port, hello.exaddr, 1);  // length 2000
  ASSERT_TRUE(w.wait_answer(static_cast<uint32_t>(s1)));
  const int s2 = Monitor(1, hello.port, hello.exaddr, 1);  // closed without a reply
  ASSERT_TRUE(w.wait_answer(static_cast<uint32_t>(s2)));
  const int s3 = StopFabric(hello.port, hello.exaddr, 2);  // in three pieces
  ASSERT_TRUE(w.wait_answer(static_cast<uint32_t>(s3)));
  const int s4 = QuiesceFabric(hello.port, hello.exaddr, 1);  // Seq -5
  EXPECT_EQ(s2, s1 + 1);
  EXPECT_EQ(w.answers[s1].status, fsd::kStatusRecvErr) << "a length above 1004";
  EXPECT_EQ(w.answers[s2].status, fsd::kStatusRecvErr);
  EXPECT_EQ(w.answers[s2].id, fsd::kMonitor + 1);
  EXPECT_EQ(w.answers[s2].length, fsd::kFsdResponseSize);
  fsd::FsdResponse whole;
  whole.id = fsd::kStopFabric + 1;
  whole.Seq = static_cast<uint32_t>(s3);
  whole.flags = fsd::kResponseHasStatus;
  whole.message.command = fsd::kGetClusterStatus;
  whole.message.msgtype = fsd::kCommand;
  whole.message.primary = 1;
  whole.message.node_adapternum = 1;
  std::vector<unsigned char> want(fsd::kFsdResponseSize);
  fsd::encode_fsd_response(whole, want.data());
  EXPECT_EQ(w.raw[s3], want) << "assembled unchanged";
  ASSERT_TRUE(qdtest::wait_until([&] {
    std::lock_guard<std::mutex> g(w.lock);
    for (auto& [seq, r] : w.answers)
      if (static_cast<int32_t>(seq) == -5) return true;
    return false;
  }, 10000));
  (void)s4;
  // Arguments refused before anything is sent.
  uint32_t nodes[15] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  EXPECT_EQ(Fence(hello.port, hello.exaddr, 1, nodes, 15), -5);
  EXPECT_EQ(Monitor(1, hello.port, hello.exaddr, 3), -5);
  fsd::Sfd sfd;
  EXPECT_EQ(StartFabric(hello.port, hello.exaddr, 14, 1, &sfd, nullptr, 0, 0), -5);
  const int s5 = Fence(hello.port, hello.exaddr, 1, nodes, 14);
  ASSERT_GT(s5, 0);
  ASSERT_TRUE(w.wait_answer(static_cast<uint32_t>(s5)));
  const std::string fence = peer.expect("request type=17");
  EXPECT_NE(fence.find("nodecount=14"), std::string::npos) << fence;
  // The event port travels big-endian at offsets 8 and 9.
  char ep[8];
  std::snprintf(ep, sizeof ep, "%02X %02X", EventPort() >> 8, EventPort() & 0xFF);
  EXPECT_NE(fence.find("hex=11 00 78 01 01 00 00 00 " + std::string(ep)), std::string::npos) << fence;

  // The trace file: its lines, and the roll-over.
  const std::string path = TraceFilePath();
  EXPECT_EQ(path, qdwin::instance_dir() + "/AgentAPI." + std::to_string(::getpid()));
  Trace(4, "Test", kTraceBA, 10061, "connect");
  const std::string text = qdtest::read_file(path);
  EXPECT_NE(text.find(":::Send Hello request to  port = " + std::to_string(peer.hello_port) + " \n"), std::string::npos);
  EXPECT_NE(text.find(":::Receiving Hello responses on port "), std::string::npos);
  EXPECT_NE(text.find(":::Found active communications interface using address " + qdwin::node_address() + " \n"),
            std::string::npos);
  EXPECT_NE(text.find("Lookup for host " + bad_host + " failed with error 11001"), std::string::npos);
  EXPECT_NE(text.find("Test :::connect failed with error code 10061 \n"), std::string::npos);
  EXPECT_NE(text.find(":::Data error in received packet"), std::string::npos);
  std::regex line(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d\.\d+ -  thread = \d+ \S+ :::.* )");
  size_t lines = 0;
  for (size_t from = 0, end; (end = text.find('\n', from)) != std::string::npos; from = end + 1, ++lines)
    EXPECT_TRUE(std::regex_match(text.substr(from, end - from), line)) << text.substr(from, end - from);
  EXPECT_GT(lines, 10u);
  EXPECT_EQ(text.back(), '\n');
  Trace(424242, "Test", kTraceText);
  EXPECT_NE(qdtest::read_file(path).find("Test :::Message not found \n"), std::string::npos);
  SetTraceLimitForTest(text.size() + 200);
  for (int i = 0; i < 10; ++i) Trace(6, "Roll", kTraceText);
  EXPECT_TRUE(qdtest::exists(path + ".last"));
  EXPECT_LT(qdtest::read_file(path).size(), text.size()) << "a new file goes on";
  EXPECT_NE(qdtest::read_file(path + ".last").find("Send Hello request"), std::string::npos);
  EndDiscover();
}

// The broadcaster's cycle over a replaced interface list: one broadcast a
// network for interfaces of one network in a row, none from a loopback or
// down interface; the responses' addresses repaired, short ones accepted.
struct Sends {
  std::mutex lock;
  std::vector<std::pair<std::string, std::string>> v;  // (from, to) of each broadcast
};
Sends* g_sends = new Sends;

qdwin::INTERFACE_INFO iface(const char* address, const char* mask, uint32_t flags) {
  qdwin::INTERFACE_INFO i{};
  i.iiFlags = flags;
  i.iiAddress.AddressIn.sin_family = AF_INET;
  i.iiAddress.AddressIn.sin_addr.s_addr = ::inet_addr(address);
  i.iiNetmask.AddressIn.sin_family = AF_INET;
  i.iiNetmask.AddressIn.sin_addr.s_addr = ::inet_addr(mask);
  return i;
}

TEST(AgentApi, OneBroadcastPerNetworkAndRepairedAddresses) {
  ASSERT_EQ(::chdir(qdwin::instance_dir().c_str()), 0);
  Peer peer({"--hello", "computer=node02,number=1,fabric=F1,exaddr=10.9.9.9", "--hello",
             "computer=node03,number=1,size=200", "--hello", "computer=node04,number=1,exaddr=0.0.0.0"});
  ASSERT_TRUE(peer.ok);
  ::setenv("QD_SERVICES_FILE", peer.services.c_str(), 1);
  // The client's threads outlive the test body: the override is never
  // ended (kept reachable), so that no thread meets the table being reset.
  static auto* os = new qdtest::scoped_os<meshpanel_os_calls>(meshpanel_os, meshpanel_reset_os);
  // Loopback addresses other than the node's, so that binding works; the
  // broadcasts themselves never leave: the send is replaced.
  (*os)->interface_list = [](qdwin::socket_t, void* out, uint32_t size, uint32_t* returned) {
    const qdwin::INTERFACE_INFO list[] = {
        iface("127.61.0.5", "255.255.0.0", qdwin::WS_IFF_UP | qdwin::WS_IFF_BROADCAST),
        iface("127.61.0.6", "255.255.0.0", qdwin::WS_IFF_UP | qdwin::WS_IFF_BROADCAST),
        iface("127.62.0.7", "255.255.0.0", qdwin::WS_IFF_UP | qdwin::WS_IFF_BROADCAST),
        iface("127.61.0.8", "255.255.0.0", qdwin::WS_IFF_UP | qdwin::WS_IFF_BROADCAST),
        iface("127.63.0.1", "255.255.0.0", qdwin::WS_IFF_BROADCAST),  // down
        iface("127.64.0.1", "255.0.0.0", qdwin::WS_IFF_UP | qdwin::WS_IFF_LOOPBACK | qdwin::WS_IFF_BROADCAST),
    };
    if (size < sizeof list) return -1;
    std::memcpy(out, list, sizeof list);
    *returned = sizeof list;
    return 0;
  };
  (*os)->sendto = [](qdwin::socket_t s, const void* b, int n, int flags, const sockaddr_in& to) {
    if (to.sin_addr.s_addr != INADDR_BROADCAST) return qdwin::sendto(s, b, n, flags, to);
    sockaddr_in own{};
    qdwin::getsockname(s, &own);
    std::lock_guard<std::mutex> g(g_sends->lock);
    g_sends->v.emplace_back(::inet_ntoa(own.sin_addr), std::to_string(ntohs(to.sin_port)));
    return n;
  };
  Window& w = *new Window;  // never destroyed: the client's workers may outlive the test
  qdwin::handle wake = qdwin::create_event(nullptr, false, false);
  ASSERT_EQ(Discover(&w, {}, {}, 30, 3, wake), 0);
  std::vector<fsd::HelloResponse> got;
  ASSERT_TRUE(qdtest::wait_until([&] {
    unsigned char h[fsd::kHelloResponseSize];
    while (DequeueHello(h) == 0) {
      fsd::HelloResponse r;
      fsd::decode_hello_response(h, sizeof h, &r);
      got.push_back(r);
    }
    return got.size() >= 2;
  }, 10000));
  // A new address list: refused when the timeout passes the period, else
  // a cycle at once with the listed address.
  EXPECT_EQ(ChangeDiscover({}, {node_ip()}, 2, 3), -5);
  peer.seen.clear();
  ASSERT_EQ(ChangeDiscover({}, {node_ip()}, 30, 3), 0);
  bool unicast = false;
  for (int i = 0; i < 4 && !unicast; ++i) unicast = peer.expect("hello from").find("hex=01 00 0C 00 00 80") != std::string::npos;
  EXPECT_TRUE(unicast);
  EndDiscover();
  {
    std::lock_guard<std::mutex> g(g_sends->lock);
    const std::string port = std::to_string(peer.hello_port);
    EXPECT_EQ(g_sends->v, (std::vector<std::pair<std::string, std::string>>{
                              {"127.61.0.5", port}, {"127.62.0.7", port}, {"127.61.0.8", port}}));
  }
  ASSERT_EQ(got.size(), 2u) << "exaddr 0 is dropped";
  EXPECT_EQ(got[0].exaddr, node_ip()) << "an unknown exaddr becomes the sender's";
  EXPECT_EQ(std::string(fsd::text_of(got[1].computername)), "node03") << "200 bytes, zero-filled";
  EXPECT_EQ(got[1].snn, 0u);
}

// The response timer: a datagram whose first word is not 2 leaves it
// running; a response with exaddr 0 stops it, though it is dropped.
TEST(AgentApi, ResponseTimerAndDroppedDatagrams) {
  ASSERT_EQ(::chdir(qdwin::instance_dir().c_str()), 0);
  Peer peer({"--hello", "id=3,computer=node02", "--hello", "computer=node03,exaddr=0.0.0.0"});
  ASSERT_TRUE(peer.ok);
  ::setenv("QD_SERVICES_FILE", peer.services.c_str(), 1);
  static auto* os = new qdtest::scoped_os<meshpanel_os_calls>(meshpanel_os, meshpanel_reset_os);
  (*os)->interface_list = [](qdwin::socket_t, void*, uint32_t, uint32_t* returned) {
    *returned = 0;  // no interface: the node itself only
    return 0;
  };
  Window& w = *new Window;  // never destroyed: the client's workers may outlive the test
  ASSERT_EQ(Discover(&w, {}, {}, 30, 3, qdwin::create_event(nullptr, false, false)), 0);
  const std::string unusable = ":::Unidentifiable or unusable packet received. \n";
  ASSERT_TRUE(qdtest::wait_until([&] {
    const std::string t = qdtest::read_file(TraceFilePath());
    size_t n = 0;
    for (size_t at = t.find(unusable); at != std::string::npos; at = t.find(unusable, at + 1)) ++n;
    return n == 2;
  }, 10000)) << qdtest::read_file(TraceFilePath());
  unsigned char h[fsd::kHelloResponseSize];
  EXPECT_EQ(DequeueHello(h), 1) << "both dropped";
  std::lock_guard<std::mutex> g(w.lock);
  EXPECT_EQ(w.kills, std::vector<unsigned>{kTimerHelloTimeout}) << "only the response of the right id stops it";
  EXPECT_EQ(w.timers, std::vector<unsigned>{kTimerHelloTimeout});
}

// Discover's own failures: the socket library and a thread that cannot start.
TEST(AgentApi, SocketLibraryRefused) {
  ASSERT_EQ(::chdir(qdwin::instance_dir().c_str()), 0);
  static auto* os = new qdtest::scoped_os<meshpanel_os_calls>(meshpanel_os, meshpanel_reset_os);
  (*os)->wsa_startup = [](uint16_t, uint16_t* granted) {
    *granted = 0x0101;  // 1.1 only
    return 0;
  };
  Window& w = *new Window;  // never destroyed: the client's workers may outlive the test
  EXPECT_EQ(Discover(&w, {}, {}, 5, 3, qdwin::create_event(nullptr, false, false)), -3);
  EXPECT_EQ(Discover(&w, {}, {}, 5, 3, nullptr), -2) << "never started again in the process";
}

TEST(AgentApi, ThreadRefused) {
  ASSERT_EQ(::chdir(qdwin::instance_dir().c_str()), 0);
  static auto* os = new qdtest::scoped_os<meshpanel_os_calls>(meshpanel_os, meshpanel_reset_os);
  (*os)->begin_thread = [](void (*)(void*), void*) { return false; };
  Window& w = *new Window;  // never destroyed: the client's workers may outlive the test
  EXPECT_EQ(Discover(&w, {}, {}, 5, 3, qdwin::create_event(nullptr, false, false)), -4);
  EXPECT_EQ(GetFabricStatus(1, node_ip(), 1), -4) << "a command whose thread cannot start";
}

// The settings in the user's hive of the node's registry.
TEST(Settings, LanguageAndDiscoveryValues) {
  const std::string ready = qdwin::instance_dir() + "/ntnoded.ready";
  qdtest::held_child server(qdtest::bin("ntnoded"), {}, ready);
  ASSERT_TRUE(server.ok());
  ::setenv("LC_ALL", "", 1);
  ::setenv("LC_MESSAGES", "fr_FR.UTF-8", 1);
  EXPECT_EQ(ConsoleLanguage(), kLangFrench) << "no key: the system's language";
  EXPECT_EQ(HelloDelay(), 120u);
  EXPECT_EQ(NodeViewType(), 17u);
  ASSERT_TRUE(WriteProfileInt(kDisplaySection, "LANGUAGE", 16));
  EXPECT_EQ(ConsoleLanguage(), kLangItalian);
  ASSERT_TRUE(SetDiscoverySettings(30, {"127.0.0.9", "127.0.0.10"}, {"NODE3"}));
  EXPECT_EQ(HelloDelay(), 30u);
  EXPECT_EQ(IpSubnets(), (std::vector<std::string>{"127.0.0.9", "127.0.0.10"}));
  EXPECT_EQ(HostSubnets(), std::vector<std::string>{"NODE3"});
  EXPECT_EQ(GetProfileString(kSubnetSection, "IP_SUBNET1", ""), "127.0.0.10");
}

// --- meshpanel_cli ----------------------------------------------------------------------

struct Cli {
  Cli(const std::string& services) {
    child = std::make_unique<qdtest::line_child>(qdtest::test_bin("meshpanel_cli"), std::vector<std::string>{"--lang", "9"},
                                                 std::vector<std::string>{"QD_SERVICES_FILE=" + services});
  }
  ~Cli() {
    if (child->pid() > 0) {
      ::kill(child->pid(), SIGKILL);
      qdtest::wait_child(child->pid(), 5000);
    }
  }
  std::string expect(const std::string& text, int ms = 10000) {
    std::string line;
    while (child->next_line(line, ms) == qdtest::line_child::got_line) {
      out += line + "\n";
      if (line.find(text) != std::string::npos) return line;
    }
    return {};
  }
  std::unique_ptr<qdtest::line_child> child;
  std::string out;
};

TEST(MeshpanelCli, DiscoveryMonitorStartFenceAndALostPrimary) {
  ASSERT_EQ(::chdir(qdwin::instance_dir().c_str()), 0);
  const std::string nodes = "fabric=F1,primary=1,node=1:2:0:node02;3:3:0:node03;3:4:0:node04";
  Peer peer({"--hello",
             "computer=node02,number=1,fabric=F1,primary=node02,flags=0x9000,snn=2,topology=NODE8CHIP1,chip1=SWD1/A,"
             "board1=1,stamp=4242",
             "--hello", "computer=node03,number=1,fabric=F1,snn=3", "--hello", "computer=node09,number=1",
             "--step", "ok+" + nodes, "--step", "ok+" + nodes, "--step", "ok+" + nodes,
             "--step", "ok+fabric=F1,primary=1,node=1:2:0:node02;3:3:1:node03;3:4:1:node04",
             "--event", "type=2,fabric=F1,msgid=2002,int=5"});
  ASSERT_TRUE(peer.ok);
  Cli cli(peer.services);
  ASSERT_FALSE(cli.expect("ready").empty());
  cli.child->send("discover 10 3");
  EXPECT_FALSE(cli.expect("hint 7 unassigned 1").empty()) << cli.out;
  EXPECT_FALSE(cli.expect("hint 5 fabric F1 state 6").empty()) << cli.out;
  cli.child->send("select F1");
  EXPECT_FALSE(cli.expect("Send Monitor request.").empty()) << cli.out;
  EXPECT_FALSE(cli.expect("Monitor SUCCESS.").empty()) << cli.out;
  EXPECT_FALSE(cli.expect("Node number 5 is already offline.").empty()) << "the ERROR event after Monitor\n" << cli.out;
  cli.child->send("state F1");
  EXPECT_FALSE(cli.expect("state F1 8").empty()) << cli.out;
  cli.child->send("configure F1 NODE8CHIP1.TOP SWD1/A 1");
  EXPECT_FALSE(cli.expect("configure ok").empty()) << cli.out;
  cli.child->send("start F1 node02[1]");
  EXPECT_FALSE(cli.expect("Send StartFabric request.").empty()) << cli.out;
  EXPECT_FALSE(cli.expect("StartFabric SUCCESS.").empty()) << cli.out;
  const std::string start = peer.expect("request type=3");
  EXPECT_NE(start.find("backupadapter=0 backupname= "), std::string::npos) << start;
  EXPECT_NE(start.find("topology=NODE8CHIP1 stamp=4242"), std::string::npos) << "the stored stamp, unchanged\n" << start;
  cli.child->send("fence F1 3,4");
  EXPECT_FALSE(cli.expect("Offline SUCCESS.").empty()) << cli.out;
  // The service dies: refresh gets CONNECTERR and the lost-primary box.
  ::kill(peer.child->pid(), SIGKILL);
  qdtest::wait_child(peer.child->pid(), 5000);
  cli.child->send("select F1");
  cli.child->send("refresh");
  EXPECT_FALSE(cli.expect("box We lost contact with the primary node02 [1] of the fabric F1. You could wait for the "
                          "backup to take over or start the fabric with a new primary.")
                   .empty())
      << cli.out;
  cli.child->send("end");
  EXPECT_FALSE(cli.expect("closed").empty());
  EXPECT_EQ(qdtest::wait_child(cli.child->pid(), 5000), 0);
  const std::string trace = qdtest::read_file(qdwin::instance_dir() + "/AgentAPI." + std::to_string(cli.child->pid()));
  EXPECT_NE(trace.find("Fabric F1 change status from Pending to Active Not Monitored by receive the transition 4"),
            std::string::npos);
  EXPECT_NE(trace.find("Error Command Complete status = CONNECTERR"), std::string::npos);
}

}  // namespace
