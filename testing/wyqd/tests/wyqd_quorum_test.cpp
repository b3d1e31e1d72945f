// The cluster service under partitions and a stopped daemon, on three
// Windows nodes run by daemon control with the cluster service daemon
// (`gscluster up 3 DIR --wyqd`): a writer on every node sets numbered
// REG_DWORD values through the cluster API library (wyqd_writer), the faults
// come from gscluster (partition, heal) and kill -STOP / -CONT of a node's
// wyqdd, and afterwards every acknowledged write is looked up in every
// node's hive (ntreg on the node) and the nodes' trees compared.
//
// Minority: node 3 cut off from 1 and 2 refuses its clients' writes with
// 5925 (ERROR_CLUSTER_NO_QUORUM) while 1 and 2 go on; reads on node 3 are
// served; after the heal node 3 rejoins and no acknowledged write is
// missing anywhere.  Then every node alone (1 | 2 | 3): no node takes a
// write, each serves reads, all rejoin after the heal.
//
// Stopped daemon: node 3's wyqdd stopped for 15 s costs the writers on 1
// and 2 about one vote time limit (5 s), not the whole stop; after SIGCONT
// node 3's daemon leaves and joins again.  Then a stop of exactly the limit.
//
// Arbitration: four nodes with a shared disk split 2 | 2; only the side
// its partition arbitration names serves.
//
// First name server killed: a kill -9 of node 1's qdgsd; node 1's daemons
// are started again by daemon control within its limits, its wyqdd joins
// again, and no acknowledged write is lost.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qdtest.h"
#include "wyqd_nodes.h"
#include "qdwin/node.h"

namespace {

constexpr int kNodes = 3;
constexpr int kMaxNodes = 4;
constexpr int kWait = 90000;
constexpr uint32_t kNoQuorum = 5925;

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct write_line {
  long i = 0;
  unsigned long rc = 0;
  long long start = 0;
  long long latency = 0;
};

// "key path" -> value name -> value, from ntreg's listing.
using tree = std::map<std::string, std::map<std::string, uint32_t>>;

tree parse_tree(const std::string& listing) {
  tree t;
  std::istringstream in(listing);
  std::string key;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("HKEY_LOCAL_MACHINE\\", 0) == 0) {
      key = line;
      continue;
    }
    std::istringstream words(line);
    std::string name, type, data;
    if (words >> name >> type >> data && type == "REG_DWORD")
      t[key][name] = static_cast<uint32_t>(strtoul(data.c_str(), nullptr, 16));
  }
  return t;
}

class WyqdQuorum : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = qdwin::instance_dir() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::string out;
    std::vector<std::string> up{"up", std::to_string(nodes_), dir_};
    up.insert(up.end(), up_options_.begin(), up_options_.end());
    ASSERT_EQ(Gscluster(up, &out), 0) << out;
    up_ = true;
    for (int n = 1; n <= nodes_; ++n) ASSERT_TRUE(TraceHas(n, "JOIN completeed successfully!")) << n;
  }
  void TearDown() override {
    if (!up_) return;
    StopWriters();
    if (HasFailure())
      for (int n = 1; n <= nodes_; ++n) {
        const std::string t = Trace(n);
        std::cerr << "---- node " << n << " wyqd.trc (end)\n" << t.substr(t.size() > 6000 ? t.size() - 6000 : 0);
      }
    std::string out;
    Gscluster({"down", dir_}, &out);
  }

  int Gscluster(const std::vector<std::string>& args, std::string* out) { return wyqd_gscluster(dir_, args, out); }
  std::string Node(int n) const { return dir_ + "/node" + std::to_string(n); }
  std::vector<std::string> Env(int n) const { return wyqd_gscluster_env(dir_, n); }
  std::string Trace(int n) const { return qdtest::read_file(Node(n) + "/log/wyqd.trc"); }
  bool TraceHas(int n, const std::string& text, int times = 1, int ms = kWait) const {
    return qdtest::wait_until([&] { return count(Trace(n), text) >= times; }, ms);
  }
  // A program on node n, its output.
  std::string Run(int n, const std::string& program, const std::vector<std::string>& args) {
    const std::string file = Node(n) + "/log/run." + std::to_string(++runs_);
    qdtest::run_to_file(program, program, args, file, Env(n), 60000);
    return qdtest::read_file(file);
  }

  // ---- writers ----
  void StartWriters(int seconds) {
    unlink((dir_ + "/stop").c_str());
    for (int n = 1; n <= nodes_; ++n) StartWriter(n, seconds, 1);
  }
  // Writer n from write first on (its lines appended).
  void StartWriter(int n, int seconds, long first) {
    const std::string out = dir_ + "/w" + std::to_string(n) + ".out";
    writers_[n] = qdtest::spawn(
        "/bin/sh",
        {"-c", "exec \"$0\" \"$@\" >> " + out + " 2>&1", qdtest::test_bin("wyqd_writer"),
         "Faults\\n" + std::to_string(n), "20000", std::to_string(seconds), "100", dir_ + "/stop",
         "100000000", std::to_string(first)},
        Env(n));
    ASSERT_GT(writers_[n], 0);
  }
  void StopWriters() {
    qdtest::write_file(dir_ + "/stop", "");
    for (int n = 1; n <= nodes_; ++n)
      if (writers_[n] > 0) {
        EXPECT_GE(qdtest::wait_child(writers_[n], 120000), 0) << "writer " << n;
        writers_[n] = 0;
      }
  }
  std::vector<write_line> Writes(int n) const {
    std::vector<write_line> got;
    std::istringstream in(qdtest::read_file(dir_ + "/w" + std::to_string(n) + ".out"));
    for (std::string line; std::getline(in, line);) {
      write_line w;
      if (sscanf(line.c_str(), "%ld %lu %lld %lld", &w.i, &w.rc, &w.start, &w.latency) == 4) got.push_back(w);
    }
    return got;
  }
  // Acknowledged writes of writer n that started after from (epoch ms).
  int AcksAfter(int n, long long from) const {
    int k = 0;
    for (const auto& w : Writes(n))
      if (w.rc == 0 && w.start >= from) ++k;
    return k;
  }
  bool WaitAcksAfter(int n, long long from, int ms = kWait) const {
    return qdtest::wait_until([&] { return AcksAfter(n, from) > 0; }, ms);
  }

  // Every acknowledged write of every writer is on every node's hive, and
  // the nodes' trees of the writers' keys are identical.
  void CheckEveryAckOnEveryNode() {
    tree trees[kMaxNodes + 1];
    for (int n = 1; n <= nodes_; ++n) {
      trees[n] = parse_tree(Run(n, qdtest::bin("ntreg"), {"query", "HKLM\\Cluster\\Faults", "/s"}));
      EXPECT_FALSE(trees[n].empty()) << "node " << n;
    }
    for (int k = 1; k <= nodes_; ++k) {
      const std::string key = "HKEY_LOCAL_MACHINE\\Cluster\\Faults\\n" + std::to_string(k);
      int acked = 0, missing = 0;
      for (const auto& w : Writes(k)) {
        if (w.rc != 0) continue;
        ++acked;
        for (int n = 1; n <= nodes_; ++n) {
          const auto& values = trees[n][key];
          const auto at = values.find("w" + std::to_string(w.i));
          if (at == values.end() || at->second != static_cast<uint32_t>(w.i)) {
            if (++missing <= 5) ADD_FAILURE() << "writer " << k << " write " << w.i << " acknowledged, not on node " << n;
          }
        }
      }
      EXPECT_GT(acked, 0) << "writer " << k;
      EXPECT_EQ(missing, 0) << "writer " << k << ": " << acked << " acknowledged";
    }
    for (int n = 2; n <= nodes_; ++n) EXPECT_TRUE(trees[n] == trees[1]) << "node " << n << " differs from node 1";
  }

  // The time of day (local, ms) of an epoch time, as the traces write it.
  static long DayMs(long long epoch_ms) {
    const time_t s = static_cast<time_t>(epoch_ms / 1000);
    struct tm t;
    localtime_r(&s, &t);
    return ((t.tm_hour * 60L + t.tm_min) * 60 + t.tm_sec) * 1000 + static_cast<long>(epoch_ms % 1000);
  }
  // The time of day of the last trace line of node n holding text, -1 if none.
  long LastLineMs(int n, const std::string& text) const {
    const std::string t = Trace(n);
    const size_t at = t.rfind(text);
    if (at == std::string::npos) return -1;
    const size_t line = t.rfind('\n', at);
    int h = 0, m = 0, s = 0, ms = 0;
    if (sscanf(t.c_str() + (line == std::string::npos ? 0 : line + 1), "%d:%d:%d.%d", &h, &m, &s, &ms) != 4) return -1;
    return ((h * 60L + m) * 60 + s) * 1000 + ms;
  }
  // Node n's daemon traced a loss of quorum after the time of day after.
  bool LostAfter(int n, long after) const {
    return qdtest::wait_until([&] { return LastLineMs(n, "quorum lost: ") > after; }, 30000);
  }
  // Writer n acknowledged no write that started between from and to (time
  // of day ms); it got at least one 5925.
  void CheckRefusedBetween(int n, long from, long to) {
    int refused = 0, acked = 0;
    for (const auto& w : Writes(n)) {
      const long at = DayMs(w.start);
      if (at <= from || at >= to) continue;
      if (w.rc == kNoQuorum) ++refused;
      if (w.rc == 0) ++acked;
    }
    EXPECT_GT(refused, 0) << "writer " << n;
    EXPECT_EQ(acked, 0) << "writer " << n << " had writes acknowledged without quorum";
  }
  // A read on node n is served (bounded retries: the node's daemon may be
  // starting again).
  bool ReadServed(int n) {
    return qdtest::wait_until(
        [&] {
          return Run(n, qdtest::test_bin("clusapi_shell"), {"open", "get Faults\\n" + std::to_string(n) + " w1"})
                     .find("ClusterRegQueryValue: result=0 error=0") != std::string::npos;
        },
        30000);
  }

  pid_t WyqddPid(int n) const { return wyqd_node_process(qdtest::bin("wyqdd"), Node(n)); }
  bool Running(int n) const { return WyqddPid(n) > 0; }
  // Writer n again after its node came back, unless it still runs (a
  // writer whose cluster could not be opened has ended).
  void WriteAgain(int n) {
    int status = 0;
    if (writers_[n] > 0 && waitpid(writers_[n], &status, WNOHANG) == 0) return;
    writers_[n] = 0;
    const std::vector<write_line> w = Writes(n);
    StartWriter(n, 600, w.empty() ? 1 : w.back().i + 1);
  }

  // Node 3 dies and boots; when its new wyqdd has begun to write the copy
  // of the registry (the mark of a replacement is there), the member that
  // streams it (the oldest, 1 or 2: its trace names the joiner) gets sig,
  // for stop_s seconds when it is SIGSTOP.  Node 3 must join in the end,
  // the streamer too when it was killed; the writers go on.
  void FaultTheStreamer(int sig, int stop_s) {
    const std::string streaming = "Streaming the Cluster hive to node 3";
    const std::string joined = "JOIN completeed successfully!";
    const std::string mark = Node(3) + "/drive/C/WINNT/Cluster/CLUSDB.join";
    int streams[kMaxNodes + 1] = {}, joins[kMaxNodes + 1] = {};
    for (int n = 1; n <= kNodes; ++n) {
      streams[n] = count(Trace(n), streaming);
      joins[n] = count(Trace(n), joined);
    }
    std::string out;
    ASSERT_EQ(Gscluster({"kill", dir_, "3", "--node"}, &out), 0) << out;
    ASSERT_FALSE(qdtest::exists(mark));
    const pid_t boot = qdtest::spawn("/bin/sh", {"-c", "exec \"$0\" \"$@\" > " + dir_ + ".boot.out 2>&1",
                                                 qdtest::bin("gscluster"), "restart", dir_, "3"});
    ASSERT_GT(boot, 0);
    const bool marked = qdtest::wait_until([&] { return qdtest::exists(mark); }, kWait);
    int streamer = 0;
    for (int n = 1; n <= 2 && marked; ++n)
      if (count(Trace(n), streaming) > streams[n]) streamer = n;
    const pid_t pid = streamer ? WyqddPid(streamer) : 0;
    if (pid > 0) kill(pid, sig);
    const long long faulted = now_ms();
    ASSERT_TRUE(marked) << Trace(3);
    ASSERT_GT(pid, 0) << "no streamer found";
    std::cerr << "node " << streamer << "'s wyqdd (the streamer) got signal " << sig << " in node 3's copy\n";
    if (sig == SIGSTOP) {
      sleep(static_cast<unsigned>(stop_s));
      ASSERT_EQ(kill(pid, SIGCONT), 0);
    }
    // The boot ends (its first join may fail; daemon control starts the
    // node's daemons again) and node 3 joins.
    EXPECT_GE(qdtest::wait_child(boot, 150000), 0);
    EXPECT_TRUE(TraceHas(3, joined, joins[3] + 1, 150000)) << Trace(3);
    if (sig == SIGKILL) {
      // The killed streamer's successor finds its node's MSCS running and
      // shuts the node down; once it is down it boots and joins.
      EXPECT_TRUE(TraceHas(streamer, "wyqd_shutdown : node shutdown", 1, 60000)) << Trace(streamer);
      EXPECT_TRUE(qdtest::wait_until(
          [&] { return !Running(streamer) && wyqd_node_process(qdtest::bin("qdgsd"), Node(streamer)) == 0; },
          90000));
      ASSERT_EQ(Gscluster({"restart", dir_, std::to_string(streamer)}, &out), 0) << out;
      EXPECT_TRUE(TraceHas(streamer, joined, joins[streamer] + 1, 60000)) << Trace(streamer);
    }
    const long long back = now_ms();
    std::cerr << "every node joined " << (back - faulted) << " ms after the fault\n";
    for (int n = 1; n <= kNodes; ++n) {
      WriteAgain(n);
      EXPECT_TRUE(WaitAcksAfter(n, back)) << n;
    }
    // The survivor's longest time without an acknowledgement from the fault
    // to its first one after every node joined (no majority while the
    // streamer and the joiner are both away; a stopped streamer holds the
    // join, and so every voted write, until it runs again).
    const int other = 3 - streamer;
    long long last = faulted, gap = 0;
    for (const auto& w : Writes(other)) {
      const long long answered = w.start + w.latency;
      if (w.rc != 0 || answered < faulted) continue;
      gap = std::max(gap, answered - last);
      last = answered;
      if (answered > back) break;
    }
    std::cerr << "writer " << other << ": longest time without an acknowledgement " << gap << " ms\n";
    EXPECT_TRUE(TraceHas(other, "local state = READY")) << Trace(other);
  }

  int nodes_ = kNodes;
  std::vector<std::string> up_options_{"--wyqd"};
  std::string dir_;
  bool up_ = false;
  pid_t writers_[kMaxNodes + 1] = {};
  int runs_ = 0;
};

TEST_F(WyqdQuorum, APartitionWithoutMajorityRefusesWritesAndLosesNoAcknowledgedOne) {
  std::string out;
  StartWriters(600);
  for (int n = 1; n <= kNodes; ++n) ASSERT_TRUE(WaitAcksAfter(n, 0)) << n;

  // 1,2 | 3: node 3 alone has no quorum.
  ASSERT_EQ(Gscluster({"partition", dir_, "1,2", "3"}, &out), 0) << out;
  const long long cut = now_ms();
  ASSERT_TRUE(LostAfter(3, DayMs(cut) - 1000));
  const long lost = LastLineMs(3, "quorum lost: ");
  EXPECT_TRUE(WaitAcksAfter(1, cut, 30000));
  EXPECT_TRUE(ReadServed(3));
  sleep(5);
  ASSERT_EQ(Gscluster({"heal", dir_}, &out), 0) << out;
  const long long healed = now_ms();
  for (int n = 1; n <= kNodes; ++n) EXPECT_TRUE(WaitAcksAfter(n, healed)) << n;
  CheckRefusedBetween(3, lost, DayMs(healed));

  // 1 | 2 | 3: nobody has a majority; reads are served everywhere.
  ASSERT_EQ(Gscluster({"partition", dir_, "1", "2", "3"}, &out), 0) << out;
  for (int n = 1; n <= kNodes; ++n) EXPECT_TRUE(LostAfter(n, DayMs(healed))) << n;
  long alone = 0;
  for (int n = 1; n <= kNodes; ++n) alone = std::max(alone, LastLineMs(n, "quorum lost: "));
  for (int n = 1; n <= kNodes; ++n) EXPECT_TRUE(ReadServed(n)) << n;
  sleep(3);
  ASSERT_EQ(Gscluster({"heal", dir_}, &out), 0) << out;
  const long long again = now_ms();
  for (int n = 1; n <= kNodes; ++n) {
    EXPECT_TRUE(WaitAcksAfter(n, again)) << n;
    CheckRefusedBetween(n, alone, DayMs(again));
  }
  StopWriters();
  CheckEveryAckOnEveryNode();
}

TEST_F(WyqdQuorum, AStoppedDaemonCostsTheOthersOneVoteTimeLimit) {
  StartWriters(600);
  for (int n = 1; n <= kNodes; ++n) ASSERT_TRUE(WaitAcksAfter(n, 0)) << n;
  const pid_t stopped = WyqddPid(3);
  ASSERT_GT(stopped, 0);
  const int joins = count(Trace(3), "JOIN completeed successfully!");
  const long long from = now_ms();
  ASSERT_EQ(kill(stopped, SIGSTOP), 0);
  sleep(15);
  const long long to = now_ms();
  ASSERT_EQ(kill(stopped, SIGCONT), 0);
  // Writes on 1 and 2 went on after one limit (5 s): no gap between two
  // acknowledged writes above one and a half, and acknowledgements in the
  // stop's second half.
  for (int n = 1; n <= 2; ++n) {
    // The longest time without an acknowledgement: between two answers of
    // acknowledged writes (a write's own wait counts).
    long long last = from, gap = 0;
    for (const auto& w : Writes(n)) {
      const long long answered = w.start + w.latency;
      if (w.rc == 0 && answered >= from && w.start <= to) {
        gap = std::max(gap, answered - last);
        last = answered;
      }
    }
    gap = std::max(gap, to - last);
    std::cout << "writer " << n << ": longest gap in a 15 s stop of node 3's wyqdd " << gap << " ms\n";
    EXPECT_LT(gap, 7500) << "writer " << n;
    EXPECT_GT(AcksAfter(n, from + 8000) - AcksAfter(n, to), 0) << "writer " << n;
  }
  // Node 3's daemon leaves, is started again and joins.
  EXPECT_TRUE(TraceHas(3, "JOIN completeed successfully!", joins + 1)) << Trace(3);
  EXPECT_TRUE(WaitAcksAfter(3, to));

  // Resumed exactly at the limit: it voted in time or it leaves and joins.
  const pid_t again = WyqddPid(3);
  ASSERT_GT(again, 0);
  ASSERT_EQ(kill(again, SIGSTOP), 0);
  usleep(5000 * 1000);
  ASSERT_EQ(kill(again, SIGCONT), 0);
  const long long resumed = now_ms();
  sleep(3);
  for (int n = 1; n <= kNodes; ++n) EXPECT_TRUE(WaitAcksAfter(n, resumed + 3000)) << n;
  StopWriters();
  CheckEveryAckOnEveryNode();
}

// The member that streams the registry to a joiner killed -9 or stopped
// in the joiner's copy: the join ends, the survivors return to READY and
// serve again once they hold a majority, node 3 joins anew (and a killed
// streamer after it), and every acknowledged write is on every node.  The
// writers ran for 20 s first, so that the copy has their values to carry.
TEST_F(WyqdQuorum, AStreamerKilledOrStoppedInAJoinersCopyLosesNoAcknowledgedWrite) {
  StartWriters(600);
  for (int n = 1; n <= kNodes; ++n) ASSERT_TRUE(WaitAcksAfter(n, 0)) << n;
  sleep(20);
  FaultTheStreamer(SIGKILL, 0);
  FaultTheStreamer(SIGSTOP, 15);
  StopWriters();
  CheckEveryAckOnEveryNode();
}

// Node 1 is the first name server: a kill -9 of its qdgsd makes daemon
// control start the node's daemons again, and the new qdgsd must be back in
// the domain (the others' take-over, then its insert) within daemon
// control's start-up limit, so that its wyqdd joins again.  Before, the
// others' first PING to the returning node went out before its new daemon
// listened and the next came 10 s later: the new qdgsd reported ready at
// about 30 s, the limit, and often missed it.
TEST_F(WyqdQuorum, TheFirstNameServersDaemonKilledRejoinsAndLosesNoAcknowledgedWrite) {
  StartWriters(600);
  for (int n = 1; n <= kNodes; ++n) ASSERT_TRUE(WaitAcksAfter(n, 0)) << n;
  const int joins = count(Trace(1), "JOIN completeed successfully!");
  const pid_t gsd = wyqd_node_process(qdtest::bin("qdgsd"), Node(1));
  ASSERT_GT(gsd, 0);
  const long long killed = now_ms();
  ASSERT_EQ(kill(gsd, SIGKILL), 0);
  // The survivors go on writing meanwhile.
  for (int n = 2; n <= kNodes; ++n) EXPECT_TRUE(WaitAcksAfter(n, killed + 1000, 60000)) << n;
  ASSERT_TRUE(TraceHas(1, "JOIN completeed successfully!", joins + 1, 75000)) << Trace(1);
  const long long back = now_ms();
  std::cerr << "node 1's wyqdd joined again " << (back - killed) << " ms after the kill\n";
  const std::string cc = qdtest::read_file(Node(1) + "/log/qdlg.log");
  EXPECT_EQ(count(cc, "QDCC COMPONENT TIMEOUT"), 0) << cc;
  EXPECT_EQ(count(cc, "QDCC PROCESS EXIT"), 1) << cc;
  for (int n = 1; n <= kNodes; ++n) EXPECT_TRUE(WaitAcksAfter(n, back)) << n;
  StopWriters();
  CheckEveryAckOnEveryNode();
}

// Four nodes with the resource services' shared disk (gscluster up 4 DIR
// --wyrs --qdpa FILE), split 2 | 2.
class WyqdArbitration : public WyqdQuorum {
 protected:
  void SetUp() override {
    nodes_ = 4;
    const std::string disk = qdwin::instance_dir() + "/disk";
    ASSERT_TRUE(qdtest::write_file(disk, std::string(1 << 20, '\0')));
    setenv("QD_WYRS_TIME_DIVISOR", "10", 1);
    up_options_ = {"--wyrs", "--qdpa", disk};
    WyqdQuorum::SetUp();
  }
};

// At exactly half the side that the shared disk's arbitration names (nodes
// 1 and 2: the lowest node's side) serves writes once the arbitration has
// written its new generation; nodes 3 and 4 refuse with 5925 until their
// resource services take them out.  After the heal and their restart every
// acknowledged write is on every node.
TEST_F(WyqdArbitration, ATwoTwoSplitServesOnlyOnTheSharedDisksSide) {
  std::string out;
  StartWriters(600);
  for (int n = 1; n <= nodes_; ++n) ASSERT_TRUE(WaitAcksAfter(n, 0)) << n;
  const std::string won = "arbitration names them";
  ASSERT_EQ(Gscluster({"partition", dir_, "1,2", "3,4"}, &out), 0) << out;
  const long long cut = now_ms();
  for (int n = 1; n <= 2; ++n) {
    EXPECT_TRUE(TraceHas(n, won, 1, 60000)) << n;
    EXPECT_TRUE(WaitAcksAfter(n, cut, 60000)) << n;
  }
  for (int n = 3; n <= 4; ++n) {
    EXPECT_TRUE(LostAfter(n, DayMs(cut) - 1000)) << n;
    // Taken out by its resource services, which lost the arbitration.
    EXPECT_TRUE(qdtest::wait_until([&] { return !Running(n); }, 60000)) << n;
  }
  const long lost3 = LastLineMs(3, "quorum lost: "), lost4 = LastLineMs(4, "quorum lost: ");
  ASSERT_EQ(Gscluster({"heal", dir_}, &out), 0) << out;
  const long long healed = now_ms();
  CheckRefusedBetween(3, lost3, DayMs(healed));
  CheckRefusedBetween(4, lost4, DayMs(healed));
  for (int n = 3; n <= 4; ++n) {
    EXPECT_EQ(count(Trace(n), won), 0) << "node " << n << " served at half";
    const int joins = count(Trace(n), "JOIN completeed successfully!");
    ASSERT_EQ(Gscluster({"restart", dir_, std::to_string(n)}, &out), 0) << out;
    EXPECT_TRUE(TraceHas(n, "JOIN completeed successfully!", joins + 1)) << n;
    WriteAgain(n);
  }
  for (int n = 1; n <= nodes_; ++n) EXPECT_TRUE(WaitAcksAfter(n, healed)) << n;
  StopWriters();
  CheckEveryAckOnEveryNode();
}

}  // namespace
