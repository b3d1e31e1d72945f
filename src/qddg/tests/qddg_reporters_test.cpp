// The reporters in-process, through the seam of the client calls: the rare
// answers a live cluster does not give (an event of code 0, a node group
// without a readable member, a failed count, a configuration update after
// an adapter event, a delayed error in place of the query answer, a
// diagnostic database of another shape), the queries' detail and mask, and
// the destructor's handshake with the event loop (it never hangs).
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "qdcf.h"
#include "qddg_global.h"
#include "qddg_gs.h"
#include "qddg_os.h"
#include "qddg_sql.h"
#include "qddg_ts.h"
#include "qdpl.h"
#include "qdql_api.h"
#include "qdtest.h"
#include "qdtest_seam.h"

namespace {

// What the tool writes: the general library's standard output is made (on
// its first use, which is here) over a duplicate of a capture file; while a
// capture runs, the process's standard output goes there too (the C stdio
// lines of the topology summary).
class Capture {
 public:
  Capture() {
    static const std::string path = std::string(getenv("QD_INSTANCE_DIR")) + "/stdout.cap";
    file_ = path;
    fd_ = open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_TRUNC, 0600);
    fflush(stdout);
    saved_ = dup(1);
    dup2(fd_, 1);
    static bool made = (qdgl_output_file::std_output(), true);
    (void)made;
    start_ = qdtest::read_file(file_).size();
  }
  ~Capture() { text(); }
  // Everything written since the capture began; ends the capture, so that
  // the test's own messages reach the real standard output again.
  std::string text() {
    if (saved_ >= 0) {
      qdgl_output_file::std_output().flush();
      fflush(stdout);
      dup2(saved_, 1);
      close(saved_);
      close(fd_);
      saved_ = -1;
      text_ = qdtest::read_file(file_).substr(start_);
    }
    return text_;
  }

 private:
  std::string file_;
  int fd_ = -1, saved_ = -1;
  size_t start_ = 0;
  std::string text_;
};

// ---- the topology client's rare answers ----

struct FakeEvent {
  int code;
  int type;  // -1: the record is left alone (a configuration update)
  const char* name;
};
// The events still to come, taken by the reporter's thread.
std::mutex g_events_lock;
std::deque<FakeEvent> g_events;
void SetEvents(std::deque<FakeEvent> events) {
  std::lock_guard<std::mutex> g(g_events_lock);
  g_events = std::move(events);
}
bool EventsTaken() {
  std::lock_guard<std::mutex> g(g_events_lock);
  return g_events.empty();
}

int fake_event(Hb_Timeout*, Hb_Event* event, char* name, Hb_Group* group) {
  std::unique_lock<std::mutex> g(g_events_lock);
  if (g_events.empty()) {
    g.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    set_hb_errno(HB_ETIMEDOUT);
    return HB_FAILURE;
  }
  const FakeEvent e = g_events.front();
  g_events.pop_front();
  g.unlock();
  *event = static_cast<Hb_Event>(e.code);
  strncpy(name, e.name, HB_GROUP_NAME_SIZE - 1);
  if (e.type >= 0) {
    memset(group, 0, sizeof *group);
    group->word[0] = e.type;
    group->word[2] = e.code;
  }
  return HB_SUCCESS;
}
int fake_ok_record(Hb_Subscription_Group*) { return HB_SUCCESS; }
int fake_subscribe(const char*, Hb_Subscription_Group*, unsigned) { return HB_SUCCESS; }
int fake_failed_count(int*) { return set_hb_errno(42), HB_FAILURE; }
int fake_no_member(Hb_Group*, short*) { return set_hb_errno(HB_ENOMORE), HB_FAILURE; }

class TopologyReport : public ::testing::Test {
 protected:
  void SetUp() override {
    SetEvents({});
    os_->hb_get_event_message = fake_event;
    os_->hb_add_all_adapters_to_subscription_group = fake_ok_record;
    os_->hb_add_all_nodes_to_subscription_group = fake_ok_record;
    os_->hb_subscribe = fake_subscribe;
    os_->hb_get_number_of_configured_nodes = fake_failed_count;
    os_->pause_ms = 20;
  }
  // Runs ts (in monitor mode) on a thread of its own until the events are
  // printed, then destroys it from this thread, as the interrupt handler
  // does; what the run threw, "" when nothing.
  std::string MonitorThenDestroy(qddg_ts* ts) {
    std::string thrown;
    std::thread runner([&] {
      try {
        ts->run();
      } catch (const exc_t& e) {
        thrown = e.text;
      }
    });
    EXPECT_TRUE(qdtest::wait_until(EventsTaken, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto done = std::async(std::launch::async, [ts] { delete ts; });
    EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    runner.join();
    return thrown;
  }
  qdtest::scoped_os<qddg_os_calls> os_{qddg_os, qddg_reset_os};
};

const std::string kDashes48 = std::string(48, '-') + "\r\n";

// A failed count ends the summary with its message (no line end); the
// monitor still runs; an event of code 0 is its line alone.
TEST_F(TopologyReport, FailedCountAndNoEvent) {
  SetEvents({{0, 0, "all nodes"}});
  Capture cap;
  auto* ts = new qddg_ts;
  ts->activate();
  ts->set_option("monitor");
  EXPECT_EQ(MonitorThenDestroy(ts), "");
  EXPECT_EQ(cap.text(),
            "hb_get_number_of_configured_nodes failed (42)\r\nEVENTS\r\n\r\nEvent:\t0\tHb_No_Event"
            "Closing...\r\n");
}

// The first member of a node group cannot be read: the run ends with the
// postcondition failure after "Nodes:".
TEST_F(TopologyReport, NodeGroupWithoutMember) {
  os_->hb_get_first_node = fake_no_member;
  SetEvents({{Hb_Death, Hb_Node_Group, "all nodes"}});
  Capture cap;
  auto* ts = new qddg_ts;
  ts->set_option("monitor");
  EXPECT_EQ(MonitorThenDestroy(ts), "exc_postcondition_failed");
  EXPECT_EQ(cap.text(),
            "\r\nEVENTS\r\n\r\nEvent:\t1\tHb_Death \r\nGroup name:\tall nodes\r\n"
            "Group type:\tHb_Node_Group \r\n\r\nNodes:\r\nClosing...\r\n");
}

// An adapter event other than a new group: two empty lines; the following
// configuration update fills no record and shows the cleared record's type.
TEST_F(TopologyReport, ConfigUpdateAfterAdapterEvent) {
  SetEvents(
      {{Hb_Death, Hb_Adapter_Group, "all adapters"}, {Hb_Config_Update, -1, "Hb_Config_Group"}});
  Capture cap;
  auto* ts = new qddg_ts;
  ts->set_option("monitor");
  EXPECT_EQ(MonitorThenDestroy(ts), "");
  EXPECT_EQ(cap.text(),
            "\r\nEVENTS\r\n\r\n"
            "Event:\t1\tHb_Death \r\nGroup name:\tall adapters\r\n"
            "Group type:\tHb_Adapter_Group \r\n\r\n\r\n" +
                kDashes48 +
                "Event:\t128\tHb_Config_Update \r\nGroup name:\tHb_Config_Group\r\n"
                "Group type:\tHb_Node_Group \r\n\r\n" +
                kDashes48 + "Closing...\r\n");
}

// The destructor does not wait for a run that will not post again: in help
// mode, after a run that ended, before any run.
TEST_F(TopologyReport, DestroyedOutsideTheLoopDoesNotHang) {
  Capture cap;
  for (const char* option : {"help", "none", ""}) {
    auto* ts = new qddg_ts;
    if (std::string(option) == "help") ts->set_option(option);
    if (*option) ts->run();
    auto done = std::async(std::launch::async, [ts] { delete ts; });
    EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready) << option;
  }
  const std::string text = cap.text();
  EXPECT_EQ(text.find("usage:\tqddg qdts"), 0u) << text;
  EXPECT_NE(
      text.find("\t\t-node\t\tNode notifications\r\nClosing...\r\nClosing...\r\nClosing...\r\n"),
      std::string::npos)
      << text;
}

// ---- the group services client ----

struct Query {
  int calls = 0;
  gvk_query_detail_t detail = 0;
  gvk_query_detail_mask_t mask = 0;
  int dispatches = 0;
  int quits = 0;
  gvk_delayed_error_cb_t on_error = nullptr;
};
Query g_query;
gvk_delayed_error_notification_t g_error_record{};

int32_t fake_init(int32_t*, int32_t, gvk_responsiveness_t* r, const char* script,
                  gvk_responsiveness_cb_t ping, gvk_delayed_error_cb_t error, gvk_query_cb_t) {
  if (r->gs_responsiveness_type != GVK_NO_RESPONSIVENESS || script || ping) return 9;
  g_query.on_error = error;
  return 0;
}
int32_t fake_query(gvk_query_detail_t detail, gvk_query_target_t target,
                   gvk_query_detail_mask_t mask) {
  ++g_query.calls;
  g_query.detail = detail;
  g_query.mask = target == 1 ? mask : 0xDEAD;
  return 0;
}
// A delayed error arrives in place of the answer.
int32_t fake_dispatch(int32_t flag) {
  ++g_query.dispatches;
  if (flag != 1) return 9;
  g_query.on_error(&g_error_record);
  return 0;
}
int32_t fake_quit() { return ++g_query.quits, 0; }

// Each command line's query (detail, mask), whether it waits for the
// answer, and what it prints; a delayed error shows its record's address.
TEST(GroupServicesReport, QueriesAndDelayedError) {
  qdtest::scoped_os<qddg_os_calls> os(qddg_os, qddg_reset_os);
  os->gvk_init = fake_init;
  os->gvk_query = fake_query;
  os->gvk_dispatch = fake_dispatch;
  os->gvk_quit = fake_quit;
  qdgl_ntarray_of<char, 0> pointer;
  qdgl_output_str pointer_out(pointer);
  pointer_out << qdgl_output_voidp_proxy(&g_error_record);
  const std::string usage =
      "usage:\tqddg qdgs <diagnostic options> <help>\r\n\tdiagnostic options\r\n"
      "\t\tnone specified\tSummary report\r\n\t\tdetail\t\tDetailed report\r\n"
      "\t\thelp\t\tHelp text\r\n";
  // A detailed query names the file the daemon writes its report into.
  char* diag = nullptr;
  ASSERT_EQ(qdcf_get_name(qdcf_name_diag, "qdgs_info.db", &diag), 0u);
  const std::string where = "\r\nThe daemon writes the detailed report into " + std::string(diag) + "\r\n";
  qdpl_free(diag);
  struct Case {
    std::vector<const char*> words;
    int queries;
    gvk_query_detail_t detail;
    gvk_query_detail_mask_t mask;
    int dispatches;
    std::string printed;
  } cases[] = {
      {{}, 1, 1, 0x7F, 1, std::string(pointer) + "\r\n"},
      {{"detail", "-ns", "-gr"}, 1, 2, 0x09, 0, where},
      {{"-long", "-ns"}, 1, 1, 0x7F, 1, std::string(pointer) + "\r\n"},
      {{"-counts", "-pbs", "-vote", "-mg", "-cl"}, 1, 1, 0x76, 1, std::string(pointer) + "\r\n"},
      {{"monitor"}, 0, 0, 0, 0, "Unsupported option\r\n\r\n" + usage},
      {{"-ns", "-foo"}, 0, 0, 0, 0, usage},
  };
  for (const Case& c : cases) {
    g_query = {};
    Capture cap;
    qddg_gs gs;
    for (const char* w : c.words) gs.parse_argument(w);
    gs.run();
    EXPECT_EQ(cap.text(), c.printed) << c.words.size();
    EXPECT_EQ(g_query.calls, c.queries);
    EXPECT_EQ(g_query.detail, c.detail);
    EXPECT_EQ(g_query.mask, c.mask);
    EXPECT_EQ(g_query.dispatches, c.dispatches);
    EXPECT_EQ(g_query.quits, c.queries);
  }
}

// ---- the database report ----

std::string g_schema, g_values;
uint32_t fake_diagnostic() {
  char* path = nullptr;
  if (qdcf_get_name(qdcf_name_diag, "qdql_info.db", &path) != 0) return 1;
  qdql_context* db = nullptr;
  uint32_t rc =
      qdql_database_open(&db, path, static_cast<qdql_action_requested>(20), qdql_process_scope);
  qdpl_free(path);
  if (rc == 0)
    rc = qdql_database_exec(db, ("create table qdql_config_info (" + g_schema + ")").c_str());
  if (rc == 0 && !g_values.empty())
    rc = qdql_database_exec(db, ("insert into qdql_config_info " + g_values).c_str());
  if (db) qdql_database_close(db);
  return rc;
}
uint32_t fake_no_daemon() { return 0x20030027u; }

// The diagnostic table's shape: the labels of the columns before a bad one
// are printed, the file stays after a failure.
TEST(DatabaseReport, TableShapes) {
  qdtest::scoped_os<qddg_os_calls> os(qddg_os, qddg_reset_os);
  const std::string columns =
      "start_mode char, computer_id integer, instance_id integer, group_name char, "
      "qd_install_dir char, qd_instance_dir char, last_restart_at char";
  const std::string names =
      "(start_mode, computer_id, instance_id, group_name, qd_install_dir, qd_instance_dir, "
      "last_restart_at) ";
  struct Case {
    const char* what;
    std::string schema, values;
    bool detail;
    std::string printed, thrown;
    bool kept;
  } cases[] = {
      {"whole", columns, names + "values ('cluster', 7, 99, 'g', '/i', '/n', 'then')", false,
       "Start mode:\t\tcluster\r\nComputer ID:\t\t7\r\nInstance ID:\t\t99\r\nGroup name:\t\tg\r\n"
       "QD_INSTALL_DIR:\t\t/i\r\nQD_INSTANCE_DIR:\t/n\r\nLast restarted:\t\tthen",
       "", false},
      {"detail", columns, names + "values ('s', 1, 2, '', '', '', 't')", true,
       "Start mode:\t\ts\r\nComputer ID:\t\t1\r\nInstance ID:\t\t2\r\nGroup name:\t\t\r\n"
       "QD_INSTALL_DIR:\t\t\r\nQD_INSTANCE_DIR:\t\r\nLast restarted:\t\tt",
       "", true},
      {"empty", columns, "", false, "", "exc_postcondition_failed", true},
      {"another type", "start_mode char, computer_id char",
       "(start_mode, computer_id) values ('s', 'x')", false, "Start mode:\t\ts\r\n",
       "exc_postcondition_failed", true},
      {"missing column", "start_mode char, computer_id integer, instance_id integer",
       "(start_mode, computer_id, instance_id) values ('s', 1, 2)", false,
       "Start mode:\t\ts\r\nComputer ID:\t\t1\r\nInstance ID:\t\t2\r\n", "exc_postcondition_failed",
       true},
  };
  qdtest::env_guard env({"QD_INSTANCE_DIR"});
  for (const Case& c : cases) {
    // A node of its own: the process keeps a failed case's database open.
    const std::string node = qdtest::node_dir(std::string("sql_") + std::to_string(&c - cases));
    setenv("QD_INSTANCE_DIR", node.c_str(), 1);
    const std::string file = node + "/diag/qdql_info.db";
    g_schema = c.schema;
    g_values = c.values;
    os->qdql_diagnostic = fake_diagnostic;
    Capture cap;
    qddg_sql sql;
    sql.parse_argument("-x");
    if (c.detail) sql.parse_argument("detail");
    std::string thrown;
    try {
      sql.run();
    } catch (const exc_t& e) {
      thrown = e.text;
    }
    EXPECT_EQ(cap.text(), c.printed) << c.what;
    EXPECT_EQ(thrown, c.thrown) << c.what;
    EXPECT_EQ(qdtest::exists(file), c.kept) << c.what;
  }
  os->qdql_diagnostic = fake_no_daemon;
  qddg_sql sql;
  EXPECT_THROW(sql.run(), exc_postcondition_failed_t);
}

}  // namespace
