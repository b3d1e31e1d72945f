// The trace buffer shared by processes: concurrent writers, a writer killed
// while it holds the buffer mutex, the keeper's life, writers re-attaching
// to a buffer turned on again, the exit trap, and two nodes side by side.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "qdwin/kobj.h"
#include "trc_test_util.h"

using namespace trc_test;

namespace {

// It is far above what a child needs, so that a hang ends as a failed test and a slow machine does
// not.
constexpr int kWait = 60000;  // bound of every child's run, ms

// The variable is given to the child alone; the test process stays in its own node.
std::string node_env(const std::string& dir) { return "QD_INSTANCE_DIR=" + dir; }

// Runs a program of the build and returns its exit code.
int run(const std::string& program, const std::vector<std::string>& args,
        const std::vector<std::string>& env = {}) {
  // A child ended by a signal gives 128 plus the signal number, which the tests that kill a holder
  // compare with.
  return qdtest::wait_child(qdtest::spawn(program, args, env), kWait);
}

// A failing command exits with the trace error number, so callers compare the result directly with
// TRC_EEXIST or TRC_ENOENT.
int qdtrace(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  return run(qdtest::bin("qdtrace"), args, env);
}

std::string writer() { return qdtest::test_bin("trc_writer"); }

// Dumps the buffer of a node through the trace command and reads it back.
trace_cmd::trace_listing dump_of(const std::string& path,
                                 const std::vector<std::string>& env = {}) {
  // EXPECT is used because an ASSERT returns without a value and does not compile in a function
  // that returns a listing.
  EXPECT_EQ(qdtrace({"dump", path}, env), 0);
  return listing_of_file(path);
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The header holds -1 until the keeper waits; the sign test keeps that from being cast to a huge
// process id.
bool alive(int32_t pid) { return pid > 0 && qdwin::process_alive(static_cast<uint32_t>(pid)); }

// The base class stops the trace of the test's own node only, so a test that turns on others must
// list their environments in nodes_.
class TraceProcesses : public TraceTest {
 protected:
  void TearDown() override {
    for (const auto& env : nodes_) {
      std::string path = qdwin::instance_dir() + "/teardown.dump";
      int32_t keeper = -1;
      // The keeper's id has to be read before the trace goes off, because a dump fails afterwards.
      // If the node is off already, keeper stays -1 and nothing is waited for or killed.
      if (qdtrace({"dump", path}, env) == 0) keeper = listing_of_file(path).header.keeper_pid;
      qdtrace({"off"}, env);
      if (alive(keeper) && !qdtest::wait_until([&] { return !alive(keeper); }, 10000))
        kill(keeper, SIGKILL);
    }
    TraceTest::TearDown();
  }
  // Nodes whose trace the test turns on in other instance directories.
  std::vector<std::vector<std::string>> nodes_;
};

// A record takes about 42 bytes (20 overhead, 16 head, "n=1234"), so 20000 of them need some 840
// KB. That fits the 1 MB buffer without wrapping but runs over about 12 segment boundaries, hence
// the lower bound of 10 fillers.
TEST_F(TraceProcesses, TwoWritersOfTenThousandRecordsEach) {
  ASSERT_EQ(qdtrace({"on", "-l", "1048576"}), 0);
  const uint32_t n = 10000;
  pid_t a = qdtest::spawn(writer(), {"write", std::to_string(n), "0x01000001"});
  pid_t b = qdtest::spawn(writer(), {"write", std::to_string(n), "0x01000002"});
  ASSERT_EQ(qdtest::wait_child(a, kWait), 0);
  ASSERT_EQ(qdtest::wait_child(b, kWait), 0);
  std::string path = qdwin::instance_dir() + "/two.dump";
  auto l = dump_of(path);
  EXPECT_FALSE(l.wrapped);
  auto recs = records(l);
  ASSERT_EQ(recs.size(), 2 * n);
  // How the two writers interleave is open, so order is checked per process: operator[] starts
  // each count at 0, as write_batch does.
  std::map<uint32_t, uint32_t> next;  // writer pid -> next sequence number
  std::map<uint32_t, uint32_t> id_of;
  for (const auto& r : recs) {
    // The process id comes from the record head; without one the record could not be assigned to a
    // writer.
    ASSERT_TRUE(r.has_head);
    EXPECT_EQ(r.value, next[r.pid]) << "writer " << r.pid;
    EXPECT_EQ(payload(r), "n=" + std::to_string(next[r.pid]));
    next[r.pid]++;
    // The first record of a process fixes its id, so a record mixed from both writers would show
    // up below.
    if (!id_of.count(r.pid)) id_of[r.pid] = r.id;
    EXPECT_EQ(r.id, id_of[r.pid]);
  }
  ASSERT_EQ(next.size(), 2u);
  for (const auto& [pid, count] : next) EXPECT_EQ(count, n);
  EXPECT_GE(l.fillers, 10u);
  for (const auto& r : l.records) {
    if (r.filler) {
      // A filler pads the rest of a segment, so it has to end exactly on a boundary.
      EXPECT_EQ((r.offset + r.length) % 65536, 0u);
    }
  }
  // The reader's own check of both walks.
  EXPECT_EQ(run(qdtest::bin("qdtrfmt"), {"--check", path}), 0);
  ASSERT_EQ(qdtrace({"off"}), 0);
}

// The length is rounded down to whole segments: 200000 / 65536 gives 3, so 196608 bytes. The dump
// holds the header and this area, not the whole mapping of at least 3 MB.
TEST_F(TraceProcesses, OnForTwoHundredThousandBytesGivesThreeSegments) {
  ASSERT_EQ(qdtrace({"on", "-l", "200000"}), 0);
  std::string path = qdwin::instance_dir() + "/sized.dump";
  auto l = dump_of(path);
  EXPECT_EQ(l.header.length, 196608u);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 3008 + 196608);
  ASSERT_EQ(qdtrace({"off"}), 0);
}

TEST_F(TraceProcesses, KilledHolderDoesNotStopTheOtherWriter) {
  ASSERT_EQ(qdtrace({"on"}), 0);
  std::string ready = qdwin::instance_dir() + "/held";
  pid_t holder = qdtest::spawn(writer(), {"hold", ready, "60"});
  // The holder creates the file after taking the mutex, so its existence proves that the mutex is
  // held.
  ASSERT_TRUE(qdtest::wait_until([&] { return exists(ready); }, kWait));
  pid_t w = qdtest::spawn(writer(), {"write", "100", "0x01000003"});
  usleep(100000);  // give the writer time to block on the mutex
  kill(holder, SIGKILL);
  EXPECT_EQ(qdtest::wait_child(holder, kWait), 128 + SIGKILL);
  ASSERT_EQ(qdtest::wait_child(w, kWait), 0);
  auto recs = records(dump_of(qdwin::instance_dir() + "/killed.dump"));
  ASSERT_EQ(recs.size(), 100u);
  // The values run from 0 without a gap, so no record was lost while the mutex changed hands.
  for (uint32_t i = 0; i < 100; ++i) EXPECT_EQ(recs[i].value, i);
}

TEST_F(TraceProcesses, NextWaitReportsTheAbandonedMutex) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer reports robust mutex recovery as an unlock by the wrong thread";
#endif
  ASSERT_EQ(qdtrace({"on"}), 0);
  std::string ready = qdwin::instance_dir() + "/held";
  pid_t holder = qdtest::spawn(writer(), {"hold", ready, "60"});
  ASSERT_TRUE(qdtest::wait_until([&] { return exists(ready); }, kWait));
  kill(holder, SIGKILL);
  // The holder must be gone before the wait below, or the mutex would still have a living owner.
  EXPECT_EQ(qdtest::wait_child(holder, kWait), 128 + SIGKILL);
  qdwin::handle m = qdwin::open_mutex(trcGetKey(".sem"));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(qdwin::wait(m, 10000), qdwin::WAIT_ABANDONED);
  // An abandoned wait still makes the caller the owner, so it has to release the mutex like after
  // a normal one.
  EXPECT_TRUE(qdwin::release_mutex(m));
  qdwin::close_handle(m);
  trcwriterec(0x02200000, 0x01000004, 7, 2, "ok", 0);
  // The write above attached this process, which sets the pointer that image_in_place copies from.
  auto recs = records(listing_of(image_in_place()));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].value, 7u);
}

TEST_F(TraceProcesses, OffEndsTheKeeperAndSecondOnFails) {
  ASSERT_EQ(qdtrace({"on"}), 0);
  EXPECT_EQ(qdtrace({"on"}), TRC_EEXIST);
  std::string path = qdwin::instance_dir() + "/keeper.dump";
  int32_t keeper = dump_of(path).header.keeper_pid;
  ASSERT_TRUE(alive(keeper));
  ASSERT_EQ(qdtrace({"off"}), 0);
  // Turning off only wakes the keeper, which ends on its own a little later, so its end is polled
  // for.
  EXPECT_TRUE(qdtest::wait_until([&] { return !alive(keeper); }, 10000));
  EXPECT_EQ(qdtrace({"off"}), TRC_ENOENT);
  EXPECT_EQ(qdtrace({"dump", path}), TRC_ENOENT);
  // The mapping lasts as long as someone has it open. The probe therefore closes its handle at
  // once, or it would itself keep alive what it waits to see vanish.
  EXPECT_TRUE(qdtest::wait_until(
      [] {
        qdwin::handle h = qdwin::open_file_mapping(trcGetKey(".mem"));
        if (h) qdwin::close_handle(h);
        return h == nullptr;
      },
      5000));
  // And on again, with a new keeper.
  ASSERT_EQ(qdtrace({"on"}), 0);
  // Trace is left on here; the fixture's TearDown turns it off and waits for this keeper.
  int32_t second = dump_of(path).header.keeper_pid;
  EXPECT_TRUE(alive(second));
  EXPECT_NE(second, keeper);
}

TEST_F(TraceProcesses, AttachedWriterReattachesToABufferTurnedOnAgain) {
  ASSERT_EQ(qdtrace({"on", "-l", "65536"}), 0);
  std::string go = qdwin::instance_dir() + "/go";
  // The second batch (about 100 KB) only fits the new, longer buffer.
  pid_t w = qdtest::spawn(writer(), {"write", "10", "0x01000005", go, "2500"});
  // The ready file appears after the first batch, so the dump below finds exactly 10 records.
  ASSERT_TRUE(qdtest::wait_until([&] { return exists(go + ".ready"); }, kWait));
  std::string path = qdwin::instance_dir() + "/reopen.dump";
  auto first = dump_of(path);
  ASSERT_EQ(records(first).size(), 10u);
  ASSERT_EQ(qdtrace({"off"}), 0);
  // The writer still maps the closed buffer: on reuses that mapping with a
  // new header, generation and length.
  ASSERT_EQ(qdtrace({"on", "-l", "131072"}), 0);
  // This file releases the writer's second batch, so it may be created only after trace is on
  // again.
  int fd = ::open(go.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ASSERT_EQ(qdtest::wait_child(w, kWait), 0);
  auto second = dump_of(path);
  EXPECT_EQ(second.header.length, 131072u);
  EXPECT_GT(second.header.generation, first.header.generation);
  // The 2500 records need more than 65536 bytes but less than 131072, so an unwrapped buffer shows
  // that the writer uses the new length.
  EXPECT_FALSE(second.wrapped);
  auto recs = records(second);
  ASSERT_EQ(recs.size(), 2500u);
  // The first 10 records went with the old contents, and the writer's numbering continues at 10.
  for (uint32_t i = 0; i < 2500; ++i) EXPECT_EQ(recs[i].value, 10 + i);
}

TEST_F(TraceProcesses, ChangedSelectionReachesARunningWriter) {
  ASSERT_EQ(qdtrace({"on"}), 0);
  std::string go = qdwin::instance_dir() + "/go";
  pid_t w = qdtest::spawn(writer(), {"write", "10", "0x01000006", go, "10"});
  ASSERT_TRUE(qdtest::wait_until([&] { return exists(go + ".ready"); }, kWait));
  // The change must fall between the ready and the go file: the first batch is then written under
  // the old selection and the second under the new one.
  ASSERT_EQ(qdtrace({"chg", "-k", "1=0-31,33-255"}), 0);  // event 32 no longer selected
  int fd = ::open(go.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ASSERT_EQ(qdtest::wait_child(w, kWait), 0);
  auto l = dump_of(qdwin::instance_dir() + "/chg.dump");
  EXPECT_EQ(records(l).size(), 10u);
  // Mask 1 is the last one that is not full, and levels count from 1.
  EXPECT_EQ(l.header.mask_levels, 2u);
}

TEST_F(TraceProcesses, ExitTrapEndsTheProcessWith100) {
  // Trap on event 4 (an error) of any origin and id.
  ASSERT_EQ(qdtrace({"on", "-x", "1=4"}), 0);
  EXPECT_EQ(run(writer(), {"one", "0x02200000", "0x01000007", "1"}), 0);
  // The second byte of the hook is the event: 0x04 here springs the trap, 0x20 (event 32) in the
  // run before does not. The exit code 100 is an ordinary exit, not a signal.
  EXPECT_EQ(run(writer(), {"one", "0x02040000", "0x01000008", "77"}), 100);
  auto recs = records(dump_of(qdwin::instance_dir() + "/trap.dump"));
  // The first run leaves one record; the second leaves its own and then one from the trap, which
  // repeats the hook, id and value.
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[1].hook, 0x02040000u);
  EXPECT_EQ(payload(recs[1]), "one");
  EXPECT_EQ(recs[2].hook, 0x02040000u);
  EXPECT_EQ(recs[2].id, 0x01000008u);
  EXPECT_EQ(recs[2].value, 77u);
  EXPECT_EQ(recs[2].pid, recs[1].pid);
  // The text has 39 characters and the record also stores its NUL, so the length 40 is given
  // explicitly.
  EXPECT_EQ(payload(recs[2]), std::string("Trace called exit to crash the program.", 40));
}

TEST_F(TraceProcesses, TwoNodesHaveSeparateBuffersKeepersAndEvents) {
  std::vector<std::string> a = {node_env(qdtest::node_dir("a"))};
  std::vector<std::string> b = {node_env(qdtest::node_dir("b"))};
  // Listed before either trace goes on, so that TearDown ends both keepers even if an assertion
  // stops the test early.
  nodes_ = {a, b};
  ASSERT_EQ(qdtrace({"on"}, a), 0);
  ASSERT_EQ(qdtrace({"on"}, b), 0);  // not "already on": another node
  ASSERT_EQ(run(writer(), {"write", "10", "0x0A000000"}, a), 0);
  ASSERT_EQ(run(writer(), {"write", "20", "0x0B000000"}, b), 0);
  std::string pa = qdwin::instance_dir() + "/a.dump", pb = qdwin::instance_dir() + "/b.dump";
  auto la = dump_of(pa, a), lb = dump_of(pb, b);
  int32_t ka = la.header.keeper_pid, kb = lb.header.keeper_pid;
  ASSERT_TRUE(alive(ka));
  ASSERT_TRUE(alive(kb));
  EXPECT_NE(ka, kb);
  auto ra = records(la), rb = records(lb);
  ASSERT_EQ(ra.size(), 10u);
  ASSERT_EQ(rb.size(), 20u);
  for (const auto& r : ra) EXPECT_EQ(r.id, 0x0A000000u);
  for (const auto& r : rb) EXPECT_EQ(r.id, 0x0B000000u);
  // Nothing of either lives in this test's own node.
  EXPECT_EQ(trcAttach(0, 0, nullptr), nullptr);

  ASSERT_EQ(qdtrace({"off"}, a), 0);
  EXPECT_TRUE(qdtest::wait_until([&] { return !alive(ka); }, 10000));
  // Turning off node a must wake only its own keeper, as the event's name is looked up within the
  // node.
  EXPECT_TRUE(alive(kb));
  EXPECT_EQ(qdtrace({"dump", pa}, a), TRC_ENOENT);
  ASSERT_EQ(run(writer(), {"write", "5", "0x0B000000"}, b), 0);
  // The 20 earlier records of node b are still there, joined by the 5 written after a went off.
  EXPECT_EQ(records(dump_of(pb, b)).size(), 25u);
  ASSERT_EQ(qdtrace({"off"}, b), 0);
  EXPECT_TRUE(qdtest::wait_until([&] { return !alive(kb); }, 10000));
}

}  // namespace
