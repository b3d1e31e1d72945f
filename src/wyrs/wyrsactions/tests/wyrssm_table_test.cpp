// The entry table, the group entry locks, the return codes and the
// binding of the Microsoft library.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "qdwin/errors.h"
#include "qdwin/library.h"
#include "qdtest.h"
#include "wyrssm_fakes.h"
#include "wyrssm_rc.h"

using namespace wyrssm_test;

namespace {

// A kind-3 entry in sync (its record laid), owned by owner.
wyrssm_entry* synced_group(const char* name, int owner = -1, std::initializer_list<int> synced = {1}) {
  wyrssm_table_guard hold;
  wyrssm_entry* e = wyrssm_add_entry(name, WYRSSM_KIND_GROUP);
  e->state = static_cast<gostate*>(calloc(1, sizeof(gostate)));
  e->state->owner = owner;
  e->state->locked_by = WYRSSM_LOCK_UNOWNED;
  for (int& s : e->state->synced_node) s = -1;
  int i = 0;
  for (int n : synced) e->state->synced_node[i++] = n;
  e->unowned = owner == -1;
  return e;
}

}  // namespace

TEST(WyrssmTable, LoadCommandsAndMachineNames) {
  struct row {
    const char* dir;
    const char* name;
    const char* file;
    const char* command;
  } rows[] = {
      {"/i/smd/", "GS_SM", nullptr, "load /i/smd/GS_SM"},
      {"/i/my smd/", "GS_SM", nullptr, "load \"/i/my smd/GS_SM\""},
      {"/i/smd/", "GS_SM", "wyrsgssm.smd", "load -n GS_SM /i/smd/wyrsgssm.smd"},
      {"/i/my smd/", "GS_SM", "wyrsgssm.smd", "load -n GS_SM \"/i/my smd/wyrsgssm.smd\""},
      {"/i/smd/", "{0a1b-2c}", "wyrsgosm.smd", "load -n {0a1b-2c} /i/smd/wyrsgosm.smd"},
      // Names that would change the command: nothing is sent.
      {"/i/smd/", "a b", "x.smd", ""},
      {"/i/smd/", "a;unload", "x.smd", ""},
      {"/i/smd/", "a\"b", "x.smd", ""},
      {"/i/smd/", "", "x.smd", ""},
  };
  for (const row& r : rows) {
    wyrssm_set_smd_directory(r.dir);
    EXPECT_EQ(r.command, wyrssm_load_command(r.name, r.file)) << r.name << " in " << r.dir;
  }
  EXPECT_TRUE(wyrssm_valid_machine_name(std::string(250, 'a').c_str()));
  EXPECT_FALSE(wyrssm_valid_machine_name(std::string(251, 'a').c_str()));
}

TEST(WyrssmTable, LoadingAndUnloading) {
  wyrssm_fakes fakes;
  wyrssm_set_smd_directory("/nowhere/smd/");
  // No engine answers: the load's entry goes again and gives its count back.
  EXPECT_EQ(0, wyrssm_init_count());
  EXPECT_NE(0, wyrssm_load_machine("GS_SM", WYRSSM_KIND_GS, "wyrsgssm.smd"));
  {
    wyrssm_table_guard hold;
    EXPECT_EQ(0, wyrssm_entry_exists("GS_SM"));
  }
  EXPECT_EQ(0, wyrssm_init_count());
  // An invalid name sends nothing.
  EXPECT_EQ(-1, wyrssm_load_machine("a b", WYRSSM_KIND_GROUP, "wyrsgosm.smd"));
  EXPECT_EQ(-1, wyrssm_unload_machine("a;b"));
  // A name already loaded sends nothing and gives 0.
  {
    wyrssm_table_guard hold;
    wyrssm_add_entry("wyrsclsm", WYRSSM_KIND_CLUSTER);
  }
  EXPECT_EQ(0, wyrssm_load_machine("wyrsclsm", WYRSSM_KIND_CLUSTER, "wyrsclsm.smd"));
  // Two references: one unload (its send fails, the entry still drops the
  // load's reference) leaves it; the last put frees it.
  wyrssm_entry* e = wyrssm_get_entry("wyrsclsm");
  ASSERT_NE(nullptr, e);
  EXPECT_NE(0, wyrssm_unload_machine("wyrsclsm"));
  {
    wyrssm_table_guard hold;
    EXPECT_EQ(1, wyrssm_entry_exists("wyrsclsm"));
  }
  EXPECT_EQ(0, wyrssm_put_entry(e));
  {
    wyrssm_table_guard hold;
    EXPECT_EQ(0, wyrssm_entry_exists("wyrsclsm"));
  }
  EXPECT_EQ(-1, wyrssm_put_entry(nullptr));
  // Unloading a name without an entry still sends (and gives its result).
  EXPECT_NE(0, wyrssm_unload_machine("nothing_here"));
}

TEST(WyrssmTable, OwnershipAndNodesGone) {
  wyrssm_fakes fakes(1);
  {
    wyrssm_table_guard hold;
    wyrssm_add_entry("unsynced", WYRSSM_KIND_GROUP);
  }
  EXPECT_EQ(-1, wyrssm_set_owner("unsynced", 2));
  EXPECT_EQ(-1, wyrssm_set_owner("missing", 2));
  EXPECT_EQ(5013, wyrssm_check_group_entry("missing"));
  EXPECT_EQ(5041, wyrssm_check_group_entry("unsynced"));
  wyrssm_entry* a = synced_group("A", 2, {1, 2, 3});
  wyrssm_entry* b = synced_group("B", 3, {2, 3});
  EXPECT_EQ(0, wyrssm_check_group_entry("A"));
  a->state->locked_by = 2;
  a->protocols_allowed = false;
  EXPECT_EQ(0, wyrssm_node_gone(2));
  EXPECT_EQ(-1, a->state->owner);
  EXPECT_TRUE(a->unowned);
  EXPECT_EQ(WYRSSM_LOCK_UNOWNED, a->state->locked_by);
  EXPECT_TRUE(a->protocols_allowed);
  EXPECT_EQ(1, a->state->synced_node[0]);
  EXPECT_EQ(-1, a->state->synced_node[1]);
  EXPECT_EQ(3, a->state->synced_node[2]);
  EXPECT_EQ(3, b->state->owner);
  EXPECT_EQ(-1, b->state->synced_node[0]);
  EXPECT_EQ(3, b->state->synced_node[1]);
  // This node holds A's first used slot, not B's.
  EXPECT_EQ(1, wyrssm_is_first_synced_node("A"));
  EXPECT_EQ(0, wyrssm_is_first_synced_node("B"));
  // Owner changes move the unowned state.
  EXPECT_EQ(0, wyrssm_set_owner("A", 1));
  EXPECT_FALSE(a->unowned);
  EXPECT_EQ(0, wyrssm_set_owner("A", -1));
  EXPECT_TRUE(a->unowned);
  // The group machines in sync get an event, the unsynced one none.
  EXPECT_EQ(0, wyrssm_event_to_group_machines("NODEFAILED", "2"));
  EXPECT_EQ(1, queued_count("NODEFAILED", "A"));
  EXPECT_EQ(1, queued_count("NODEFAILED", "B"));
  EXPECT_EQ(0, queued_count("NODEFAILED", "unsynced"));
}

TEST(WyrssmTable, GiveUpWakesTheWaiterWith16) {
  wyrssm_fakes fakes(1);
  wyrssm_entry* g = synced_group("G", 2);
  EXPECT_EQ(-1, wyrssm_wait_until_unowned("missing"));
  std::atomic<int> result{-99};
  std::thread waiter([&] { result = wyrssm_wait_until_unowned("G"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(-99, result.load());
  wyrssm_give_up_wait("G");
  waiter.join();
  EXPECT_EQ(16, result.load());
  EXPECT_EQ(0, g->give_up);
  EXPECT_FALSE(g->unowned);
  // Unowned at last: the next wait ends 0.
  std::thread again([&] { result = wyrssm_wait_until_unowned("G"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  wyrssm_set_owner("G", -1);
  again.join();
  EXPECT_EQ(0, result.load());
  EXPECT_EQ(-1, wyrssm_wait_until_unowned("G"));  // already unowned
}

TEST(WyrssmLocks, LocalAndRemoteNeverBothHold) {
  wyrssm_fakes fakes(1);
  wyrssm_entry* e = synced_group("G");
  std::atomic<int> holders{0}, overlaps{0}, local_holds{0}, remote_holds{0};
  std::atomic<bool> stop{false};
  std::thread local([&] {
    while (!stop) {
      if (wyrssm_lock_local(e) != 0) continue;
      if (++holders > 1) ++overlaps;
      ++local_holds;
      std::this_thread::yield();
      --holders;
      wyrssm_unlock_local(e);
    }
  });
  std::thread remote([&] {
    while (!stop) {
      if (wyrssm_lock_for_node("G", 2) != 0) continue;
      if (++holders > 1) ++overlaps;
      ++remote_holds;
      std::this_thread::yield();
      --holders;
      wyrssm_unlock_by_name("G");
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  local.join();
  remote.join();
  EXPECT_EQ(0, overlaps.load());
  EXPECT_GT(local_holds.load(), 0);
  EXPECT_GT(remote_holds.load(), 0);
  EXPECT_EQ(WYRSSM_LOCK_UNOWNED, wyrssm_locked_by(e));
}

TEST(WyrssmLocks, WaitsEndWithoutTakingTheLock) {
  wyrssm_fakes fakes(1);  // divisor 1000: the 600 s wait is 600 ms
  wyrssm_entry* e = synced_group("G");
  ASSERT_EQ(0, wyrssm_lock_for_node("G", 2));
  // A local lock that times out takes nothing.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(258, wyrssm_lock_local(e));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(550));
  EXPECT_EQ(2, wyrssm_locked_by(e));
  EXPECT_TRUE(e->mscs_free);
  ASSERT_EQ(0, wyrssm_unlock_by_name("G"));
  // A node's lock waits for local work and times out the same way.
  ASSERT_EQ(0, wyrssm_lock_local(e));
  EXPECT_EQ(0, wyrssm_lock_local(e));  // a state, not a count
  EXPECT_EQ(258, wyrssm_lock_for_node("G", 3));
  EXPECT_EQ(WYRSSM_LOCK_LOCAL, wyrssm_locked_by(e));
  // A node's unlock leaves a local lock.
  EXPECT_EQ(0, wyrssm_unlock_by_name("G"));
  EXPECT_EQ(WYRSSM_LOCK_LOCAL, wyrssm_locked_by(e));
  EXPECT_EQ(0, wyrssm_unlock_entry(e));  // only traces
  EXPECT_EQ(WYRSSM_LOCK_LOCAL, wyrssm_locked_by(e));
  wyrssm_unlock_local(e);
  EXPECT_EQ(WYRSSM_LOCK_UNOWNED, wyrssm_locked_by(e));
  wyrssm_unlock_local(e);  // nobody locked: traces only
  EXPECT_EQ(WYRSSM_LOCK_UNOWNED, wyrssm_locked_by(e));
  // Unloading answers a waiter 4.
  ASSERT_EQ(0, wyrssm_lock_for_node("G", 2));
  std::atomic<int> result{-99};
  std::thread waiter([&] { result = wyrssm_lock_local(e); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  wyrssm_mark_unloading("G");
  waiter.join();
  EXPECT_EQ(4, result.load());
  EXPECT_EQ(4, wyrssm_wait_protocols_allowed(e));
  EXPECT_EQ(4, wyrssm_wait_mscs_free(e));
  // An entry out of sync: -1, the states untouched.
  {
    wyrssm_table_guard hold;
    wyrssm_add_entry("U", WYRSSM_KIND_GROUP);
  }
  wyrssm_entry* u = wyrssm_get_entry("U");
  EXPECT_EQ(-1, wyrssm_lock_local(u));
  EXPECT_EQ(-1, wyrssm_lock_for_node("U", 2));
  EXPECT_EQ(-1, wyrssm_unlock_by_name("U"));
  EXPECT_TRUE(u->protocols_allowed);
  EXPECT_TRUE(u->mscs_free);
  wyrssm_put_entry(u);
}

TEST(WyrssmRc, TextForms) {
  wyrssm_fakes fakes(3);
  const wyrs_rc r{3, 17, 412, 5005, 0};
  char* text = wyrssm_rc_to_text(&r);
  EXPECT_STREQ("3 17 412 5005 0", text);
  free(text);
  struct row {
    const char* text;
    wyrs_rc want;
  } rows[] = {
      {"3 17 412 5005 0", {3, 17, 412, 5005, 0}},
      {"3 17 412", {3, 17, 412, 0, 0}},
      {"", {0, 0, 0, 0, 0}},
      {"2 5 9 0 0 delayed_failback", {2, 5, 9, 0, 0}},
      {"delayed_failback 2 5 9 1 6", {2, 5, 9, 1, 6}},
      {"-1 4 x 7 8 9", {-1, 4, 7, 8, 9}},
  };
  for (const row& w : rows) {
    wyrs_rc* got = wyrssm_rc_from_text(w.text);
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(w.want.node, got->node) << w.text;
    EXPECT_EQ(w.want.instance, got->instance) << w.text;
    EXPECT_EQ(w.want.reply_handle, got->reply_handle) << w.text;
    EXPECT_EQ(w.want.rc, got->rc) << w.text;
    EXPECT_EQ(w.want.last_error, got->last_error) << w.text;
    free(got);
  }
  EXPECT_EQ(nullptr, wyrssm_rc_from_text(nullptr));
}

TEST(WyrssmRc, PendingRequests) {
  wyrssm_fakes fakes(3);
  wyrs_rc* a = wyrssm_rc_new(nullptr, 412);
  wyrs_rc* b = wyrssm_rc_new(nullptr, 0);
  EXPECT_EQ(a->instance + 1, b->instance);
  EXPECT_EQ(3, a->node);
  EXPECT_EQ(1, wyrssm_rc_is_mine(nullptr, a));
  EXPECT_EQ(0, wyrssm_rc_is_mine(nullptr, b));  // nobody waits for it
  wyrs_rc other{2, a->instance, 412, 0, 0};
  EXPECT_EQ(0, wyrssm_rc_is_mine(nullptr, &other));
  ASSERT_EQ(0, wyrssm_rc_add_pending(a));
  ASSERT_EQ(0, wyrssm_rc_add_pending(b));
  EXPECT_EQ(2, wyrssm_rc_pending_count());
  EXPECT_EQ(0, wyrssm_rc_remove_pending(&other));  // another node's: ignored
  EXPECT_EQ(2, wyrssm_rc_pending_count());
  EXPECT_EQ(0, wyrssm_rc_remove_pending(a));
  EXPECT_EQ(-1, wyrssm_rc_remove_pending(a));  // answered already
  // A node failure answers the rest (the answer fails here: no engine) and
  // empties the list.
  EXPECT_EQ(0, wyrssm_rc_fail_pending());
  EXPECT_EQ(0, wyrssm_rc_pending_count());
  EXPECT_EQ(-1, wyrssm_rc_remove_pending(b));
  // Another node's record is not answered here.
  EXPECT_EQ(0, wyrssm_rc_reply_if_mine(nullptr, "2 1 412 0 0", 0, 0));
  free(a);
  free(b);
}

TEST(WyrssmBinding, BindsTheMicrosoftLibrary) {
  wyrssm_os os = wyrssm_os_current();
  // Nothing bound: the last error, nothing changed.
  qdwin::set_last_error(1234);
  EXPECT_EQ(1234u, wyrssm_fp_uninit());
  // A library without the name: the load's error.
  os.ms_library = "no_such_library.dll";
  {
    wyrssm_os_override o(os);
    EXPECT_EQ(126u, wyrssm_fp_init());
    EXPECT_EQ(nullptr, wy_MSOpenCluster);
  }
  // A library lacking one of the 95: 31, the others bound.
  const std::string partial = qdtest::test_bin("libmsclusapi_noquorum.so");
  os.ms_library = partial.c_str();
  {
    wyrssm_os_override o(os);
    EXPECT_EQ(31u, wyrssm_fp_init());
    EXPECT_NE(nullptr, wy_MSOpenCluster);
    EXPECT_EQ(nullptr, wy_MSSetClusterQuorumResource);
    EXPECT_NE(0u, wyrssm_fp_uninit());
    EXPECT_EQ(nullptr, wy_MSOpenCluster);
  }
  // A library loaded already is used, not loaded again.
  qdwin::hmodule loaded = qdwin::load_library("msclusapi.dll");
  ASSERT_NE(nullptr, loaded);
  EXPECT_EQ(0u, wyrssm_fp_init());
  EXPECT_EQ(static_cast<void*>(loaded), wyrssm_fp_module());
  EXPECT_NE(nullptr, wy_MSSetClusterQuorumResource);
  EXPECT_NE(0u, wyrssm_fp_uninit());
  EXPECT_EQ(nullptr, wy_MSOpenCluster);
  EXPECT_EQ(nullptr, wyrssm_fp_module());
}
