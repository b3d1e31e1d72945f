// The group of all nodes: GS_SM's start-up, the membership outcomes and
// the records they write, the router of state values, proposals and votes,
// and the partition arbitration's lists, over the doubles of
// wyrssm_fakes.h.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "wyrssm_fakes.h"
#include "wyrssm_partition.h"
#include "wyrssm_records.h"
#include "wyrsse_action.h"

using namespace wyrssm_test;

namespace {

SmActionContext* context(const char* machine) {
  static thread_local SmActionContext ctx;
  ctx = SmActionContext{};
  ctx.machine_name = const_cast<char*>(machine);
  ctx.action_status = SM_ACTION_RUNNING;
  return &ctx;
}

// The product subtree of a cluster of three: node and interface records.
void lay_three_nodes() {
  hive& h = the_hive();
  for (int n = 1; n <= 3; ++n) {
    const std::wstring id = std::to_wstring(n);
    h.dword(L"Tallowmere\\State\\Nodes\\" + id, L"State", 1);
    h.sz(L"Tallowmere\\Property\\Nodes\\" + id, L"NodeName", L"NODE" + id);
    h.sz(L"Tallowmere\\Property\\NetworkInterfaces\\IF" + id, L"Node", id);
    h.sz(L"Tallowmere\\Property\\NetworkInterfaces\\IF" + id, L"Name", L"IF" + id);
    h.dword(L"Tallowmere\\State\\NetworkInterfaces\\IF" + id, L"State", 0);
  }
}

long node_state(int n) { return the_hive().get_dword(L"Tallowmere\\State\\Nodes\\" + std::to_wstring(n), L"State"); }

// A kind-3 entry in sync with every node's slot.
wyrssm_entry* synced_group(const char* name, int owner) {
  wyrssm_table_guard hold;
  wyrssm_entry* e = wyrssm_add_entry(name, WYRSSM_KIND_GROUP);
  e->state = static_cast<gostate*>(calloc(1, sizeof(gostate)));
  e->state->owner = owner;
  e->state->locked_by = WYRSSM_LOCK_UNOWNED;
  for (int i = 0; i < WYRSSM_SYNCED_SLOTS; ++i) e->state->synced_node[i] = i < 3 ? i + 1 : -1;
  e->unowned = owner == -1;
  return e;
}

struct recorded {
  std::vector<std::string> words;
};
recorded g_seen;
void seen_n_phase(const gvk_n_phase_notification_t*, const char* rest) {
  g_seen.words.push_back(std::string("n_phase ") + rest);
  wyrsgssm_vote(WYRSSM_VOTE_APPROVE);
}
void seen_approved(const gvk_approved_notification_t*, const char* rest) {
  g_seen.words.push_back(std::string("approved ") + rest);
}
const wyrssm_state_protocol kTestWord{"TESTWORD", seen_n_phase, seen_approved, nullptr, nullptr};
WYRSSM_STATE_PROTOCOL(kTestWord);

}  // namespace

TEST(WyrssmGs, StartUpJoinsWithTheGroupsAttributes) {
  // This node is the configuration holder's default computer id, 1.
  wyrssm_fakes fakes(1);
  lay_three_nodes();
  EXPECT_EQ(0, wyrsgssm_initialize(context("GS_SM")));
  gvk_script& g = the_gvk();
  ASSERT_EQ(1, g.count("join"));
  const gvk_group_attributes_t& a = g.last_attributes;
  EXPECT_EQ(1, a.gs_version);
  EXPECT_EQ(40, a.gs_sizeof_group_attributes);
  EXPECT_EQ(1, a.gs_client_version);
  EXPECT_EQ(2u, a.gs_batch_control);
  EXPECT_EQ(2u, a.gs_num_phases);
  EXPECT_EQ(1u, a.gs_source_reflection_num_phases);
  EXPECT_EQ(3u, a.gs_group_default_vote);
  EXPECT_EQ(3u, a.gs_merge_control);
  EXPECT_EQ(0, a.gs_time_limit);
  EXPECT_STREQ("WYRSGSSM", g.last_join.gs_provider_local_name);
  // The records at start-up: the others down, this node joining.
  EXPECT_EQ(3, node_state(1));
  EXPECT_EQ(1, node_state(2));
  EXPECT_EQ(1, node_state(3));
  // A rejected own join goes again; once joined a rejection changes nothing.
  protocol join(GVK_JOIN, {2, 3}, {1});
  wyrssm_gs_rejected_cb(&join.approved);
  EXPECT_EQ(2, g.count("join"));
  wyrssm_gs_approved_cb(&join.approved);
  EXPECT_EQ(1, wyrssm_gs_joined());
  EXPECT_EQ(1, queued_count("JOIN", "GS_SM"));
  EXPECT_EQ(0, wyrssm_gs_first_provider());  // node 2 is first
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(0, node_state(n)) << n;
  wyrssm_gs_rejected_cb(&join.approved);
  EXPECT_EQ(2, g.count("join"));
  EXPECT_TRUE(wyrssm_submission_event_is_set());
  EXPECT_EQ(0, wyrsgssm_shutdown(context("GS_SM")));
}

TEST(WyrssmGs, InitFailingStartsNoThread) {
  wyrssm_fakes fakes(1);
  the_gvk().init_rc = GVK_NO_DAEMON_CHANNEL;
  SmActionContext* ctx = context("GS_SM");
  EXPECT_EQ(0, wyrsgssm_initialize(ctx));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(0, the_gvk().dispatches.load());
  EXPECT_EQ(0, the_gvk().count("join"));
}

TEST(WyrssmGs, FailureLeavesAndTheirEvents) {
  wyrssm_fakes fakes(1);
  lay_three_nodes();
  wyrssm_entry* g = synced_group("G", 2);
  // Two nodes fail at once.
  protocol two(GVK_FAILURE_LEAVE, {1, 2, 3}, {2, 3});
  wyrssm_gs_approved_cb(&two.approved);
  EXPECT_EQ(1, wyrssm_gs_first_provider());
  EXPECT_EQ(2, queued_count("NODEFAILED", "wyrsclsm"));
  EXPECT_EQ(2, queued_count("NODEFAILED", "G"));
  EXPECT_EQ(1, node_state(2));
  EXPECT_EQ(1, node_state(3));
  EXPECT_EQ(-1, g->state->owner);
  for (int slot : g->state->synced_node) EXPECT_TRUE(slot == -1 || slot == 1);
  // A failure leave that lists this node: its record, no events for it.
  clear_queued();
  protocol mine(GVK_FAILURE_LEAVE, {1}, {1});
  wyrssm_gs_approved_cb(&mine.approved);
  EXPECT_EQ(1, node_state(1));
  EXPECT_TRUE(queued().empty());
  // A leave tells the group machines, not the cluster machine.
  protocol leave(GVK_LEAVE, {1, 2}, {2});
  wyrssm_gs_approved_cb(&leave.approved);
  EXPECT_EQ(1, queued_count("NODELEAVE", "G"));
  EXPECT_EQ(0, queued_count("NODEFAILED", "wyrsclsm"));
  // A failure leave another member rejected: explicitly, the node is out
  // all the same (recorded, its events); implicitly it stays for the
  // protocol's next run (nothing yet).
  clear_queued();
  protocol implicit(GVK_FAILURE_LEAVE, {1, 2, 3}, {3});
  implicit.approved.gs_summary_code = 0x20 | 0x8;
  the_hive().dword(L"Tallowmere\\State\\Nodes\\3", L"State", 0);
  wyrssm_gs_rejected_cb(&implicit.approved);
  EXPECT_EQ(0, node_state(3));
  EXPECT_TRUE(queued().empty());
  protocol explicit_reject(GVK_FAILURE_LEAVE, {3, 1, 2}, {3});
  explicit_reject.approved.gs_summary_code = GVK_EXPLICIT_REJECT | 0x20;
  wyrssm_gs_rejected_cb(&explicit_reject.approved);
  EXPECT_EQ(1, node_state(3));
  EXPECT_EQ(1, queued_count("NODEFAILED", "wyrsclsm"));
  EXPECT_EQ(1, queued_count("NODEFAILED", "G"));
  EXPECT_EQ(1, wyrssm_gs_first_provider());
}

TEST(WyrssmGs, NodesComingUpAndTheirInterfaces) {
  wyrssm_fakes fakes(1);
  lay_three_nodes();
  the_hive().dword(L"Tallowmere\\Property\\Nodes\\3", L"Paused", 1);
  protocol own(GVK_JOIN, {}, {1});
  wyrssm_gs_approved_cb(&own.approved);
  EXPECT_EQ(1, wyrssm_gs_first_provider());
  protocol second(GVK_JOIN, {1}, {2});
  wyrssm_gs_approved_cb(&second.approved);
  protocol third(GVK_JOIN, {1, 2}, {3});
  wyrssm_gs_approved_cb(&third.approved);
  EXPECT_EQ(0, node_state(1));
  EXPECT_EQ(0, node_state(2));
  EXPECT_EQ(2, node_state(3));  // paused
  // Group owner records: the text, "-1" for none.
  the_hive().key(L"TALLOWMERE\\State\\Groups\\G1");
  wyrssm_set_group_owner_record(L"G1", -1);
  EXPECT_EQ(L"-1", the_hive().get_sz(L"TALLOWMERE\\State\\Groups\\G1", L"Node"));
  wyrssm_set_group_owner_record(L"G1", 3);
  EXPECT_EQ(L"3", the_hive().get_sz(L"TALLOWMERE\\State\\Groups\\G1", L"Node"));
  // A node without its record is skipped, not fatal.
  EXPECT_EQ(-1, wyrssm_set_node_state(9, 0));
  // A node without interfaces still hands on its (empty) batch.
  EXPECT_EQ(0, wyrssm_set_interface_states(7, 3, 1));
}

TEST(WyrssmGs, StateValuesAreRoutedByTheirFirstWord) {
  wyrssm_fakes fakes(1);
  g_seen.words.clear();
  protocol known(GVK_STATE_VALUE_CHANGE, {1, 2}, {}, "TESTWORD some group", 1, 2);
  wyrssm_gs_n_phase_cb(&known.n_phase);
  EXPECT_EQ(2, wyrssm_gs_last_proposer());
  EXPECT_FALSE(wyrssm_submission_event_is_set());
  wyrssm_gs_approved_cb(&known.approved);
  ASSERT_EQ(2u, g_seen.words.size());
  EXPECT_EQ("n_phase some group", g_seen.words[0]);
  EXPECT_EQ("approved some group", g_seen.words[1]);
  EXPECT_TRUE(wyrssm_submission_event_is_set());
  // An unknown word from a peer: voted reject, its outcome ignored; the
  // node serves on (no fatal exit).
  protocol unknown(GVK_STATE_VALUE_CHANGE, {1, 2}, {}, "BOGUS x", 1, 2);
  const int votes = the_gvk().count("vote");
  EXPECT_NO_THROW(wyrssm_gs_n_phase_cb(&unknown.n_phase));
  ASSERT_EQ(votes + 1, the_gvk().count("vote"));
  EXPECT_EQ(WYRSSM_VOTE_REJECT, the_gvk().of("vote").back().value);
  EXPECT_NO_THROW(wyrssm_gs_approved_cb(&unknown.approved));
  EXPECT_NO_THROW(wyrssm_gs_rejected_cb(&unknown.approved));
  // An expel's n-phase is traced, not voted.
  protocol expel(GVK_EXPEL, {1, 2}, {2});
  wyrssm_gs_n_phase_cb(&expel.n_phase);
  EXPECT_EQ(votes + 1, the_gvk().count("vote"));
  // A provider message queues its event on the named machine.
  protocol message(GVK_PROVIDER_MESSAGE, {1, 2}, {}, "RC wyrsclsm 2 5 9 0 0");
  wyrssm_gs_approved_cb(&message.approved);
  ASSERT_EQ(1, queued_count("RC", "wyrsclsm"));
  EXPECT_EQ("2 5 9 0 0", queued().back().data);
}

TEST(WyrssmGs, MembershipVotesAndDispatchResults) {
  wyrssm_fakes fakes(1);
  protocol join(GVK_JOIN, {1}, {2});
  wyrssm_gs_n_phase_cb(&join.n_phase);
  ASSERT_EQ(1, the_gvk().count("vote"));
  EXPECT_EQ(WYRSSM_VOTE_APPROVE, the_gvk().of("vote")[0].value);
  // 20 (no vote due) is only logged; another refusal ends the process.
  the_gvk().vote_rc = GVK_NO_VOTE_DUE;
  EXPECT_NO_THROW(wyrssm_gs_n_phase_cb(&join.n_phase));
  EXPECT_NO_THROW(wyrsgssm_vote(WYRSSM_VOTE_APPROVE));
  the_gvk().vote_rc = GVK_NOT_INITIALIZED;
  EXPECT_THROW(wyrssm_gs_n_phase_cb(&join.n_phase), fatal_exit);
  EXPECT_THROW(wyrsgssm_vote(WYRSSM_VOTE_APPROVE), fatal_exit);
  // The daemon lost (27 after its announcement): the thread ends alone.
  the_gvk().dispatch_rcs = {0, GVK_READ_FAILED};
  EXPECT_NO_THROW(wyrssm_gs_dispatch_loop());
  the_gvk().dispatch_rcs = {GVK_BAD_NOTIFICATION};
  EXPECT_THROW(wyrssm_gs_dispatch_loop(), fatal_exit);
  // Delayed errors: 6 warns, 15 ends the process.
  gvk_delayed_error_notification_t d{};
  d.gs_notification_type = 2;
  d.gs_protocol_type = GVK_STATE_VALUE_CHANGE;
  d.gs_delayed_return_code = GVK_NOT_JOINED;
  EXPECT_NO_THROW(wyrssm_gs_delayed_error_cb(&d));
  d.gs_delayed_return_code = GVK_INSTANCE_IN_USE;
  EXPECT_THROW(wyrssm_gs_delayed_error_cb(&d), fatal_exit);
  // This node's own leave ends the dispatch thread without a vote.
  const int votes = the_gvk().count("vote");
  protocol own_leave(GVK_LEAVE, {1, 2}, {1});
  wyrssm_gs_n_phase_cb(&own_leave.n_phase);
  EXPECT_EQ(votes, the_gvk().count("vote"));
  EXPECT_NO_THROW(wyrssm_gs_dispatch_loop());  // ends after one dispatch
}

TEST(WyrssmPropose, CollisionsResubmitWhileTheMutexIsHeld) {
  wyrssm_fakes fakes(1);
  the_gvk().submit_rcs = {GVK_COLLIDE, GVK_COLLIDE, GVK_COLLIDE};
  wyrssm_submission_event_set();
  std::atomic<bool> done{false}, other_done{false};
  std::thread proposer([&] {
    EXPECT_EQ(0, wyrsgssm_propose_lock("G 1 2 3 0 0"));
    done = true;
  });
  // Each collision waits for the event: set it three times.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(qdtest_wait([&] { return the_gvk().count("state") == i + 1; }));
    ASSERT_FALSE(done.load());
    wyrssm_submission_event_set();
  }
  proposer.join();
  EXPECT_EQ(4, the_gvk().count("state"));
  EXPECT_EQ("LOCK G 1 2 3 0 0", the_gvk().of("state").back().text);
  // A provider message returns only after its own protocol ended; another
  // proposer waits for the mutex meanwhile.
  wyrssm_submission_event_set();
  std::thread message([&] {
    EXPECT_EQ(0, wyrsgssm_message("RC wyrsclsm 1 0 5 0 0"));
    done = true;
  });
  done = false;
  ASSERT_TRUE(qdtest_wait([&] { return the_gvk().count("message") == 1; }));
  std::thread other([&] {
    EXPECT_EQ(0, wyrsgssm_propose_pause("2 1 1 0 0 0"));
    other_done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(0, the_gvk().count("state") - 4);
  protocol outcome(GVK_PROVIDER_MESSAGE, {1}, {}, "RC wyrsclsm 1 0 5 0 0");
  wyrssm_gs_approved_cb(&outcome.approved);
  message.join();
  other.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ("PAUSE 2 1 1 0 0 0", the_gvk().of("state").back().text);
  // Too long: refused before anything is submitted.
  EXPECT_EQ(-1, wyrsgssm_propose_lock(std::string(300, 'x').c_str()));
  EXPECT_EQ(-1, wyrsgssm_message(std::string(2100, 'x').c_str()));
  // A refused submission ends the process.
  wyrssm_submission_event_set();
  the_gvk().submit_rcs = {GVK_NOT_JOINED};
  EXPECT_THROW(wyrsgssm_propose_unlock("G"), fatal_exit);
}

TEST(WyrssmPropose, GetCollisionRejectsTheWaitingForeignGet) {
  wyrssm_fakes fakes(1);
  wyrssm_entry* g = synced_group("G", -1);
  {
    wyrssm_table_guard hold;
    g->get_pending = 1;
  }
  the_gvk().submit_rcs = {GVK_COLLIDE};
  wyrssm_submission_event_set();
  std::thread getter([&] { EXPECT_EQ(0, wyrsgssm_get(context("G"))); });
  ASSERT_TRUE(qdtest_wait([&] { return the_gvk().count("vote") == 1; }));
  EXPECT_EQ(WYRSSM_VOTE_REJECT, the_gvk().of("vote")[0].value);
  wyrssm_submission_event_set();
  getter.join();
  EXPECT_EQ(2, the_gvk().count("state"));
  EXPECT_EQ("GET G", the_gvk().of("state").back().text);
  EXPECT_EQ(0, g->get_pending);
  // The originator's vote: approve on the proposer, reject elsewhere.
  protocol from2(GVK_STATE_VALUE_CHANGE, {1, 2}, {}, "TESTWORD G", 1, 2);
  wyrssm_gs_n_phase_cb(&from2.n_phase);
  wyrsgssm_vote_approve_if_originator(context("G"));
  EXPECT_EQ(WYRSSM_VOTE_REJECT, the_gvk().of("vote").back().value);
  protocol from1(GVK_STATE_VALUE_CHANGE, {1, 2}, {}, "TESTWORD G", 1, 1);
  wyrssm_gs_n_phase_cb(&from1.n_phase);
  wyrsgssm_vote_approve_if_originator(context("G"));
  EXPECT_EQ(WYRSSM_VOTE_APPROVE, the_gvk().of("vote").back().value);
}

// A step of arbitration that fails (here: the partition library not
// initialised, every call refused) during this node's own join, not yet
// joined: the node votes reject and stops the product's service by the
// installation's "net stop MVQD" (full path, argument vector, awaited);
// nothing exits.  As a founding node and as a joiner of a running cluster.
TEST(WyrssmPartition, AFailedOwnJoinStopsTheService) {
  struct Case {
    const char* name;
    std::initializer_list<int> current;
  };
  const Case cases[] = {{"founding", {}}, {"joiner", {1, 3}}};
  for (const Case& c : cases) {
    wyrssm_fakes fakes(2);
    protocol join(GVK_JOIN, c.current, {2});
    EXPECT_FALSE(wyrssm_partition_n_phase(&join.n_phase)) << c.name;
    const std::vector<gvk_call> votes = the_gvk().of("vote");
    ASSERT_EQ(votes.size(), 1u) << c.name;
    EXPECT_EQ(votes[0].value, WYRSSM_VOTE_REJECT) << c.name;
    const std::vector<std::vector<std::string>> commands = fakes.commands();
    ASSERT_EQ(commands.size(), 1u) << c.name;
    ASSERT_EQ(commands[0].size(), 3u) << c.name;
    EXPECT_EQ(commands[0][0].substr(commands[0][0].rfind('/') + 1), "net") << commands[0][0];
    EXPECT_EQ(commands[0][0][0], '/') << commands[0][0];
    EXPECT_EQ(commands[0][1], "stop");
    EXPECT_EQ(commands[0][2], "MVQD");
  }
}

TEST(WyrssmPartition, MembershipLists) {
  wyrssm_fakes fakes(1);
  protocol failure(GVK_FAILURE_LEAVE, {3, 1, 2}, {2});
  EXPECT_EQ((std::vector<short>{2, 0}), wyrssm_leave_list(&failure.proposal));
  protocol join(GVK_JOIN, {2, 1}, {3});
  EXPECT_EQ((std::vector<short>{1, 0, 2}), wyrssm_join_list(&join.proposal));
  wyrssm_partition_save(&failure.proposal);
  EXPECT_EQ((std::vector<short>{2, 0, 1}), wyrssm_partition_saved());
}
