// Hostile clients of real qdgsd daemons (the name-server test daemon) on a
// three-node domain at the product's default log level, with raw-frame
// clients (supp_client.h):
// - a client of the name server's node that never reads its notices stalls
//   nobody: another client's query there is answered within 1 s, a new
//   group's join on another node is approved, a vote it never sees counts
//   as missing by the group's time limit, and once its notice queue has
//   stayed full past its bound it is dropped as a failed client, whose
//   failure leave the members on the other nodes approve;
// - 110 silent or half-speaking sessions of another user take only that
//   user's share of the slots: a new client is answered at once, and the
//   silent ones are closed after the set-up bound, the half-speaking ones
//   after the message bound;
// - a flood of 20,000 requests of another user (unknown types, votes for no
//   member, joins of one group on 5,000 tokens each twice, queries) leaves
//   another client answered and grows the log with its length, no entry
//   over 4096 bytes.
#include <grp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SSuppConnThread.h"
#include "SSuppThread.h"
#include "SSupplicant.h"
// The session module's seam: a child sends only the first packet of a
// block, as a client that stops half way would.
#include "src/session_sys.h"
#include "supp_client.h"
#include "supp_cluster_support.h"

namespace {

using supp_client::client;
using supp_client::u16;
using supp_cluster::kApproved;
using supp_cluster::kEvent;
using supp_cluster::kNPhase;
using supp_cluster::ProtocolNotice;
using supp_cluster::Word;
using namespace supp_cluster::wire;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kQueryNotice = 1;
// Offsets of the join request's attributes (after the provider token).
constexpr size_t kPhasesAt = 12;
constexpr size_t kTimeLimitAt = 20;

struct ThreeDaemons {
  static gsd_cluster::options Options() {
    gsd_cluster::options o = supp_cluster::Daemons(3);
    o.log_level = 1567;  // the product's default: what a flood would fill
    return o;
  }
};

long ElapsedMs(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// A join of group with phases (1 or N) and a vote time limit in seconds,
// default approve.
std::string Join(uint32_t token, const std::string& group, uint16_t instance, uint16_t phases,
                 uint16_t timeLimit = 0) {
  std::string body = supp_client::join_body(token, group, instance);
  body.replace(kPhasesAt, 2, u16(phases));
  body.replace(kTimeLimitAt, 2, u16(timeLimit));
  return body;
}

// Drops every privilege for the user nobody; false when it could not.
bool BecomeNobody() {
  return setgroups(0, nullptr) == 0 && setgid(0) == 0 && setuid(qdtest::nobody_uid) == 0;
}

class HostileClients : public supp_cluster::RawClientCluster<ThreeDaemons> {
 protected:
  // Every client of voters votes approve in each phase until the protocol
  // is approved; the approved notice of the first in *out.
  // Round by round, each voter takes its next n-phase or approved notice
  // (others are skipped) and votes on the first.
  static bool VoteThrough(const std::vector<std::pair<client*, uint32_t>>& voters,
                          ProtocolNotice* out) {
    std::vector<bool> done(voters.size(), false);
    for (int round = 0; round < 6; ++round) {
      bool all = true;
      for (size_t i = 0; i < voters.size(); ++i) {
        if (done[i]) continue;
        auto [c, token] = voters[i];
        supp_client::notice n;
        for (int skip = 0; skip < 8 && (n.type != kNPhase && n.type != kApproved); ++skip)
          if (c->read(&n, kEvent) != client::read_result::notice) return false;
        if (n.type == kNPhase) {
          if (!supp_cluster::VoteOn(*c, token, n, kVoteApprove)) return false;
          all = false;
          continue;
        }
        if (n.type != kApproved) return false;
        ProtocolNotice p;
        if (!supp_cluster::Decode(n, &p)) return false;
        if (i == 0 && out) *out = p;
        done[i] = true;
      }
      if (all) return true;
    }
    return false;
  }

  // The query round trip of c in milliseconds; -1 when it got no answer in
  // timeout_ms.
  static long QueryMs(client* c, int timeout_ms) {
    const auto start = Clock::now();
    if (!c->send(supp_client::kQuery, supp_client::query_body(1, 1, 0x20))) return -1;
    supp_client::notice n;
    if (!c->read_type(kQueryNotice, &n, timeout_ms)) return -1;
    return ElapsedMs(start);
  }
};

// The non-reader A on node 1 (the name server) is in group nr with B on
// node 2 and C on node 3 (n-phase, default approve, 2-second vote limit).
TEST_F(HostileClients, NonReaderStallsNobodyAndIsDroppedAsFailed) {
  client* a = Initialized(1);
  client* b = Initialized(2);
  client* c = Initialized(3);
  ASSERT_TRUE(a && b && c);
  ASSERT_TRUE(a->send(supp_client::kJoin, Join(1, "nr", 1, 2, 2)));
  ASSERT_TRUE(VoteThrough({{a, 1}}, nullptr)) << "A's join";
  ASSERT_TRUE(b->send(supp_client::kJoin, Join(2, "nr", 2, 2, 2)));
  ASSERT_TRUE(VoteThrough({{b, 2}, {a, 1}}, nullptr)) << "B's join";
  ASSERT_TRUE(c->send(supp_client::kJoin, Join(3, "nr", 3, 2, 2)));
  ProtocolNotice joined;
  ASSERT_TRUE(VoteThrough({{c, 3}, {a, 1}, {b, 2}}, &joined)) << "C's join";

  // A asks for snapshots and reads nothing, until its queue is full.
  const std::string kFull = "] is full (";
  const int full = C().count(1, "qdgsd.log", kFull);
  bool isFull = false;
  for (int i = 0; i < 60 && !isFull; ++i) {
    for (int k = 0; k < 100; ++k)
      ASSERT_TRUE(a->send(supp_client::kQuery, supp_client::query_body(1, 1, 0)));
    isFull = C().wait_log(1, "qdgsd.log", kFull, 100, full + 1);
  }
  ASSERT_TRUE(isFull) << "A's notice queue did not fill";
  const auto fullAt = Clock::now();

  // B's two-phase state change with a 2-second limit: A's notice waits in
  // its queue, so its vote is missing when the limit passes; B and C vote.
  const std::string f = joined.Field(kTokenField);
  ASSERT_TRUE(b->send(supp_client::kChangeState,
                      supp_client::proposal_header(2, static_cast<uint16_t>(Word(f, 0)),
                                                   Word(f, 4), 2, 2, 2, 2) +
                          supp_client::u32(7) + "state-b"));
  ProtocolNotice changed;
  ASSERT_TRUE(VoteThrough({{b, 2}, {c, 3}}, &changed)) << "B's state change";
  EXPECT_EQ(changed.request, kStateChangeRequest);
  EXPECT_NE(changed.summary & 0x10u, 0u) << "not decided by the time limit: " << changed.summary;
  EXPECT_EQ(changed.Value(kCurrentState), "state-b");

  // Node 1 serves its other clients meanwhile, and a new group's join on
  // node 2 goes through the name server.
  client* d = Initialized(1);
  ASSERT_TRUE(d);
  EXPECT_GE(QueryMs(d, kEvent), 0);
  const long queryMs = QueryMs(d, kEvent);
  EXPECT_GE(queryMs, 0);
  EXPECT_LE(queryMs, 1000);
  client* e = Initialized(2);
  ASSERT_TRUE(e);
  const auto joinAt = Clock::now();
  ASSERT_TRUE(e->send(supp_client::kJoin, Join(1, "fresh", 5, 1)));
  ProtocolNotice fresh;
  ASSERT_TRUE(Next(e, kApproved, &fresh)) << "the new group's join was not approved";
  EXPECT_LE(ElapsedMs(joinAt), 10000);
  EXPECT_LT(ElapsedMs(fullAt), 1000L * SSuppThread::kNoticeQueueSeconds)
      << "the checks took past the bound";

  // A is dropped once its queue has stayed full past the bound; B and C
  // approve its failure leave.
  ASSERT_TRUE(C().wait_log(
      1, "qdgsd.log", "] as failed: its notice queue stayed full past its time limit.", kEvent));
  EXPECT_GE(ElapsedMs(fullAt), 1000L * (SSuppThread::kNoticeQueueSeconds - 1));
  ProtocolNotice left;
  ASSERT_TRUE(VoteThrough({{b, 2}, {c, 3}}, &left)) << "A's failure leave";
  EXPECT_EQ(left.request, kFailureLeaveRequest);
  const auto changing = left.Providers(kChangingProviders);
  ASSERT_EQ(changing.size(), 1u);
  EXPECT_EQ(changing[0], supp_cluster::Id(1, 1));
  supp_client::notice n;
  EXPECT_EQ(a->read(&n, 0), client::read_result::notice);  // what it had been sent
}

// A child of user nobody opens 110 sessions to node 2: a third send
// nothing, a third their init and then half a block, a third only their
// init.  It holds them until the parent writes to its pipe.
TEST_F(HostileClients, SilentSessionsTakeOnlyTheirUsersShareAndAreClosed) {
  const std::string kRefused = "holds " + std::to_string(SSuppConnThread::kSessionsPerUser) +
                               " sessions, its share)";
  const std::string kSilent = "uid[" + std::to_string(qdtest::nobody_uid) +
                              "] as failed: it did not complete its set-up within its time limit.";
  const std::string kHalf = "uid[" + std::to_string(qdtest::nobody_uid) +
                            "] as failed: a block it began did not come whole";
  const int refused = C().count(2, "qdgsd.log", kRefused);
  const int silent = C().count(2, "qdgsd.log", kSilent);
  const int half = C().count(2, "qdgsd.log", kHalf);
  supp_cluster::LetGroupThrough(C().node_dir(2) + "/run");
  int hold[2];
  ASSERT_EQ(pipe(hold), 0);
  pid_t child = -1;
  C().as_node(2, [&] {
    child = qdtest::fork_child([&]() -> int {
      close(hold[1]);
      if (!BecomeNobody()) return 125;
      std::vector<std::unique_ptr<client>> sessions;
      for (int i = 0; i < 110; ++i) {
        sessions.push_back(std::make_unique<client>());
        client& s = *sessions.back();
        if (!s.ok()) return 2;
        if (i % 3 == 0) continue;
        supp_client::init_request init;
        init.directory = "/";
        s.send(supp_client::kInit, supp_client::init_body(init));  // refused ones fail
        if (i % 3 == 2) continue;
        qdpl_sys::SessionSys saved = qdpl_sys::session_sys;
        static int packets;
        packets = 0;
        qdpl_sys::session_sys.send_msg = [](int fd, const msghdr* m, int flags) -> ssize_t {
          if (packets++ == 0) return ::sendmsg(fd, m, flags);
          size_t bytes = 0;
          for (size_t k = 0; k < m->msg_iovlen; ++k) bytes += m->msg_iov[k].iov_len;
          return static_cast<ssize_t>(bytes);
        };
        s.send(supp_client::kQuery, supp_client::query_body(1) + std::string(40000, 'q'));
        qdpl_sys::session_sys = saved;
      }
      char go;
      return read(hold[0], &go, 1) >= 0 ? 0 : 3;
    });
  });
  close(hold[0]);
  ASSERT_GT(child, 0);
  const auto start = Clock::now();
  const bool share = C().wait_log(2, "qdgsd.log", kRefused, kEvent, refused + 1);
  if (!share) {
    close(hold[1]);
    const int rc = qdtest::wait_child(child, kEvent);
    if (rc == 125) GTEST_SKIP() << "needs root to take another user";
    FAIL() << "no session of nobody refused for its share; child " << rc;
  }
  // A new client (the daemon's own user) is answered at once.
  client* fresh = Initialized(2);
  ASSERT_TRUE(fresh);
  const long ms = QueryMs(fresh, kEvent);
  EXPECT_GE(ms, 0);
  EXPECT_LT(ElapsedMs(start), 1000L * SSupplicant::kSetupSeconds);
  EXPECT_LE(ms, 2000);
  // Of the served sessions (the first of the 110), the silent ones are
  // closed after the set-up bound, the half-speaking ones after the
  // message bound; those that sent their init stay.
  const int served = SSuppConnThread::kSessionsPerUser;
  const int silentServed = (served + 2) / 3, halfServed = (served + 1) / 3;
  EXPECT_TRUE(C().wait_log(2, "qdgsd.log", kHalf, kEvent, half + halfServed));
  EXPECT_TRUE(C().wait_log(2, "qdgsd.log", kSilent, kEvent, silent + silentServed));
  EXPECT_GE(ElapsedMs(start), 1000L * (SSupplicant::kSetupSeconds - 1));
  EXPECT_EQ(C().count(2, "qdgsd.log", kSilent), silent + silentServed);
  EXPECT_EQ(C().count(2, "qdgsd.log", kHalf), half + halfServed);
  EXPECT_GE(C().count(2, "qdgsd.log", kRefused), refused + 110 - served);
  close(hold[1]);
  EXPECT_EQ(qdtest::wait_child(child, kEvent), 0);
  EXPECT_GE(QueryMs(fresh, kEvent), 0);
}

// Bytes of node n's logs (the current file and the one it switched from).
long LogBytes(gsd_cluster::cluster& c, int n) {
  long bytes = 0;
  for (const char* name : {"qdgsd.log", "qdgsd.log.bak"}) {
    struct stat st {};
    if (stat((c.log_dir(n) + "/" + name).c_str(), &st) == 0) bytes += st.st_size;
  }
  return bytes;
}

// A child of user nobody sends 20,000 requests to node 3 as fast as it
// can, reading its notices on a second thread; meanwhile another client's
// queries there keep being answered.
TEST_F(HostileClients, FloodLeavesOthersServedAndTheLogLinear) {
  constexpr int kTokens = 5000;
  constexpr int kRequests = 20000;
  const long before = LogBytes(C(), 3);
  const int occupied =
      C().count(3, "qdgsd.log", "Attempting to add member instance into occupied slot!") -
      C().count(3, "qdgsd.log", " times: Attempting to add member instance into occupied slot!");
  supp_cluster::LetGroupThrough(C().node_dir(3) + "/run");
  pid_t child = -1;
  C().as_node(3, [&] {
    child = qdtest::fork_child([]() -> int {
      if (!BecomeNobody()) return 125;
      client f;
      if (!supp_cluster::Initialize(f)) return 2;
      std::atomic<bool> done{false};
      std::thread drain([&] {
        supp_client::notice n;
        while (!done.load() && f.read(&n, 200) != client::read_result::closed) {
        }
      });
      int sent = 1;
      for (int t = 1; t <= kTokens && sent < kRequests; ++t) {
        // A two-phase join nobody votes on: the later ones wait behind it.
        const std::string join = Join(static_cast<uint32_t>(t), "flood", 1, 2);
        f.send(supp_client::kJoin, join);
        f.send(supp_client::kJoin, join);
        f.send(13, supp_client::u32(static_cast<uint32_t>(t)));
        f.send(supp_client::kVote, supp_client::vote_body(60000, 0, 1, kVoteApprove, 0));
        sent += 4;
      }
      while (sent < kRequests) {
        f.send(supp_client::kQuery, supp_client::query_body(0));
        ++sent;
      }
      done = true;
      drain.join();
      return 0;
    });
  });
  ASSERT_GT(child, 0);
  client* other = Initialized(3);
  ASSERT_TRUE(other);
  long slowest = 0;
  int answered = 0, rc = -1, status = 0;
  const auto start = Clock::now();
  auto ended = [&] {
    if (waitpid(child, &status, WNOHANG) != child) return false;
    rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    return true;
  };
  while (!ended() && ElapsedMs(start) < 4 * kEvent) {
    const long ms = QueryMs(other, 10000);
    EXPECT_GE(ms, 0) << "another client's query went unanswered during the flood";
    if (ms < 0) break;
    slowest = std::max(slowest, ms);
    ++answered;
    qdpl_sleep(200);
  }
  if (rc == -1) rc = qdtest::wait_child(child, kEvent);  // kills it past the wait
  if (rc == 125) GTEST_SKIP() << "needs root to take another user";
  ASSERT_EQ(rc, 0) << "2: no session";
  const long floodMs = ElapsedMs(start);
  EXPECT_GE(answered, 1);
  // The flooder's end (5,000 members leaving) stalls nobody either: the
  // query is answered once the daemon has worked through the leaves, which
  // on a machine loaded by the other scenarios takes longer than 10 s.
  EXPECT_GE(QueryMs(other, 30000), 0);
  // The log: at most one occupied-slot dump per second of the flood, no
  // entry over 4096 bytes, and a size linear in the requests.
  const std::string kOccupied = "Attempting to add member instance into occupied slot!";
  const int dumps = C().count(3, "qdgsd.log", kOccupied) -
                    C().count(3, "qdgsd.log", " times: " + kOccupied) - occupied;
  EXPECT_GE(dumps, 1);
  EXPECT_LE(dumps, floodMs / 1000 + 3);
  EXPECT_GE(C().count(3, "qdgsd.log", "... repeated "), 1);
  const long grown = LogBytes(C(), 3) - before;
  EXPECT_LT(grown, 1000L * kRequests) << "log grew by " << grown << " bytes";
  std::ifstream log(C().log_dir(3) + "/qdgsd.log", std::ios::binary);
  size_t longest = 0;
  for (std::string line; std::getline(log, line);) longest = std::max(longest, line.size() + 1);
  EXPECT_LE(longest, 4096u);
  std::printf("flood: %d requests in %ld ms, %d queries of another client, slowest %ld ms, "
              "log +%ld bytes, %d occupied-slot dumps\n",
              kRequests, floodMs, answered, slowest, grown, dumps);
}

}  // namespace
