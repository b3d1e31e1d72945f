// The SYNC, GET and GIVE handlers as the router calls them on one node: the
// ownership record in the entry table, the owner record in the hive (a map
// behind the Microsoft library's pointers), the votes (the group-services
// seam) and the events, which reach a stand-in machine of the group in
// this process's engine.
#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../../wyrslib/tests/wyrsse_test_support.h"
#include "wyrssm_binding.h"
#include "wyrssm_gs.h"
#include "wyrssm_names.h"
#include "wyrssm_os.h"
#include "wyrssm_ownership.h"
#include "wyrssm_propose.h"

namespace {

// ---- the hive below the cluster root: path|value -> text -------------------

std::mutex g_hive_lock;
// Built on first use. fake_set and owner_record take g_hive_lock around it, since handlers may run
// on a thread other than the test's.
std::map<std::wstring, std::wstring>& hive() {
  static std::map<std::wstring, std::wstring> h;
  return h;
}
// The handle is a heap string with the subkey's path, which fake_set uses as the first half of the
// map key. The parent key is ignored, so the path has to be complete from the cluster root.
LONG WINAPI fake_open(HKEY, LPCWSTR sub, REGSAM, PHKEY out) {
  *out = reinterpret_cast<HKEY>(new std::wstring(sub));
  return 0;
}
// Frees the string fake_open made, so each handle may be closed once and not used afterwards.
LONG WINAPI fake_close(HKEY k) {
  delete reinterpret_cast<std::wstring*>(k);
  return 0;
}
// The size is in bytes and includes the terminator, which is dropped: a stored "2" arrives as two
// characters and is kept as one.
DWORD WINAPI fake_set(HKEY k, LPCWSTR name, DWORD, const BYTE* data, DWORD size) {
  std::lock_guard<std::mutex> hold(g_hive_lock);
  hive()[*reinterpret_cast<std::wstring*>(k) + L"|" + name] =
      std::wstring(reinterpret_cast<const wchar_t*>(data), size / sizeof(wchar_t) - 1);
  return 0;
}
// Reads fail and the enumeration next to it yields no subkey, so nothing the handlers do can
// depend on stored values. What they write is seen only through owner_record.
LONG WINAPI fake_query(HKEY, LPCWSTR, LPDWORD, LPBYTE, LPDWORD) { return 2; }
LONG WINAPI fake_enum(HKEY, DWORD, LPWSTR, LPDWORD, PFILETIME) { return 259; }

// The map compares exactly, so the path must match what the handlers open, down to the upper-case
// root and the trailing backslash. "(none)" tells a record never written from a written "-1".
std::wstring owner_record(const char* group) {
  std::lock_guard<std::mutex> hold(g_hive_lock);
  auto it = hive().find(L"TALLOWMERE\\State\\Groups\\" + wyrssm_widen(group) + L"\\|Node");
  return it == hive().end() ? L"(none)" : it->second;
}

// ---- the group-services seam ------------------------------------------------

struct vote {
  int value;
  std::string message;
};
// Guards the votes and the proposal count, because a proposing thread can add to them while the
// test looks.
std::mutex g_votes_lock;
std::vector<vote> g_votes;
int g_proposals = 0;

// The message is copied by its length and not as a C string, since an ownership record contains
// zero bytes. A vote without a message is kept with an empty one.
int32_t fake_vote(int32_t, int32_t value, const gvk_state_value_t*, const gvk_provider_message_t* m, int32_t) {
  std::lock_guard<std::mutex> hold(g_votes_lock);
  g_votes.push_back({value, m && m->gs_message ? std::string(m->gs_message, m->gs_length) : std::string()});
  return 0;
}
// Only counts the proposal and reports success. No protocol follows; the tests deliver phases and
// outcomes by calling the handlers themselves.
int32_t fake_change(int32_t, const gvk_state_change_request_t*) {
  std::lock_guard<std::mutex> hold(g_votes_lock);
  ++g_proposals;
  return 0;
}
// Thrown on the test's thread, the exception ends as one failed test, where a real exit would end
// the whole test program.
[[noreturn]] void throwing_exit(int status) { throw std::runtime_error("fatal exit " + std::to_string(status)); }

// Starts from the current table, so calls not replaced here keep their behaviour.
wyrssm_os with_fakes() {
  wyrssm_os os = wyrssm_os_current();
  os.gvk_vote = fake_vote;
  os.gvk_change_state_value = fake_change;
  os.exit_process = throwing_exit;
  // Shortens the waits of the code under test to a tenth.
  os.time_divisor = 10;
  return os;
}

// A machine of the group that only records which event came.
const char kStandIn[] =
    "beginmachine name = g\n"
    "eventgroup = all\n"
    "  event = SYNC_APPROVED -> sync_approved\n"
    "  event = SYNC_COLLIDE -> sync_collide\n"
    "  event = NODEUP -> nodeup\n"
    "  event = GET_START -> get_start\n"
    "  event = GET_START_MINE -> get_start_mine\n"
    "  event = GET_APPROVED -> get_approved\n"
    "  event = GET_DENIED -> get_denied\n"
    "  event = GET_COLLIDE -> get_collide\n"
    "endeventgroup\n"
    "beginstate name = idle\n  action = waitevent\n  eventgroup = all\nendstate\n"
    "beginstate name = sync_approved\n  action = waitevent\n  eventgroup = all\nendstate\n"
    "beginstate name = sync_collide\n  action = waitevent\n  eventgroup = all\nendstate\n"
    "beginstate name = nodeup\n  action = waitevent\n  eventgroup = all\nendstate\n"
    "beginstate name = get_start\n  action = waitevent\n  eventgroup = all\nendstate\n"
    "beginstate name = get_start_mine\n  action = waitevent\n  eventgroup = all\nendstate\n"
    "beginstate name = get_approved\n  action = waitevent\n  eventgroup = all\nendstate\n"
    "beginstate name = get_denied\n  action = waitevent\n  eventgroup = all\nendstate\n"
    "beginstate name = get_collide\n  action = waitevent\n  eventgroup = all\nendstate\n"
    "endmachine\n";

class handlers : public wyrsse_test::Engine {
 protected:
  // Being a member, the override is in place before SetUp starts the engine and lasts until after
  // TearDown has stopped it.
  wyrssm_os_override os_{with_fakes()};
  void SetUp() override {
    Engine::SetUp();
    // This process is node 1, so a notice from node 1 is its own proposal and one from node 2 is
    // foreign.
    wyrssm_gs_set_my_node(1);
    wy_MSClusterRegOpenKey = fake_open;
    wy_MSClusterRegCloseKey = fake_close;
    wy_MSClusterRegSetValue = fake_set;
    wy_MSClusterRegQueryValue = fake_query;
    wy_MSClusterRegEnumKey = fake_enum;
    // Only has to be non-null; fake_open does not look at it.
    wyrssm_g().ms_root = reinterpret_cast<HKEY>(this);
    hive().clear();
    g_votes.clear();
    g_proposals = 0;
    // Loaded under the group's name, because the handlers address their events to the machine
    // called like the group.
    ASSERT_EQ(SM_LoadStateMachine(wyrsse_test::write_smd("g.smd", kStandIn).c_str(), "G1"), 0);
    // The machine enters its first state on its own thread.
    ASSERT_TRUE(wyrsse_test::eventually([] { return wyrsse_test::state_of("G1") == "idle"; }));
    wyrssm_table_guard hold;
    // The entry starts without a record, which means not in sync; a test that needs a synced node
    // calls sync_entry.
    wyrssm_add_entry("G1", WYRSSM_KIND_GROUP);
  }
  void TearDown() override {
    wyrssm_entry_table_clear();
    wy_MSClusterRegOpenKey = nullptr;
    wy_MSClusterRegCloseKey = nullptr;
    wy_MSClusterRegSetValue = nullptr;
    wy_MSClusterRegQueryValue = nullptr;
    wy_MSClusterRegEnumKey = nullptr;
    wyrssm_g().ms_root = nullptr;
    Engine::TearDown();
  }
  // Puts a record into G1's entry (in sync).
  static void sync_entry(const gostate& g) {
    wyrssm_entry* e = wyrssm_get_entry("G1");
    {
      wyrssm_table_guard hold;
      // The pointer is overwritten without freeing, so this is for an entry that has no record
      // yet. The copy is made under the guard, so no other thread sees a half-filled record.
      e->state = static_cast<gostate*>(malloc(sizeof(gostate)));
      *e->state = g;
    }
    wyrssm_put_entry(e);
  }
  // Returns a copy taken under the guard, so the caller can compare at leisure. False means there
  // is no such entry or that it is not in sync, and out is then left untouched.
  static bool record_of(const char* name, gostate* out) {
    wyrssm_entry* e = wyrssm_get_entry(name);
    bool have = false;
    {
      wyrssm_table_guard hold;
      if (e && e->state) {
        *out = *e->state;
        have = true;
      }
    }
    if (e) wyrssm_put_entry(e);
    return have;
  }
  static std::vector<int> synced(const gostate& g) { return std::vector<int>(g.synced_node, g.synced_node + 8); }
  // Expects the entry to exist, as the pointer is used unchecked.
  static int get_pending(const char* name) {
    wyrssm_entry* e = wyrssm_get_entry(name);
    int p;
    {
      wyrssm_table_guard hold;
      p = e->get_pending;
    }
    wyrssm_put_entry(e);
    return p;
  }

  // A notification of a protocol proposed by node, with a provider message.
  struct notice {
    // The notifications point at the proposal and the message in the same object, so a notice must
    // stay where it was built and must not be copied. Message bytes passed in are not copied
    // either and have to outlive it.
    gvk_proposal_t proposal{};
    gvk_provider_message_t message{};
    gvk_n_phase_notification_t n_phase{};
    gvk_approved_notification_t outcome{};
    gvk_delayed_error_notification_t collided{};
    notice(int node, const void* data = nullptr, int length = 0) {
      proposal.gs_proposed_by.gs_node_number = static_cast<int16_t>(node);
      // Without data the proposal's message pointer stays null, which is how a protocol without a
      // provider message looks to a handler.
      if (data) {
        message.gs_length = length;
        message.gs_message = const_cast<char*>(static_cast<const char*>(data));
        proposal.gs_provider_message = &message;
      }
      n_phase.gs_proposal = &proposal;
      outcome.gs_proposal = &proposal;
    }
  };
  // Looks the handlers up by protocol word, as the router does. The tests use the result
  // unchecked, so the word must be a known one.
  static const wyrssm_state_protocol* word(const char* w) { return wyrssm_find_state_protocol(w); }
};

TEST_F(handlers, ASyncRejectedByAVoterLeavesNoNodeListingTheProposer) {
  // The record lists only node 1 as synced, so a later entry for node 2 can come only from the
  // protocol under test.
  gostate mine = wyrssm_default_gostate(1);
  mine.owner = 1;
  sync_entry(mine);
  notice n(2);
  word("SYNC")->n_phase(&n.n_phase, "G1");
  ASSERT_EQ(g_votes.size(), 1u);
  EXPECT_EQ(g_votes[0].value, WYRSSM_VOTE_APPROVE);
  ASSERT_EQ(g_votes[0].message.size(), sizeof(gostate));
  gostate sent;
  // Copied out of the string, whose bytes need not be aligned for a record.
  memcpy(&sent, g_votes[0].message.data(), sizeof sent);
  EXPECT_EQ(synced(sent), (std::vector<int>{1, 2, -1, -1, -1, -1, -1, -1}));  // the vote carries it
  gostate now;
  ASSERT_TRUE(record_of("G1", &now));
  EXPECT_EQ(synced(now), (std::vector<int>{1, -1, -1, -1, -1, -1, -1, -1}));  // the record does not

  word("SYNC")->rejected(&n.outcome, "G1");  // another voter rejected it
  ASSERT_TRUE(record_of("G1", &now));
  EXPECT_EQ(synced(now), (std::vector<int>{1, -1, -1, -1, -1, -1, -1, -1}));
  EXPECT_EQ(wyrsse_test::state_of("G1"), "idle");

  // Only the approved outcome writes the proposer into the record. Doing it at vote time would
  // leave node 2 listed after the rejection above.
  word("SYNC")->approved(&n.outcome, "G1");  // a SYNC of node 2 that passes
  ASSERT_TRUE(record_of("G1", &now));
  EXPECT_EQ(synced(now), (std::vector<int>{1, 2, -1, -1, -1, -1, -1, -1}));
  EXPECT_TRUE(wyrsse_test::eventually([] { return wyrsse_test::state_of("G1") == "nodeup"; }));
}

TEST_F(handlers, OwnSyncTakesExactlyOneRecord) {
  struct row {
    const char* name;
    int length;  // of the message; 0 none
    const char* state;
    bool in_sync;
  };
  const row rows[] = {
      {"no message: the first node's record", 0, "sync_approved", true},
      {"a 60-byte message collides", 60, "sync_collide", false},
      {"a 72-byte message collides", 72, "sync_collide", false},
      {"a record", 68, "sync_approved", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    {
      wyrssm_table_guard hold;
      // Removing and adding the entry again drops its record, so each row starts out of sync
      // whatever the row before left.
      wyrssm_remove_entry(wyrssm_find_entry("G1"));
      wyrssm_add_entry("G1", WYRSSM_KIND_GROUP);
    }
    // Two rows expect sync_approved and two sync_collide, so the machine is first moved elsewhere.
    // Otherwise the wait below could be met by the state of the previous row.
    SM_ACTQueueEvent("GET_DENIED", "G1", nullptr, 0, 0);  // any state but the ones looked for
    ASSERT_TRUE(wyrsse_test::eventually([] { return wyrsse_test::state_of("G1") == "get_denied"; }));
    std::string bytes(r.length, '\0');
    gostate sent = wyrssm_default_gostate(2);
    sent.owner = 2;
    sent.locked_by = 3;
    sent.synced_node[1] = 1;
    // The shorter of the two sizes is copied: 60 bytes give a cut record, 72 a whole one followed
    // by four zero bytes, and 0 copies nothing.
    memcpy(bytes.data(), &sent, std::min<size_t>(bytes.size(), sizeof sent));
    // A row of length 0 passes no data, so the proposal has no message at all, as when no synced
    // node had a record to send.
    notice n(1, r.length ? bytes.data() : nullptr, r.length);
    word("SYNC")->approved(&n.outcome, "G1");
    EXPECT_TRUE(wyrsse_test::eventually([&] { return wyrsse_test::state_of("G1") == r.state; }));
    gostate now;
    EXPECT_EQ(record_of("G1", &now), r.in_sync);
    if (r.in_sync && r.length == 68) {
      // Owned by 2, locked by 3: owner 2 in the record and the hive, the
      // entry locked for node 3.
      EXPECT_EQ(now.owner, 2);
      EXPECT_EQ(owner_record("G1"), L"2");
      wyrssm_entry* e = wyrssm_get_entry("G1");
      EXPECT_EQ(wyrssm_locked_by(e), 3);
      wyrssm_put_entry(e);
    } else if (r.in_sync) {
      // With no record received the node makes its own: no owner, unlocked, itself as the only
      // synced node, and the hive is written to match.
      EXPECT_EQ(now.owner, -1);
      EXPECT_EQ(now.locked_by, WYRSSM_LOCK_UNOWNED);
      EXPECT_EQ(synced(now), (std::vector<int>{1, -1, -1, -1, -1, -1, -1, -1}));
      EXPECT_EQ(owner_record("G1"), L"-1");
    }
  }
}

TEST_F(handlers, GetPhaseOneVotesOnlyWhereItCannotReachTheMachine) {
  notice mine(1), other(2);
  // A node without a record has nothing to object with and no state to protect, so the handler
  // approves at once and leaves no vote pending.
  word("GET")->n_phase(&other.n_phase, "G1");  // not in sync: approve
  ASSERT_EQ(g_votes.size(), 1u);
  EXPECT_EQ(g_votes[0].value, WYRSSM_VOTE_APPROVE);
  EXPECT_EQ(get_pending("G1"), 0);

  sync_entry(wyrssm_default_gostate(1));
  word("GET")->n_phase(&mine.n_phase, "G1");  // in sync: the machine votes
  EXPECT_EQ(g_votes.size(), 1u);
  // The vote count has not moved. The pending mark records that a vote is still owed by the
  // machine.
  EXPECT_EQ(get_pending("G1"), 1);
  EXPECT_TRUE(wyrsse_test::eventually([] { return wyrsse_test::state_of("G1") == "get_start_mine"; }));

  // A group whose machine is not loaded: the event cannot be queued.
  {
    wyrssm_table_guard hold;
    wyrssm_add_entry("G9", WYRSSM_KIND_GROUP);
  }
  wyrssm_entry* e = wyrssm_get_entry("G9");
  {
    // Filled by hand because sync_entry serves G1 only. The record makes the handler try the
    // machine instead of approving at once.
    wyrssm_table_guard hold;
    e->state = static_cast<gostate*>(malloc(sizeof(gostate)));
    *e->state = wyrssm_default_gostate(1);
  }
  wyrssm_put_entry(e);
  word("GET")->n_phase(&other.n_phase, "G9");
  ASSERT_EQ(g_votes.size(), 2u);
  // No machine could ever cast this vote, so the handler rejects by itself and takes the pending
  // mark back.
  EXPECT_EQ(g_votes[1].value, WYRSSM_VOTE_REJECT);
  EXPECT_EQ(get_pending("G9"), 0);
}

TEST_F(handlers, GetAndGiveOutcomes) {
  notice other(2);
  word("GET")->approved(&other.outcome, "G1");  // not in sync: the hive only
  EXPECT_EQ(owner_record("G1"), L"2");
  gostate now;
  EXPECT_FALSE(record_of("G1", &now));
  // The absence of an event cannot be waited for, so the machine gets a moment in which a wrongly
  // sent one would have moved it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(wyrsse_test::state_of("G1"), "idle");

  sync_entry(wyrssm_default_gostate(1));
  word("GET")->approved(&other.outcome, "G1");
  ASSERT_TRUE(record_of("G1", &now));
  // The new owner is the node that proposed the GET, taken from the notification.
  EXPECT_EQ(now.owner, 2);
  EXPECT_TRUE(wyrsse_test::eventually([] { return wyrsse_test::state_of("G1") == "get_approved"; }));

  // The owner's GIVE clears the owner in the record and in the hive alike.
  word("GIVE")->approved(&other.outcome, "G1");
  ASSERT_TRUE(record_of("G1", &now));
  EXPECT_EQ(now.owner, -1);
  EXPECT_EQ(owner_record("G1"), L"-1");

  word("GET")->rejected(&other.outcome, "G1");
  EXPECT_TRUE(wyrsse_test::eventually([] { return wyrsse_test::state_of("G1") == "get_denied"; }));
  word("GET")->collided(&other.collided, "G1");
  EXPECT_TRUE(wyrsse_test::eventually([] { return wyrsse_test::state_of("G1") == "get_collide"; }));
}

TEST_F(handlers, AGetWaitingToBeProposedRejectsTheForeignGetOfItsGroup) {
  sync_entry(wyrssm_default_gostate(1));
  // With the event reset, wyrsgssm_get has to wait before it can propose.
  wyrssm_submission_event_reset();  // a protocol of the group runs
  SmActionContext ctx{};
  char name[] = "G1";
  ctx.machine_name = name;
  std::thread proposer([&] { wyrsgssm_get(&ctx); });
  // The running protocol is another node's GET of G1, waiting for the vote
  // of this node's machine, which is the proposing thread.
  notice other(2);
  word("GET")->n_phase(&other.n_phase, "G1");
  // The vote can come only once both the proposer waits and the foreign GET has arrived, in either
  // order, so it is polled for and not expected at once.
  EXPECT_TRUE(wyrsse_test::eventually(
      [] {
        std::lock_guard<std::mutex> hold(g_votes_lock);
        return !g_votes.empty();
      },
      5000));
  {
    std::lock_guard<std::mutex> hold(g_votes_lock);
    // One rejection and no proposal yet. Without this vote both would wait for ever: the foreign
    // GET for this node's vote, and the thread that would cast it for the foreign GET to end.
    ASSERT_EQ(g_votes.size(), 1u);
    EXPECT_EQ(g_votes[0].value, WYRSSM_VOTE_REJECT);
    EXPECT_EQ(g_proposals, 0);
  }
  EXPECT_EQ(get_pending("G1"), 0);
  wyrssm_submission_event_set();  // that protocol ended (rejected)
  // The thread uses ctx and name by reference, so it must end before they go out of scope. After
  // the join the proposal count can be read without the lock.
  proposer.join();
  EXPECT_EQ(g_proposals, 1);
}

}  // namespace
