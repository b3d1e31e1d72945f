/*
 * Drives named and unnamed mutexes, events and file mappings through their handles, from the
 * test's own thread, from second threads and from forked children. Most tests put an object in a
 * known state, let another thread or process act on it, join or reap that party, and only then
 * check what a wait or an open reports. That order matters: a thread's end or a process's death is
 * itself the event under test in the abandonment and stale-object cases. Named objects are shared
 * through the name alone, so a child opens its own handle by name. Failures are checked through
 * get_last_error straight after the failing call.
 */
#include "qdwin/kobj.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "qdtest.h"
#include "qdwin/errors.h"

using namespace qdwin;

namespace {

// ThreadSanitizer does not model robust mutexes: it reports the recovery of
// a mutex from a dead owner as an unlock by the wrong thread.
#if defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_TSAN() GTEST_SKIP() << "robust mutex recovery is not modelled by TSan"
#else
// The no-op still needs the caller's semicolon, so both forms read as one statement. The skipping
// form returns from the test body, which is why tests use it before they make any handle.
#define SKIP_UNDER_TSAN() (void)0
#endif

// The pid keeps parallel runs apart, e.g. "mx.4711" for base "mx" in process 4711. Call it before
// forking and let the child capture the string: called in the child it would give another name.
std::string unique(const char* base) { return std::string(base) + "." + std::to_string(getpid()); }

// A successful create also sets the last error: ERROR_SUCCESS for a new object,
// ERROR_ALREADY_EXISTS for one found. `existed` starts true so that the first check proves the
// call wrote it.
TEST(KobjMutex, CreateReportsExistenceAndOpenFindsIt) {
  std::string n = unique("mx");
  bool existed = true;
  handle a = create_mutex(n.c_str(), false, &existed);
  ASSERT_NE(a, nullptr);
  EXPECT_FALSE(existed);
  EXPECT_EQ(get_last_error(), ERROR_SUCCESS);
  handle b = create_mutex(n.c_str(), false, &existed);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(existed);
  EXPECT_EQ(get_last_error(), ERROR_ALREADY_EXISTS);
  handle c = open_mutex(n.c_str());
  EXPECT_NE(c, nullptr);
  EXPECT_TRUE(close_handle(a));
  EXPECT_TRUE(close_handle(b));
  EXPECT_TRUE(close_handle(c));
}

// Mutexes, events and mappings share one set of names. A name in use by another kind fails with
// ERROR_INVALID_HANDLE, which tells it apart from a name that nobody holds.
TEST(KobjMutex, OpenMissingAndWrongKindFail) {
  EXPECT_EQ(open_mutex(unique("missing").c_str()), nullptr);
  EXPECT_EQ(get_last_error(), ERROR_FILE_NOT_FOUND);
  std::string n = unique("kind");
  handle e = create_event(n.c_str(), true, false);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(create_mutex(n.c_str(), false), nullptr);
  EXPECT_EQ(get_last_error(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(open_file_mapping(n.c_str()), nullptr);
  EXPECT_EQ(get_last_error(), ERROR_INVALID_HANDLE);
  close_handle(e);
}

// Ownership counts: two waits by the owner need two releases, and the third release fails with
// ERROR_NOT_OWNER.
TEST(KobjMutex, RecursiveAndOwnedByThread) {
  handle m = create_mutex(nullptr, false);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(wait(m, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(wait(m, 0), WAIT_OBJECT_0);
  uint32_t other_wait = 0, other_release_err = 0;
  // The error is read inside the thread whose release failed, and copied out for the checks after
  // the join.
  std::thread t([&] {
    other_wait = wait(m, 0);
    release_mutex(m);
    other_release_err = get_last_error();
  });
  t.join();
  EXPECT_EQ(other_wait, WAIT_TIMEOUT);
  EXPECT_EQ(other_release_err, ERROR_NOT_OWNER);
  EXPECT_TRUE(release_mutex(m));
  EXPECT_TRUE(release_mutex(m));
  EXPECT_FALSE(release_mutex(m));
  EXPECT_EQ(get_last_error(), ERROR_NOT_OWNER);
  // Only a count back at zero lets another thread in. It releases before it ends, or the mutex
  // would be left abandoned.
  std::thread t2([&] {
    other_wait = wait(m, 0);
    release_mutex(m);
  });
  t2.join();
  EXPECT_EQ(other_wait, WAIT_OBJECT_0);
  close_handle(m);
}

TEST(KobjMutex, ClosingASecondHandleKeepsOwnership) {
  std::string n = unique("second");
  handle a = create_mutex(n.c_str(), true);
  handle b = create_mutex(n.c_str(), false);  // the holder opens it again
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(close_handle(b));
  uint32_t other = 0;
  // The probe has to run in another thread: a wait by the owner would succeed recursively and
  // prove nothing.
  std::thread t([&] { other = wait(a, 0); });
  t.join();
  EXPECT_EQ(other, WAIT_TIMEOUT);  // still owned
  EXPECT_TRUE(release_mutex(a));
  std::thread t2([&] {
    other = wait(a, 0);
    release_mutex(a);
  });
  t2.join();
  EXPECT_EQ(other, WAIT_OBJECT_0);  // released, not abandoned
  close_handle(a);
}

TEST(KobjMutex, ClosingTheLastHandleWhileOwningAbandons) {
  SKIP_UNDER_TSAN();
  std::string n = unique("last");
  handle keep = create_mutex(n.c_str(), false);
  uint32_t later = 0;
  std::thread t([&] {
    handle mine = open_mutex(n.c_str());
    wait(mine, INFINITE);
    close_handle(mine);  // this thread's process still has `keep`: not abandoned yet
  });
  t.join();
  // The thread ended owning it: abandoned.
  later = wait(keep, 1000);
  // WAIT_ABANDONED also hands over ownership, hence the release that follows.
  EXPECT_EQ(later, WAIT_ABANDONED);
  release_mutex(keep);
  close_handle(keep);
}

// The mutex is created already owned by the test's thread, so the second thread's 50 ms wait can
// only run out.
TEST(KobjMutex, TimedWaitTimesOut) {
  handle m = create_mutex(nullptr, true);
  uint32_t r = 0;
  std::thread t([&] { r = wait(m, 50); });
  t.join();
  EXPECT_EQ(r, WAIT_TIMEOUT);
  release_mutex(m);
  close_handle(m);
}

TEST(KobjMutex, ThreadThatEndsHoldingAbandonsIt) {
  SKIP_UNDER_TSAN();
  handle m = create_mutex(unique("thr").c_str(), false);
  std::thread t([&] { EXPECT_EQ(wait(m, INFINITE), WAIT_OBJECT_0); });
  t.join();
  EXPECT_EQ(wait(m, 1000), WAIT_ABANDONED);
  EXPECT_TRUE(release_mutex(m));
  EXPECT_EQ(wait(m, 0), WAIT_OBJECT_0);  // abandonment is reported once
  release_mutex(m);
  close_handle(m);
}

TEST(KobjMutex, ProcessKilledHoldingAbandonsIt) {
  SKIP_UNDER_TSAN();
  std::string n = unique("proc");
  handle m = create_mutex(n.c_str(), false);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // The child writes its byte only after its wait succeeded, so once the parent has read it the
  // mutex is known to be owned. pause() then keeps the child alive as owner until the signal.
  pid_t pid = qdtest::fork_child([&] {
    handle c = open_mutex(n.c_str());
    if (!c || wait(c, INFINITE) != WAIT_OBJECT_0) return 1;
    char x = 'x';
    if (write(ready[1], &x, 1) != 1) return 2;
    pause();
    return 0;
  });
  char x;
  ASSERT_EQ(read(ready[0], &x, 1), 1);
  EXPECT_EQ(wait(m, 0), WAIT_TIMEOUT);
  kill(pid, SIGKILL);
  // A child ended by a signal is reported as 128 plus the signal number, here 128 + 9 = 137.
  EXPECT_EQ(qdtest::wait_child(pid, 5000), 128 + SIGKILL);
  EXPECT_EQ(wait(m, 5000), WAIT_ABANDONED);
  release_mutex(m);
  close_handle(m);
  close(ready[0]);
  close(ready[1]);
}

// An unnamed mutex or event made after others were closed in every state
// (owned by the closer, by another thread, by a thread that ended, events
// set) starts as a new one: not owned, not abandoned, not signalled.
TEST(KobjUnnamed, ObjectsMadeAfterClosedOnesStartFresh) {
  SKIP_UNDER_TSAN();
  enum closed_as { owned_by_closer, owned_twice, owned_by_other, owner_ended, event_set, plain };
  for (closed_as how : {owned_by_closer, owned_twice, owned_by_other, owner_ended, event_set, plain}) {
    SCOPED_TRACE(static_cast<int>(how));
    std::atomic<bool> release{false};
    std::thread holder;
    for (int round = 0; round < 40; ++round) {  // past the pages kept
      if (how == event_set) {
        handle e = create_event(nullptr, true, true);
        ASSERT_NE(e, nullptr);
        close_handle(e);
        continue;
      }
      // The first two states start owned by this thread; owned_twice adds a recursive wait, so the
      // handle is closed with a count of two.
      handle m = create_mutex(nullptr, how == owned_by_closer || how == owned_twice);
      ASSERT_NE(m, nullptr);
      if (how == owned_twice) {
        EXPECT_EQ(wait(m, 0), WAIT_OBJECT_0);
      }
      // Joined at once, so the owner is already gone when the handle is closed below.
      if (how == owner_ended) std::thread([m] { wait(m, INFINITE); }).join();
      // Only the first round gets a living foreign owner; the other 39 close unowned mutexes while
      // that thread still runs.
      if (how == owned_by_other && round == 0) {
        std::atomic<bool> owned{false};
        holder = std::thread([m, &owned, &release] {
          wait(m, INFINITE);
          owned = true;
          // It ends owning the mutex whose handle is closed: its page was
          // not kept for another object.
          for (int i = 0; i < 5000 && !release; ++i) usleep(1000);
        });
        // Polls at 1 ms steps, up to 5000 times, so the handle is closed only once the holder
        // really owns the mutex.
        for (int i = 0; i < 5000 && !owned; ++i) usleep(1000);
        ASSERT_TRUE(owned);
      }
      close_handle(m);
    }
    // Three mutex and event pairs are held against each state; the first event is manual-reset,
    // the other two auto-reset.
    for (int k = 0; k < 3; ++k) {
      handle m = create_mutex(nullptr, false);
      ASSERT_NE(m, nullptr);
      handle e = create_event(nullptr, k == 0, false);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(wait(e, 0), WAIT_TIMEOUT);
      uint32_t other = 0;
      // Another thread tries first, because leftover ownership by this thread would pass unnoticed
      // as a recursive wait. It releases after an abandoned result too, since that also grants
      // ownership.
      std::thread([m, &other] {
        other = wait(m, 0);
        if (other == WAIT_OBJECT_0 || other == WAIT_ABANDONED) release_mutex(m);
      }).join();
      EXPECT_EQ(other, WAIT_OBJECT_0);
      EXPECT_EQ(wait(m, 0), WAIT_OBJECT_0);
      EXPECT_TRUE(release_mutex(m));
      // A second release must fail: a success would mean a count left over from an earlier object.
      EXPECT_FALSE(release_mutex(m));
      close_handle(m);
      close_handle(e);
    }
    // Lets the holder end and joins it before `release` goes out of scope; destroying a joinable
    // std::thread would terminate the program.
    release = true;
    if (holder.joinable()) holder.join();
  }
}

TEST(KobjEvent, ManualResetStaysSetUntilReset) {
  handle e = create_event(nullptr, true, false);
  EXPECT_EQ(wait(e, 0), WAIT_TIMEOUT);
  EXPECT_EQ(wait(e, 20), WAIT_TIMEOUT);
  set_event(e);
  EXPECT_EQ(wait(e, 0), WAIT_OBJECT_0);
  EXPECT_EQ(wait(e, 0), WAIT_OBJECT_0);
  reset_event(e);
  EXPECT_EQ(wait(e, 0), WAIT_TIMEOUT);
  close_handle(e);
  handle s = create_event(nullptr, true, true);
  EXPECT_EQ(wait(s, 0), WAIT_OBJECT_0);
  close_handle(s);
}

// Starts signalled; the first wait consumes the signal, so the second finds the event reset.
TEST(KobjEvent, AutoResetReleasesOneWait) {
  handle e = create_event(nullptr, false, true);
  EXPECT_EQ(wait(e, 0), WAIT_OBJECT_0);
  EXPECT_EQ(wait(e, 0), WAIT_TIMEOUT);
  close_handle(e);
}

TEST(KobjEvent, SetInAnotherProcessWakesWaiterAndKeepsState) {
  std::string n = unique("ev");
  handle e = create_event(n.c_str(), true, false);
  // The 50 ms pause gives the parent time to be blocked in its wait before the event is set.
  // Manual reset leaves the signal standing for the later check.
  pid_t pid = qdtest::fork_child([&] {
    handle c = open_event(n.c_str());
    usleep(50000);
    return c && set_event(c) ? 0 : 1;
  });
  EXPECT_EQ(wait(e, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(qdtest::wait_child(pid, 5000), 0);
  bool existed = false;
  handle again = create_event(n.c_str(), true, false, &existed);
  EXPECT_TRUE(existed);
  EXPECT_EQ(wait(again, 0), WAIT_OBJECT_0);  // an existing event keeps its state
  close_handle(again);
  close_handle(e);
}

// The size is reported as asked, 10000, not rounded up to pages. Offset 9000 lies in the third
// 4096-byte page, so sharing is tested beyond the first.
TEST(KobjMapping, SharedBetweenProcessesAndGoneWithLastHolder) {
  std::string n = unique("map");
  handle h = create_file_mapping(n.c_str(), 10000);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(mapping_size(h), 10000u);
  char* p = static_cast<char*>(map_view(h));
  ASSERT_NE(p, nullptr);
  pid_t pid = qdtest::fork_child([&] {
    handle c = open_file_mapping(n.c_str());
    if (!c || mapping_size(c) != 10000) return 1;
    char* q = static_cast<char*>(map_view(c));
    std::strcpy(q + 9000, "from child");
    unmap_view(q);
    close_handle(c);
    return 0;
  });
  EXPECT_EQ(qdtest::wait_child(pid, 5000), 0);
  EXPECT_STREQ(p + 9000, "from child");
  // A view keeps the object alive after its handle is closed.
  close_handle(h);
  handle h2 = open_file_mapping(n.c_str());
  ASSERT_NE(h2, nullptr);
  close_handle(h2);
  unmap_view(p);
  EXPECT_EQ(open_file_mapping(n.c_str()), nullptr);
  EXPECT_EQ(get_last_error(), ERROR_FILE_NOT_FOUND);
  bool existed = true;
  handle fresh = create_file_mapping(n.c_str(), 20000, &existed);
  EXPECT_FALSE(existed);
  char* f = static_cast<char*>(map_view(fresh));
  // The old object held "from child" at this offset; zero shows that the new one shares none of
  // its memory.
  EXPECT_EQ(f[9000], 0);
  unmap_view(f);
  close_handle(fresh);
}

// The second create asks for 99999 bytes but gets the existing object, still 8192 bytes long.
TEST(KobjMapping, ExistingMappingKeepsItsSize) {
  std::string n = unique("size");
  handle a = create_file_mapping(n.c_str(), 8192);
  bool existed = false;
  handle b = create_file_mapping(n.c_str(), 99999, &existed);
  EXPECT_TRUE(existed);
  EXPECT_EQ(mapping_size(b), 8192u);
  close_handle(a);
  close_handle(b);
}

TEST(KobjMapping, HolderThatDiesLeavesNoStaleObject) {
  std::string n = unique("crash");
  pid_t pid = qdtest::fork_child([&] {
    handle c = create_file_mapping(n.c_str(), 4096);
    char* q = static_cast<char*>(map_view(c));
    q[0] = 42;
    _exit(0);  // no close: the process dies holding it
    return 0;
  });
  EXPECT_EQ(qdtest::wait_child(pid, 5000), 0);
  EXPECT_EQ(open_file_mapping(n.c_str()), nullptr);
  bool existed = true;
  handle h = create_file_mapping(n.c_str(), 4096, &existed);
  EXPECT_FALSE(existed);
  char* p = static_cast<char*>(map_view(h));
  // The dead child had stored 42 here.
  EXPECT_EQ(p[0], 0);
  unmap_view(p);
  close_handle(h);
}

TEST(KobjNamespace, TwoNodesNeverShareObjects) {
  std::string n = unique("node");
  handle mine = create_mutex(n.c_str(), false);
  std::string other = qdtest::node_dir("other");
  // The instance directory is changed in the child only, while the parent keeps its mutex open
  // under the same name. Exit status 1 means the parent's object was visible, 2 that the child
  // could not make a new one.
  pid_t pid = qdtest::fork_child([&] {
    setenv("QD_INSTANCE_DIR", other.c_str(), 1);
    if (open_mutex(n.c_str()) != nullptr) return 1;
    bool existed = true;
    handle h = create_mutex(n.c_str(), false, &existed);
    return h && !existed ? 0 : 2;
  });
  EXPECT_EQ(qdtest::wait_child(pid, 5000), 0);
  close_handle(mine);
}

TEST(KobjNamespace, NamesWithAnyCharactersAndLongNames) {
  std::string odd = unique("Global\\with/slash and space");
  handle h = create_event(odd.c_str(), true, false);
  ASSERT_NE(h, nullptr);
  handle again = open_event(odd.c_str());
  EXPECT_NE(again, nullptr);
  close_handle(again);
  std::string longname(300, 'k');
  handle l = create_mutex(longname.c_str(), false);
  ASSERT_NE(l, nullptr);
  // Differs from the first long name only in its 300th character, so a name cut short anywhere
  // would wrongly find the existing mutex.
  std::string longname2 = std::string(299, 'k') + "j";
  bool existed = true;
  handle l2 = create_mutex(longname2.c_str(), false, &existed);
  EXPECT_FALSE(existed);
  close_handle(l);
  close_handle(l2);
  close_handle(h);
  EXPECT_EQ(create_mutex("", false), nullptr);
  EXPECT_EQ(get_last_error(), ERROR_INVALID_NAME);
}

}  // namespace
