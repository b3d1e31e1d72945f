// The time-service machine's actions over the library's doubles (the hive
// in memory, the group-services client) and a double of the node's registry
// and service manager behind wyrstssm_os: the product group's owner, the
// local reset's "PrimarySource" and the restart of "timeserv" with its
// bounded polls, and the reset passed on to all nodes.  The reset is run as
// the machine runs it for a TIMESERVRESET, the action called directly.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qdtest_seam.h"
#include "qdwin/errors.h"
#include "wyrssm_fakes.h"
#include "wyrsown_test_support.h"
#include "wyrstr.h"
#include "wyrstssm.h"
#include "wyrstssm_os.h"

namespace {

using qdwin::DWORD;
using wyrssm_test::the_hive;

// Both sides meet at this key: owner() below writes its Node value, and "GT" is the uuid that
// map_group hands out.
const wchar_t kGroupState[] = L"Tallowmere\\State\\Groups\\GT";

// The node's registry and service manager as the reset meets them.
struct node_double {
  // Registry.
  qdwin::LONG open_rc = 0, set_rc = 0, close_rc = 0;
  std::wstring opened, value_name;
  DWORD value_type = 0;
  std::vector<unsigned char> value;
  DWORD value_size = 0;
  // Counts opens, writes and closes together, so zero proves that a reset left the registry alone.
  int reg_calls = 0;
  // Service manager: the state the first read gives, the reads it takes to
  // stop or to run (-1: never), and the calls that fail.
  bool manager_fails = false, service_fails = false, control_fails = false, config_fails = false,
       start_fails = false;
  // Running by default, so a reset takes the long way (stop, then start) unless a test arranges
  // otherwise.
  DWORD state = qdwin::SERVICE_RUNNING;
  int reads_to_stop = 1, reads_to_run = 1;
  // reads counts the status reads of the whole test; since_change starts again at zero with each
  // accepted stop or start.
  int reads = 0, since_change = 0;
  // Holds the service manager calls in order. Status reads, handle closes and registry calls are
  // left out and have their own counters.
  std::vector<std::string> calls;
  std::vector<long> sleeps;
  int open_handles = 0;
};
// The doubles are plain functions without a context argument, so they reach the current test's
// node through this pointer.
node_double* g_node = nullptr;

// Knows just one group, and only as kind 2. The failure code 5013 is the 0x1395 that the owner
// test looks for in the trace.
qdwin::DWORD map_group(const wchar_t* name, uint32_t kind, wchar_t* uuid, DWORD* size) {
  if (kind != 2 || std::wstring(name) != L"WYClusterGroup") return 5013;
  // The switch sits in the hive itself, so clearing the hive between rows also switches it off.
  if (the_hive().get_sz(L"test", L"unmapped") == L"1") return 5013;
  // The size is taken as a count of characters, and wcsncpy fills the rest of the buffer with
  // zeros.
  wcsncpy(uuid, L"GT", *size);
  return 0;
}
qdwin::LONG reg_open(qdwin::HKEY root, const wchar_t* path, qdwin::REGSAM, qdwin::HKEY* key) {
  ++g_node->reg_calls;
  EXPECT_EQ(root, qdwin::HKEY_LOCAL_MACHINE);
  g_node->opened = path;
  // A failed open leaves *key unwritten; the call and its path are recorded all the same.
  if (g_node->open_rc) return g_node->open_rc;
  *key = reinterpret_cast<qdwin::HKEY>(g_node);
  return 0;
}
qdwin::LONG reg_set(qdwin::HKEY, const wchar_t* name, DWORD type, const qdwin::BYTE* data, DWORD size) {
  ++g_node->reg_calls;
  g_node->value_name = name;
  g_node->value_type = type;
  // The bytes are copied, because the caller's buffer may be gone when the test compares them.
  g_node->value.assign(data, data + size);
  g_node->value_size = size;
  return g_node->set_rc;
}
qdwin::LONG reg_close(qdwin::HKEY) {
  ++g_node->reg_calls;
  return g_node->close_rc;
}
qdwin::SC_HANDLE open_manager(DWORD access) {
  g_node->calls.push_back("manager " + std::to_string(access));
  // The call is recorded before it fails, and a failed open does not count as an open handle, so
  // the balance of zero holds for failing rows too.
  if (g_node->manager_fails) {
    qdwin::set_last_error(5);
    return nullptr;
  }
  ++g_node->open_handles;
  return reinterpret_cast<qdwin::SC_HANDLE>(g_node);
}
qdwin::SC_HANDLE open_service(qdwin::SC_HANDLE, const char* name, DWORD access) {
  g_node->calls.push_back(std::string("service ") + name + " " + std::to_string(access));
  if (g_node->service_fails) {
    qdwin::set_last_error(1060);
    return nullptr;
  }
  ++g_node->open_handles;
  // Only a non-null value that differs from the manager's handle; no double looks behind it.
  return reinterpret_cast<qdwin::SC_HANDLE>(g_node + 1);
}
qdwin::BOOL query_status(qdwin::SC_HANDLE, qdwin::SERVICE_STATUS* st) {
  node_double& n = *g_node;
  ++n.reads;
  ++n.since_change;
  // With reads_to_stop = 3 the first two reads after the stop still say stop pending and the third
  // says stopped. A negative count keeps the service pending for good.
  if (n.state == qdwin::SERVICE_STOP_PENDING && n.reads_to_stop >= 0 && n.since_change >= n.reads_to_stop)
    n.state = qdwin::SERVICE_STOPPED;
  if (n.state == qdwin::SERVICE_START_PENDING && n.reads_to_run >= 0 && n.since_change >= n.reads_to_run)
    n.state = qdwin::SERVICE_RUNNING;
  st->dwCurrentState = n.state;
  return 1;
}
// An accepted stop only makes the service stop pending; the move to stopped happens in
// query_status. A refused one leaves the state as it was.
qdwin::BOOL control(qdwin::SC_HANDLE, DWORD c, qdwin::SERVICE_STATUS*) {
  g_node->calls.push_back("control " + std::to_string(c));
  if (g_node->control_fails) {
    qdwin::set_last_error(1052);
    return 0;
  }
  g_node->state = qdwin::SERVICE_STOP_PENDING;
  g_node->since_change = 0;
  return 1;
}
qdwin::BOOL set_start_type(qdwin::SC_HANDLE, DWORD t) {
  g_node->calls.push_back("start type " + std::to_string(t));
  if (g_node->config_fails) qdwin::set_last_error(1072);
  return g_node->config_fails ? 0 : 1;
}
// A refused start leaves the service stopped, while an accepted one has to be polled until
// query_status turns it to running.
qdwin::BOOL start(qdwin::SC_HANDLE) {
  g_node->calls.push_back("start");
  if (g_node->start_fails) {
    qdwin::set_last_error(1053);
    return 0;
  }
  g_node->state = qdwin::SERVICE_START_PENDING;
  g_node->since_change = 0;
  return 1;
}
qdwin::BOOL close_handle(qdwin::SC_HANDLE) {
  --g_node->open_handles;
  return 1;
}
// Records the wait without waiting, so even the polls that run to their limit finish at once.
void sleep_ms(long ms) { g_node->sleeps.push_back(ms); }

std::string trace_text() {
  std::ifstream in(wyrs_trace_path());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class timeserv : public ::testing::Test {
 protected:
  wyrssm_test::wyrssm_fakes fakes_{1};
  qdtest::scoped_os<wyrstssm_os_calls> os_{wyrstssm_os, wyrstssm_reset_os};
  // Rows replace this object by assignment, which keeps its address, so g_node stays valid.
  node_double node_;
  SmActionContext ctx_{};
  char machine_[16] = "wyrstssm";
  // Length of the trace before the part under test; without it a line from an earlier row or test
  // could satisfy a search.
  size_t trace_from_ = 0;

  void SetUp() override {
    g_node = &node_;
    *os_ = {map_group, reg_open,     reg_set, reg_close, open_manager, open_service, query_status,
            control,   set_start_type, start, close_handle, sleep_ms};
    ctx_.machine_name = machine_;
    // Unless a test says otherwise, node 2, named NODE2, owns the group.
    owner("2", L"NODE2");
    // Taken last, so that whatever the setup traces is left out.
    trace_from_ = trace_text().size();
  }
  void TearDown() override { g_node = nullptr; }

  // A null name writes no NodeName but does not remove one either: owner("-1", nullptr) changes
  // Node and leaves the name of node 2 from SetUp in the hive.
  static void owner(const char* node, const wchar_t* name) {
    the_hive().sz(kGroupState, L"Node", std::wstring(node, node + strlen(node)));
    if (name) the_hive().sz(std::wstring(L"Tallowmere\\Property\\Nodes\\") + std::wstring(node, node + strlen(node)),
                            L"NodeName", name);
  }
  std::string run(int (*action)(SmActionContext*)) {
    // Cleared first, so an action that sets no event cannot pass with the one from the run before.
    ctx_.return_event[0] = 0;
    EXPECT_EQ(action(&ctx_), 0);
    return ctx_.return_event;
  }
  std::string new_trace() const { return trace_text().substr(trace_from_); }
};

TEST_F(timeserv, TheOwnerOfTheProductGroup) {
  struct row {
    const char* what;
    const char* node;          // the group's State Node (null: none)
    const wchar_t* node_name;  // that node's NodeName (null: none)
    bool unmapped;
    const char* event;
    const char* traced;
  } rows[] = {
      {"an owner", "2", L"NODE2", false, "OWNED", "Node NODE2 is the current owner of WYClusterGroup"},
      {"nobody", "-1", nullptr, false, "UNOWNED", "Nobody is the current owner of WYClusterGroup"},
      {"the group unknown", "2", L"NODE2", true, "UNOWNED", "WYRS:wyut_name_to_uuid failed  0x1395"},
      {"no Node value", nullptr, nullptr, false, "UNOWNED",
       "wyrssm_get_registry_value failure Tallowmere\\State\\Groups\\GT"},
      {"the owner without a NodeName", "3", nullptr, false, "UNOWNED",
       "wyrssm_get_registry_value failure Tallowmere\\Property\\Nodes\\3"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    {
      // The hive starts empty for each row, which also removes the owner that SetUp wrote. The
      // lock ends with this block, before the hive is filled again.
      std::lock_guard<std::mutex> l(the_hive().m);
      the_hive().keys.clear();
    }
    if (r.node) owner(r.node, r.node_name);
    if (r.unmapped) the_hive().sz(L"test", L"unmapped", L"1");
    trace_from_ = trace_text().size();
    // The four rows without a usable owner all answer UNOWNED; the trace alone tells them apart.
    EXPECT_EQ(run(wyrstssm_init), r.event);
    EXPECT_NE(new_trace().find(r.traced), std::string::npos) << new_trace();
  }
}

TEST_F(timeserv, NobodyOwnsTheGroupTheResetChangesNothing) {
  owner("-1", nullptr);
  EXPECT_EQ(run(wyrstssm_ResetLocalTimeService), "SUCCESS");
  // With no owner there is no name to write, so neither the registry nor the service manager may
  // be touched, and the action still succeeds.
  EXPECT_EQ(node_.reg_calls, 0);
  EXPECT_TRUE(node_.calls.empty());
  EXPECT_NE(new_trace().find("done local reset"), std::string::npos);
}

TEST_F(timeserv, TheResetPointsTheTimeServiceAtTheOwnerAndRestartsIt) {
  // Three reads to stop need two sleeps between them and two reads to run need one, which gives
  // the sleeps 1, 1 and 2 checked below.
  node_.reads_to_stop = 3;
  node_.reads_to_run = 2;
  EXPECT_EQ(run(wyrstssm_ResetLocalTimeService), "SUCCESS");
  EXPECT_EQ(node_.opened, L"SYSTEM\\CurrentControlSet\\Services\\TimeServ\\Parameters");
  EXPECT_EQ(node_.value_name, L"PrimarySource");
  EXPECT_EQ(node_.value_type, 1u);
  // The name with its terminating zero.
  EXPECT_EQ(node_.value_size, (5 + 1) * sizeof(wchar_t));
  // Asserted rather than expected, because the next check reads six characters out of this vector.
  ASSERT_EQ(node_.value.size(), (5 + 1) * sizeof(wchar_t));
  // The explicit length of 6 brings the terminating zero into the comparison.
  EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(node_.value.data()), 6), std::wstring(L"NODE2", 6));
  EXPECT_EQ(node_.calls, (std::vector<std::string>{"manager " + std::to_string(0x400F003F),
                                                   "service timeserv " + std::to_string(0xF01FF), "control 1",
                                                   "start type 3", "start"}));
  EXPECT_EQ(node_.state, qdwin::SERVICE_RUNNING);
  // The manager and service handles must both be closed again by the end of the reset.
  EXPECT_EQ(node_.open_handles, 0);
  // The stop's reads 1000 ms apart, the start's 2000 (divided by the
  // doubles' divisor of 1000).
  EXPECT_EQ(node_.sleeps, (std::vector<long>{1, 1, 2}));
  const std::string t = new_trace();
  EXPECT_NE(t.find("timeserv is already running. It will be stopped and restarted"), std::string::npos);
  EXPECT_NE(t.find("done local reset"), std::string::npos);
}

TEST_F(timeserv, TheResetsFailuresAndItsBoundedPolls) {
  struct row {
    const char* what;
    void (*arrange)(node_double&);
    const char* event;
    std::vector<std::string> calls;  // after the two opens (empty: not even those)
    const char* traced;
    int reads;                       // status reads (-1: not checked)
  } rows[] = {
      {"a stopped service is started", [](node_double& n) { n.state = qdwin::SERVICE_STOPPED; }, "SUCCESS",
       {"start"}, "done local reset", 2},
      {"the stop refused", [](node_double& n) { n.control_fails = true; }, "FAILURE", {"control 1"},
       "ControlService failed: GetLastError 1052", 1},
      {"a service that never stops", [](node_double& n) { n.reads_to_stop = -1; }, "FAILURE", {"control 1"},
       "timeserv did not stop after 60 status reads", 1 + WYRSTSSM_STOP_POLLS},
      {"demand start refused: only traced", [](node_double& n) { n.config_fails = true; }, "SUCCESS",
       {"control 1", "start type 3", "start"}, "ChangeServiceConfig error: GetLastError 1072", -1},
      {"the start refused: done", [](node_double& n) { n.start_fails = true; }, "SUCCESS",
       {"control 1", "start type 3", "start"}, "StartService failed: GetLastError 1053", -1},
      {"a service that never runs: done", [](node_double& n) { n.reads_to_run = -1; }, "SUCCESS",
       {"control 1", "start type 3", "start"}, "timeserv is not running after 30 status reads",
       1 + 1 + WYRSTSSM_START_POLLS},
      {"no service manager", [](node_double& n) { n.manager_fails = true; }, "FAILURE", {},
       "OpenSCManager failed: GetLastError 5", 0},
      {"no timeserv", [](node_double& n) { n.service_fails = true; }, "FAILURE", {},
       "OpenService failed: GetLastError 1060", 0},
      {"the key does not open", [](node_double& n) { n.open_rc = 2; }, "FAILURE", {},
       "rc = 2 RegOpenKeyEx() failed.", 0},
      {"the value is not written", [](node_double& n) { n.set_rc = 5; }, "FAILURE", {},
       "rc = 5 RegSetValueEx() failed.", 0},
      {"the key does not close", [](node_double& n) { n.close_rc = 6; }, "FAILURE", {},
       "rc = 6 RegCloseKey() failed.", 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // Gives each row a healthy node with a running service, on which arrange then changes one
    // thing.
    node_ = node_double{};
    r.arrange(node_);
    trace_from_ = trace_text().size();
    EXPECT_EQ(run(wyrstssm_ResetLocalTimeService), r.event);
    const std::string t = new_trace();
    EXPECT_NE(t.find(r.traced), std::string::npos) << t;
    // The registry is written before the service manager is opened, so any of these three failures
    // must leave the service calls empty.
    const bool registry_failed = node_.open_rc || node_.set_rc || node_.close_rc;
    if (registry_failed) {
      EXPECT_TRUE(node_.calls.empty());
      EXPECT_NE(t.find("wyrstssm_set_primarysource failed"), std::string::npos) << t;
    } else if (node_.manager_fails) {
      EXPECT_EQ(node_.calls.size(), 1u);
    } else if (node_.service_fails) {
      EXPECT_EQ(node_.calls.size(), 2u);
    } else {
      // The slice below starts at begin() + 2 and would run past the end with fewer calls.
      ASSERT_GE(node_.calls.size(), 2u);
      EXPECT_EQ(std::vector<std::string>(node_.calls.begin() + 2, node_.calls.end()), r.calls);
    }
    if (r.reads >= 0) {
      EXPECT_EQ(node_.reads, r.reads);
    }
    EXPECT_EQ(node_.open_handles, 0);
    // Registry failures are left out here because they trace the wyrstssm_set_primarysource line
    // instead.
    if (std::string(r.event) == "FAILURE" && !registry_failed) {
      EXPECT_NE(t.find("wyrstssm_timeserv_start failed"), std::string::npos) << t;
    }
    // Compares two truth values: the closing line must be there on success and missing on failure.
    EXPECT_EQ(t.find("done local reset") != std::string::npos, std::string(r.event) == "SUCCESS") << t;
  }
}

TEST_F(timeserv, TheOwnerPassesTheResetToAllNodes) {
  wyrsown_test::protocols_end ender;
  // A submission that collides is proposed again; either way the action
  // answers SUCCESS (a rejected message too: its end comes the same way).
  {
    std::lock_guard<std::mutex> l(wyrssm_test::the_gvk().m);
    wyrssm_test::the_gvk().submit_rcs = {16};
  }
  EXPECT_EQ(run(wyrstssm_IssueGlobalTimeServiceReset), "SUCCESS");
  const auto messages = wyrssm_test::the_gvk().of("message");
  // The submission that collided is recorded as well, so one retry makes two messages.
  ASSERT_EQ(messages.size(), 2u);
  // The second proposal must carry the same text as the first.
  for (const auto& m : messages) EXPECT_EQ(m.text, "TIMESERVRESET wyrstssm");
  EXPECT_NE(new_trace().find("Sent Global event TIMESERVRESET wyrstssm"), std::string::npos);
  EXPECT_EQ(run(wyrstssm_ReportError), "SUCCESS");
  EXPECT_EQ(run(wyrstssm_shutdown), "QUIESCED");
  EXPECT_NE(new_trace().find("wyrstssm exits to quiesced state"), std::string::npos);
}

}  // namespace
