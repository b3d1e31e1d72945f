// The cluster requests on one node of three: the cluster machine's actions
// (what they answer at once, what they hand to every node, that each
// request is answered once) and every node's LOCK, UNLOCK, PAUSE, RESUME
// and provider-message handlers, over the hive, group-services client,
// queue and deferred replies of wyrssm_fakes.h and the clusters' lookups
// of wyrsreq_os.h.  Node states: 1, 2 and 3 up unless a case says;
// entries cf_sm, wyrsclsm, wyrstssm, G1 (in sync, owner 1) and G2 (not in
// sync).
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qdtest_seam.h"
#include "wyrs_state_manager.h"
#include "wyrsclsm.h"
#include "wyrsown_test_support.h"
#include "wyrsreq_os.h"
#include "wyrssm_entry.h"
#include "wyrssm_fakes.h"
#include "wyrssm_gs.h"
#include "wyrssm_rc.h"
#include "wyrssm_requests.h"

namespace {

using wyrssm_test::protocol;
using wyrssm_test::queued;
using wyrssm_test::queued_count;
using wyrssm_test::replies;
using wyrssm_test::the_gvk;
using wyrssm_test::the_hive;

// ---- the clusters' lookups --------------------------------------------------

struct clusters {
  // The gap between this set and the entries made in SetUp drives the cases. G7 is absent, so an
  // online is refused 87 at the name check; G9 is present but has no entry, so it passes that
  // check and fails later with 1722 or 5013.
  std::set<std::wstring> groups{L"G1", L"G2", L"G9"};  // in this node's Microsoft cluster
  // Applies to whichever group is asked about. A move is refused 5023 while it is set; an online
  // is still sent.
  bool pending = false;                                // a resource of the group is pending
  // {R9} is left out on purpose: its lookup yields no group, and the resource requests then answer
  // 5007.
  std::map<std::wstring, std::wstring> resource_group{{L"{R1}", L"G1"}, {L"{R2}", L"G2"}, {L"{R3}", L"G3"}};
  std::vector<std::wstring> sets, deletes;             // product-key writes (path|name)
  // The code both write fakes return. The write is recorded before it is returned, so a failing
  // code would still leave the attempt in sets or deletes.
  DWORD write_rc = 0;
  int resumes = 0;
  // The path of the latest open. The write fakes ignore their key handle and use this, so the
  // recorded path is right only while one key is open at a time.
  std::wstring open_path;
};
// Global because the lookups are installed as plain function pointers, which carry no context of
// their own. SetUp replaces the whole object, so nothing carries over from one case to the next.
clusters g_cl;

int group_valid(const wchar_t* g) { return g_cl.groups.count(g) ? 1 : 0; }
int pending(const wchar_t*) { return g_cl.pending ? 1 : 0; }
// The result is a heap copy from wcsdup, separate from the map's string, so the receiver can
// release it without harming the map. An unknown resource gives nullptr.
wchar_t* group_of(const wchar_t* r) {
  auto it = g_cl.resource_group.find(r);
  return it == g_cl.resource_group.end() ? nullptr : wcsdup(it->second.c_str());
}
// The handle is just the address of g_cl: non-null, so it passes for an open key, and not a real
// registry handle. The fakes that receive it never look at it.
DWORD open_key(const wchar_t* path, HKEY* key) {
  g_cl.open_path = path;
  *key = reinterpret_cast<HKEY>(&g_cl);
  return 0;
}
// Type and data are dropped, so the tests can tell which value was written but not what was put in
// it. Pausing node 3 is recorded as "Property\Nodes\3|Paused".
DWORD set_value(HKEY, const wchar_t* name, DWORD, const BYTE*, DWORD) {
  g_cl.sets.push_back(g_cl.open_path + L"|" + name);
  return g_cl.write_rc;
}
DWORD delete_value(HKEY, const wchar_t* name) {
  g_cl.deletes.push_back(g_cl.open_path + L"|" + name);
  return g_cl.write_rc;
}
void close_key(HKEY) {}
// Counts the calls, so that a test can show that the resumed node alone calls it, and does so
// once.
DWORD resume_node() {
  ++g_cl.resumes;
  return 0;
}

// Gives a group another owner, or none with -1, under the table guard so that lookup and write are
// one step. The group must have an entry with a state, as G1 has after SetUp.
void set_owner(const char* group, int owner) {
  wyrssm_table_guard hold;
  wyrssm_find_entry(group)->state->owner = owner;
}

// The hive key of a node's State value: 3 gives "Tallowmere\State\Nodes\3". The cases use 0 for
// up, 1 for down and 2 for paused.
std::wstring node_key(int n) { return L"Tallowmere\\State\\Nodes\\" + std::to_wstring(n); }

// The fixture stands for one node with a fresh hive, entry table and lookups. Table-driven tests
// build a second wyrssm_fakes for each case and call SetUp again on it, so SetUp must stay
// repeatable and must not rely on running once per test.
class requests : public ::testing::Test {
 protected:
  // The number is the node the test plays, here node 1. It appears as the first number of each
  // record the cluster machine makes.
  wyrssm_test::wyrssm_fakes fakes_{1};
  qdtest::scoped_os<wyrsreq_os_calls> os_{wyrsreq_os, wyrsreq_reset_os};
  // Declared last so that it is destroyed first: its thread is joined before the lookups and fakes
  // above go away. Without it a request that waits for its protocol to end would have nothing to
  // wake it.
  wyrsown_test::protocols_end ender_;

  void SetUp() override {
    // Must come before any case's own setup, which changes g_cl afterwards (pending, for example).
    g_cl = clusters{};
    os_->group_valid = group_valid;
    os_->resources_pending = pending;
    os_->group_of_resource = group_of;
    os_->product_open_key = open_key;
    os_->product_set_value = set_value;
    os_->product_delete_value = delete_value;
    os_->product_close_key = close_key;
    os_->resume_local_node = resume_node;
    // Nodes 1 to 3 get a state and node 9 none, which is how the cases ask about a node whose
    // state cannot be read.
    for (int n = 1; n <= 3; ++n) the_hive().dword(node_key(n), L"State", 0);
    // Held to the end of SetUp, so the entries and G1's state are put in place under one hold of
    // the table.
    wyrssm_table_guard hold;
    wyrssm_add_entry("cf_sm", WYRSSM_KIND_CONFIG);
    wyrssm_add_entry("wyrsclsm", WYRSSM_KIND_CLUSTER);
    wyrssm_add_entry("wyrstssm", WYRSSM_KIND_TIME);
    wyrssm_entry* g1 = wyrssm_add_entry("G1", WYRSSM_KIND_GROUP);
    // G1 gets a state and G2 below does not; the cases rely on that difference for "in sync" and
    // "not in sync". calloc clears the fields, and the owner and lock are then set explicitly
    // rather than left at zero.
    g1->state = static_cast<gostate*>(calloc(1, sizeof(gostate)));
    g1->state->owner = 1;
    g1->state->locked_by = WYRSSM_LOCK_UNOWNED;
    wyrssm_add_entry("G2", WYRSSM_KIND_GROUP);
  }


  // Runs a cluster machine action for event with data; its return event.
  std::string run(int (*action)(SmActionContext*), const char* event, const std::string& data) {
    // Zeroed so that fields the test does not fill are not random. The machine and event names are
    // writable local buffers that outlive the action call, since the context holds pointers to
    // them.
    SmActionContext ctx{};
    char machine[] = "wyrsclsm";
    std::string name = event;
    ctx.machine_name = machine;
    ctx.event_name = name.data();
    // Copied into the context's fixed buffer; a longer text would be cut at its size instead of
    // running past it.
    snprintf(ctx.event_data, sizeof ctx.event_data, "%s", data.c_str());
    action(&ctx);
    // Converted to a std::string here, before ctx and its buffer go out of scope.
    return ctx.return_event;
  }

  // The messages and state values proposed so far, the record's instance
  // replaced by "I" (it counts on through the process).
  static std::vector<std::string> sent(const char* what) {
    std::vector<std::string> out;
    for (const auto& c : the_gvk().of(what)) out.push_back(without_instance(c.text));
    return out;
  }
  // "... <node> <instance> <handle> <rc> <err>" -> "... <node> I <handle> <rc> <err>".
  static std::string without_instance(const std::string& text) {
    // Splits into words and counts from the end, because the number of words before the record
    // varies. "GROUP_ONLINE G1 2 1 17 5 0 0" has 8 words, so word 8 - 4 = 4 (from 0), the 17,
    // becomes I.
    std::vector<std::string> w;
    std::istringstream in(text);
    for (std::string s; in >> s;) w.push_back(s);
    // A text of fewer than five words holds no record and is left as it is, such as "GROUP_RESET
    // G1 0".
    if (w.size() >= 5) w[w.size() - 4] = "I";
    std::string out;
    // Joins with single spaces, so a doubled space in the sent text does not show in the
    // comparison.
    for (const auto& s : w) out += (out.empty() ? "" : " ") + s;
    return out;
  }
};

// ---- what the cluster machine answers at once --------------------------------

TEST_F(requests, TheClusterMachineAnswersAtOnceWhatThisNodeCanCheckAndBroadcastsNothing) {
  // One refusal: the action, its input, an optional change to the node's state, and the answer. rc
  // is expected both as the reply's rc and as its last error.
  struct Case {
    const char* name;
    int (*action)(SmActionContext*);
    const char* event;
    const char* data;
    void (*setup)(requests*);
    int rc;
    const char* text;
  };
  // The data starts with the reply handle, 41 throughout, followed by the request's arguments. The
  // order of the checks shows in the results: G7 fails on its name (87), whereas G9 passes the
  // name check and fails for want of an entry.
  const Case cases[] = {
      {"online of a group unknown to this cluster", wyrsclsm_bcast_group_online, "LOCAL_GROUP_ONLINE", "41 G7 NULL",
       nullptr, 87, "Unknown Group Name "},
      {"move while a resource is pending", wyrsclsm_bcast_group_move, "LOCAL_GROUP_MOVE", "41 G1 2",
       [](requests*) { g_cl.pending = true; }, 5023,
       "The group or resource is not in the correct state to perform the move."},
      {"move to a paused node", wyrsclsm_bcast_group_move, "LOCAL_GROUP_MOVE", "41 G1 3",
       [](requests*) { the_hive().dword(node_key(3), L"State", 2); }, 70, "Target not available"},
      {"move to a node whose state cannot be read", wyrsclsm_bcast_group_move, "LOCAL_GROUP_MOVE", "41 G1 9",
       nullptr, 87, "Unavailable Move Target "},
      {"online with target NULL, the owner down", wyrsclsm_bcast_group_online, "LOCAL_GROUP_ONLINE", "41 G1 NULL",
       [](requests*) {
         // Target NULL means the present owner is the node that matters, so both the owner and
         // that node's state have to change for the refusal to appear.
         set_owner("G1", 2);
         the_hive().dword(node_key(2), L"State", 1);
       },
       70, "Node not available"},
      {"online of a group without owner", wyrsclsm_bcast_group_online, "LOCAL_GROUP_ONLINE", "41 G1 NULL",
       [](requests*) { set_owner("G1", -1); }, 1722, "Node not available"},
      {"online of a group without entry", wyrsclsm_bcast_group_online, "LOCAL_GROUP_ONLINE", "41 G9 NULL", nullptr,
       1722, "Node not available"},
      {"offline of a group without entry", wyrsclsm_bcast_group_offline, "LOCAL_GROUP_OFFLINE", "41 G9", nullptr,
       5013, "Error"},
      {"offline of a group not in sync", wyrsclsm_bcast_group_offline, "LOCAL_GROUP_OFFLINE", "41 G2", nullptr, 5041,
       "Error"},
      {"pause of a node that is down", wyrsclsm_bcast_node_pause, "LOCAL_NODE_PAUSE", "41 3",
       [](requests*) { the_hive().dword(node_key(3), L"State", 1); }, 5050, "ERROR_CLUSTER_NODE_DOWN"},
      {"pause of a node without state", wyrsclsm_bcast_node_pause, "LOCAL_NODE_PAUSE", "41 9", nullptr, 5050,
       "ERROR_CLUSTER_NODE_DOWN"},
      {"resume of a node that is up", wyrsclsm_bcast_node_resume, "LOCAL_NODE_RESUME", "41 1", nullptr, 5058,
       "ERROR_CLUSTER_NODE_NOT_PAUSED"},
      {"evict", wyrsclsm_unsupported, "LOCAL_NODE_EVICT", "41 2", nullptr, 1, "Unsupported function"},
      {"change of a resource's group", wyrsclsm_unsupported, "LOCAL_RESOURCE_CHANGE_GROUP", "41 {R1} G2", nullptr, 1,
       "Unsupported function"},
      // Mended: an unknown command was left unanswered (the service waited for ever).
      {"unlock of command 0x1070005", wyrsclsm_bcast_group_unlock, "LOCAL_GROUP_UNLOCK", "41 17235973 0 G1 ",
       nullptr, 1, "Unsupported function"},
      // Mended: a resource whose group cannot be found.
      {"resource online, its group unknown", wyrsclsm_bcast_resource_online, "LOCAL_RESOURCE_ONLINE", "41 {R9}",
       nullptr, 5007, "Error"},
      {"resource offline, its group unknown", wyrsclsm_bcast_resource_offline, "LOCAL_RESOURCE_OFFLINE", "41 {R9}",
       nullptr, 5007, "Error"},
      {"resource fail, its group unknown", wyrsclsm_bcast_resource_fail, "LOCAL_RESOURCE_FAIL", "41 {R9}", nullptr,
       5007, "Error"},
      {"resource online, its group's owner down", wyrsclsm_bcast_resource_online, "LOCAL_RESOURCE_ONLINE",
       "41 {R1}",
       [](requests*) {
         // The resource leads to its group and the group to its owner: {R1} to G1 to node 3, which
         // is down. {R2} in the next case stops at G2, which has no owner here.
         set_owner("G1", 3);
         the_hive().dword(node_key(3), L"State", 1);
       },
       70, "Node not available"},
      {"resource online, its group without owner", wyrsclsm_bcast_resource_online, "LOCAL_RESOURCE_ONLINE",
       "41 {R2}", nullptr, 1722, "Node not available"},
      // Mended: a text that is only the number has no arguments (they were
      // read past its end); the action's own checks answer.
      {"online of the number alone", wyrsclsm_bcast_group_online, "LOCAL_GROUP_ONLINE", "41", nullptr, 87,
       "Unknown Group Name "},
      {"pause of the number alone", wyrsclsm_bcast_node_pause, "LOCAL_NODE_PAUSE", "41", nullptr, 5050,
       "ERROR_CLUSTER_NODE_DOWN"},
      {"resource online of the number alone", wyrsclsm_bcast_resource_online, "LOCAL_RESOURCE_ONLINE", "41",
       nullptr, 5007, "Error"},
  };
  for (const Case& c : cases) {
    // Fresh fakes for each case, so the replies and proposals counted below are this case's own.
    // They must exist before SetUp, which fills the hive and the entry table.
    wyrssm_test::wyrssm_fakes again(1);
    SetUp();
    if (c.setup) c.setup(this);
    // A refusal still returns SUCCESS to the state machine; the requester learns of it through the
    // reply alone.
    EXPECT_EQ("SUCCESS", run(c.action, c.event, c.data)) << c.name;
    const auto r = replies();
    ASSERT_EQ(1u, r.size()) << c.name;
    EXPECT_EQ(41, r[0].handle) << c.name;
    EXPECT_EQ(c.rc, r[0].rc) << c.name;
    EXPECT_EQ(c.rc, r[0].last_error) << c.name;
    EXPECT_EQ(c.text, r[0].text) << c.name;
    // The sum being 0 shows that neither a message nor a state change was proposed, so no other
    // node hears of a refused request.
    EXPECT_EQ(0, the_gvk().count("message") + the_gvk().count("state")) << c.name;
    // No record may remain, or a later node failure would answer the same handle a second time.
    EXPECT_EQ(0, wyrssm_rc_pending_count()) << c.name;
  }
}

// ---- what it hands to every node -------------------------------------------

TEST_F(requests, TheClusterMachineHandsEachRequestToEveryNodeWithItsRecord) {
  // One request that is passed on. pending is the number of records kept waiting for an RC; a
  // request with 0 here is not among those a node's failure answers.
  struct Case {
    const char* name;
    int (*action)(SmActionContext*);
    const char* event;
    const char* data;
    const char* kind;  // "message" or "state"
    const char* text;  // with the record's instance as I
    int pending;
    void (*setup)();
  };
  // Data after the handle is passed on, followed by the record: node 1, instance, handle, rc and
  // error. An unlock's data is handle, command, result and object, and the result can decide:
  // command 17235974 with 5 sends UNLOCK, with 0 GROUP_DELETE.
  const Case cases[] = {
      {"online to a node", wyrsclsm_bcast_group_online, "LOCAL_GROUP_ONLINE", "5 G1 2", "message",
       "GROUP_ONLINE G1 2 1 I 5 0 0", 1, nullptr},
      {"online while a resource is pending goes on", wyrsclsm_bcast_group_online, "LOCAL_GROUP_ONLINE",
       "5 G1 NULL", "message", "GROUP_ONLINE G1 NULL 1 I 5 0 0", 1, [] { g_cl.pending = true; }},
      {"move to the best node", wyrsclsm_bcast_group_move, "LOCAL_GROUP_MOVE", "5 G1 NULL", "message",
       "GROUP_MOVE G1 NULL 1 I 5 0 0", 1, nullptr},
      {"failover move of the group machine", wyrsclsm_bcast_group_move, "LOCAL_GROUP_MOVE",
       "0 G1 NULL immediate_failover", "message", "GROUP_MOVE G1 NULL immediate_failover 1 I 0 0 0", 1, nullptr},
      {"offline", wyrsclsm_bcast_group_offline, "LOCAL_GROUP_OFFLINE", "5 G1", "message",
       "GROUP_OFFLINE G1 1 I 5 0 0", 1, nullptr},
      {"start", wyrsclsm_bcast_group_start, "LOCAL_GROUP_START", "5 G9", "message",
       "GROUP_START cf_sm G9 1 I 5 0 0", 0, nullptr},
      {"group failed", wyrsclsm_bcast_group_failed, "LOCAL_GROUP_FAILED", "0 G1", "message",
       "GROUP_FAILED G1 1 I 0 0 0", 0, nullptr},
      {"resource online", wyrsclsm_bcast_resource_online, "LOCAL_RESOURCE_ONLINE", "5 {R1}", "message",
       "RESOURCE_ONLINE G1 {R1} 1 I 5 0 0", 1, nullptr},
      {"resource offline", wyrsclsm_bcast_resource_offline, "LOCAL_RESOURCE_OFFLINE", "5 {R2}", "message",
       "RESOURCE_OFFLINE G2 {R2} 1 I 5 0 0", 1, nullptr},
      {"resource fail", wyrsclsm_bcast_resource_fail, "LOCAL_RESOURCE_FAIL", "5 {R1}", "message",
       "RESOURCE_FAIL G1 {R1} 1 I 5 0 0", 1, nullptr},
      {"lock", wyrsclsm_bcast_group_lock, "LOCAL_GROUP_LOCK", "5 G1", "state", "LOCK G1 1 I 5 0 0", 0, nullptr},
      {"unlock of a resource command: the group alone", wyrsclsm_bcast_group_unlock, "LOCAL_GROUP_UNLOCK",
       "5 17235971 0 G1 {R1} 2 ", "state", "UNLOCK G1 1 I 5 0 0", 0, nullptr},
      {"unlock of a group control: the object data", wyrsclsm_bcast_group_unlock, "LOCAL_GROUP_UNLOCK",
       "5 16973830 0 G1 ", "state", "UNLOCK G1 1 I 5 0 0", 0, nullptr},
      {"unlock of a failed group delete", wyrsclsm_bcast_group_unlock, "LOCAL_GROUP_UNLOCK", "5 17235974 5 G1",
       "state", "UNLOCK G1 1 I 5 0 0", 0, nullptr},
      {"unlock of a group delete that succeeded: GROUP_DELETE, no UNLOCK", wyrsclsm_bcast_group_unlock,
       "LOCAL_GROUP_UNLOCK", "5 17235974 0 G1", "message", "GROUP_DELETE cf_sm G1 1 I 5 0 0", 0, nullptr},
      {"pause of an up node", wyrsclsm_bcast_node_pause, "LOCAL_NODE_PAUSE", "5 2", "state", "PAUSE 2 1 I 5 0 0", 0,
       nullptr},
      {"resume of a paused node", wyrsclsm_bcast_node_resume, "LOCAL_NODE_RESUME", "5 2", "state",
       "RESUME 2 1 I 5 0 0", 0, [] { the_hive().dword(node_key(2), L"State", 2); }},
      {"reset: no reply handle, no record", wyrsclsm_bcast_group_reset, "LOCAL_GROUP_RESET", "G1", "message",
       "GROUP_RESET G1 0", 0, nullptr},
  };
  for (const Case& c : cases) {
    wyrssm_test::wyrssm_fakes again(1);
    SetUp();
    if (c.setup) c.setup();
    EXPECT_EQ("SUCCESS", run(c.action, c.event, c.data)) << c.name;
    // Compares the whole list, so a request sent twice fails as well as one with the wrong text.
    EXPECT_EQ(std::vector<std::string>{c.text}, sent(c.kind)) << c.name;
    // The other kind must be empty: a lock, for instance, goes out as a state change alone and not
    // as a message too.
    EXPECT_EQ(0, the_gvk().count(std::string(c.kind) == "state" ? "message" : "state")) << c.name;
    EXPECT_EQ(c.pending, wyrssm_rc_pending_count()) << c.name;
    // Passing a request on answers nobody yet; the reply waits for the RC.
    EXPECT_TRUE(replies().empty()) << c.name;
  }
  // A reset of a group this node has no machine for sends nothing.
  wyrssm_test::wyrssm_fakes again(1);
  SetUp();
  run(wyrsclsm_bcast_group_reset, "LOCAL_GROUP_RESET", "G7");
  EXPECT_EQ(0, the_gvk().count("message"));
}

// ---- answered once -------------------------------------------------------------

TEST_F(requests, EachRequestIsAnsweredOnceWhicheverAnswerComesFirst) {
  // A node's failure answers the recorded requests 5023, not start,
  // failed, lock or delete; a late RC of one of them is only traced.
  run(wyrsclsm_bcast_group_online, "LOCAL_GROUP_ONLINE", "11 G1 2");
  run(wyrsclsm_bcast_group_offline, "LOCAL_GROUP_OFFLINE", "12 G1");
  run(wyrsclsm_bcast_group_move, "LOCAL_GROUP_MOVE", "13 G1 NULL");
  run(wyrsclsm_bcast_resource_offline, "LOCAL_RESOURCE_OFFLINE", "14 {R1}");
  run(wyrsclsm_bcast_group_start, "LOCAL_GROUP_START", "15 G9");
  run(wyrsclsm_bcast_group_failed, "LOCAL_GROUP_FAILED", "16 G1");
  run(wyrsclsm_bcast_group_lock, "LOCAL_GROUP_LOCK", "17 G1");
  run(wyrsclsm_bcast_group_delete, "LOCAL_GROUP_DELETE", "18 G9");
  // Handles 11 to 14 (online, offline, move, resource offline) are recorded; 15 to 18 are sent
  // without a waiting record.
  ASSERT_EQ(4, wyrssm_rc_pending_count());
  // The online was sent first, so it is message 0. The rest of its text is kept because the
  // instance number is not known in advance.
  const auto online_text = the_gvk().of("message")[0].text;  // "GROUP_ONLINE G1 2 <rc text>"
  const std::string online_rc = online_text.substr(std::string("GROUP_ONLINE G1 2 ").size());
  run(wyrsclsm_handle_nodefailed, "NODEFAILED", "");
  // A set, as the order of the answers does not matter here. It would hide a doubled handle, which
  // the count of 4 replies below rules out.
  std::set<int> failed;
  for (const auto& r : replies()) {
    EXPECT_EQ(5023, r.rc);
    EXPECT_EQ("Invalid state - node failed", r.text);
    failed.insert(r.handle);
  }
  EXPECT_EQ((std::set<int>{11, 12, 13, 14}), failed);
  EXPECT_EQ(0, wyrssm_rc_pending_count());
  // Mended: the late RC of the online was answered a second time.
  std::istringstream words(online_rc);
  int node, instance, handle;
  words >> node >> instance >> handle;
  // Rebuilds the record with a successful result, "1 <instance> 11 0 0", as the owner would report
  // it after the node's failure had already been answered.
  const std::string late = std::to_string(node) + " " + std::to_string(instance) + " " + std::to_string(handle) + " 0 0";
  run(wyrsclsm_handle_rc, "RC", late);
  EXPECT_EQ(4u, replies().size());
  // A second failure finds no records left, so the count stays at 4.
  run(wyrsclsm_handle_nodefailed, "NODEFAILED", "");
  EXPECT_EQ(4u, replies().size());
}

TEST_F(requests, AnRcAnswersThisNodesRecordWithAHandleOnce) {
  run(wyrsclsm_bcast_group_online, "LOCAL_GROUP_ONLINE", "21 G1 2");
  const std::string text = the_gvk().of("message")[0].text;
  std::istringstream in(text.substr(std::string("GROUP_ONLINE G1 2 ").size()));
  int node, instance, handle;
  in >> node >> instance >> handle;
  // Node, instance and handle identify the record; each case adds its own rc and error.
  const std::string rc = std::to_string(node) + " " + std::to_string(instance) + " " + std::to_string(handle);
  // replies is the total after the case, not the number it adds.
  struct Case {
    const char* name;
    std::string data;
    size_t replies;
  };
  // The cases run in this order on the same fakes. The first three must leave the record waiting,
  // so that the fourth can still answer it and the fifth finds it gone.
  const Case cases[] = {
      {"another node's record: Not my rc", "2 " + std::to_string(instance) + " 21 0 0", 0},
      {"fewer than five numbers: handle 0, never answered", "1 3", 0},
      {"handle 0", "1 " + std::to_string(instance + 1000) + " 0 0 0", 0},
      {"this node's record", rc + " 5042 5042", 1},
      {"the same record again", rc + " 0 0", 1},
  };
  for (const Case& c : cases) {
    run(wyrsclsm_handle_rc, "RC", c.data);
    EXPECT_EQ(c.replies, replies().size()) << c.name;
  }
  ASSERT_EQ(1u, replies().size());
  EXPECT_EQ(21, replies()[0].handle);
  // 5042 is from the first matching RC; the repeat with 0 neither replaced it nor added a reply.
  EXPECT_EQ(5042, replies()[0].rc);
  EXPECT_EQ("No error", replies()[0].text);
  EXPECT_EQ(0, wyrssm_rc_pending_count());
}

// ---- LOCK, UNLOCK, PAUSE, RESUME on every node ---------------------------------

TEST_F(requests, ALockIsVotedRejectOnlyWhenItWasNotTaken) {
  // locked_by is always read from G1, also when the LOCK names G7 or G2, which shows that such a
  // LOCK leaves G1 alone.
  struct Case {
    const char* name;
    const char* group;
    void (*setup)();
    int vote;
    int locked_by;  // G1's afterwards
  };
  const Case cases[] = {
      {"free group: taken for the proposer", "G1", nullptr, WYRSSM_VOTE_APPROVE, 2},
      {"no entry here: nothing to guard", "G7", nullptr, WYRSSM_VOTE_APPROVE, WYRSSM_LOCK_UNOWNED},
      {"not in sync here: nothing to guard", "G2", nullptr, WYRSSM_VOTE_APPROVE, WYRSSM_LOCK_UNOWNED},
      // Mended: approved whatever the lock returned.
      {"local work holds it past the wait (258)", "G1",
       [] {
         // Takes the lock for local work and leaves it held: putting the entry back gives up the
         // reference, not the lock. The LOCK's own attempt then has to wait and fails, and the
         // local holder remains.
         wyrssm_entry* e = wyrssm_get_entry("G1");
         wyrssm_lock_local(e);
         wyrssm_put_entry(e);
       },
       WYRSSM_VOTE_REJECT, WYRSSM_LOCK_LOCAL},
      {"the machine unloads (4)", "G1", [] { wyrssm_mark_unloading("G1"); }, WYRSSM_VOTE_REJECT,
       WYRSSM_LOCK_UNOWNED},
  };
  for (const Case& c : cases) {
    wyrssm_test::wyrssm_fakes again(1);
    SetUp();
    if (c.setup) c.setup();
    // The record "2 0 7 0 0" names node 2 as proposer, which is why an approved lock reads 2
    // afterwards although this is node 1.
    protocol lock(GVK_STATE_VALUE_CHANGE, {1, 2, 3}, {}, std::string("LOCK ") + c.group + " 2 0 7 0 0", 1, 2);
    // The lock is attempted in this voting phase, before approval, so a node that cannot take it
    // can still reject the whole protocol.
    wyrssm_gs_n_phase_cb(&lock.n_phase);
    ASSERT_EQ(1, the_gvk().count("vote")) << c.name;
    EXPECT_EQ(c.vote, the_gvk().of("vote")[0].value) << c.name;
    wyrssm_entry* e = wyrssm_get_entry("G1");
    EXPECT_EQ(c.locked_by, wyrssm_locked_by(e)) << c.name;
    wyrssm_put_entry(e);
  }
}

TEST_F(requests, LockAndUnlockOutcomesOnTheProposerAndTheOthers) {
  // A LOCK proposed by node 2 locks every node's entry for node 2, node 2's
  // own too; only the proposer sends RC with the request data.
  for (int me : {1, 2}) {
    wyrssm_test::wyrssm_fakes again(me);
    SetUp();
    protocol lock(GVK_STATE_VALUE_CHANGE, {1, 2, 3}, {}, "LOCK G1 2 4 33 0 0", 1, 2);
    // The order matters: the voting phase takes the lock, and approval then lets the proposer
    // report. Approval alone would not show the lock being taken.
    wyrssm_gs_n_phase_cb(&lock.n_phase);
    wyrssm_gs_approved_cb(&lock.approved);
    // Held through all the steps below and put back once at the end of the pass.
    wyrssm_entry* e = wyrssm_get_entry("G1");
    EXPECT_EQ(2, wyrssm_locked_by(e)) << me;
    EXPECT_EQ(me == 2 ? 1 : 0, queued_count("RC", "wyrsclsm")) << me;
    if (me == 2) {
      // The RC data is the LOCK text without its verb and group, so the cluster machine can match
      // it to the request.
      EXPECT_EQ("2 4 33 0 0", queued().back().data);
    }
    // The UNLOCK frees it everywhere; its proposer sends RC.
    protocol unlock(GVK_STATE_VALUE_CHANGE, {1, 2, 3}, {}, "UNLOCK G1  2 5 34 0 0", 1, 2);
    // UNLOCK needs no voting phase here; approval alone frees the lock.
    wyrssm_gs_approved_cb(&unlock.approved);
    EXPECT_EQ(WYRSSM_LOCK_UNOWNED, wyrssm_locked_by(e)) << me;
    // Counts add up over the pass: one RC for the LOCK and one for the UNLOCK make 2 on the
    // proposer, and 0 elsewhere.
    EXPECT_EQ(me == 2 ? 2 : 0, queued_count("RC", "wyrsclsm")) << me;
    // A rejected LOCK unlocks everywhere and its proposer answers 5.
    wyrssm_gs_n_phase_cb(&lock.n_phase);
    wyrssm_gs_rejected_cb(&lock.approved);
    EXPECT_EQ(WYRSSM_LOCK_UNOWNED, wyrssm_locked_by(e)) << me;
    // Ruling: a rejected UNLOCK is answered 5 too; the lock stays.
    wyrssm_gs_n_phase_cb(&lock.n_phase);
    wyrssm_gs_rejected_cb(&unlock.approved);
    // The LOCK just before took the lock again for node 2, and a rejected UNLOCK must not drop it.
    EXPECT_EQ(2, wyrssm_locked_by(e)) << me;
    wyrssm_put_entry(e);
    const auto r = replies();
    if (me == 2) {
      // One reply for each rejection, in order: handle 33 for the LOCK, then 34 for the UNLOCK.
      // The approved pair went to RC events and adds no reply here.
      ASSERT_EQ(2u, r.size());
      EXPECT_EQ(33, r[0].handle);
      EXPECT_EQ(5, r[0].rc);
      EXPECT_EQ(34, r[1].handle);
      EXPECT_EQ(5, r[1].rc);
    } else {
      EXPECT_TRUE(r.empty());
    }
  }
}

TEST_F(requests, PauseAndResumeChangeEveryNodeAndTheProposerWritesAndAnswers) {
  // Node 2 pauses node 3, seen on node 1 (not the proposer), node 2 (the
  // proposer) and node 3 (the paused node).
  for (int me : {1, 2, 3}) {
    wyrssm_test::wyrssm_fakes again(me);
    SetUp();
    // Stands in for the sending of state records and reports 0. Sender and manager are set up
    // afresh in each pass and taken down at its end, while that pass's fakes still exist.
    wyrs_state_manager::set_sender([](const wyrs_state_manager::records&) { return 0; });
    wyrs_state_manager::create();
    // Reads as: pause node 3, asked by node 2, instance 8, handle 51.
    protocol pause(GVK_STATE_VALUE_CHANGE, {1, 2, 3}, {}, "PAUSE 3 2 8 51 0 0", 1, 2);
    wyrssm_gs_approved_cb(&pause.approved);
    // The State value changes on each of the three nodes, while the Paused property below is
    // written by the proposer alone.
    EXPECT_EQ(2, the_hive().get_dword(node_key(3), L"State")) << me;
    EXPECT_EQ(me == 2 ? std::vector<std::wstring>{L"Property\\Nodes\\3|Paused"} : std::vector<std::wstring>{},
              g_cl.sets)
        << me;
    EXPECT_EQ(me == 2 ? 1u : 0u, replies().size()) << me;
    if (me == 2) {
      EXPECT_EQ(51, replies()[0].handle);
      EXPECT_EQ(0, replies()[0].rc);
    }
    // A second PAUSE finds it not up: 5050 by the proposer, nothing changed.
    wyrssm_gs_approved_cb(&pause.approved);
    // Folds both expectations into one: the proposer has its single earlier write (1 + 0), another
    // node has none (0 + 1). A second write anywhere would make it 2.
    EXPECT_EQ(1u, g_cl.sets.size() + (me == 2 ? 0 : 1)) << me;
    if (me == 2) {
      ASSERT_EQ(1u, replies().size()) << "the same record is answered once";
    }
    // A new instance and handle, 9 and 52, are needed to see the refusal, since a repeat of record
    // 8 gets no further reply.
    protocol pause2(GVK_STATE_VALUE_CHANGE, {1, 2, 3}, {}, "PAUSE 3 2 9 52 0 0", 1, 2);
    wyrssm_gs_approved_cb(&pause2.approved);
    if (me == 2) {
      ASSERT_EQ(2u, replies().size());
      EXPECT_EQ(5050, replies()[1].rc);
    }
    // RESUME: State 0 everywhere, Paused deleted by the proposer, the
    // resumed node alone resumes itself in MSCS; in-sync group machines hear
    // NODE_RESUME.
    protocol resume(GVK_STATE_VALUE_CHANGE, {1, 2, 3}, {}, "RESUME 3 2 10 53 0 0", 1, 2);
    wyrssm_gs_approved_cb(&resume.approved);
    EXPECT_EQ(0, the_hive().get_dword(node_key(3), L"State")) << me;
    // The path recorded for the delete ends in a backslash, unlike the one for the write, and the
    // comparison is by exact text.
    EXPECT_EQ(me == 2 ? std::vector<std::wstring>{L"Property\\Nodes\\3\\|Paused"} : std::vector<std::wstring>{},
              g_cl.deletes)
        << me;
    EXPECT_EQ(me == 3 ? 1 : 0, g_cl.resumes) << me;
    EXPECT_EQ(1, queued_count("NODE_RESUME", "G1")) << me;
    EXPECT_EQ(0, queued_count("NODE_RESUME", "G2")) << me;
    // A RESUME of an up node: 5058.
    protocol resume2(GVK_STATE_VALUE_CHANGE, {1, 2, 3}, {}, "RESUME 3 2 11 54 0 0", 1, 2);
    wyrssm_gs_approved_cb(&resume2.approved);
    if (me == 2) {
      // The proposer's replies in order: 51 with 0, 52 with 5050, 53 with 0 and 54 with 5058.
      ASSERT_EQ(4u, replies().size());
      EXPECT_EQ(0, replies()[2].rc);
      EXPECT_EQ(5058, replies()[3].rc);
    } else {
      EXPECT_TRUE(replies().empty());
    }
    // Still one at most: the refused second RESUME must not resume the node again.
    EXPECT_EQ(me == 3 ? 1 : 0, g_cl.resumes) << me;
    wyrs_state_manager::destroy();
    wyrs_state_manager::set_sender(nullptr);
  }
}

TEST_F(requests, APauseOfADownNodeChangesNothingAnywhere) {
  for (int me : {1, 2}) {
    wyrssm_test::wyrssm_fakes again(me);
    SetUp();
    wyrs_state_manager::set_sender([](const wyrs_state_manager::records&) { return 0; });
    wyrs_state_manager::create();
    the_hive().dword(node_key(3), L"State", 1);
    // Node 3 is down and so is missing from the members {1, 2}. The check must come from its State
    // value of 1, which has to survive: writing 2 would turn a dead node into a paused one.
    protocol pause(GVK_STATE_VALUE_CHANGE, {1, 2}, {}, "PAUSE 3 2 8 61 0 0", 1, 2);
    wyrssm_gs_approved_cb(&pause.approved);
    EXPECT_EQ(1, the_hive().get_dword(node_key(3), L"State")) << me;
    EXPECT_TRUE(g_cl.sets.empty()) << me;
    // The refusal comes from the proposer alone, though each node sees the same approved protocol.
    EXPECT_EQ(me == 2 ? 1u : 0u, replies().size()) << me;
    if (me == 2) {
      EXPECT_EQ(5050, replies()[0].rc);
    }
    wyrs_state_manager::destroy();
    wyrs_state_manager::set_sender(nullptr);
  }
}

TEST_F(requests, ACollisionOfThisNodesProposalOrMessageGoesBackToTheClusterMachine) {
  struct Case {
    gvk_request_t type;
    std::string text;
    const char* event;
    const char* data;
  };
  // A state change gets an event named after its verb, and the data loses that verb. A message
  // gets plain COLLIDE and keeps its whole text, since the verb is not in the event name.
  const Case cases[] = {
      {GVK_STATE_VALUE_CHANGE, "LOCK G1 1 2 3 0 0", "COLLIDE_LOCK", "G1 1 2 3 0 0"},
      {GVK_STATE_VALUE_CHANGE, "UNLOCK G1 1 2 3 0 0", "COLLIDE_UNLOCK", "G1 1 2 3 0 0"},
      {GVK_STATE_VALUE_CHANGE, "PAUSE 2 1 2 3 0 0", "COLLIDE_PAUSE", "2 1 2 3 0 0"},
      {GVK_STATE_VALUE_CHANGE, "RESUME 2 1 2 3 0 0", "COLLIDE_RESUME", "2 1 2 3 0 0"},
      {GVK_PROVIDER_MESSAGE, "GROUP_ONLINE G1 NULL 1 2 3 0 0", "COLLIDE", "GROUP_ONLINE G1 NULL 1 2 3 0 0"},
  };
  for (const Case& c : cases) {
    wyrssm_test::clear_queued();
    // A writable copy, because the request structures take a non-const pointer; it must live until
    // the callback returns.
    std::string text = c.text;
    gvk_state_change_request_t state{};
    // The length includes the terminating zero: "LOCK G1 1 2 3 0 0" has 17 characters, so 18.
    state.gs_state_value.gs_length = static_cast<int32_t>(text.size() + 1);
    state.gs_state_value.gs_state = text.data();
    gvk_message_request_t message{};
    message.gs_message.gs_length = static_cast<int32_t>(text.size() + 1);
    message.gs_message.gs_message = text.data();
    gvk_delayed_error_notification_t n{};
    n.gs_protocol_type = c.type;
    n.gs_delayed_return_code = 16;
    // The failing request is an untyped pointer whose meaning depends on gs_protocol_type, so the
    // two must agree.
    n.gs_failing_request = c.type == GVK_PROVIDER_MESSAGE ? static_cast<void*>(&message) : &state;
    wyrssm_gs_delayed_error_cb(&n);
    ASSERT_EQ(1u, queued().size()) << c.event;
    EXPECT_EQ(c.event, queued()[0].event);
    EXPECT_EQ("wyrsclsm", queued()[0].machine);
    EXPECT_EQ(c.data, queued()[0].data);
  }
  // The cluster machine sends each again with the same text.
  run(wyrsclsm_handle_collide_lock, "COLLIDE_LOCK", "G1 1 2 3 0 0");
  run(wyrsclsm_handle_collide_unlock, "COLLIDE_UNLOCK", "G1 1 2 3 0 0");
  run(wyrsclsm_handle_collide_pause, "COLLIDE_PAUSE", "2 1 2 3 0 0");
  run(wyrsclsm_handle_collide_resume, "COLLIDE_RESUME", "2 1 2 3 0 0");
  run(wyrsclsm_handle_collide, "COLLIDE", "GROUP_ONLINE G1 NULL 1 2 3 0 0");
  std::vector<std::string> texts;
  for (const auto& c : the_gvk().of("state")) texts.push_back(c.text);
  // The verb is back in front and the numbers 1 2 3 are unchanged: the retry carries the same
  // node, instance and handle, not a new record.
  EXPECT_EQ((std::vector<std::string>{"LOCK G1 1 2 3 0 0", "UNLOCK G1 1 2 3 0 0", "PAUSE 2 1 2 3 0 0",
                                      "RESUME 2 1 2 3 0 0"}),
            texts);
  ASSERT_EQ(1, the_gvk().count("message"));
  EXPECT_EQ("GROUP_ONLINE G1 NULL 1 2 3 0 0", the_gvk().of("message")[0].text);
}

// ---- provider messages -----------------------------------------------------------

TEST_F(requests, AProviderMessageReachesOnlyTheMachineItsEventIsFor) {
  struct Case {
    const char* text;
    const char* machine;  // where it is queued; null: nowhere
    const char* data;
  };
  // A message reads event, machine, data. Both event and machine must fit: GROUP_START goes to
  // cf_sm with the group as data, while the same event addressed to G1 is dropped.
  const Case cases[] = {
      {"GROUP_START cf_sm G9 1 2 3 0 0", "cf_sm", "G9 1 2 3 0 0"},
      {"GROUP_DELETE cf_sm G9 1 2 3 0 0", "cf_sm", "G9 1 2 3 0 0"},
      {"GROUP_ONLINE G1 NULL 1 2 3 0 0", "G1", "NULL 1 2 3 0 0"},
      {"GROUP_OFFLINE G1 1 2 3 0 0", "G1", "1 2 3 0 0"},
      {"GROUP_MOVE G1 2 1 2 3 0 0", "G1", "2 1 2 3 0 0"},
      {"GROUP_FAILED G1 1 2 0 0 0", "G1", "1 2 0 0 0"},
      {"GROUP_RESET G1 0", "G1", "0"},
      {"RESOURCE_ONLINE G1 {R1} 1 2 3 0 0", "G1", "{R1} 1 2 3 0 0"},
      {"RESOURCE_OFFLINE G1 {R1} 1 2 3 0 0", "G1", "{R1} 1 2 3 0 0"},
      {"RESOURCE_FAIL G1 {R1} 1 2 3 0 0", "G1", "{R1} 1 2 3 0 0"},
      {"RC wyrsclsm 2 5 9 0 0", "wyrsclsm", "2 5 9 0 0"},
      {"TIMESERVRESET wyrstssm 2", "wyrstssm", "2"},
      // A group machine not in sync here: dropped here (delivered where it is).
      {"GROUP_ONLINE G2 NULL 1 2 3 0 0", nullptr, nullptr},
      // Mended: any event went to any machine.
      {"SHUTDOWN cf_sm", nullptr, nullptr},
      {"SHUTDOWN GS_SM", nullptr, nullptr},
      {"GROUP_START G1 1 2 3 0 0", nullptr, nullptr},
      {"GROUP_ONLINE cf_sm NULL 1 2 3 0 0", nullptr, nullptr},
      {"RC cf_sm 2 5 9 0 0", nullptr, nullptr},
      {"TIMESERVRESET wyrsclsm 2", nullptr, nullptr},
      {"INITIALIZED wyrsclsm", nullptr, nullptr},
      {"GET_APPROVED G1", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    wyrssm_test::clear_queued();
    // Proposed by node 2 and received on node 1, so a dropped message brings no reply from this
    // node, as checked after the loop.
    protocol m(GVK_PROVIDER_MESSAGE, {1, 2, 3}, {}, c.text, 1, 2);
    // A message that is dropped must end quietly too, without an exception leaving the callback.
    EXPECT_NO_THROW(wyrssm_gs_approved_cb(&m.approved)) << c.text;
    const auto q = queued();
    if (!c.machine) {
      EXPECT_TRUE(q.empty()) << c.text;
      continue;
    }
    ASSERT_EQ(1u, q.size()) << c.text;
    EXPECT_EQ(c.machine, q[0].machine) << c.text;
    EXPECT_EQ(c.data, q[0].data) << c.text;
  }
  EXPECT_TRUE(replies().empty());
}

TEST_F(requests, AMessageForAMachineNobodyHasIsAnsweredByItsProposer) {
  struct Case {
    const char* text;
    int handle;  // 0: no answer
    int rc;
  };
  // For "GROUP_ONLINE G7 NULL 1 70 71 0 0" the data is "NULL 1 70 71 0 0"; skipping NULL leaves
  // node 1, instance 70 and handle 71. Taking the record from the wrong word would answer another
  // handle. Group requests get 5013, resource requests 5007.
  const Case cases[] = {
      // The request data after the data's first word.
      {"GROUP_ONLINE G7 NULL 1 70 71 0 0", 71, 5013},
      {"GROUP_MOVE G7 2 1 72 73 0 0", 73, 5013},
      // The whole data.
      {"GROUP_OFFLINE G7 1 74 75 0 0", 75, 5013},
      {"RESOURCE_ONLINE G7 {R7} 1 76 77 0 0", 77, 5007},
      {"RESOURCE_OFFLINE G7 {R7} 1 78 79 0 0", 79, 5007},
      {"RESOURCE_FAIL G7 {R7} 1 80 81 0 0", 81, 5007},
      {"GROUP_FAILED G7 1 82 0 0 0", 0, 0},
      {"BOGUS G7 1 83 84 0 0", 0, 0},
  };
  // The texts name node 1 in both passes; with proposer 2 this node must stay silent, so the node
  // number in the text is not enough to make it answer.
  for (int proposer : {1, 2}) {
    for (const Case& c : cases) {
      wyrssm_test::wyrssm_fakes again(1);
      SetUp();
      protocol m(GVK_PROVIDER_MESSAGE, {1, 2, 3}, {}, c.text, 1, proposer);
      wyrssm_gs_approved_cb(&m.approved);
      const auto r = replies();
      EXPECT_TRUE(queued().empty()) << c.text;
      // Handle 0 covers GROUP_FAILED, which has no requester, and BOGUS, which gets no answer
      // although its text carries handle 84.
      if (proposer != 1 || !c.handle) {
        EXPECT_TRUE(r.empty()) << c.text << " from " << proposer;
        continue;
      }
      ASSERT_EQ(1u, r.size()) << c.text;
      EXPECT_EQ(c.handle, r[0].handle) << c.text;
      EXPECT_EQ(c.rc, r[0].rc) << c.text;
    }
  }
}

}  // namespace
