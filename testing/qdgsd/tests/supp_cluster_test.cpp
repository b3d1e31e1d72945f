// The daemon's client connections end to end: real qdgsd daemons (the
// name-server test daemon, qdgsd with the test control channel) of one
// three-node domain, shared by every case, serve clients of the client
// library (gvkwatch) and raw-frame clients (supp_client.h) on their nodes.
// Node 3 serves the client-library cases and the object counts, node 2 the
// hostile frames and the full dispatcher table, node 1 the pipelined votes
// and the connect-and-close cycles, so that no case sees another's clients.
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver_client.h"
#include "gsd_cluster_fixture.h"
#include "qdcf.h"
#include "qdpl.h"
#include "qdql_api.h"
#include "qdtest.h"
#include "qdwin/node.h"
#include "supp_client.h"
#include "supp_cluster_support.h"

namespace {

using supp_client::client;

using supp_cluster::kEvent;
using supp_cluster::kInitialized;

const char kDied[] = "Supplicant died!";
const char kDeleted[] = "Supplicant failed, and is being deleted.";

struct ThreeDaemons {
  static gsd_cluster::options Options() { return supp_cluster::Daemons(3); }
};

// Every node's daemon knows the domain before a case asks for its report.
class SuppClients : public supp_cluster::DomainCluster<ThreeDaemons> {
 protected:
  // One command to node n's daemon; its reply, "" when it failed.
  static std::string Command(int n, const std::string& text, int timeout_ms = 30000) {
    return supp_cluster::Command(C(), n, text, timeout_ms);
  }

  static int Count(int n, const std::string& text) { return C().count(n, "qdgsd.log", text); }
  static bool WaitCount(int n, const std::string& text, int times, int timeout_ms = kEvent) {
    return C().wait_log(n, "qdgsd.log", text, timeout_ms, times);
  }

  // A raw client connected to node n's endpoint.
  static std::unique_ptr<client> Connect(int n) {
    std::unique_ptr<client> c;
    C().as_node(n, [&] { c = std::make_unique<client>(); });
    return c;
  }

  // Sends an init request (declaring pid) and a query with detail 1; the
  // query's text, "" when none came.
  static std::string InitAndQuery(client& c, uint32_t declared_pid) {
    supp_client::init_request init;
    init.pid = declared_pid;
    init.directory = "/";
    if (!c.send(supp_client::kInit, supp_client::init_body(init))) return "";
    return Query(c);
  }
  static std::string Query(client& c, uint32_t detail = 1) {
    if (!c.send(supp_client::kQuery, supp_client::query_body(detail, 1, 0x20))) return "";
    supp_client::notice n;
    return c.read_type(1, &n, kEvent) ? supp_client::query_text(n) : "";
  }

  // Runs gvkwatch with args on node n (as user uid when given), waits for
  // its end; its exit code, and its output in *out.
  static int Watch(int n, const std::vector<std::string>& args, std::string* out,
                   uid_t uid = static_cast<uid_t>(-1), pid_t* pid = nullptr) {
    static int runs = 0;
    const std::string file = C().log_dir(n) + "/gvkwatch." + std::to_string(++runs) + ".out";
    const pid_t p = C().start_client(n, qdtest::bin("gvkwatch"), args, file, uid, 0);
    if (pid) *pid = p;
    if (p <= 0) return -1;
    const int rc = qdtest::wait_child(p, 2 * kEvent);
    *out = qdtest::read_file(file);
    return rc;
  }

  // The rows of table in node n's diagnostic database ("" when none).
  static std::string DiagRow(int n, const char* table) {
    std::string text;
    C().as_node(n, [&] {
      char* path = nullptr;
      if (qdcf_get_name(qdcf_name_diag, "qdgs_info.db", &path) != 0 || !path) return;
      qdql_context* db = nullptr;
      const uint32_t rc = qdql_database_open(&db, path, static_cast<qdql_action_requested>(18),
                                             qdql_computer_scope);
      qdpl_free(path);
      if (rc != 0) return;
      qdql_relation* rel = nullptr;
      if (qdql_table_new(&rel, db, "select * from %i", table) == 0) {
        qdql_cursor* row = nullptr;
        const char* value = nullptr;
        if (qdql_row_iter_new(&row, rel) == 0 &&
            qdql_row_iter_get_char(row, "DIAG_INFO", &value) == 0 && value)
          text = value;
        qdql_table_delete(rel);
      }
      qdql_database_close(db);
    });
    return text;
  }
};

// Whether the markers occur in text in the order given.
::testing::AssertionResult InOrder(const std::string& text, const std::vector<std::string>& marks) {
  size_t at = 0;
  for (const std::string& m : marks) {
    const size_t found = text.find(m, at);
    if (found == std::string::npos)
      return ::testing::AssertionFailure()
             << "\"" << m << "\" missing after offset " << at << " in:\n"
             << text;
    at = found + m.size();
  }
  return ::testing::AssertionSuccess();
}

// The snapshot between its start and end lines, as a client gets it.
std::vector<std::string> SnapshotMarks(pid_t client_pid) {
  return {"\nStart of Snapshot Query Info:  Time = ",
          "GROUP SERVICES CLIENT INFORMATION\n\nNumber of clients:  1\n",
          "  Local client Process ID:  " + std::to_string(client_pid) + "\n",
          "GROUP SERVICES DAEMON INFORMATION",
          "Domain Established by ",
          "\nEnd of Snapshot Query Info.  \n"};
}

// The client library's client on node 3: its init is logged with the
// session's credentials, its detail-1 query answered with the snapshot.
TEST_F(SuppClients, ClientLibraryInitAndSnapshotQuery) {
  const int before = Count(3, kInitialized);
  const int deleted = Count(3, kDeleted);
  std::string out;
  pid_t pid = 0;
  ASSERT_EQ(Watch(3, {"-q", "1", "-n", "1", "-t", "60"}, &out, static_cast<uid_t>(-1), &pid), 0)
      << out;
  EXPECT_TRUE(InOrder(out, {"init rc=0", "query rc=0", "query detail=1"}));
  EXPECT_TRUE(InOrder(out, SnapshotMarks(pid)));
  ASSERT_TRUE(WaitCount(3, kInitialized, before + 1));
  const std::string log = C().log(3);
  EXPECT_TRUE(InOrder(
      log.substr(log.rfind(kInitialized)),
      {" Client initialized:", " pid: " + std::to_string(pid) + "\n", "  uid/gid/version: [0/0/"}));
  // gvkwatch has quit: its supplicant is deleted.
  EXPECT_TRUE(WaitCount(3, kDeleted, deleted + 1));
}

// Detail 3: the same answer, and the diagnostic database holds the snapshot.
TEST_F(SuppClients, DetailThreeAlsoWritesTheDiagnosticDatabase) {
  std::string out;
  pid_t pid = 0;
  ASSERT_EQ(Watch(3, {"-q", "3", "-n", "1", "-t", "60"}, &out, static_cast<uid_t>(-1), &pid), 0)
      << out;
  EXPECT_TRUE(InOrder(out, SnapshotMarks(pid)));
  const std::string mine = "  Local client Process ID:  " + std::to_string(pid) + "\n";
  std::string row;
  EXPECT_TRUE(qdtest::wait_until(
      [&] { return (row = DiagRow(3, "Snapshot_Info")).find(mine) != std::string::npos; }, kEvent))
      << row;
  EXPECT_TRUE(InOrder(row, SnapshotMarks(pid)));
  EXPECT_EQ(row.rfind("\nStart of Snapshot Query Info:", 0), 0u) << row;
}

// A client's process id, user and group come from its session: a raw client
// that declares another pid is shown with its own, also when it runs as
// another user, whose uid the log shows.
TEST_F(SuppClients, CredentialsComeFromTheSession) {
  {
    auto c = Connect(3);
    ASSERT_TRUE(c->ok());
    const std::string text = InitAndQuery(*c, 1);
    EXPECT_TRUE(InOrder(text, SnapshotMarks(getpid())));
    EXPECT_EQ(text.find("Process ID:  1\n"), std::string::npos);
  }
  const int before = Count(3, kInitialized);
  supp_cluster::LetGroupThrough(C().node_dir(3) + "/run");
  pid_t child = -1;
  C().as_node(3, [&] {
    child = qdtest::fork_child([]() -> int {
      if (setgroups(0, nullptr) != 0 || setgid(0) != 0 || setuid(qdtest::nobody_uid) != 0)
        return 125;
      client c;
      if (!c.ok()) return 2;
      const std::string text = InitAndQuery(c, 4242);
      return text.find("  Local client Process ID:  " + std::to_string(getpid()) + "\n") !=
                     std::string::npos
                 ? 0
                 : 3;
    });
  });
  ASSERT_GT(child, 0);
  const int rc = qdtest::wait_child(child, 2 * kEvent);
  if (rc == 125) GTEST_SKIP() << "needs root to take another user";
  ASSERT_EQ(rc, 0) << "2: no session, 3: no answer with its own pid";
  ASSERT_TRUE(WaitCount(3, kInitialized, before + 1));
  const std::string log = C().log(3);
  EXPECT_TRUE(InOrder(log.substr(log.rfind(kInitialized)),
                      {" pid: " + std::to_string(child) + "\n",
                       "  uid/gid/version: [" + std::to_string(qdtest::nobody_uid) + "/0/2]"}));
}

// The rows of an object-count display whose constructed and destructed
// counts differ ("" when every class balances), and how many rows it had.
std::string UnbalancedCounts(const std::string& text, int* rows) {
  std::string unbalanced;
  *rows = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // "<what> (<Class>) ... [<constructed>]/[<destructed>]"
    const size_t open = line.find('('), close = line.find(')', open);
    const size_t counts = line.find('[', close == std::string::npos ? 0 : close);
    const size_t middle = line.find("]/[", counts);
    if (open == std::string::npos || close == std::string::npos || counts == std::string::npos ||
        middle == std::string::npos)
      continue;
    ++*rows;
    const std::string name = line.substr(open + 1, close - open - 1);
    // The broadcast service's containers live in its caches, and the
    // endpoint for the daemon's life.
    if (name == "PBContainer" || name == "SSuppConnThread") continue;
    // The voting base's wildcard protocol token may live for the daemon's
    // life (counted where the compiler constructs it at run time); so does
    // the host-membership group, made at start-up, with what it holds.
    static const std::map<std::string, long> kKept = {
        {"SProtocolToken", 2}, {"SGroup", 1},         {"SGroupHostMbr", 1}, {"SGroupAttributes", 1},
        {"STSuppNames", 5},    {"SGroupName", 3},     {"SStateValue", 1},   {"SMemberName", 1},
        {"SVSuppMember", 1},   {"SProvider", 1},      {"SNodeTable", 1},    {"SNodeMap", 1},
        {"SProtocolMgr", 1},   {"SProtocolQueue", 6},
    };
    const auto k = kKept.find(name);
    const long kept = k == kKept.end() ? 0 : k->second;
    const long made = std::atol(line.substr(counts + 1, middle - counts - 1).c_str());
    const long gone =
        std::atol(line.substr(middle + 3, line.find(']', middle + 3) - middle - 3).c_str());
    if (made < gone || made > gone + kept) unbalanced += line + " ";
  }
  return unbalanced;
}

// kill -9 of seven clients at once: each is reported dead and deleted once,
// none is left in the snapshot, and every object the clients' requests made
// is gone again.
TEST_F(SuppClients, KilledClientsAreDeletedAndTheirObjectsBalance) {
  const int initialized = Count(3, kInitialized);
  const int died = Count(3, kDied);
  const int deleted = Count(3, kDeleted);
  std::vector<pid_t> pids;
  std::vector<std::string> files;
  for (int i = 0; i < 7; ++i) {
    files.push_back(C().log_dir(3) + "/held." + std::to_string(i) + ".out");
    const pid_t p =
        C().start_client(3, qdtest::bin("gvkwatch"), {"-n", "1000", "-t", "300"}, files.back());
    ASSERT_GT(p, 0);
    pids.push_back(p);
  }
  // All seven start at once and read the node's configuration together.
  const bool all_in = WaitCount(3, kInitialized, initialized + 7);
  for (pid_t p : pids) kill(p, SIGKILL);
  for (size_t i = 0; i < pids.size(); ++i)
    EXPECT_EQ(qdtest::wait_child(pids[i], kEvent), 128 + SIGKILL) << qdtest::read_file(files[i]);
  ASSERT_TRUE(all_in);
  ASSERT_TRUE(WaitCount(3, kDied, died + 7));
  ASSERT_TRUE(WaitCount(3, kDeleted, deleted + 7));
  EXPECT_EQ(Count(3, kDied), died + 7);
  EXPECT_EQ(Count(3, kDeleted), deleted + 7);

  const std::string query = Command(3, "clients");
  EXPECT_NE(query.find("GROUP SERVICES CLIENT INFORMATION\n\nNo connected clients.  \n"),
            std::string::npos)
      << query;

  const std::string old_counts = DiagRow(3, "Counts_Info");
  ASSERT_NE(Command(3, "query 2 32"), "");
  std::string counts;
  ASSERT_TRUE(qdtest::wait_until(
      [&] {
        counts = DiagRow(3, "Counts_Info");
        return !counts.empty() && counts != old_counts;
      },
      kEvent));
  int rows = 0;
  EXPECT_EQ(UnbalancedCounts(counts, &rows), "") << counts;
  EXPECT_GE(rows, 20) << counts;
  EXPECT_NE(counts.find("Messages from clients (SSuppMessage)  ["), std::string::npos) << counts;
}

// 500 clients connect and close, half of them before their init: the
// daemon's descriptors come back to their number before.
TEST_F(SuppClients, ConnectAndCloseCyclesKeepTheDescriptorCountFlat) {
  const pid_t daemon = C().daemon_pid(1);
  ASSERT_GT(daemon, 0);
  auto cycle = [&](int i) {
    auto c = Connect(1);
    if (!c->ok()) return false;
    if (i % 2) {
      supp_client::init_request init;
      init.pid = static_cast<uint32_t>(getpid());
      c->send(supp_client::kInit, supp_client::init_body(init));
    }
    c->close();
    return true;
  };
  auto settled = [&] {
    return Command(1, "clients").find("No connected clients.") != std::string::npos;
  };
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(cycle(i));
  ASSERT_TRUE(qdtest::wait_until(settled, kEvent));
  const int before = supp_client::descriptor_count(daemon);
  ASSERT_GT(before, 0);
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(cycle(i)) << "cycle " << i;
  ASSERT_TRUE(qdtest::wait_until(settled, kEvent));
  int after = -1;
  EXPECT_TRUE(qdtest::wait_until(
      [&] { return (after = supp_client::descriptor_count(daemon)) <= before; }, kEvent));
  // A descriptor held for a moment (a control session, the log's switch)
  // may come or go; a leak would leave hundreds.
  EXPECT_LE(after, before);
  EXPECT_EQ(C().daemon_pid(1), daemon);
}

// Ten votes sent at once while the daemon's main thread is held: three are
// read ahead, the fourth waits unread in the session until a slot frees, and
// all ten are handled in the order sent.
TEST_F(SuppClients, PipelinedVotesWaitForASlotAndRunInOrder) {
  auto c = Connect(1);
  ASSERT_TRUE(c->ok());
  ASSERT_NE(InitAndQuery(*c, static_cast<uint32_t>(getpid())), "");
  auto vote = [&](int i) {
    // Tokens beyond the member list: each is refused with its own number.
    return c->send(supp_client::kVote,
                   supp_client::vote_body(static_cast<uint32_t>(40 + i), 0, 1, 1, 0));
  };
  auto line = [](int i) {
    return "Token received with vote is too large.  Given[" + std::to_string(40 + i) + "] max[";
  };
  const int begins = Count(1, "Test hold of the main thread begins");
  const int ends = Count(1, "Test hold of the main thread ends");
  std::string held;
  std::thread hold([&] { held = Command(1, "hold 20", 60000); });
  const bool holding = WaitCount(1, "Test hold of the main thread begins", begins + 1);
  bool three_read = false, fourth_waited = false, still_held = false;
  if (holding) {
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(vote(i));
    three_read = qdtest::wait_until([&] { return c->unread() == 0; }, 10000);
    EXPECT_TRUE(vote(3));
    usleep(1000 * 1000);
    fourth_waited = c->unread() > 0;
    for (int i = 4; i < 10; ++i) EXPECT_TRUE(vote(i));
    still_held = Count(1, "Test hold of the main thread ends") == ends;
  }
  hold.join();
  ASSERT_TRUE(holding);
  EXPECT_EQ(held, "ok");
  ASSERT_TRUE(still_held) << "the hold ended before the fourth vote was looked at";
  EXPECT_TRUE(three_read);
  EXPECT_TRUE(fourth_waited);
  ASSERT_TRUE(WaitCount(1, line(9), 1));
  EXPECT_TRUE(qdtest::wait_until([&] { return c->unread() == 0; }, kEvent));
  const std::string log = C().log(1);
  const size_t from = log.rfind("Test hold of the main thread ends");
  ASSERT_NE(from, std::string::npos);
  std::vector<std::string> lines;
  for (int i = 0; i < 10; ++i) lines.push_back(line(i));
  EXPECT_TRUE(InOrder(log.substr(from), lines));
  // The client is served on.
  EXPECT_NE(Query(*c), "");
}

// Hostile frames from one raw client: each is refused with its line, the
// daemon stays up with bounded memory, and the same client's next query is
// answered.
TEST_F(SuppClients, HostileFramesAreRefusedAndTheClientIsServedOn) {
  using namespace supp_client;
  const pid_t daemon = C().daemon_pid(2);
  ASSERT_GT(daemon, 0);
  const long resident = resident_kb(daemon);
  auto c = Connect(2);
  ASSERT_TRUE(c->ok());
  struct frame {
    const char* what;
    std::string block;
    const char* line;  // the daemon's line for it ("" : none to look for)
  };
  const std::string header = proposal_header(0, 0, 1, 1, 2);
  const char* const kDropped = "Dropping malformed supplicant message: type[";
  const std::vector<frame> before_init = {
      {"join before init", u16(kJoin) + u16(108) + join_body(1, "grp"),
       "In HandleJoinMessage without having received the init message!"},
      {"subscribe before init", u16(kSubscribe) + u16(40) + u32(1) + u32(0xF) + field("grp", 32),
       "In HandleSubscribeMessage without having received the init message!"},
      {"unsubscribe before init", u16(kUnsubscribe) + u16(4) + u32(1),
       "In HandleUnsubscriberMessage without having received the init message!"},
      {"state change before init", u16(kChangeState) + u16(28) + header + u32(0),
       "Received protocol proposal without having received the init message!"},
      {"vote before init", u16(kVote) + u16(32) + vote_body(1, 0, 1, 1, 0),
       "Receive vote without having received the init message!"},
  };
  init_request init;
  init.pid = static_cast<uint32_t>(getpid());
  const std::vector<frame> after_init = {
      {"2-byte block", std::string("\x0c\x00", 2),
       "Got supplicant block shorter than its header: length[2]"},
      {"block over 4 + 65535 bytes", u16(kQuery) + u16(0) + std::string(70000, 'x'),
       "Got supplicant block too long: length[70004]"},
      {"type 0", u16(0) + u16(0), "Got invalid message header: type[0] length[0]"},
      {"type 13", u16(13) + u16(4) + u32(7), "Got invalid message header: type[13] length[4]"},
      {"init", u16(kInit) + u16(0) + init_body(init), ""},
      {"second init", u16(kInit) + u16(0) + init_body(init),
       "Received second init message from supplicant!"},
      {"join token 0xFFFFFFFF", u16(kJoin) + u16(108) + join_body(0xFFFFFFFFu, "grp"),
       "Token received with new member is out of range.  Given[-1] max["},
      {"join token 0x7FFFFFF0", u16(kJoin) + u16(108) + join_body(0x7FFFFFF0u, "grp"),
       "Token received with new member is out of range.  Given[2147483632] max["},
      {"expel n = 0x3FFFFFFF", u16(kExpel) + u16(0) + expel_body(0, 0x3FFFFFFF, {1, 2}, ""),
       kDropped},
      {"expel flag past the body",
       u16(kExpel) + u16(0) + expel_body(0, 1, {1}, "").substr(0, 36) + u32(1000) + "ab", kDropped},
      {"state value past the body", u16(kChangeState) + u16(0) + header + u32(0x7FFFFFFF) + "ab",
       kDropped},
      {"provider message past the body",
       u16(kProviderMessage) + u16(0) + header + u32(1000) + "abc", kDropped},
      {"vote state past the body",
       u16(kVote) + u16(0) + vote_body(1, 0, 1, 1, 0).substr(0, 24) + u32(0xFFFFFFF0u) + "ab",
       kDropped},
      {"vote message past the body",
       u16(kVote) + u16(0) + vote_body(1, 0, 1, 1, 0).substr(0, 28) + u32(500) + "ab", kDropped},
      {"init script past the body",
       u16(kInit) + u16(0) + init_body(init).substr(0, 24) + u32(0x10000) + u32(2) + u32(0),
       kDropped},
      {"short join", u16(kJoin) + u16(0) + join_body(2, "grp").substr(0, 60), kDropped},
      {"short subscribe", u16(kSubscribe) + u16(0) + u32(2) + u32(1), kDropped},
      {"short leave", u16(kLeave) + u16(0) + header.substr(0, 20), kDropped},
      {"short responsiveness", u16(kResponsiveness) + u16(0) + u32(1), kDropped},
      {"short query", u16(kQuery) + u16(0) + u32(1), kDropped},
      {"empty unsubscribe", u16(kUnsubscribe) + u16(0), kDropped},
  };
  for (const auto* list : {&before_init, &after_init})
    for (const frame& f : *list) {
      SCOPED_TRACE(f.what);
      const int seen = f.line[0] ? Count(2, f.line) : 0;
      ASSERT_TRUE(c->write_block(f.block));
      if (f.line[0]) {
        EXPECT_TRUE(WaitCount(2, f.line, seen + 1));
      }
    }
  // The same client is answered, by the same daemon.
  const std::string text = Query(*c);
  EXPECT_NE(text.find("Number of clients:  1"), std::string::npos) << text;
  EXPECT_EQ(C().daemon_pid(2), daemon);
  EXPECT_TRUE(C().exits(2).empty());
  const long now = resident_kb(daemon);
  EXPECT_LT(now, resident + 64 * 1024) << "resident kB before " << resident << ", now " << now;
}

// With the dispatcher's table full, the next client's session is closed at
// once; once clients have left, newcomers are served again.
TEST_F(SuppClients, AClientBeyondAFullDispatcherTableIsClosed) {
  std::vector<std::unique_ptr<client>> clients;
  int closed_at = -1;
  for (int i = 0; i < 110 && closed_at < 0; ++i) {
    auto c = Connect(2);
    ASSERT_TRUE(c->ok()) << "client " << i;
    supp_client::notice n;
    // A session closed at once may already refuse the write.
    const client::read_result r = c->send(supp_client::kQuery, supp_client::query_body(1, 1, 0))
                                      ? c->read(&n, kEvent)
                                      : client::read_result::closed;
    if (r == client::read_result::closed)
      closed_at = i;
    else
      ASSERT_EQ(r, client::read_result::notice) << "client " << i;
    clients.push_back(std::move(c));
  }
  ASSERT_GE(closed_at, 0) << "110 clients were all served";
  EXPECT_LT(closed_at, 100);
  EXPECT_GE(Count(2, "Warning: Max communication connections reached!!"), 1);
  clients.clear();
  EXPECT_TRUE(qdtest::wait_until(
      [&] { return Command(2, "clients").find("No connected clients.") != std::string::npos; },
      kEvent));
  auto next = Connect(2);
  ASSERT_TRUE(next->ok());
  EXPECT_NE(InitAndQuery(*next, static_cast<uint32_t>(getpid())), "");
}

}  // namespace
