// The ownership rules on tables of hive values: owner choice (candidates,
// the last-owner walk, preferred and possible owners, mutual exclusion),
// the failover period and the failback window with the clock set by the
// test, and the time arithmetic under them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clus_proplist.h"
#include "qdtest_seam.h"
#include "qdwin/resapi.h"
#include "wyrs_failover.h"
#include "wyrs_nodelist.h"
#include "wyrsown_fake_group.h"
#include "wyrsown_os.h"

namespace {

// Copies the numbers out and leaves the list alone, so the caller still has to free it. An empty
// list gives an empty vector, which is how a null result compares against an expected {}.
std::vector<int> nodes_of(wyrssm_node_list* l) {
  std::vector<int> out;
  for (; l; l = l->next) out.push_back(*l->node);
  return out;
}

// Appends through &l so that the first node sets the head. No nodes gives a null list. The caller
// owns the result and releases it with wyrssm_free_node_list.
wyrssm_node_list* list_of(const std::vector<int>& nodes, int32_t from_possible) {
  wyrssm_node_list* l = nullptr;
  for (int n : nodes) wyrssm_append_node(&l, n, from_possible);
  return l;
}

// Reads the number before freeing the node, so a call's result can be compared and released in one
// expression. A null pointer reads as -1, which keeps "no node" apart from a node numbered 0.
int take(int* n) {
  int v = n ? *n : -1;
  wyrssm_free_node(n);
  return v;
}

// A cluster of three up nodes and a group whose resources any node may own.
struct owner_rules : ::testing::Test {
  fake_group g;
  void SetUp() override {
    // State 0 is up. Other tests overwrite it with 1 for down, 2 for paused, or -1 for no State
    // value.
    for (int n = 1; n <= 3; ++n) g.node(n, 0);
  }
};

// ---- the last-owner walk ----------------------------------------------------

struct next_owner_case {
  const char* name;
  std::vector<int> candidates;
  // Selects the list the walk steps through: 1 walks the candidates themselves, 0 walks the
  // preferred owners and stops at the first one that is also a candidate.
  int32_t from_possible;
  std::vector<std::wstring> preferred;  // the reference when from_possible is 0
  const wchar_t* last;                  // null: no LastOwner
  int chosen;
};

TEST_F(owner_rules, NextOwnerWalksOnFromTheLastOwner) {
  // With candidates [1, 2], preferred [1, 2, 3] and last owner 3, the walk runs off the end, wraps
  // to 1 and finds it among the candidates. In the two-digit row, reading "12" as 1 or 2 would
  // match no candidate and fall back to the first, 12; the expected 3 proves the whole number was
  // read.
  const next_owner_case cases[] = {
      {"successor of 3 in [2,3,1]", {2, 3, 1}, 1, {}, L"3", 1},
      {"last element 1 wraps to the first", {2, 3, 1}, 1, {}, L"1", 2},
      {"successor of 2", {2, 3, 1}, 1, {}, L"2", 3},
      {"single candidate equal to the last owner", {2}, 1, {}, L"2", 2},
      {"walk of the preferred from 2 reaches 3", {3, 1}, 0, {L"1", L"2", L"3"}, L"2", 3},
      {"walk wraps past the end", {1, 2}, 0, {L"1", L"2", L"3"}, L"3", 1},
      {"last owner in no list: first candidate", {3, 1}, 0, {L"1", L"2", L"3"}, L"7", 3},
      {"no last owner: first candidate", {3, 1}, 1, {}, nullptr, 3},
      {"two-digit node numbers read whole", {12, 3}, 1, {}, L"12", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh group per row, so a LastOwner or preferred list set by one row cannot reach the
    // next.
    fake_group h;
    for (int n : {1, 2, 3, 12}) h.node(n, 0);
    if (!c.preferred.empty()) h.preferred(c.preferred);
    if (c.last) h.last_owner(c.last);
    wyrssm_node_list* cand = list_of(c.candidates, c.from_possible);
    // The chosen node is freed here and the candidate list after it, so the result has to be a
    // separate allocation and not a pointer into the list.
    EXPECT_EQ(take(wyrssm_get_next_owner(h, cand)), c.chosen);
    wyrssm_free_node_list(cand);
  }
  EXPECT_EQ(wyrssm_get_next_owner(g, nullptr), nullptr);
}

// ---- candidates -------------------------------------------------------------

TEST_F(owner_rules, CandidatesArePreferredPossibleAndUpThenPossible) {
  struct row {
    const char* name;
    std::vector<std::wstring> preferred;
    std::vector<int> down;      // State 1
    std::vector<int> no_state;  // no State value
    // The current owner, -1 for none. It matters when it is the sole preferred owner left, because
    // moving to it would be no move.
    int owner;
    std::vector<int> expect;
    int32_t from_possible;
  };
  // Down nodes go first, then the owner check. Preferred [1, 3] with 3 down leaves [1]; 1 is the
  // owner, so the choice falls back to the possible owners 1, 2, 3 less 3, giving [1, 2] with
  // from_possible 1. The fallback keeps the owner in the list. Preferred [1] with owner 2 stays as
  // it is.
  const row rows[] = {
      {"preferred in their order", {L"3", L"1", L"2"}, {}, {}, -1, {3, 1, 2}, 0},
      {"down preferred owner removed", {L"1", L"2", L"3"}, {1}, {}, -1, {2, 3}, 0},
      {"preferred holding only the current owner: possible less down", {L"2"}, {3}, {}, 2, {1, 2}, 1},
      {"only preferred left is the owner", {L"1", L"3"}, {3}, {}, 1, {1, 2}, 1},
      {"one preferred, not the owner", {L"1"}, {}, {}, 2, {1}, 0},
      {"no preferred: possible less down", {}, {2}, {}, -1, {1, 3}, 1},
      {"a node without State stays a candidate", {}, {}, {2}, -1, {1, 2, 3}, 1},
      {"preferred all down: possible less down", {L"1"}, {1}, {}, -1, {2, 3}, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fake_group h;
    for (int n = 1; n <= 3; ++n) h.node(n, 0);
    // Has to follow the loop that marks the nodes up, since these calls replace the State it set.
    for (int n : r.down) h.node(n, 1);
    for (int n : r.no_state) h.node(n, -1);
    if (!r.preferred.empty()) h.preferred(r.preferred);
    h.owner = r.owner;
    wyrssm_node_list* c = wyrssm_get_candidate_owners(h);
    EXPECT_EQ(nodes_of(c), r.expect);
    // Guards the dereference: a null list has already failed the comparison above, and the
    // remaining rows still run.
    if (c) {
      EXPECT_EQ(c->from_possible, r.from_possible);
    }
    wyrssm_free_node_list(c);
  }
}

TEST_F(owner_rules, PossibleOwnersIntersectInTheFirstResourcesOrder) {
  // {R1} gives the order 3, 2, 1. Intersecting with {R2}'s 1, 2 drops 3 and leaves 2, 1, not
  // {R2}'s order.
  g.contains({L"{R1}", L"{R2}", L"{R3}"});
  g.possible(L"{R1}", {L"3", L"2", L"1"});
  g.possible(L"{R2}", {L"1", L"2"});  // {R3} has none: all nodes, no narrowing
  wyrssm_node_list* p = wyrssm_get_possible_owners(g);
  EXPECT_EQ(nodes_of(p), (std::vector<int>{2, 1}));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->from_possible, 1);
  wyrssm_free_node_list(p);

  g.possible(L"{R3}", {L"3"});  // disjoint with the others: mutually exclusive
  // {2, 1} and {3} share nothing, so the result is null. The candidate and owner choices built on
  // it must give null too, not fall back to all nodes.
  EXPECT_EQ(wyrssm_get_possible_owners(g), nullptr);
  EXPECT_EQ(wyrssm_get_candidate_owners(g), nullptr);
  EXPECT_EQ(wyrssm_choose_unowned_owner(g), nullptr);

  fake_group none;  // no Contains: every configured node
  none.node(1, 0);
  // Node 2 is down and is still expected below: possible owners ignore State, and down nodes are
  // taken out when candidates are formed.
  none.node(2, 1);
  wyrssm_node_list* all = wyrssm_get_possible_owners(none);
  EXPECT_EQ(nodes_of(all), (std::vector<int>{1, 2}));
  wyrssm_free_node_list(all);
}

TEST_F(owner_rules, CandidatesFromPreferredCarryTheirReference) {
  // Candidates [3, 1] from preferred [1, 2, 3] with 2 down, last owner 2.
  g.preferred({L"1", L"2", L"3"});
  g.node(2, 1);
  g.last_owner(L"2");
  wyrssm_node_list* c = wyrssm_get_candidate_owners(g);
  EXPECT_EQ(nodes_of(c), (std::vector<int>{1, 3}));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->from_possible, 0);
  wyrssm_free_node_list(c);
  // The last owner 2 is down and so not a candidate. Walking the preferred list from 2 reaches 3;
  // walking just the candidates [1, 3] would not find 2 and would give the first, 1.
  EXPECT_EQ(take(wyrssm_choose_unowned_owner(g)), 3);
  g.last_owner(L"3");
  // From 3 the walk wraps to the start of the preferred list and takes 1.
  EXPECT_EQ(take(wyrssm_choose_move_null_owner(g)), 1);
}

TEST_F(owner_rules, DownNodesAndTheAutohomeRule) {
  g.node(2, 1);
  // A missing State is read two ways in this test: subtracting down nodes keeps the node, while
  // the autohome rule demands a node known to be up.
  g.node(3, -1);  // no State value
  wyrssm_node_list* l = list_of({1, 2, 3}, 1);
  wyrssm_subtract_down_nodes(g, &l);
  EXPECT_EQ(nodes_of(l), (std::vector<int>{1, 3}));  // 3 unreadable: stays
  wyrssm_free_node_list(l);

  EXPECT_EQ(wyrssm_get_autohome(g), nullptr);  // no PreferredOwners
  g.preferred({L"3", L"1"});
  // Just the first preferred owner counts: node 1 is up and second in the list, yet it is not
  // taken instead.
  EXPECT_EQ(wyrssm_get_autohome(g), nullptr);  // 3 not up for the autohome rule
  g.preferred({L"1", L"3"});
  EXPECT_EQ(take(wyrssm_get_autohome(g)), 1);
  g.preferred({});
  EXPECT_EQ(wyrssm_get_autohome(g), nullptr);

  // 9 is a marker: with no node given, the call returns an error and must leave the output as it
  // was.
  DWORD state = 9;
  EXPECT_EQ(wyrssm_node_state(g, nullptr, &state), 2u);
  EXPECT_EQ(state, 9u);
}

TEST_F(owner_rules, ValidTargetsAreSyncedAndUp) {
  // The node numbers sit in scattered slots with gaps between them, so a match has to go by the
  // value stored and not by the slot, and a gap must not end the search.
  g.synced[0] = 1;
  g.synced[3] = 2;
  g.synced[5] = 3;
  g.node(3, 2);  // paused: not up
  EXPECT_EQ(wyrssm_node_is_valid_target(g, "1"), 1);
  EXPECT_EQ(wyrssm_node_is_valid_target(g, "2"), 1);
  EXPECT_EQ(wyrssm_node_is_valid_target(g, "3"), 0);
  // Node 4 is in no synced slot, and "NULL" on the next line names no node; both are refused and
  // not treated as errors.
  EXPECT_EQ(wyrssm_node_is_valid_target(g, "4"), 0);
  EXPECT_EQ(wyrssm_node_is_valid_target(g, "NULL"), 0);
  // Node 1 was valid above, so the refusal comes from the lost sync alone.
  g.in_sync = false;
  EXPECT_EQ(wyrssm_node_is_valid_target(g, "1"), 0);
}

TEST(wyrsown_lists, ParsingAndListOperations) {
  std::string m = fake_group::multi({L"2", L"10", L"x", L"3"});
  wyrssm_node_list* l = wyrssm_parse_node_list(m.data(), static_cast<DWORD>(m.size()), 1);
  EXPECT_EQ(nodes_of(l), (std::vector<int>{2, 10, 3}));  // "x" names no node
  wyrssm_node_list* other = list_of({3, 2}, 0);
  // Keeps the nodes found in both lists, in the first list's order: [2, 10, 3] with [3, 2] becomes
  // [2, 3]. The list is edited in place, hence the address of its head.
  wyrssm_subset_node_list(&l, other);
  EXPECT_EQ(nodes_of(l), (std::vector<int>{2, 3}));
  int two = 2, five = 5;
  EXPECT_EQ(wyrssm_is_node_in_list(&two, l), 1);
  EXPECT_EQ(wyrssm_is_node_in_list(&five, l), 0);
  EXPECT_EQ(wyrssm_find_node(nullptr, l), nullptr);
  // Node 2 is the head here, so the call must move l on to 3. The element passed has to belong to
  // this list, which is why it comes from wyrssm_find_node.
  wyrssm_remove_node(&l, wyrssm_find_node(&two, l));
  EXPECT_EQ(nodes_of(l), (std::vector<int>{3}));
  wyrssm_free_node_list(l);
  wyrssm_free_node_list(other);

  EXPECT_EQ(wyrssm_are_nodes_equal(&two, &two), 1);
  EXPECT_EQ(wyrssm_are_nodes_equal(&two, nullptr), 0);
  EXPECT_EQ(take(wyrssm_node_from_text("12")), 12);
  // 0 and not -1: the text "NULL" still yields an allocated node, holding 0.
  EXPECT_EQ(take(wyrssm_node_from_text("NULL")), 0);
  char* a = wyrssm_node_to_ascii(&five);
  EXPECT_STREQ(a, "5");
  free(a);
}

// ---- the failover period and the failback window ----------------------------

wyrssm_systemtime g_now;
// Stands in for the local clock. The tests move time by writing g_now, so no test has to wait.
void fixed_now(wyrssm_systemtime* now) { *now = g_now; }

// day_of_week stays 0, since the arithmetic under test takes the date from year, month and day.
wyrssm_systemtime at(int year, int month, int day, int hour, int minute, int second) {
  wyrssm_systemtime t{};
  t.year = static_cast<uint16_t>(year);
  t.month = static_cast<uint16_t>(month);
  t.day = static_cast<uint16_t>(day);
  t.hour = static_cast<uint16_t>(hour);
  t.minute = static_cast<uint16_t>(minute);
  t.second = static_cast<uint16_t>(second);
  return t;
}

// g_now moved by seconds.
void advance(int64_t seconds) {
  int64_t u;
  // Goes through units so that a step carries over into the day, month and year. A failed ASSERT
  // returns from this helper only; the calling test runs on.
  ASSERT_EQ(wyrssm_time_to_units(g_now, &u), 0u);
  ASSERT_EQ(wyrssm_units_to_time(u + seconds * WYRSSM_UNITS_PER_SECOND, &g_now), 0u);
}

// Packs the values into the byte form the group's properties are read in. props({}) is a readable
// list with nothing in it, unlike the empty string used with an error code.
std::string props(const std::vector<std::pair<std::string, DWORD>>& dwords) {
  std::vector<mscs::property> p;
  for (const auto& [name, v] : dwords) p.push_back({name, REG_DWORD, fake_group::dword(v)});
  return mscs::proplist_build(p);
}

struct failover_rules : owner_rules {
  qdtest::scoped_os<wyrsown_os_calls> os{wyrsown_os, wyrsown_reset_os};
  void SetUp() override {
    // Hiding the base SetUp would otherwise leave the group without its three nodes.
    owner_rules::SetUp();
    os->local_time = fixed_now;
    os->find_dword_property = qdwin::ResUtilFindDwordProperty;
    // Late on the last day of the year, so that a six-hour period ends in the next one. Resetting
    // it here undoes the moves of an earlier test.
    g_now = at(2026, 12, 31, 20, 0, 0);
  }
};

TEST_F(failover_rules, TenFailoversInSixHoursThenTheEleventhWaits) {
  g.properties = props({{"FailOverThreshold", 10}, {"FailOverPeriod", 6}});
  int seconds = -1;
  for (int i = 1; i <= 10; ++i) {
    SCOPED_TRACE(i);
    // Asked before each failover is counted: on pass i the counter holds i - 1, so the tenth pass
    // sees 9 against a threshold of 10.
    ASSERT_EQ(wyrssm_group_in_failover_period(g, &seconds), 1);
    EXPECT_EQ(seconds, 0);
    wyrssm_group_update_for_failover(g);
    EXPECT_EQ(wyrssm_group_get_failover_counter(g), i);
    advance(60);
  }
  // The tenth was counted 60 s ago: the period ends 6 h after it.
  EXPECT_EQ(wyrssm_group_in_failover_period(g, &seconds), 0);
  // The tenth failover is counted at 20:09 and the clock now reads 20:10. The period ends at
  // 02:09, which leaves 21540 seconds.
  EXPECT_EQ(seconds, 6 * 3600 - 60);
  // Being refused neither counts as a failover nor resets the counter.
  EXPECT_EQ(wyrssm_group_get_failover_counter(g), 10);
  // LastFailoverPeriod is a 16-byte local SYSTEMTIME; the period runs from
  // the last failover counted, across the year's end.
  EXPECT_EQ(g.get(g.state_path(), L"LastFailoverPeriod").size(), 16u);
  advance(6 * 3600 - 61);  // one second before the end
  EXPECT_EQ(wyrssm_group_in_failover_period(g, &seconds), 0);
  EXPECT_EQ(seconds, 1);
  advance(1);  // the period's exact end counts as over
  EXPECT_EQ(wyrssm_group_in_failover_period(g, &seconds), 1);
  // The check itself clears the counter once the period is over; no separate reset call is needed.
  EXPECT_EQ(wyrssm_group_get_failover_counter(g), 0);
}

TEST_F(failover_rules, FailoverPropertiesAndDefaults) {
  struct row {
    const char* name;
    std::string list;
    DWORD list_rc;
    int count;     // FailCount, -1 none
    bool last;     // LastFailoverPeriod one hour ago
    // A count_after of -1 means the check must not have created a FailCount value.
    int allowed, seconds, count_after;
  };
  // With the last failover at 19:00 and the clock at 20:00, the default period ends at 01:00, so 5
  // * 3600 seconds remain. Threshold 0 and unreadable properties refuse with 0 seconds, so 0
  // seconds alone does not mean a failover is allowed.
  const row rows[] = {
      {"defaults 10 in 6 h, 9 counted", props({}), 0, 9, true, 1, 0, 9},
      {"defaults, 10 counted", props({}), 0, 10, true, 0, 5 * 3600, 10},
      {"threshold 0 allows none", props({{"FailOverThreshold", 0}}), 0, -1, false, 0, 0, -1},
      {"period 0 resets", props({{"FailOverPeriod", 0}}), 0, 50, true, 1, 0, 0},
      {"no LastFailoverPeriod resets", props({{"FailOverThreshold", 1}}), 0, 5, false, 1, 0, 0},
      {"unreadable FailCount counts 0", props({{"FailOverThreshold", 1}}), 0, -1, true, 1, 0, -1},
      {"properties unreadable", "", 5, 3, true, 0, 0, 3},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fake_group h;
    h.properties = r.list;
    h.properties_rc = r.list_rc;
    if (r.count >= 0) h.set_dword(h.state_path(), L"FailCount", r.count);
    if (r.last) {
      wyrssm_systemtime hour_ago = at(2026, 12, 31, 19, 0, 0);
      h.set(h.state_path(), L"LastFailoverPeriod", REG_BINARY,
            std::string(reinterpret_cast<const char*>(&hour_ago), sizeof hour_ago));
    }
    // Starts at -1 so that an expected 0 proves the call wrote it.
    int seconds = -1;
    EXPECT_EQ(wyrssm_group_in_failover_period(h, &seconds), r.allowed);
    EXPECT_EQ(seconds, r.seconds);
    if (r.count_after >= 0) {
      EXPECT_EQ(h.get_dword(h.state_path(), L"FailCount"), static_cast<DWORD>(r.count_after));
    } else {
      EXPECT_FALSE(h.has(h.state_path(), L"FailCount"));
    }
  }
}

TEST_F(failover_rules, FailbackWindows) {
  struct row {
    const char* name;
    std::string list;
    int hour, minute, second;
    int allowed, seconds;
  };
  // AutoFailbackType 1 is part of each window because failback is refused without it, whatever the
  // hours say.
  auto window = [](DWORD s, DWORD e) {
    return props({{"AutoFailbackType", 1}, {"FailBackWindowStart", s}, {"FailBackWindowEnd", e}});
  };
  // The start hour is inside the window and the end hour outside. A start above the end spans
  // midnight: for 22-6, hour 5 is in, and 6:00 must wait 16 hours for the next 22:00. At 21:30:10
  // the wait is 3600 - 1800 - 10 = 1790 seconds. For 8-17 at 17:30 the next start is tomorrow's,
  // 14.5 hours away.
  const row rows[] = {
      {"22-6 at 22", window(22, 6), 22, 0, 0, 1, 0},
      {"22-6 at 23", window(22, 6), 23, 59, 59, 1, 0},
      {"22-6 at 0", window(22, 6), 0, 0, 0, 1, 0},
      {"22-6 at 5", window(22, 6), 5, 59, 0, 1, 0},
      {"22-6 at 6", window(22, 6), 6, 0, 0, 0, 16 * 3600},
      {"22-6 at 21:30:10", window(22, 6), 21, 30, 10, 0, 3600 - 30 * 60 - 10},
      {"8-17 at 17:30", window(8, 17), 17, 30, 0, 0, 14 * 3600 + 30 * 60},
      {"8-17 at 8", window(8, 17), 8, 0, 0, 1, 0},
      {"8-17 at 7:59:59", window(8, 17), 7, 59, 59, 0, 1},
      {"start equals end: no window", window(9, 9), 3, 0, 0, 1, 0},
      {"no window", props({{"AutoFailbackType", 1}}), 3, 0, 0, 1, 0},
      {"start -1: no window", window(0xFFFFFFFFu, 6), 3, 0, 0, 1, 0},
      {"only a start: no window", props({{"AutoFailbackType", 1}, {"FailBackWindowStart", 22}}), 3, 0, 0, 1, 0},
      {"AutoFailbackType 0", props({{"AutoFailbackType", 0}, {"FailBackWindowStart", 22}}), 23, 0, 0, 0, 0},
      {"no failback properties never fail back", props({}), 23, 0, 0, 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    g.properties = r.list;
    g_now = at(2026, 12, 18, r.hour, r.minute, r.second);
    int seconds = -1;
    EXPECT_EQ(wyrssm_group_in_failback_window(g, &seconds), r.allowed);
    EXPECT_EQ(seconds, r.seconds);
  }
  g.properties_rc = 5;
  int seconds = -1;
  EXPECT_EQ(wyrssm_group_in_failback_window(g, &seconds), 0);
  EXPECT_EQ(seconds, 0);
}

TEST_F(failover_rules, RouteLastOwnerPersistentStateAndRestartAction) {
  EXPECT_EQ(wyrssm_group_get_ownership_route(g), -1);
  wyrssm_group_set_ownership_route(g, 4);
  EXPECT_EQ(wyrssm_group_get_ownership_route(g), 4);

  // The size is 512 bytes, not 512 characters, so the element count depends on the width of
  // wchar_t.
  wchar_t buffer[512 / sizeof(wchar_t)];
  EXPECT_EQ(wyrssm_group_get_lastowner(g, buffer), 2u);
  // With no LastOwner the call fails but still leaves an empty string, so the buffer can be read
  // either way.
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(wyrssm_group_set_lastowner(g, L"12"), 0u);
  EXPECT_EQ(wyrssm_group_get_lastowner(g, buffer), 0u);
  EXPECT_STREQ(buffer, L"12");
  EXPECT_EQ(wyrssm_group_unset_lastowner(g), 0u);
  // Unsetting removes the value itself and does not just store an empty one.
  EXPECT_FALSE(g.has(g.state_path(), L"LastOwner"));

  // Unlike the last owner's buffer, this output keeps its old content when the value is absent.
  DWORD state = 7;
  EXPECT_EQ(wyrssm_group_persistent_state(g, &state), 2u);
  EXPECT_EQ(state, 7u);
  g.set_dword(L"Tallowmere\\Property\\Groups\\{G1}", L"PersistentState", 1);
  EXPECT_EQ(wyrssm_group_persistent_state(g, &state), 0u);
  EXPECT_EQ(state, 1u);

  // The first argument is the status of reading the list: nonzero gives -1 whatever the list
  // holds. An absent RestartAction gives 2, while an explicit 0 stays 0.
  EXPECT_EQ(wyrssm_restart_action_of(0, props({})), 2);  // absent: restart and fail over
  EXPECT_EQ(wyrssm_restart_action_of(0, props({{"RestartAction", 0}})), 0);
  EXPECT_EQ(wyrssm_restart_action_of(5007, ""), -1);  // unknown resource
}

TEST(wyrsown_time, ConversionsAndArithmetic) {
  // One hour on from 23:30 on a leap day has to carry through hour, day and month at once, to
  // 00:30 on 1 March.
  wyrssm_systemtime a = at(2024, 2, 29, 23, 30, 0), b = at(2024, 2, 29, 23, 30, 0);
  EXPECT_EQ(wyrssm_is_later(&a, &b), 1);  // equal counts as later
  wyrssm_systemtime* c = wyrssm_add_hours(&a, 1);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->month, 3);
  EXPECT_EQ(c->day, 1);
  EXPECT_EQ(c->hour, 0);
  EXPECT_EQ(c->day_of_week, 5);  // 2024-03-01 was a Friday
  EXPECT_EQ(wyrssm_is_later(&a, c), 0);
  // The later time goes first. The result c is a heap allocation, released with free.
  EXPECT_EQ(wyrssm_seconds_between(c, &a), 3600);
  free(c);
  // 2023 has no 29 February. The helpers reject such a date with null or 0, and a 0 from
  // wyrssm_seconds_between can therefore also mean an invalid time.
  wyrssm_systemtime bad = at(2023, 2, 29, 0, 0, 0);
  EXPECT_EQ(wyrssm_add_hours(&bad, 1), nullptr);
  EXPECT_EQ(wyrssm_is_later(&bad, &a), 0);
  EXPECT_EQ(wyrssm_seconds_between(&a, &bad), 0);
  int64_t u;
  // Units are 100 ns steps counted from 1601. The 134774 days to 1970 are 11644473600 seconds,
  // times 10000000 units per second.
  ASSERT_EQ(wyrssm_time_to_units(at(1601, 1, 1, 0, 0, 0), &u), 0u);
  EXPECT_EQ(u, 0);
  ASSERT_EQ(wyrssm_time_to_units(at(1970, 1, 1, 0, 0, 0), &u), 0u);
  EXPECT_EQ(u, 116444736000000000LL);
}

}  // namespace
