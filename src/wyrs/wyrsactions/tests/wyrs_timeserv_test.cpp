// The time service resource DLL's entry points as the resource monitor
// calls them, over doubles of its cluster key, allocation and agent message
// (wyrs_timeserv_os): Startup's type check and table, ResourceControl's
// codes, the refused identifiers (null: a line on standard output; no
// entry: a LogEvent), Open's failure paths and the online worker's ends.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qdtest_seam.h"
#include "qdwin/errors.h"
#include "wyrs_timeserv_dll.h"
#include "wyrs_timeserv_os.h"
#include "wyrsagent_wire.h"

namespace {

using namespace qdwin;

// What the monitor's routines were given.
struct monitor_double {
  // The online worker logs and reports from its own thread while the test reads, so both lists are
  // used under this lock.
  std::mutex m;
  std::vector<std::string> logged;  // "<handle>|<text with its insert>"
  std::vector<std::pair<RESOURCE_HANDLE, int>> statuses;
  int other_calls = 0;  // calls of routines a later Startup passed
};
monitor_double g_monitor;

// Cuts each character to one byte, which is enough for the ASCII texts compared here.
std::string narrow(const wchar_t* w) {
  std::string s;
  for (; w && *w; ++w) s += static_cast<char>(*w);
  return s;
}

// FormatMessage's one insert "%1!u!", as the product's texts have it.
void log_event(RESOURCE_HANDLE h, LOG_LEVEL level, LPCWSTR format, ...) {
  std::string text = narrow(format);
  const size_t at = text.find("%1!u!");
  if (at != std::string::npos) {
    // The argument is read only when the text has the insert, as a call without one passes none.
    // With 8, "status %1!u!." becomes "status 8.".
    va_list args;
    va_start(args, format);
    text.replace(at, 5, std::to_string(va_arg(args, unsigned)));
    va_end(args);
  }
  std::lock_guard<std::mutex> l(g_monitor.m);
  // The level stands between the handle and the text. The test's handle 0x5151 gives entries that
  // start with "20817|2|".
  g_monitor.logged.push_back(std::to_string(reinterpret_cast<uintptr_t>(h)) + "|" + std::to_string(level) + "|" +
                             text);
}
DWORD set_status(RESOURCE_HANDLE h, RESOURCE_STATUS* s) {
  std::lock_guard<std::mutex> l(g_monitor.m);
  g_monitor.statuses.push_back({h, static_cast<int>(s->ResourceState)});
  return 0;
}
void other_log(RESOURCE_HANDLE, LOG_LEVEL, LPCWSTR, ...) { ++g_monitor.other_calls; }
DWORD other_status(RESOURCE_HANDLE, RESOURCE_STATUS*) { return ++g_monitor.other_calls, 0; }

// The doubles of the DLL's calls.
struct calls_double {
  DWORD create_rc = 0;
  int fail_allocation = 0;  // the n-th allocation fails (0: none)
  // keys_open goes up with create_key and down with close_key, so 0 at the end means each opened
  // key was closed once.
  int allocations = 0, releases = 0, keys_open = 0;
  int reply_rc = 0;  // the agent's result; no_reply: none
  bool no_reply = false;
  std::string sent;
  DWORD worker_rc = 0;  // non-zero: the worker does not start
};
// The doubles are plain functions without a context of their own, so they reach the running test's
// counters through this pointer.
calls_double* g_calls = nullptr;
// Only its address is used, as a key handle that is not null.
int g_key;

DWORD create_key(HKEY, const wchar_t* sub, REGSAM, HKEY* result) {
  EXPECT_EQ(std::wstring(sub), L"Parameters");
  if (g_calls->create_rc) return g_calls->create_rc;
  ++g_calls->keys_open;
  *result = reinterpret_cast<HKEY>(&g_key);
  return 0;
}
DWORD close_key(HKEY) { return --g_calls->keys_open, 0; }
void* allocate(size_t size) {
  // The failing attempt is counted too, so allocations is one more than the blocks handed out.
  if (++g_calls->allocations == g_calls->fail_allocation) return nullptr;
  return calloc(1, size);
}
void release(void* p) {
  // A release of null is not counted, which keeps releases comparable with the blocks handed out.
  if (p) ++g_calls->releases;
  free(p);
}
AgentReply* send(const char* text, const char* host, const char* agent) {
  // Recorded before the reply is chosen, so the message can be checked even when no reply comes.
  g_calls->sent = std::string(text) + "|" + host + "|" + agent;
  if (g_calls->no_reply) return nullptr;
  auto* r = static_cast<AgentReply*>(calloc(1, sizeof(AgentReply)));
  agent_put32(r->rc, g_calls->reply_rc);
  return r;
}
DWORD worker_create(CLUS_WORKER* w, PWORKER_START_ROUTINE routine, void* parameter) {
  if (g_calls->worker_rc) return g_calls->worker_rc;
  // Without a set error the real worker starts, so the online tests run a second thread.
  return ClusWorkerCreate(w, routine, parameter);
}

// Puts the doubles in place, fetches the function table through Startup and clears the monitor's
// lists, in that order. The monitor double is shared by all tests in the process, while the call
// counters are new for each test.
class timeserv_dll : public ::testing::Test {
 protected:
  qdtest::scoped_os<wyrs_timeserv_os_calls> os_{wyrs_timeserv_os, wyrs_timeserv_reset_os};
  calls_double calls_;
  CLRES_FUNCTION_TABLE* table_ = nullptr;
  const CLRES_V1_FUNCTIONS* f_ = nullptr;
  RESOURCE_HANDLE handle_ = reinterpret_cast<RESOURCE_HANDLE>(uintptr_t{0x5151});

  void SetUp() override {
    g_calls = &calls_;
    os_->create_key = create_key;
    os_->close_key = close_key;
    os_->allocate = allocate;
    os_->release = release;
    os_->send = send;
    os_->worker_create = worker_create;
    // The first Startup of the process stores the routines for good.
    ASSERT_EQ(Startup(L"wytimeserv", 0x100, 0x100, set_status, log_event, &table_), 0u);
    f_ = &table_->V1Functions;
    std::lock_guard<std::mutex> l(g_monitor.m);
    g_monitor.logged.clear();
    g_monitor.statuses.clear();
  }
  void TearDown() override { g_calls = nullptr; }

  // Returns a copy made under the lock, so the caller can compare it while a worker is still
  // logging.
  std::vector<std::string> logged() {
    std::lock_guard<std::mutex> l(g_monitor.m);
    return g_monitor.logged;
  }
  // Without an argument this is "0", the handle logged when the identifier leads to no entry.
  std::string h(RESOURCE_HANDLE x = nullptr) const { return std::to_string(reinterpret_cast<uintptr_t>(x)); }
  // Texts as LogEvent gets them for the test's resource (level 2).
  std::vector<std::string> of_resource(const std::vector<std::string>& texts) const {
    std::vector<std::string> out;
    for (const std::string& t : texts) out.push_back(h(handle_) + "|2|" + t);
    return out;
  }
  RESID open() { return f_->Open(L"WYTimeService", reinterpret_cast<HKEY>(&g_key), handle_); }
  // The state the worker reported (waits up to 10 s), -1 for none.
  int reported() {
    // 1000 rounds of 10 ms make the 10 s.
    for (int i = 0; i < 1000; ++i) {
      {
        // The inner block gives the lock back before the sleep; otherwise the worker could hardly
        // get in to report.
        std::lock_guard<std::mutex> l(g_monitor.m);
        if (!g_monitor.statuses.empty()) return g_monitor.statuses.back().second;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
};

// The type name is compared without regard to case but as a whole: one character more or less
// gives 126 and leaves the table pointer null.
TEST_F(timeserv_dll, StartupServesTheTimeServiceTypeOnly) {
  struct row {
    const wchar_t* type;
    DWORD rc;
  } rows[] = {{L"wytimeserv", 0}, {L"WYTimeServ", 0}, {L"WYTIMESERV", 0}, {L"Time Service", 126},
              {L"wytimeserv2", 126}, {L"wytimeser", 126}, {L"", 126}};
  for (const row& r : rows) {
    SCOPED_TRACE(narrow(r.type));
    CLRES_FUNCTION_TABLE* t = nullptr;
    EXPECT_EQ(Startup(r.type, 0, 0, other_status, other_log, &t), r.rc);
    if (r.rc != 0) {
      EXPECT_EQ(t, nullptr);
      continue;
    }
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->TableSize, sizeof(CLRES_FUNCTION_TABLE));
    EXPECT_EQ(t->Version, 0x100u);
    const CLRES_V1_FUNCTIONS& v = t->V1Functions;
    EXPECT_TRUE(v.Open && v.Close && v.Online && v.Offline && v.Terminate && v.LooksAlive && v.IsAlive &&
                v.ResourceControl);
    EXPECT_EQ(v.Arbitrate, nullptr);
    EXPECT_EQ(v.Release, nullptr);
    EXPECT_EQ(v.ResourceTypeControl, nullptr);
  }
  // The routines of the first Startup stay.
  EXPECT_EQ(f_->ResourceControl(nullptr, 0, nullptr, 0, nullptr, 0, nullptr), 5007u);
  // An identifier that is not null but leads to no entry is refused through LogEvent. That shows
  // which routines the DLL kept: one line arrives in the first log and other_calls stays 0.
  alignas(void*) char not_entry[64] = {};
  f_->IsAlive(not_entry);
  EXPECT_EQ(logged().size(), 1u);
  EXPECT_EQ(g_monitor.other_calls, 0);
}

TEST_F(timeserv_dll, ResourceControlAnswersTheUnknownCodeOnly) {
  RESID id = open();
  ASSERT_NE(id, nullptr);
  struct row {
    DWORD code, rc;
  } rows[] = {{0x01000000, 0}, {0x01000001, 1}, {0x01000002, 1}, {0x0100007D, 1}, {0x02000000, 1}, {0, 1}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.code);
    // 77 is a mark. The refused codes must leave it alone, and the accepted code must replace it
    // with 0.
    DWORD returned = 77;
    char out[16];
    EXPECT_EQ(f_->ResourceControl(id, r.code, nullptr, 0, out, sizeof out, &returned), r.rc);
    EXPECT_EQ(returned, r.rc == 0 ? 0u : 77u);
  }
  EXPECT_TRUE(f_->LooksAlive(id));
  EXPECT_TRUE(f_->IsAlive(id));
  EXPECT_EQ(f_->Offline(id), 0u);
  f_->Terminate(id);
  f_->Close(id);
  EXPECT_EQ(calls_.keys_open, 0);
  // Whatever Open allocated has been released once Close returns.
  EXPECT_EQ(calls_.releases, calls_.allocations);
  EXPECT_TRUE(logged().empty());
}

// Calls each entry point twice, first with null and then with a block that is no entry. Null
// prints a line and logs nothing, the block logs a line and prints nothing, and the answer is the
// same both times.
TEST_F(timeserv_dll, RefusedIdentifiers) {
  alignas(void*) char not_entry[64] = {};  // its self field is not its address
  // The log's insert is an unsigned int, so the expected number is the address cut to that width.
  const std::string id = std::to_string(static_cast<unsigned>(reinterpret_cast<uintptr_t>(not_entry)));
  struct row {
    const char* entry;
    const char* printed;
    const char* logged;
    std::function<long(RESID)> call;
    // Close and Terminate return nothing, so their rows answer -1 after the call to fit the same
    // check.
    long refused;  // the answer (-1: none)
  } rows[] = {
      {"Close", "wytimeserv: Close request for a nonexistent resource id 0\n",
       "Close resource sanity check failed! ResourceId = ", [&](RESID x) { return f_->Close(x), -1L; }, -1},
      {"Online", "wytimeserv: Online request for a nonexistent resource id 0.\n",
       "Online service sanity check failed! ResourceId = ",
       [&](RESID x) { HANDLE e; return static_cast<long>(f_->Online(x, &e)); }, 5007},
      {"Offline", "wytimeserv: Offline request for a nonexistent resource id 0\n",
       "Offline resource sanity check failed! ResourceId = ", [&](RESID x) { return long(f_->Offline(x)); }, 5007},
      {"Terminate", "wytimeserv: Terminate request for a nonexistent resource id 0\n",
       "Terminate resource sanity check failed! ResourceId = ", [&](RESID x) { return f_->Terminate(x), -1L; }, -1},
      {"LooksAlive", "wytimeserv: LooksAlive request for a nonexistent resource id 0\n",
       "LooksAlive sanity check failed! ResourceId = ", [&](RESID x) { return long(f_->LooksAlive(x)); }, 0},
      {"IsAlive", "wytimeserv: IsAlive request for a nonexistent resource id 0\n",
       "IsAlive sanity check failed! ResourceId = ", [&](RESID x) { return long(f_->IsAlive(x)); }, 0},
      {"ResourceControl", "wytimeserv: ResourceControl request for a nonexistent resource id 0\n",
       "ResourceControl sanity check failed! ResourceId = ",
       [&](RESID x) { return long(f_->ResourceControl(x, 0x01000000, nullptr, 0, nullptr, 0, nullptr)); }, 5007},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.entry);
    g_monitor.logged.clear();
    testing::internal::CaptureStdout();
    const long null_answer = r.call(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), r.printed);
    EXPECT_TRUE(logged().empty());
    testing::internal::CaptureStdout();
    const long mismatch_answer = r.call(not_entry);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The handle is 0 here, not the test's own, because a refused identifier gives no entry to
    // take a handle from.
    EXPECT_EQ(logged(), (std::vector<std::string>{h() + "|2|" + r.logged + id + ".\n"}));
    EXPECT_EQ(null_answer, r.refused);
    EXPECT_EQ(mismatch_answer, r.refused);
  }
  EXPECT_TRUE(g_monitor.statuses.empty());
  // A refusal must not report a status or allocate anything.
  EXPECT_EQ(calls_.allocations, 0);
}

TEST_F(timeserv_dll, OpensFailurePathsReleaseWhatTheyGot) {
  struct row {
    const char* what;
    DWORD create_rc;
    int fail_allocation;
    DWORD last_error;
    std::vector<std::string> logged;
  } rows[] = {
      {"the key not created", 5, 0, 5, {"Unable to open Parameters key. Error: 5.\n"}},
      {"the entry not allocated", 0, 1, 8, {"Unable to allocate resource entry structure. Error: 8.\n"}},
      {"the name not copied", 0, 2, 8, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // Each row starts from zero counters, so the failing allocation is counted from this row's
    // Open.
    calls_ = calls_double{};
    calls_.create_rc = r.create_rc;
    calls_.fail_allocation = r.fail_allocation;
    g_monitor.logged.clear();
    // Cleared so that the error read afterwards comes from this Open and not from an earlier row.
    set_last_error(0);
    EXPECT_EQ(open(), nullptr);
    EXPECT_EQ(get_last_error(), r.last_error);
    EXPECT_EQ(logged(), of_resource(r.logged));
    EXPECT_EQ(calls_.keys_open, 0);
    // The failed attempt gave nothing to release. When the second allocation fails there are two
    // attempts and one release.
    EXPECT_EQ(calls_.releases, calls_.allocations - (r.fail_allocation ? 1 : 0));
  }
}

TEST_F(timeserv_dll, OnlineEndsAsTheAgentAnswers) {
  struct row {
    const char* what;
    bool no_reply;
    int reply_rc;
    int state;
    std::vector<std::string> logged;
  } rows[] = {
      {"accepted", false, 0, 2, {}},
      {"no reply", true, 0, 4,
       {"WYTIMESERV 2.no reply from sendmessage.\n", "Error 1 bringing resource online.\n"}},
      {"refused", false, -1, 4, {"WYTIMESERV 2.sendmessage error\n", "Error 1 bringing resource online.\n"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    calls_ = calls_double{};
    calls_.no_reply = r.no_reply;
    calls_.reply_rc = r.reply_rc;
    g_monitor.logged.clear();
    g_monitor.statuses.clear();
    RESID id = open();
    ASSERT_NE(id, nullptr);
    // Starts as something other than null, so the null afterwards shows that Online wrote it.
    HANDLE event = reinterpret_cast<HANDLE>(1);
    // 997 means pending: the outcome comes later, through the status the worker reports.
    EXPECT_EQ(f_->Online(id, &event), 997u);
    EXPECT_EQ(event, nullptr);
    // Waits for the worker, so the checks below find its message and status. State 2 is online and
    // 4 is failed.
    EXPECT_EQ(reported(), r.state);
    EXPECT_EQ(g_monitor.statuses.front().first, handle_);
    EXPECT_EQ(calls_.sent, "event TIMESERVONLINE wyrstssm|127.0.0.1|wyrsl");
    // Compared as soon as a status is seen, so the worker has to log its errors before it reports
    // the failure.
    EXPECT_EQ(logged(), of_resource(r.logged));
    EXPECT_EQ(f_->Offline(id), 0u);
    f_->Close(id);
    EXPECT_EQ(calls_.keys_open, 0);
  }
}

TEST_F(timeserv_dll, OnlineWhoseWorkerDoesNotStart) {
  RESID id = open();
  ASSERT_NE(id, nullptr);
  // Set after open, so only the start of the worker fails.
  calls_.worker_rc = 8;
  HANDLE event = nullptr;
  // The start error comes straight back instead of 997. As the worker's routine never ran, no
  // status is reported and no message is sent.
  EXPECT_EQ(f_->Online(id, &event), 8u);
  EXPECT_EQ(logged(), of_resource({"Online: Unable to start thread, status 8.\n"}));
  EXPECT_TRUE(g_monitor.statuses.empty());
  EXPECT_EQ(calls_.sent, "");
  // The entry is still valid after the failed start and is closed in the usual way.
  f_->Close(id);
}

}  // namespace
