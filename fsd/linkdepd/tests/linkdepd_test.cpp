// linkdepd against a node's registry (ntnoded) and service manager (ntsvcd),
// for the address test in a network namespace of its own (root; the
// services then see that namespace's interfaces, elsewhere only the node's
// own address): the command line, install
// twice, the address wait up to RUNNING and the command, both services in
// one process, the time-out with its event, an adapter without its Bind
// entry, a shutdown during the wait, and -remove with its dependents.  The
// manager's limits run 30 times faster (QD_SVC_TIME_DIVISOR=30).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fsd/linkdepd.h"
#include "netns_cluster.h"
#include "qdtest.h"
#include "qdwin/node.h"
#include "qdwin/registry.h"
#include "qdwin/svc.h"
#include "qdwin/winproc.h"

namespace {

using namespace qdwin;
using clock_type = std::chrono::steady_clock;

// Default limit in milliseconds for the polls and the child runs; the limit is reached only when
// something goes wrong, so raising it doesn't slow a passing test.
constexpr int kWaitMs = 10000;
constexpr const char* kNodeAddress = "127.0.0.61";     // the node's, inside its namespace
constexpr const char* kAdapterAddress = "127.0.0.62";  // adapter 0's, added by the test
// Ends in a backslash so that a service name can be appended directly. It is a plain char pointer,
// so one side of each concatenation has to be a std::string.
constexpr const char* kServices = "SYSTEM\\CurrentControlSet\\Services\\";

// Gives each test its own instance directory, registry process and service manager. Tests write
// configuration straight into the registry, run the linkdepd binary as a child process, and then
// judge it by its exit code, its output, its log and the state the manager reports.
class LinkdepdTest : public ::testing::Test {
 protected:
  // The order matters: the node address goes into the environment before any child is spawned,
  // because children inherit it; the registry is up before the manager starts; and the manager's
  // ready file is awaited before OpenSCManager connects. A failed ASSERT here skips the test body
  // but TearDown still runs, on whatever was set up so far.
  void SetUp() override {
    inst_ = instance_dir();
    ASSERT_FALSE(inst_.empty());
    setenv("QD_NODE_ADDRESS", kNodeAddress, 1);
    registry_ = std::make_unique<qdtest::held_child>(qdtest::bin("ntnoded"), std::vector<std::string>{},
                                                     inst_ + "/ntnoded.ready");
    ASSERT_TRUE(registry_->ok());
    // The divisor is set through env, so it applies to the manager and what it starts, not to the
    // test process. The first element is the program: the namespace spawn takes the whole vector,
    // while the plain spawn needs the program and its arguments apart.
    const std::vector<std::string> manager = {"/usr/bin/env", "QD_SVC_TIME_DIVISOR=30", qdtest::bin("ntsvcd"),
                                              inst_ + "/ntsvcd.ready"};
    std::string error;
    // With namespace_ false the short circuit leaves net_ unstarted. If the namespace can't be set
    // up, the manager still starts in the ordinary way; net_.started() then stays false, and that
    // is what the namespace test looks at to skip itself.
    if (namespace_ && netns_cluster::unavailable().empty() && net_.start_loopback({kNodeAddress}, &error)) {
      manager_pid_ = net_.spawn(1, manager, inst_ + "/ntsvcd.log", false);
    } else {
      manager_pid_ = qdtest::spawn(manager[0], {manager.begin() + 1, manager.end()});
    }
    ASSERT_GT(manager_pid_, 0);
    ASSERT_TRUE(qdtest::wait_until([&] { return qdtest::exists(inst_ + "/ntsvcd.ready"); }, kWaitMs));
    scm_ = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm_, nullptr) << get_last_error();
  }
  // Service handles are closed while the manager can still answer, and the log is printed before
  // the processes go. registry_ is a member, so it is destroyed only after TearDown and outlives
  // the manager.
  void TearDown() override {
    for (SC_HANDLE h : handles_) CloseServiceHandle(h);
    if (scm_) CloseServiceHandle(scm_);
    if (HasFailure()) std::fprintf(stderr, "linkdepd.log:\n%s\n", log().c_str());
    // The standard error of the manager and its services (sanitizer reports).
    if (net_.started()) std::fputs(qdtest::read_file(inst_ + "/ntsvcd.log").c_str(), stderr);
    // Undoes whichever way the manager was started. The test for a positive pid is needed after an
    // early SetUp failure: manager_pid_ is then still -1, and kill with -1 signals every process
    // the user may signal.
    if (net_.started()) {
      net_.stop();
    } else if (manager_pid_ > 0) {
      ::kill(manager_pid_, SIGTERM);
      qdtest::wait_child(manager_pid_, 5000);
    }
  }

  // linkdepd with args: its exit code; *out what it printed.
  int run(const std::vector<std::string>& args, std::string* out) {
    // The same file serves all runs of a test. The tests compare whole outputs, so each run has to
    // start it afresh, and the text is read back before the next run.
    const std::string file = inst_ + "/linkdepd.out";
    const int rc = qdtest::run_to_file(qdtest::bin("linkdepd"), "linkdepd", args, file, {}, kWaitMs);
    *out = qdtest::read_file(file);
    return rc;
  }
  // Reads the file anew on each call, so it can be used inside a poll. The log grows over the
  // whole test: a search for a missing line therefore covers all earlier steps as well, and a
  // search for a present line must use text that earlier steps did not write.
  std::string log() { return qdtest::read_file(log_dir() + "/linkdepd.log"); }
  // The ASSERTs leave only this helper, not the calling test, which goes on to its next statement
  // after a failure. The same holds for address() and stub().
  void install(int adapter) {
    std::string out;
    ASSERT_EQ(run({"-a" + std::to_string(adapter), "-install"}, &out), 0) << out;
    ASSERT_EQ(out, "MERVOXVR2_IP_" + std::to_string(adapter) + " Created!\n");
  }
  // Opens the key if it exists and otherwise creates it with its missing parents. The caller
  // closes the handle; on failure the test is marked failed and the handle is null.
  static HKEY create(const std::string& key) {
    HKEY k = nullptr;
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0)
        << key;
    return k;
  }
  // Builds the REG_MULTI_SZ layout: each string with its terminator, then one more zero byte to
  // end the list. {"D1"} becomes the four bytes D, 1, 0, 0. The size passed is that of the whole
  // block, since the embedded zeros rule out measuring it as a C string.
  static void set_multi(const std::string& key, const char* name, const std::vector<std::string>& strings) {
    std::string data;
    for (const std::string& s : strings) data.append(s).push_back('\0');
    data.push_back('\0');
    HKEY k = create(key);
    EXPECT_EQ(RegSetValueExA(k, name, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.data()),
                             static_cast<DWORD>(data.size())), 0);
    RegCloseKey(k);
  }
  static void set_dword(const std::string& key, const char* name, uint32_t v) {
    HKEY k = create(key);
    EXPECT_EQ(RegSetValueExA(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v), 0);
    RegCloseKey(k);
  }
  // The size counts the terminating zero, as REG_SZ expects, hence the + 1.
  static void set_sz(const std::string& key, const char* name, const std::string& v) {
    HKEY k = create(key);
    EXPECT_EQ(RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                             static_cast<DWORD>(v.size() + 1)), 0);
    RegCloseKey(k);
  }
  // Returns the raw bytes, terminators included, so expected strings must carry their zero byte
  // too. False means that the key or the value could not be read, which includes a value larger
  // than the 16384 byte buffer; *data is then left as it was.
  static bool query(const std::string& key, const char* name, DWORD* type, std::string* data) {
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != 0) return false;
    char buf[16384];
    DWORD size = sizeof buf;
    const bool ok = RegQueryValueExA(k, name, nullptr, type, reinterpret_cast<BYTE*>(buf), &size) == 0;
    RegCloseKey(k);
    if (ok) data->assign(buf, size);
    return ok;
  }
  // The adapter driver's bindings (one entry per adapter given) and each
  // adapter's address.
  void bind(const std::vector<std::string>& addresses) {
    // An adapter's number is its position in the Bind list. Two addresses give \Device\VR2A0 and
    // \Device\VR2A1, with the addresses under the keys of VR2A0 and VR2A1; one address leaves
    // adapter 1 without an entry. A later call replaces the whole list.
    std::vector<std::string> entries;
    for (size_t i = 0; i < addresses.size(); ++i) {
      entries.push_back("\\Device\\VR2A" + std::to_string(i));
      set_multi(kServices + std::string("VR2A") + std::to_string(i) + "\\Parameters\\Tcpip", "IPAddress",
                {addresses[i]});
    }
    set_multi(std::string(kServices) + "MERVOXVR2N\\Linkage", "Bind", entries);
  }
  std::string parameters(int adapter) { return kServices + fsd::linkdepd_service_name(adapter) + "\\Parameters"; }
  // The handle stays in handles_ until TearDown, so callers must not close it. The service manager
  // keeps a deleted service until its last handle is closed, so a service that the test wants to
  // see gone should not be opened through here.
  SC_HANDLE open(const std::string& name) {
    SC_HANDLE s = OpenService(scm_, name.c_str(), SERVICE_ALL_ACCESS);
    EXPECT_NE(s, nullptr) << name << ": " << get_last_error();
    if (s) handles_.push_back(s);
    return s;
  }
  // *st keeps the last status read. After true it is the very status that matched, so callers can
  // check its exit codes and checkpoint without another query.
  bool wait_state(SC_HANDLE s, DWORD state, SERVICE_STATUS* st, int ms = kWaitMs) {
    return qdtest::wait_until([&] { return QueryServiceStatus(s, st) && st->dwCurrentState == state; }, ms);
  }
  // Adds or removes an address on the node's interface (its namespace's eth0).
  void address(const char* verb, const std::string& a) {
    // Namespace 1 is the one the manager was spawned in. With -n the ip tool works on that
    // namespace while the test process stays in its own.
    ASSERT_TRUE(net_.started());
    const std::string file = inst_ + "/ip.out";
    ASSERT_EQ(qdtest::run_to_file("/usr/sbin/ip", "ip", {"-n", net_.name(1), "addr", verb, a + "/32", "dev", "eth0"},
                                  file),
              0)
        << qdtest::read_file(file);
  }
  // A stub service (testing/svcstub) with the dependencies given.
  void stub(const std::string& name, const char* dependencies) {
    // dependencies is a list of names that ends in an empty string, or null for none. A literal
    // such as "NAME\0" is enough, because the compiler adds the second zero.
    SC_HANDLE s = CreateService(scm_, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, qdtest::test_bin("svcstub").c_str(),
                                nullptr, nullptr, dependencies, nullptr, nullptr);
    ASSERT_NE(s, nullptr) << get_last_error();
    handles_.push_back(s);
  }
  std::vector<std::string> dependencies(const std::string& name) {
    SC_HANDLE s = open(name);
    std::vector<std::string> out;
    if (!s) return out;
    // 32768 bytes, in 64-bit units so that the structure with its pointers is aligned. The strings
    // lie in the same buffer, so they are copied out before it goes.
    std::vector<uint64_t> buf(4096);
    DWORD needed = 0;
    auto* c = reinterpret_cast<QUERY_SERVICE_CONFIG*>(buf.data());
    EXPECT_TRUE(QueryServiceConfig(s, c, static_cast<DWORD>(buf.size() * 8), &needed)) << get_last_error();
    // Steps from one terminator to the next name and stops at the empty string that ends the list.
    for (const char* p = c->lpDependencies; p && *p; p += strlen(p) + 1) out.emplace_back(p);
    return out;
  }
  // Returns -1 when the processes can't be listed, so that an expected count fails instead of
  // matching by chance. The array holds 1024 ids; a process that ends before it is opened is not
  // counted.
  int linkdepd_processes() {
    uint32_t ids[1024], bytes = 0;
    int n = 0;
    if (!EnumProcesses(ids, sizeof ids, &bytes)) return -1;
    for (uint32_t i = 0; i < bytes / sizeof ids[0]; ++i) {
      process_handle h = open_process(ids[i]);
      char name[64] = {};
      if (h && GetModuleBaseName(h, name, sizeof name) && std::string(name) == "linkdepd.exe") ++n;
      if (h) close_process(h);
    }
    return n;
  }

  std::string inst_;
  std::unique_ptr<qdtest::held_child> registry_;
  bool namespace_ = false;  // the manager in a network namespace of its own
  netns_cluster net_;
  // Stays -1 until a spawn succeeds; TearDown relies on that.
  pid_t manager_pid_ = -1;
  SC_HANDLE scm_ = nullptr;
  std::vector<SC_HANDLE> handles_;
};

// The node in a network namespace of its own, where the test adds the
// adapter's address to the node's interface.
class LinkdepdNamespaceTest : public LinkdepdTest {
 protected:
  // Set in the constructor because the framework calls SetUp right after construction, and SetUp
  // already decides where the manager runs.
  LinkdepdNamespaceTest() { namespace_ = true; }
};

TEST_F(LinkdepdTest, CommandLineAndInstall) {
  struct refused {
    std::vector<std::string> args;
    const char* message;
  };
  // The message repeats the offending argument as it was typed: -REMOVE is recognised as an action
  // whatever its case, yet is printed in capitals. A command line that can't be parsed exits with
  // 4, a command that fails with 5.
  const refused cases[] = {
      {{"-a0", "-a1", "-install"}, "Conflictual adapter defined: -a1\n"},
      {{"-a0", "-install", "-REMOVE"}, "Conflictual action defined: -REMOVE\n"},
      {{"-a0", "-x"}, "Invalid parameter: -x\n"},
      {{"-install"}, "You should specify an adapter!\n"},
      {{"-a0"}, "You should specify an action (-install or -remove)!\n"},
  };
  for (const refused& c : cases) {
    std::string out;
    EXPECT_EQ(run(c.args, &out), 4) << c.message;
    EXPECT_EQ(out, std::string(c.message) + "ParseCommandLine failed\n"
                                            "Usage :MERVOXVR2IP (-a0 | -a1) (-install | -remove )\n");
  }

  std::string out;
  ASSERT_EQ(run({"-A1", "-INSTALL"}, &out), 0) << out;
  EXPECT_EQ(out, "MERVOXVR2_IP_1 Created!\n");
  // The log's lines: "yy/mm/dd hh:mm:ss -  function - message".
  EXPECT_NE(log().find(" -  InstallService - MERVOXVR2_IP_1 Created!\n"), std::string::npos) << log();
  SC_HANDLE s = open("MERVOXVR2_IP_1");
  ASSERT_NE(s, nullptr);
  std::vector<uint64_t> buf(1024);
  auto* c = reinterpret_cast<QUERY_SERVICE_CONFIG*>(buf.data());
  DWORD needed = 0;
  ASSERT_TRUE(QueryServiceConfig(s, c, static_cast<DWORD>(buf.size() * 8), &needed));
  // Both services can live in one process only because they are installed with the shared type;
  // the namespace test counts the processes to confirm it.
  EXPECT_EQ(c->dwServiceType, uint32_t{SERVICE_WIN32_SHARE_PROCESS | SERVICE_INTERACTIVE_PROCESS});
  EXPECT_EQ(c->dwStartType, uint32_t{SERVICE_AUTO_START});
  EXPECT_EQ(std::string(c->lpBinaryPathName), qdtest::bin("linkdepd"));
  EXPECT_STREQ(c->lpDisplayName, "MERVOXVR2_IP_1");
  DWORD type = 0;
  std::string data;
  ASSERT_TRUE(query(parameters(1), "StartingTimeout", &type, &data));
  EXPECT_EQ(type, uint32_t{REG_DWORD});
  // 0xB4 is 180, stored low byte first. The length is given explicitly because a string made from
  // the bare literal would end at the first zero byte.
  EXPECT_EQ(data, std::string("\xB4\0\0\0", 4));
  ASSERT_TRUE(query(parameters(1), "CommandToInvoke", &type, &data));
  EXPECT_EQ(type, uint32_t{REG_SZ});
  EXPECT_EQ(data, std::string("\0", 1));
  const std::string source = std::string(kServices) + "EventLog\\Application\\MERVOXVR2_IP_1";
  ASSERT_TRUE(query(source, "EventMessageFile", &type, &data));
  EXPECT_EQ(data, qdtest::bin("linkdepd") + std::string("\0", 1));
  ASSERT_TRUE(query(source, "TypesSupported", &type, &data));
  // 7 is the sum of the error (1), warning (2) and information (4) event types.
  EXPECT_EQ(data, std::string("\x07\0\0\0", 4));

  // Again: the service exists, nothing else is written.
  set_dword(parameters(1), "StartingTimeout", 9);
  EXPECT_EQ(run({"-a1", "-install"}, &out), 5);
  EXPECT_EQ(out, "The service MERVOXVR2_IP_1 already exist!\nProcessCommand failed\n"
                 "Usage :MERVOXVR2IP (-a0 | -a1) (-install | -remove )\n");
  // The 9 written before the second install is the probe: had that install written its defaults
  // again, 180 would be back.
  ASSERT_TRUE(query(parameters(1), "StartingTimeout", &type, &data));
  EXPECT_EQ(data, std::string("\x09\0\0\0", 4));

  // -debug runs adapter 0 in the console, its address and stop event
  // prepared first (the node's own address: up at once); Ctrl+C stops it.
  bind({kNodeAddress});
  const std::string file = inst_ + "/debug.out";
  // exec replaces the shell with linkdepd, so pid is the service process itself and the SIGINT
  // below reaches it directly. The command line names adapter 1, but the debug run uses adapter 0.
  pid_t pid = qdtest::spawn("/bin/sh", {"-c", "exec " + qdtest::bin("linkdepd") + " -a1 -debug >" + file});
  ASSERT_GT(pid, 0);
  // The signal must wait for this line; sent sooner, it could arrive before the service is waiting
  // for its stop.
  EXPECT_TRUE(qdtest::wait_until([&] { return log().find("Wait that mervoxvr2_ip_0 is stopped!") != std::string::npos; },
                                 kWaitMs))
      << log();
  ::kill(pid, SIGINT);
  EXPECT_EQ(qdtest::wait_child(pid, kWaitMs), 0);
  out = qdtest::read_file(file);
  // rfind with position 0 can match only at the start, so this is a prefix test. The later lines
  // are looked for anywhere in the output.
  EXPECT_EQ(out.rfind("Start Debugging speudo service for adapter 0!\nSetServiceStatus DEBUG invocation!\n", 0), 0u)
      << out;
  EXPECT_NE(out.find("Detect an the ip address up!\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Stopping MERVOXVR2_IP_0.\nService mervoxvr2_ip_0 is stopped!\n"), std::string::npos) << out;
}

TEST_F(LinkdepdNamespaceTest, RunningOnceTheAddressIsUpAndTheCommandRunsOnce) {
  // SetUp falls back to a manager outside a namespace, where the test could not add the adapter's
  // address.
  if (!net_.started()) GTEST_SKIP() << "no network namespace here: " << netns_cluster::unavailable();
  install(0);
  install(1);
  bind({kAdapterAddress, kNodeAddress});
  const std::string ran = inst_ + "/ran.txt";
  // The command appends, so a second run would leave a second line. Comparing the file with
  // exactly one line therefore checks that it ran once.
  set_sz(parameters(0), "CommandToInvoke", "/bin/sh -c \"echo ran >> " + ran + "\"");
  SC_HANDLE ip0 = open("MERVOXVR2_IP_0"), ip1 = open("MERVOXVR2_IP_1");
  ASSERT_TRUE(ip0 && ip1);
  ASSERT_TRUE(StartService(ip0, 0, nullptr)) << get_last_error();
  // Pending with rising checkpoints while the address is not there.
  SERVICE_STATUS st{};
  std::vector<uint32_t> checkpoints;
  // Also ends the poll when the query fails or the state is no longer pending, so the checks below
  // report the real state without waiting out the limit. A checkpoint is recorded only when it
  // differs from the last one: 1, 1, 2 would be kept as 1, 2.
  ASSERT_TRUE(qdtest::wait_until([&] {
    if (!QueryServiceStatus(ip0, &st) || st.dwCurrentState != SERVICE_START_PENDING) return true;
    if (checkpoints.empty() || checkpoints.back() != st.dwCheckPoint) checkpoints.push_back(st.dwCheckPoint);
    return checkpoints.size() >= 3;
  }, kWaitMs));
  EXPECT_EQ(st.dwCurrentState, uint32_t{SERVICE_START_PENDING});
  ASSERT_GE(checkpoints.size(), 3u);
  EXPECT_LT(checkpoints[1], checkpoints[2]);
  EXPECT_EQ(st.dwWaitHint, 4000u);
  EXPECT_FALSE(qdtest::exists(ran));

  // Adapter 1's address is the node's own: up at once, in the same process.
  ASSERT_TRUE(StartService(ip1, 0, nullptr)) << get_last_error();
  ASSERT_TRUE(wait_state(ip1, SERVICE_RUNNING, &st));
  // Adapter 0 is still waiting at this point, so a count of one means that the second service
  // joined the running process.
  EXPECT_EQ(linkdepd_processes(), 1);

  address("add", kAdapterAddress);
  const auto added = clock_type::now();
  ASSERT_TRUE(wait_state(ip0, SERVICE_RUNNING, &st, 3000));
  const long delay_ms =
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - added).count());
  std::printf("linkdepd: address up to RUNNING in %ld ms (the service polls each second)\n", delay_ms);
  // The service looks once a second, so an address added just after a look is seen about 1000 ms
  // later; the rest is allowance for the state change and the test's own polling.
  EXPECT_LT(delay_ms, 1500);
  EXPECT_EQ(st.dwCheckPoint, 0u);
  ASSERT_TRUE(qdtest::wait_until([&] { return qdtest::read_file(ran) == "ran\n"; }, kWaitMs)) << log();
  // The service logs the start once the command's process was made, which
  // may be after the command has run.
  EXPECT_TRUE(qdtest::wait_until([&] {
    return log().find("Invoke /bin/sh -c \"echo ran >> " + ran + "\" successfully!\n") != std::string::npos;
  }, kWaitMs)) << log();
  EXPECT_NE(log().find("There is no command to invoke!\n"), std::string::npos);  // adapter 1's

  for (SC_HANDLE s : {ip0, ip1}) {
    ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st)) << get_last_error();
    ASSERT_TRUE(wait_state(s, SERVICE_STOPPED, &st));
    EXPECT_EQ(st.dwWin32ExitCode, 0u);
    EXPECT_EQ(st.dwServiceSpecificExitCode, 0u);
  }
  // Read again after both stops, to show that stopping did not run the command a second time.
  EXPECT_EQ(qdtest::read_file(ran), "ran\n");
  EXPECT_NE(log().find("Service mervoxvr2_ip_0 is stopped!\n"), std::string::npos);
}

TEST_F(LinkdepdTest, TimeOutMissingBindEntryAndShutdownDuringTheWait) {
  install(0);
  install(1);
  bind({kAdapterAddress});  // never up; adapter 1 has no entry
  // In seconds, and not shortened by the manager's divisor: divided by 30 it would pass in 100 ms,
  // which the lower bound below would catch.
  set_dword(parameters(0), "StartingTimeout", 3);
  SC_HANDLE ip0 = open("MERVOXVR2_IP_0"), ip1 = open("MERVOXVR2_IP_1");
  ASSERT_TRUE(ip0 && ip1);

  const auto started = clock_type::now();
  ASSERT_TRUE(StartService(ip0, 0, nullptr)) << get_last_error();
  SERVICE_STATUS st{};
  ASSERT_TRUE(wait_state(ip0, SERVICE_STOPPED, &st));
  // The value is in milliseconds, counted from before the StartService call. The bounds leave 100
  // ms below the 3 second limit and 3 seconds above it.
  const auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - started).count();
  EXPECT_GE(seconds, 2900);
  EXPECT_LT(seconds, 6000);
  // This code says that the reason is in the service-specific code: 1 for the time-out here, 4
  // further down for the failed initialisation.
  EXPECT_EQ(st.dwWin32ExitCode, uint32_t{ERROR_SERVICE_SPECIFIC_ERROR});
  EXPECT_EQ(st.dwServiceSpecificExitCode, 1u);
  const std::string events = qdtest::read_file(log_dir() + "/eventlog.jsonl");
  // The two inserts are the adapter number and the limit in seconds; linkdepd_event_text puts the
  // same two into the message checked next.
  EXPECT_NE(events.find(R"("source":"MERVOXVR2_IP_0","type":1,"category":0,"id":"0xC0000001","inserts":["0","3"])"),
            std::string::npos)
      << events;
  EXPECT_EQ(fsd::linkdepd_event_text(fsd::kEventAddressNotUp, {"0", "3"}),
            "The ip address of the VR2 adapter 0 did not came active after 3 seconds.\r\n"
            "\tPROBABLE CAUSES:\r\nNode is disconnect or not part of a fabric yet.\r\nThe fabric is offline.\r\n"
            "\tUSER CAUSES:\r\nAdministrator did not configure that node as part of a fabric.\r\n"
            "\tRECOMMENDED ACTIONS:\r\nConfigure or start the fabric where that node is attached to.\r\n");
  EXPECT_NE(log().find("The ip address of the VR2 adapter 0 did not came active after 3 seconds.\n"),
            std::string::npos);
  EXPECT_EQ(log().find("Detect an the ip address up!"), std::string::npos);

  // Adapter 1 with one Bind entry: its initialisation fails.
  ASSERT_TRUE(StartService(ip1, 0, nullptr)) << get_last_error();
  ASSERT_TRUE(wait_state(ip1, SERVICE_STOPPED, &st));
  EXPECT_EQ(st.dwWin32ExitCode, uint32_t{ERROR_SERVICE_SPECIFIC_ERROR});
  EXPECT_EQ(st.dwServiceSpecificExitCode, 4u);
  EXPECT_NE(log().find("Cannot found in the registry the entries for the adapter 1.\n"), std::string::npos);

  // No limit, and the node shuts down during the wait: code 0, never RUNNING.
  set_dword(parameters(0), "StartingTimeout", 0);
  ASSERT_TRUE(StartService(ip0, 0, nullptr)) << get_last_error();
  ASSERT_TRUE(wait_state(ip0, SERVICE_START_PENDING, &st));
  // START_PENDING alone can be seen before the service has read its limit, so the shutdown waits
  // for this line. The first start used 3, and the newline after the 0 keeps a longer number from
  // matching.
  ASSERT_TRUE(qdtest::wait_until([&] { return log().find("Debug timeout used = 0\n") != std::string::npos; },
                                 kWaitMs));
  ASSERT_TRUE(ServiceManagerShutdown(nullptr, FALSE)) << get_last_error();
  // The manager has to go on answering queries after the shutdown call, or this status could not
  // be read.
  ASSERT_TRUE(wait_state(ip0, SERVICE_STOPPED, &st));
  EXPECT_EQ(st.dwWin32ExitCode, 0u);
  EXPECT_EQ(st.dwServiceSpecificExitCode, 0u);
  // The line may follow the STOPPED report.
  EXPECT_TRUE(qdtest::wait_until(
      [&] { return log().find("Service mervoxvr2_ip_0 is stopped before it actually started!\n") != std::string::npos; },
      kWaitMs))
      << log();
  EXPECT_EQ(log().find("Detect an the ip address up!"), std::string::npos);
}

TEST_F(LinkdepdTest, RemoveStripsItsDependentsFirst) {
  install(0);
  bind({kNodeAddress});
  // A dependent whose list would not fit the list's buffer is refused, and
  // nothing is removed: its list was written in the registry directly.
  std::vector<std::string> long_list(600, "ABCDEFGHIJKLMN");
  // Each of the 601 names takes 15 bytes with its terminator, so the list is 9015 bytes plus the
  // final zero. The IP service comes last, behind all the others.
  long_list.push_back("MERVOXVR2_IP_0");
  stub("D4", nullptr);
  set_multi(kServices + std::string("D4"), "DependOnService", long_list);
  std::string out;
  EXPECT_EQ(run({"-a0", "-remove"}, &out), 5);
  // 122 is ERROR_INSUFFICIENT_BUFFER.
  EXPECT_NE(out.find("ChangeServiceConfig failed with GetLastError = 122 for dep  MERVOXVR2_IP_0 and service D4 .\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("RemoveAllDependencies failed.\n"), std::string::npos) << out;
  EXPECT_EQ(dependencies("D4").size(), 601u);
  // Opened directly and closed at once instead of through open(): a handle kept until TearDown
  // would hold the service in place after the -remove below.
  SC_HANDLE ip0 = OpenService(scm_, "MERVOXVR2_IP_0", SERVICE_QUERY_STATUS);
  EXPECT_NE(ip0, nullptr);  // still there
  if (ip0) CloseServiceHandle(ip0);

  // D1 depends on the IP service; D2, started first and made dependent while
  // it runs, names it twice in two spellings, after D1.
  stub("D1", "MERVOXVR2_IP_0\0");
  // Created without dependencies so that starting it does not start the IP service as well; the
  // dependency is added once it runs.
  stub("D2", nullptr);
  SC_HANDLE d2 = open("D2");
  ASSERT_TRUE(StartService(d2, 0, nullptr)) << get_last_error();
  SERVICE_STATUS st{};
  ASSERT_TRUE(wait_state(d2, SERVICE_RUNNING, &st));
  // SERVICE_NO_CHANGE and the null pointers leave the other settings alone; only the dependency
  // list is replaced.
  ASSERT_TRUE(ChangeServiceConfig(d2, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, nullptr,
                                  nullptr, "D1\0MERVOXVR2_IP_0\0mervoxvr2_ip_0\0", nullptr, nullptr, nullptr))
      << get_last_error();

  // D4 now reaches the IP service only by way of D1, so its own list has nothing to strip.
  set_multi(kServices + std::string("D4"), "DependOnService", {"D1"});
  ASSERT_EQ(run({"-a0", "-remove"}, &out), 0) << out;
  EXPECT_EQ(out.rfind("Stopping MERVOXVR2_IP_0.\nMERVOXVR2_IP_0 stopped.\n"
                      "Deleting all the service that depend on MERVOXVR2_IP_0.\n",
                      0),
            0u)
      << out;
  // The warning appears for D2 because it is running; D1 was never started, so its dependency goes
  // without one.
  EXPECT_NE(out.find("The dependency deleted between MERVOXVR2_IP_0 and D2 won't be effective until the service D2 "
                     "is stopped.\nThe dependency between MERVOXVR2_IP_0 and D2 is now removed.\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("The dependency between MERVOXVR2_IP_0 and D1 is now removed.\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("between MERVOXVR2_IP_0 and D1 won't"), std::string::npos) << out;
  EXPECT_EQ(out.find("and D4"), std::string::npos) << out;  // an indirect dependent keeps its list
  EXPECT_NE(out.find("MERVOXVR2_IP_0 deleted.\n"), std::string::npos) << out;
  EXPECT_TRUE(dependencies("D1").empty());
  // Both spellings are gone, so names are compared without regard to case and each match is
  // removed, while the unrelated D1 stays.
  EXPECT_EQ(dependencies("D2"), std::vector<std::string>{"D1"});
  DWORD type = 0;
  std::string data;
  // The event log source goes with the service.
  EXPECT_FALSE(query(kServices + std::string("EventLog\\Application\\MERVOXVR2_IP_0"), "TypesSupported", &type, &data));
  ASSERT_TRUE(ControlService(d2, SERVICE_CONTROL_STOP, &st));
  ASSERT_TRUE(wait_state(d2, SERVICE_STOPPED, &st));
  // Again: gone.
  EXPECT_EQ(run({"-a0", "-remove"}, &out), 5);
  EXPECT_EQ(out.rfind("The service MERVOXVR2_IP_0 does not exist!\n", 0), 0u) << out;
}

}  // namespace
