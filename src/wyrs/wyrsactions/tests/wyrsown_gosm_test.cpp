// The group-ownership machine's decisions on one node of three: the hive of
// wyrssm_fakes.h holds the nodes' states and the group's owners and
// properties, the group's common properties come from a double of the
// Microsoft group control, the clock is the test's.  Each action's return
// event is its answer; requests it refuses are reported ("RC wyrsclsm ..."
// proposed as a provider message); what it schedules is in the trace.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "clus_proplist.h"
#include "qdtest_seam.h"
#include "qdwin/resapi.h"
#include "wyrs_failover.h"
#include "wyrsgosm.h"
#include "wyrsown_machine.h"
#include "wyrsown_os.h"
#include "wyrssm_fakes.h"
#include "wyrsown_test_support.h"
#include "wyrstr.h"

namespace {

using wyrssm_test::the_gvk;
using wyrssm_test::the_hive;

// Raw property-list bytes that group_control hands out. SetUp puts in an empty list, and the
// failback and failover tests replace it through props before they run an action.
std::string g_properties;
// Serves one control code and fails the others with 1. The needed length is written before the
// size check, so a caller whose buffer is too small gets 234 together with the size to allocate,
// and nothing is copied.
DWORD WINAPI group_control(HGROUP, HNODE, DWORD code, LPVOID, DWORD, LPVOID out, DWORD size, LPDWORD returned) {
  if (code != 0x3000059) return 1;
  *returned = static_cast<DWORD>(g_properties.size());
  if (g_properties.size() > size) return 234;
  memcpy(out, g_properties.data(), g_properties.size());
  return 0;
}

// Each number becomes a REG_DWORD whose value is its four bytes as they lie in memory, which is
// the form a property list carries. An empty argument still gives a built list, only without
// properties.
std::string props(const std::vector<std::pair<std::string, DWORD>>& dwords) {
  std::vector<mscs::property> p;
  for (const auto& [name, v] : dwords)
    p.push_back({name, REG_DWORD, std::string(reinterpret_cast<const char*>(&v), sizeof v)});
  return mscs::proplist_build(p);
}

// The clock the actions see through fixed_now. It stands still until a test changes it, so delays
// computed from it can be checked to the second.
wyrssm_systemtime g_now;
void fixed_now(wyrssm_systemtime* now) { *now = g_now; }

// Stores a multi-string value: each item is copied with its terminator and one more wide null
// closes the list, so {R1, R2} takes 3 + 3 + 1 = 7 characters. The value goes straight into the
// map under lower-cased names, past the hive's own setters, hence the lock taken here. A second
// call for the same name replaces the whole list.
void multi(const std::wstring& path, const std::wstring& name, std::initializer_list<std::wstring> items) {
  std::string out;
  for (const auto& i : items) out.append(reinterpret_cast<const char*>(i.c_str()), (i.size() + 1) * sizeof(wchar_t));
  out.append(sizeof(wchar_t), '\0');
  wyrssm_test::value v;
  v.type = 7;
  v.bytes.assign(out.begin(), out.end());
  the_hive().key(path);
  std::lock_guard<std::mutex> l(the_hive().m);
  the_hive().keys[wyrssm_test::hive::lower(path)][wyrssm_test::hive::lower(name)] = v;
}

// Counts over the whole trace file, including what earlier tests wrote to it. A test whose text
// may already be there has to compare with a count taken before its action.
int count_in_trace(const std::string& text) {
  std::ifstream in(wyrs_trace_path());
  std::stringstream s;
  s << in.rdbuf();
  int n = 0;
  for (size_t at = 0; (at = s.str().find(text, at)) != std::string::npos; ++at) ++n;
  return n;
}

class gosm : public ::testing::Test {
 protected:
  // Declared first, so the hive and the group-services double exist before the other members are
  // built and outlive them on destruction.
  wyrssm_test::wyrssm_fakes fakes_{1};
  qdtest::scoped_os<wyrsown_os_calls> os_{wyrsown_os, wyrsown_reset_os};
  SmActionContext ctx_{};
  char machine_[8] = "G1";
  wyrssm_entry* entry_ = nullptr;
  wyrsown_test::protocols_end ender_;

  void SetUp() override {
    os_->local_time = fixed_now;
    os_->find_dword_property = qdwin::ResUtilFindDwordProperty;
    // The fields follow the order of a Windows system time: year, month, day of week, day, hour,
    // minute. This is Friday 18 December 2026, 21:30.
    g_now = wyrssm_systemtime{2026, 12, 5, 18, 21, 30, 0, 0};
    g_properties = props({});
    wy_MSClusterGroupControl = group_control;
    for (int n = 1; n <= 3; ++n) {
      the_hive().key(L"Tallowmere\\Property\\Nodes\\" + std::to_wstring(n));
      // State 0 counts as up in these tests, 1 as down and 2 as paused.
      the_hive().dword(L"Tallowmere\\State\\Nodes\\" + std::to_wstring(n), L"State", 0);
    }
    {
      wyrssm_table_guard hold;
      wyrssm_entry* e = wyrssm_add_entry("G1", WYRSSM_KIND_GROUP);
      // The zeroed record makes the entry one that is in sync; the fields not set below stay 0.
      // Owner -1 means that no node owns the group.
      e->state = static_cast<gostate*>(calloc(1, sizeof(gostate)));
      e->state->owner = -1;
      e->state->locked_by = WYRSSM_LOCK_UNOWNED;
      // Nodes 1, 2 and 3 fill the first three slots and -1 marks the five free ones.
      for (int i = 0; i < 8; ++i) e->state->synced_node[i] = i < 3 ? i + 1 : -1;
    }
    // The entry is held for the whole test and given back by wyrssm_put_entry in TearDown.
    entry_ = wyrssm_get_entry("G1");
    ctx_.machine_name = machine_;
    wyrsgosm_initialize(&ctx_);  // no engine to load rg_G1 in: the handle is the test's
    ASSERT_NE(wyrsown_context_of(&ctx_), nullptr);
    // Any non-null value will do as the handle, since group_control ignores it.
    wyrsown_context_of(&ctx_)->group = reinterpret_cast<HGROUP>(this);
  }
  void TearDown() override {
    wyrsown_context_remove(SM_ACTGetActionState(&ctx_));
    wyrssm_put_entry(entry_);
    wy_MSClusterGroupControl = nullptr;
  }
  // Changes the owner in the entry's record only; the hive keeps whatever it held.
  void owner(int n) {
    wyrssm_table_guard hold;
    entry_->state->owner = n;
  }
  // Empties all eight slots before it fills them in the given order. The order counts: the first
  // synced node gets a different answer from the others when no node can own the group.
  void synced(std::initializer_list<int> nodes) {
    wyrssm_table_guard hold;
    int i = 0;
    for (int& s : entry_->state->synced_node) s = -1;
    for (int n : nodes) entry_->state->synced_node[i++] = n;
  }
  void state(int node, int s) { the_hive().dword(L"Tallowmere\\State\\Nodes\\" + std::to_wstring(node), L"State", s); }
  // The return event is cleared first, so an action that sets none shows up as an empty string and
  // not as the previous answer. The action's integer result is not looked at.
  std::string run(int (*action)(SmActionContext*), const char* data = "") {
    snprintf(ctx_.event_data, sizeof ctx_.event_data, "%s", data);
    ctx_.return_event[0] = 0;
    action(&ctx_);
    return ctx_.return_event;
  }
  // True only for a lock this node took itself; a lock held for another node does not count.
  bool locked() { return wyrssm_locked_by(entry_) == WYRSSM_LOCK_LOCAL; }
};

TEST_F(gosm, WhoOwnsTheGroup) {
  struct row {
    const char* name;
    int owner, owner_state;
    const char* answer;
  };
  const row rows[] = {
      {"unowned", -1, 0, "UNOWNED"},
      {"this node", 1, 0, "OWNED"},
      {"another node, up", 2, 0, "OWNED_OTHER"},
      {"another node, paused", 2, 2, "OWNED_OTHER"},
      {"another node, down", 2, 1, "UNOWNED"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    owner(r.owner);
    // Node 2's state is set in each row but matters only where node 2 is the owner. The last row
    // shows that a recorded owner which is down counts as no owner.
    state(2, r.owner_state);
    EXPECT_EQ(run(wyrsgosm_examine_ownership, "data"), r.answer);
    EXPECT_STREQ(ctx_.return_data, "data");  // passed on
    EXPECT_TRUE(locked());                   // left held for the next action
    // The examining action leaves the lock held, so it is released here to let the next row start
    // with a free one.
    wyrssm_unlock_local(entry_);
  }
  owner(2);
  state(2, 1);
  // The same facts as in the last row, put to the action that runs while another node is thought
  // to own the group: it reports the owner's death.
  EXPECT_EQ(run(wyrsgosm_should_own_owned_other), "OWNER_DIED");
}

TEST_F(gosm, AnUnownedGroupWithoutCandidates) {
  multi(L"Tallowmere\\Property\\Groups\\G1", L"Contains", {L"R1", L"R2"});
  // A node can own the group only if every resource in it allows that node. R1 allows 1 and R2
  // allows 2, so no node is left.
  multi(L"Tallowmere\\Property\\Resources\\R1", L"PossibleOwners", {L"1"});
  multi(L"Tallowmere\\Property\\Resources\\R2", L"PossibleOwners", {L"2"});
  // The action is entered with the lock held, as the examining step leaves it, and has to release
  // it.
  wyrssm_lock_local(entry_);
  EXPECT_EQ(run(wyrsgosm_should_own_unowned), "NO_POSSIBLE_LNN");  // this node is the first synced
  EXPECT_FALSE(locked());
  synced({2, 1, 3});
  EXPECT_EQ(run(wyrsgosm_should_own_unowned), "NO_POSSIBLE_OWNERS");
  // Now R1 {1} and R2 {2, 1} share node 1, which is this node.
  multi(L"Tallowmere\\Property\\Resources\\R2", L"PossibleOwners", {L"2", L"1"});
  EXPECT_EQ(run(wyrsgosm_should_own_unowned), "SHOULD_OWN");
  // With R1 widened below, nodes 1 and 2 are both possible, and the preferred list decides for
  // node 2.
  multi(L"Tallowmere\\Property\\Groups\\G1", L"PreferredOwners", {L"2"});
  multi(L"Tallowmere\\Property\\Resources\\R1", L"PossibleOwners", {L"1", L"2"});
  EXPECT_EQ(run(wyrsgosm_should_own_unowned), "OTHER_SHOULD_OWN");
}

TEST_F(gosm, FailbackToTheAutohomeNode) {
  // The first preferred node is the autohome node, here node 2, while this node owns the group.
  multi(L"Tallowmere\\Property\\Groups\\G1", L"PreferredOwners", {L"2", L"1"});
  owner(1);
  g_properties = props({{"AutoFailbackType", 0}});
  EXPECT_EQ(run(wyrsgosm_should_own_owned), "NO_CHANGE_OWNER");
  g_properties = props({{"AutoFailbackType", 1}});
  EXPECT_EQ(run(wyrsgosm_should_own_owned), "OTHER_SHOULD_OWN");
  EXPECT_FALSE(locked());
  state(2, 1);  // the autohome node down
  EXPECT_EQ(run(wyrsgosm_should_own_owned), "NO_CHANGE_OWNER");
  // Node 2 is up again, so only the explicit placement set next can explain that the group stays.
  state(2, 0);
  the_hive().dword(L"Tallowmere\\State\\Groups\\G1", L"OwnershipRoute", 2);  // placed explicitly
  EXPECT_EQ(run(wyrsgosm_should_own_owned), "NO_CHANGE_OWNER");
}

TEST_F(gosm, ADelayedFailbackIsScheduledOnce) {
  multi(L"Tallowmere\\Property\\Groups\\G1", L"PreferredOwners", {L"1", L"2"});
  owner(2);
  // The window runs from 22:00 over midnight to 6:00. At 21:30 it opens in 30 minutes, which is
  // the 1800 s looked for in the trace.
  g_properties = props({{"AutoFailbackType", 1}, {"FailBackWindowStart", 22}, {"FailBackWindowEnd", 6}});
  g_now = wyrssm_systemtime{2026, 12, 5, 18, 21, 30, 0, 0};
  const int before = count_in_trace("Autohome should own - Delayed failback in 1800 s.");
  EXPECT_EQ(run(wyrsgosm_should_own_owned_other), "NO_CHANGE_OTHER_OWNER");
  EXPECT_EQ(count_in_trace("Autohome should own - Delayed failback in 1800 s."), before + 1);
  EXPECT_EQ(count_in_trace("Sending message event -d 1800 LOCAL_GROUP_MOVE wyrsclsm 0 G1 1 delayed_failback"), 1);
  EXPECT_EQ(run(wyrsgosm_should_own_owned_other), "NO_CHANGE_OTHER_OWNER");
  // The second run gives the same answer but must not schedule again, or each pass through this
  // action would add another move.
  EXPECT_EQ(count_in_trace("Autohome should own - Delayed failback in 1800 s."), before + 1);
  g_now.hour = 23;  // inside the window
  EXPECT_EQ(run(wyrsgosm_should_own_owned_other), "SHOULD_OWN");
}

TEST_F(gosm, RequestsTheOwnerRefusesOrPassesOn) {
  multi(L"Tallowmere\\Property\\Groups\\G1", L"Contains", {L"R1"});
  multi(L"Tallowmere\\Property\\Resources\\R1", L"PossibleOwners", {L"1", L"3"});
  owner(1);
  // Online on node 2: a synced node that is up but no possible owner.
  EXPECT_EQ(run(wyrsgosm_notify_online, "2 1 1 11 0 0"), "SUCCESS");
  EXPECT_FALSE(locked());
  // A move to the owner itself: answered 0, the group stays.
  EXPECT_EQ(run(wyrsgosm_notify_move, "1 1 2 12 0 0"), "SUCCESS");
  // A move to node 4, which holds no record.
  EXPECT_EQ(run(wyrsgosm_notify_move, "4 1 3 13 0 0"), "SUCCESS");
  // A move to node 3: it goes on.
  EXPECT_EQ(run(wyrsgosm_notify_move, "3 1 4 14 0 0"), "MOVE_OTHER");
  EXPECT_FALSE(locked());
  // Three reports for four requests: the move to node 3 is passed on and gets no answer here.
  EXPECT_EQ(wyrsown_test::reports(false), (std::vector<std::string>{"1 1 11 5042", "1 2 12 0", "1 3 13 5005"}));
  // The owner's group failed: a failover, asked of the cluster machine.
  EXPECT_EQ(run(wyrsgosm_notify_group_failed, "0 G1"), "SUCCESS");
  EXPECT_EQ(wyrssm_test::queued_count("LOCAL_GROUP_MOVE", "wyrsclsm"), 1);
  // NULL stands where a delayed failback names its node, so no target is fixed for the failover.
  EXPECT_EQ(wyrssm_test::queued().back().data, "0 G1 NULL immediate_failover");
  EXPECT_FALSE(locked());
}

TEST_F(gosm, AFailureOutsideTheFailoverPeriodResetsLater) {
  owner(1);
  g_properties = props({{"FailOverThreshold", 1}, {"FailOverPeriod", 6}});
  // One failure is already counted and the threshold is 1, so this failure may not move the group
  // before the period has run out.
  the_hive().dword(L"Tallowmere\\State\\Groups\\G1", L"FailCount", 1);
  wyrssm_systemtime last = g_now;  // 6 h less 30 s ago
  int64_t u;
  ASSERT_EQ(wyrssm_time_to_units(g_now, &u), 0u);
  // Going through units lets the subtraction borrow across fields: 21:30:00 less 5:59:30 is
  // 15:30:30. Six hours from then end 30 s after the test's clock, which is the delay of the reset
  // expected below.
  ASSERT_EQ(wyrssm_units_to_time(u - (6 * 3600 - 30) * WYRSSM_UNITS_PER_SECOND, &last), 0u);
  wyrssm_test::value v;
  v.type = 3;
  v.bytes.assign(reinterpret_cast<unsigned char*>(&last), reinterpret_cast<unsigned char*>(&last) + 16);
  {
    std::lock_guard<std::mutex> l(the_hive().m);
    // The value name is given in lower case because this write bypasses the hive's setters, as in
    // multi.
    the_hive().keys[wyrssm_test::hive::lower(L"Tallowmere\\State\\Groups\\G1")][L"lastfailoverperiod"] = v;
  }
  EXPECT_EQ(run(wyrsgosm_notify_group_failed, "0 G1"), "SUCCESS");
  EXPECT_EQ(wyrssm_test::queued_count("LOCAL_GROUP_MOVE", "wyrsclsm"), 0);
  EXPECT_EQ(count_in_trace("Sending message event -d 30 LOCAL_GROUP_RESET wyrsclsm G1"), 1);
}

TEST_F(gosm, RequestsToAnUnownedGroupAreAnsweredOnce) {
  struct row {
    const char* name;
    int (*action)(SmActionContext*);
    const char* data;
    const char* report;
  };
  const row rows[] = {
      {"online, node field", wyrsgosm_invalid_state_nodeid, "2 1 1 21 0 0", "1 1 21 5023"},
      {"offline", wyrsgosm_invalid_state, "1 2 22 0 0", "1 2 22 5023"},
      {"online, lnn, node field", wyrsgosm_send_rc_lnn_nodeid, "3 1 3 23 0 0", "1 3 23 5005"},
      {"offline, lnn", wyrsgosm_send_rc_lnn, "1 4 24 0 0", "1 4 24 5005"},
  };
  // Reports pile up over the rows, so the total must grow by exactly one each time; a second
  // answer to the same request would show here.
  size_t answered = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    wyrssm_lock_local(entry_);  // held by the vote wait the request came through
    EXPECT_EQ(run(r.action, r.data), "SUCCESS");
    EXPECT_FALSE(locked());
    const std::vector<std::string> all = wyrsown_test::reports(false);
    ASSERT_EQ(all.size(), ++answered);
    EXPECT_EQ(all.back(), r.report);
  }
}

TEST_F(gosm, AMoveOrOnlineElsewhereFindsItsTarget) {
  multi(L"Tallowmere\\Property\\Groups\\G1", L"PreferredOwners", {L"2", L"1", L"3"});
  multi(L"Tallowmere\\Property\\Groups\\G1", L"Contains", {L"R1"});
  multi(L"Tallowmere\\Property\\Resources\\R1", L"PossibleOwners", {L"1", L"2"});
  // Node 2 owns the group, was its last owner and is first in the preferred list. Requests that
  // name no node are resolved from these facts: the move leaves node 2 for node 1, the next one
  // preferred and possible, while the online does not choose this node.
  owner(2);
  the_hive().sz(L"Tallowmere\\State\\Groups\\G1", L"LastOwner", L"2");
  struct row {
    const char* name;
    int (*action)(SmActionContext*);
    const char* data;
    const char* answer;
  };
  const row rows[] = {
      {"move here", wyrsgosm_target, "1 1 1 31 0 0", "TARGET"},
      {"move to node 3", wyrsgosm_target, "3 1 2 32 0 0", "NOT_TARGET"},
      {"delayed failback, autohome 2", wyrsgosm_target, "1 1 3 33 0 0 delayed_failback", "NOT_TARGET"},
      {"move anywhere: the walk from owner 2", wyrsgosm_target, "NULL 1 4 34 0 0", "TARGET"},
      {"online here", wyrsgosm_non_null_target, "1 1 5 35 0 0", "TARGET"},
      {"online anywhere", wyrsgosm_non_null_target, "NULL 1 6 36 0 0", "NOT_TARGET"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(run(r.action, r.data), r.answer);
    EXPECT_FALSE(locked());
  }
  // Node 1 the autohome node (first preferred): its delayed failback.
  multi(L"Tallowmere\\Property\\Groups\\G1", L"PreferredOwners", {L"1", L"2", L"3"});
  EXPECT_EQ(run(wyrsgosm_target, "1 1 7 37 0 0 delayed_failback"), "TARGET");
  // Node 1 no possible owner of R1 any more.
  multi(L"Tallowmere\\Property\\Resources\\R1", L"PossibleOwners", {L"2"});
  // Being named as the target is not enough: this node must also be a possible owner of the
  // group's resources.
  EXPECT_EQ(run(wyrsgosm_target, "1 1 8 38 0 0"), "NOT_TARGET");
  EXPECT_EQ(wyrsown_test::reports(false), std::vector<std::string>{});  // none answered here
}

}  // namespace
