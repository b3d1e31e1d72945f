// The resource-group machine's actions on one node: the Microsoft group and
// resource calls answered by doubles that count them, the hive and the
// group-services client of wyrssm_fakes.h, names mapped by the test.  What
// is looked at: which Microsoft calls are made, the return event, the
// result each action reports to the requester ("RC wyrsclsm ..." proposed
// as a provider message) and that the group's local lock is free after
// every work action.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include "qdtest_seam.h"
#include "wyrsown_machine.h"
#include "wyrsown_os.h"
#include "wyrsrgsm.h"
#include "wyrssm_fakes.h"
#include "wyrssm_names.h"
#include "wyrssm_os.h"
#include "wyrsown_test_support.h"

namespace {

using wyrssm_test::the_gvk;
using wyrssm_test::the_hive;

// ---- the Microsoft group and its resources ---------------------------------

struct mscs_double {
  std::map<std::wstring, int> state;        // resource name -> GetClusterResourceState
  std::map<std::wstring, DWORD> online_rc;  // resource name -> OnlineClusterResource
  std::set<std::wstring> unopenable;
  std::set<std::wstring> unmappable;        // resource UUIDs
  DWORD group_offline_rc = 0;
  DWORD group_online_rc = 997;
  int group_offlines = 0, group_onlines = 0;
  std::map<std::wstring, int> onlines, polls;
};
mscs_double g_ms;

HRESOURCE WINAPI open_resource(HCLUSTER, LPCWSTR name) {
  if (g_ms.unopenable.count(name)) {
    qdwin::set_last_error(5007);
    return nullptr;
  }
  return reinterpret_cast<HRESOURCE>(new std::wstring(name));
}
BOOL WINAPI close_resource(HRESOURCE r) {
  delete reinterpret_cast<std::wstring*>(r);
  return 1;
}
const std::wstring& name_of(HRESOURCE r) { return *reinterpret_cast<std::wstring*>(r); }
DWORD WINAPI online_resource(HRESOURCE r) {
  ++g_ms.onlines[name_of(r)];
  auto it = g_ms.online_rc.find(name_of(r));
  return it == g_ms.online_rc.end() ? 997 : it->second;
}
DWORD WINAPI offline_resource(HRESOURCE) { return 0; }
CLUSTER_RESOURCE_STATE WINAPI resource_state(HRESOURCE r, LPWSTR, LPDWORD, LPWSTR, LPDWORD) {
  ++g_ms.polls[name_of(r)];
  auto it = g_ms.state.find(name_of(r));
  return static_cast<CLUSTER_RESOURCE_STATE>(it == g_ms.state.end() ? 3 : it->second);
}
DWORD WINAPI offline_group(HGROUP) {
  ++g_ms.group_offlines;
  return g_ms.group_offline_rc;
}
DWORD WINAPI online_group(HGROUP, HNODE) {
  ++g_ms.group_onlines;
  return g_ms.group_online_rc;
}
BOOL WINAPI close_group(HGROUP) { return 1; }

DWORD map_name(const wchar_t* uuid, uint32_t, wchar_t* name, DWORD* size) {
  if (g_ms.unmappable.count(uuid)) return 5007;
  std::wstring n = std::wstring(L"name of ") + uuid;
  wcsncpy(name, n.c_str(), *size);
  return 0;
}

std::string multi(std::initializer_list<std::wstring> items) {
  std::string out;
  for (const auto& i : items) out.append(reinterpret_cast<const char*>(i.c_str()), (i.size() + 1) * sizeof(wchar_t));
  out.append(sizeof(wchar_t), '\0');
  return out;
}

class rgsm : public ::testing::Test {
 protected:
  wyrssm_test::wyrssm_fakes fakes_{1};
  qdtest::scoped_os<wyrsown_os_calls> os_{wyrsown_os, wyrsown_reset_os};
  SmActionContext ctx_{};
  char machine_[16] = "rg_G1";
  wyrssm_entry* entry_ = nullptr;
  wyrsown_test::protocols_end ender_;

  void SetUp() override {
    g_ms = mscs_double{};
    os_->uuid_to_name = map_name;
    wy_MSOpenClusterResource = open_resource;
    wy_MSCloseClusterResource = close_resource;
    wy_MSOnlineClusterResource = online_resource;
    wy_MSOfflineClusterResource = offline_resource;
    wy_MSGetClusterResourceState = resource_state;
    wy_MSOfflineClusterGroup = offline_group;
    wy_MSOnlineClusterGroup = online_group;
    wy_MSCloseClusterGroup = close_group;
    wyrssm_submission_event_set();
    {
      wyrssm_table_guard hold;
      wyrssm_entry* e = wyrssm_add_entry("G1", WYRSSM_KIND_GROUP);
      e->state = static_cast<gostate*>(calloc(1, sizeof(gostate)));
      e->state->owner = 1;
      e->state->locked_by = WYRSSM_LOCK_UNOWNED;
    }
    entry_ = wyrssm_get_entry("G1");
    ctx_.machine_name = machine_;
    wyrsrgsm_initialize(&ctx_);  // the group's name is not mapped here: the handle is the test's
    ASSERT_NE(wyrsown_context_of(&ctx_), nullptr);
    wyrsown_context_of(&ctx_)->group = reinterpret_cast<HGROUP>(this);
    the_hive().dword(L"Tallowmere\\State\\Nodes\\1", L"State", 0);
  }
  void TearDown() override {
    wyrsown_context_of(&ctx_)->group = nullptr;
    wyrsrgsm_shutdown(&ctx_);
    wyrssm_put_entry(entry_);
    wy_MSOpenClusterResource = nullptr;
    wy_MSCloseClusterResource = nullptr;
    wy_MSOnlineClusterResource = nullptr;
    wy_MSOfflineClusterResource = nullptr;
    wy_MSGetClusterResourceState = nullptr;
    wy_MSOfflineClusterGroup = nullptr;
    wy_MSOnlineClusterGroup = nullptr;
    wy_MSCloseClusterGroup = nullptr;
  }
  // Runs an action as the ownership machine hands it over: the local lock
  // taken, the event data given.  Its return event.
  std::string run(int (*action)(SmActionContext*), const char* data = "") {
    EXPECT_EQ(wyrssm_lock_local(entry_), 0);
    snprintf(ctx_.event_data, sizeof ctx_.event_data, "%s", data);
    ctx_.return_event[0] = 0;
    qdwin::set_last_error(0);
    action(&ctx_);
    EXPECT_EQ(wyrssm_locked_by(entry_), WYRSSM_LOCK_UNOWNED) << "the local lock is still held";
    return ctx_.return_event;
  }
  static void contains(std::initializer_list<std::wstring> resources) {
    std::string m = multi(resources);
    wyrssm_test::value v;
    v.type = 7;
    v.bytes.assign(m.begin(), m.end());
    the_hive().key(L"Tallowmere\\Property\\Groups\\G1");
    std::lock_guard<std::mutex> l(the_hive().m);
    the_hive().keys[wyrssm_test::hive::lower(L"Tallowmere\\Property\\Groups\\G1")][L"contains"] = v;
  }
};

TEST_F(rgsm, AResourceThatDoesNotOpenReportsWhy) {
  g_ms.unopenable.insert(L"name of R1");
  EXPECT_EQ(run(wyrsrgsm_bring_resource_online, "R1 1 4 7 0 0"), "FAILURE");
  g_ms.unmappable.insert(L"R2");
  EXPECT_EQ(run(wyrsrgsm_fail_resource, "R2 1 5 8 0 0"), "FAILURE");
  EXPECT_EQ(run(wyrsrgsm_bring_resource_online, "R3 1 6 9 0 0"), "SUCCESS");
  EXPECT_EQ(wyrsown_test::reports(), (std::vector<std::string>{"1 4 7 5007 5007", "1 5 8 5007 5007", "1 6 9 997 0"}));
  EXPECT_EQ(g_ms.onlines[L"name of R3"], 1);
}

TEST_F(rgsm, AReleaseEndsWhateverTheResourcesDo) {
  contains({L"R1", L"R2", L"R3"});
  g_ms.group_offline_rc = 5023;   // the group never goes offline
  g_ms.state[L"name of R1"] = 4;  // Failed: never Offline
  g_ms.state[L"name of R2"] = 130;  // pending for ever
  g_ms.state[L"name of R3"] = -1;   // unknown
  EXPECT_EQ(run(wyrsrgsm_release_ownership), "SUCCESS");
  EXPECT_EQ(g_ms.group_offlines, WYRSRGSM_OFFLINE_TRIES);
  EXPECT_EQ(g_ms.polls[L"name of R1"], 1);
  EXPECT_EQ(g_ms.polls[L"name of R2"], WYRSRGSM_STATE_POLLS + 1);
  EXPECT_EQ(g_ms.polls[L"name of R3"], 1);

  g_ms = mscs_double{};  // a group that goes offline at once, resources Offline
  EXPECT_EQ(run(wyrsrgsm_release_ownership), "SUCCESS");
  EXPECT_EQ(g_ms.group_offlines, 1);
  EXPECT_EQ(g_ms.polls[L"name of R2"], 1);
  EXPECT_TRUE(wyrsown_test::reports().empty());  // a release answers nobody
}

TEST_F(rgsm, BringUpFollowsThePersistentStates) {
  contains({L"R1", L"R2"});
  // The group is not to be online and its resources have no state: none.
  EXPECT_EQ(run(wyrsrgsm_bringup_state), "SUCCESS");
  EXPECT_TRUE(g_ms.onlines.empty());
  // To be online: each resource in order; one that cannot be mapped ends
  // the walk with FAILURE and leaves the later ones alone.
  the_hive().dword(L"Tallowmere\\Property\\Groups\\G1", L"PersistentState", 1);
  g_ms.unmappable.insert(L"R1");
  EXPECT_EQ(run(wyrsrgsm_bringup_state), "FAILURE");
  EXPECT_TRUE(g_ms.onlines.empty());
  g_ms.unmappable.clear();
  the_hive().dword(L"Tallowmere\\Property\\Resources\\R1", L"PersistentState", 0);
  EXPECT_EQ(run(wyrsrgsm_bringup_state), "SUCCESS");
  EXPECT_EQ(g_ms.onlines.count(L"name of R1"), 0u);
  EXPECT_EQ(g_ms.onlines[L"name of R2"], 1);
  // This node down: nothing is brought online.
  the_hive().dword(L"Tallowmere\\State\\Nodes\\1", L"State", 1);
  EXPECT_EQ(run(wyrsrgsm_bringup_state), "SUCCESS");
  EXPECT_EQ(g_ms.onlines[L"name of R2"], 1);
}

TEST_F(rgsm, GroupOnlineAndOfflineReportTheirResults) {
  EXPECT_EQ(run(wyrsrgsm_bring_online, "1 1 2 0 0"), "SUCCESS");
  EXPECT_EQ(g_ms.group_onlines, 1);
  the_hive().dword(L"Tallowmere\\State\\Nodes\\1", L"State", 2);  // paused: not up
  EXPECT_EQ(run(wyrsrgsm_bring_online, "1 2 3 0 0"), "SUCCESS");
  EXPECT_EQ(g_ms.group_onlines, 1);  // not asked of MSCS
  g_ms.group_offline_rc = 5023;
  EXPECT_EQ(run(wyrsrgsm_bring_offline, "1 3 4 0 0"), "SUCCESS");
  g_ms.group_offline_rc = 5;
  EXPECT_EQ(run(wyrsrgsm_bring_offline, "1 4 5 0 0"), "SUCCESS");
  std::vector<std::string> r = wyrsown_test::reports();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].substr(0, 10), "1 1 2 997 ");
  EXPECT_EQ(r[1].substr(0, 9), "1 2 3 70 ");
  EXPECT_EQ(r[2].substr(0, 11), "1 3 4 5023 ");
  EXPECT_EQ(r[3].substr(0, 8), "1 4 5 5 ");
}

}  // namespace

namespace {

// ---- a new group's open ------------------------------------------------------

// The errors the Microsoft open gives before it opens (0: it opens).
std::vector<DWORD> g_open_errors;
int g_opens = 0;
HGROUP WINAPI open_group_after(HCLUSTER, LPCWSTR) {
  const size_t i = static_cast<size_t>(g_opens++);
  const DWORD err = i < g_open_errors.size() ? g_open_errors[i] : 0;
  if (err == 0) return reinterpret_cast<HGROUP>(&g_opens);
  qdwin::set_last_error(err);
  return nullptr;
}

// A group that this node's cluster service makes a moment after its
// machines start is waited for; any other error, or a group that never
// comes within the bound, is the open's failure with its error.
TEST(NewGroupOpen, AGroupNotFoundYetIsAskedForAgainWithinTheBound) {
  wyrssm_os os = wyrssm_os_current();
  os.time_divisor = 10;  // 5 ms apart, 500 ms at most: 101 tries
  wyrssm_os_override o(os);
  const struct {
    std::vector<DWORD> errors;
    bool opened;
    int opens;
    DWORD last_error;
  } cases[] = {
      {{}, true, 1, 0},
      {{5013, 5013, 5013}, true, 4, 0},
      {{5}, false, 1, 5},
      {{5013, 1722}, false, 2, 1722},
      {std::vector<DWORD>(200, 5013), false, 101, 5013},
  };
  wy_MSOpenClusterGroup = open_group_after;
  for (const auto& c : cases) {
    g_open_errors = c.errors;
    g_opens = 0;
    qdwin::set_last_error(0);
    HGROUP g = wyrssm_open_new_group(L"G9");
    EXPECT_EQ(g != nullptr, c.opened) << c.errors.size();
    EXPECT_EQ(g_opens, c.opens) << c.errors.size();
    if (!c.opened) {
      EXPECT_EQ(qdwin::get_last_error(), c.last_error) << c.errors.size();
    }
  }
  wy_MSOpenClusterGroup = nullptr;
  EXPECT_EQ(wyrssm_open_new_group(L"G9"), nullptr);
}

}  // namespace
