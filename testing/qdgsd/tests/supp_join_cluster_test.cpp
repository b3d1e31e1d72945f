// Joins from real clients end to end: real qdgsd daemons (the name-server
// test daemon) of one three-node domain serve raw-frame clients
// (supp_client.h), which read the notices byte for byte, and clients of the
// client library (gvkwatch), which see the return codes.  Every join runs on
// node 3.  The clients stay connected until the daemons end: a client that
// leaves its group goes through the failure protocol, which this daemon does
// not serve yet.  A one-node domain at code level 1 checks the shorter name
// limit of that level.
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "gsd_cluster_fixture.h"
#include "qdtest.h"
#include "supp_client.h"
#include "supp_cluster_support.h"

namespace {

using supp_client::client;
using supp_client::u16;
using supp_cluster::Decode;
using supp_cluster::Id;
using supp_cluster::kAnnouncement;
using supp_cluster::kApproved;
using supp_cluster::kDelayedError;
using supp_cluster::kEvent;
using supp_cluster::kNPhase;
using supp_cluster::kSettle;
using supp_cluster::ProtocolNotice;
using supp_cluster::Word;

using namespace supp_cluster::wire;

// Offsets of the join request's attributes (after the provider token).
constexpr size_t kBatchAt = 10;
constexpr size_t kPhasesAt = 12;
constexpr size_t kDefaultVoteAt = 16;

// A join of group as the client library sends it: one-phase unless told.
std::string JoinRequest(uint32_t token, const std::string& group, uint16_t instance,
                        uint16_t phases = 1, uint16_t defaultVote = 1, uint16_t batch = 0) {
  std::string body = supp_client::join_body(token, group, instance);
  body.replace(kBatchAt, 2, u16(batch));
  body.replace(kPhasesAt, 2, u16(phases));
  body.replace(kDefaultVoteAt, 2, u16(defaultVote));
  return body;
}

struct ThreeDaemons {
  static gsd_cluster::options Options() { return supp_cluster::Daemons(3); }
};

struct OneDaemonAtCodeLevel1 {
  static gsd_cluster::options Options() {
    gsd_cluster::options o = supp_cluster::Daemons(1);
    o.daemon_env = {"KGSD_CODELEVEL=Ovalis-2.2"};
    return o;
  }
};

template <typename Config>
class JoinCluster : public supp_cluster::RawClientCluster<Config> {
  using Base = supp_cluster::RawClientCluster<Config>;

 protected:
  using Base::C;

  static std::string Command(int n, const std::string& text) {
    return supp_cluster::Command(C(), n, text);
  }

  static bool Join(client* c, const std::string& body) {
    return c && c->send(supp_client::kJoin, body);
  }

  // The next notice of type on c, decoded; false when none came.
  static bool Next(client* c, uint32_t type, ProtocolNotice* out, supp_client::notice* raw) {
    supp_client::notice n;
    if (!c->read_type(type, &n, kEvent)) return false;
    if (raw) *raw = n;
    return out ? Decode(n, out) : true;
  }

  // Runs gvkwatch with args on node n until it ends; its output.
  static std::string Watch(int n, const std::vector<std::string>& args) {
    static int runs = 0;
    const std::string file = C().log_dir(n) + "/gvkjoin." + std::to_string(++runs) + ".out";
    const pid_t p = C().start_client(n, qdtest::bin("gvkwatch"), args, file);
    if (p <= 0) return "";
    (void)qdtest::wait_child(p, 2 * kEvent);
    return qdtest::read_file(file);
  }
};

using ThreeNodeJoins = JoinCluster<ThreeDaemons>;
using CodeLevel1Joins = JoinCluster<OneDaemonAtCodeLevel1>;

// A joins g1 one-phase and is approved alone; B's join is approved to both
// with each one's own token and id and the providers [A, B]; the status query
// shows the group; C's join with other attributes is refused with its
// request echoed; the name server knows g1 with node 3 as its group leader.
TEST_F(ThreeNodeJoins, OnePhaseJoinsOfG1OnNode3) {
  client* a = Initialized(3);
  client* b = Initialized(3);
  client* c = Initialized(3);
  ASSERT_TRUE(a && b && c);
  const std::string idA = Id(1, 3), idB = Id(2, 3);

  ASSERT_TRUE(Join(a, JoinRequest(1, "g1", 1)));
  ProtocolNotice n;
  ASSERT_TRUE(Next(a, kApproved, &n, nullptr)) << "A's join was not approved or not decoded";
  EXPECT_EQ(n.token, 1u);
  EXPECT_EQ(n.request, kJoinRequest);
  EXPECT_EQ(n.mask, 0x13Fu);
  EXPECT_EQ(n.WhatChanged(), 0x20u);
  EXPECT_EQ(n.Proposer(), idA);
  EXPECT_EQ(n.Providers(0x10), std::vector<std::string>{idA});
  EXPECT_EQ(n.Providers(0x20), std::vector<std::string>{idA});

  ASSERT_TRUE(Join(b, JoinRequest(7, "g1", 2)));
  const struct {
    client* who;
    uint32_t token;
    std::string id;
  } receivers[] = {{a, 1, idA}, {b, 7, idB}};
  for (const auto& r : receivers) {
    SCOPED_TRACE(r.token);
    ProtocolNotice m;
    ASSERT_TRUE(Next(r.who, kApproved, &m, nullptr)) << "B's join was not notified";
    EXPECT_EQ(m.token, r.token);
    // A join's notice names each receiver as its proposing provider.
    EXPECT_EQ(m.Proposer(), r.id);
    EXPECT_EQ(m.Providers(0x10), (std::vector<std::string>{idA, idB}));
    EXPECT_EQ(m.Providers(0x20), std::vector<std::string>{idB});
  }

  // The status query's short group display of g1 (mask 0x8 without the
  // long-form bit 0x400), in the daemon's log.
  ASSERT_TRUE(a->send(supp_client::kQuery, supp_client::query_body(2, 1, 0x8)));
  EXPECT_TRUE(C().wait_log(3, "qdgsd.log", "Local subscribers[", kEvent));
  const std::string log = C().log(3);
  const size_t slot = log.rfind("Group slot # [");
  ASSERT_NE(slot, std::string::npos) << log;
  const size_t end = log.find("Local subscribers[", slot);
  const std::string display = log.substr(slot, end == std::string::npos ? 3000 : end - slot);
  for (const char* mark : {"Group name[g1]", "Inserted |", "Idle |", "Providers[[1/3/(", "][2/3/("})
    EXPECT_NE(display.find(mark), std::string::npos) << mark << " in " << display;
  EXPECT_EQ(display.find("Information for SGroup"), std::string::npos) << display;

  // Other attributes: n phases and a default vote of reject.
  const std::string other = JoinRequest(3, "g1", 3, 2, 0);
  ASSERT_TRUE(Join(c, other));
  supp_client::notice raw;
  ASSERT_TRUE(Next(c, kDelayedError, nullptr, &raw)) << "C got no delayed error";
  // Type, token, request, return code and the request as it came.
  ASSERT_EQ(raw.body.size(), 16u + 108u);
  EXPECT_EQ(Word(raw.body, 4), 3u);
  EXPECT_EQ(Word(raw.body, 8), kJoinRequest);
  EXPECT_EQ(Word(raw.body, 12), 13u);
  EXPECT_EQ(raw.body.substr(16), other);

  // The name server's table, as its state report prints it.
  bool found = false;
  for (int node = 1; node <= 3 && !found; ++node) {
    ASSERT_NE(Command(node, "query 2 1"), "");
    found = C().log(node).find(" g1: GL: 3") != std::string::npos;
  }
  EXPECT_TRUE(found) << "no name server lists g1 with node 3 as its group leader";
}

// Eight clients join a new group at once, so that their joins wait while
// the group is being inserted and its first join runs.  With batch joins
// fewer join protocols than joins admit them; without, each join runs
// alone.  Either way every joiner is in exactly one protocol's changing
// providers, and every client ends with the same eight providers in the
// same order.  A later join with an instance already in the group is
// refused with 15.
TEST_F(ThreeNodeJoins, BatchedAndSingleJoinsOfEightClients) {
  constexpr int kClients = 8;
  const struct {
    const char* group;
    uint16_t batch;
  } cases[] = {{"g2", 1}, {"g3", 0}};
  // The held daemon takes the eight joins together on an idle machine; a
  // heavily loaded one may still hand them to the group one at a time, so
  // a batching case gets up to three groups of its own to show a batch.
  constexpr int kBatchAttempts = 3;
  for (const auto& k : cases)
    for (int attempt = 0; attempt < (k.batch ? kBatchAttempts : 1); ++attempt) {
      const std::string group =
          attempt == 0 ? std::string(k.group)
                       : k.group + std::string(1, static_cast<char>('a' + attempt - 1));
      SCOPED_TRACE(group);
      std::vector<client*> clients;
      for (int i = 0; i < kClients; ++i) clients.push_back(Initialized(3));
      for (client* c : clients) ASSERT_NE(c, nullptr);
      // The daemon is held while the joins are sent, so that they are all
      // waiting when it reads them, however loaded the machine is.
      ASSERT_TRUE(C().stop_daemon(3));
      for (int i = 0; i < kClients; ++i)
        ASSERT_TRUE(Join(clients[i],
                         JoinRequest(100 + i, group, static_cast<uint16_t>(i + 1), 1, 1, k.batch)));
      ASSERT_TRUE(C().continue_daemon(3));

      // Each protocol by its changing providers; each client's last view.
      std::map<std::vector<std::string>, int> protocols;
      std::vector<std::vector<std::string>> finals;
      for (int i = 0; i < kClients; ++i) {
        SCOPED_TRACE(i);
        const std::string own = Id(static_cast<uint16_t>(i + 1), 3);
        bool sawOwn = false;
        std::vector<std::string> current;
        for (int read = 0; read < kClients && current.size() < kClients; ++read) {
          ProtocolNotice m;
          ASSERT_TRUE(Next(clients[i], kApproved, &m, nullptr)) << "after " << read << " notices";
          EXPECT_EQ(m.token, static_cast<uint32_t>(100 + i));
          EXPECT_EQ(m.Proposer(), own);  // each receiver of a join's notice
          const std::vector<std::string> changing = m.Providers(0x20);
          ++protocols[changing];
          for (const std::string& id : changing) sawOwn = sawOwn || id == own;
          current = m.Providers(0x10);
        }
        EXPECT_TRUE(sawOwn);
        EXPECT_EQ(current.size(), static_cast<size_t>(kClients));
        finals.push_back(current);
      }
      for (const auto& view : finals) EXPECT_EQ(view, finals.front());
      std::map<std::string, int> admitted;
      for (const auto& [changing, seen] : protocols)
        for (const std::string& id : changing) ++admitted[id];
      EXPECT_EQ(admitted.size(), static_cast<size_t>(kClients));
      for (const auto& [id, times] : admitted) EXPECT_EQ(times, 1);
      if (!k.batch) {
        EXPECT_EQ(protocols.size(), static_cast<size_t>(kClients));
      } else if (protocols.size() < static_cast<size_t>(kClients)) {
        break;  // a batch
      } else if (attempt == kBatchAttempts - 1) {
        ADD_FAILURE() << "each of " << kBatchAttempts << " batching groups ran a join per joiner";
      }
    }

  // Instance 1 is in g2 already.
  client* d = Initialized(3);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(Join(d, JoinRequest(200, "g2", 1, 1, 1, 1)));
  supp_client::notice raw;
  ASSERT_TRUE(Next(d, kDelayedError, nullptr, &raw));
  EXPECT_EQ(Word(raw.body, 4), 200u);
  EXPECT_EQ(Word(raw.body, 12), 15u);
}

// The gid of node n's meta-group of group, as the "group" command prints
// it; "" when the node has none.
std::string MetaGroupId(const std::string& reply) {
  const size_t at = reply.find("gid=");
  return at == std::string::npos ? "" : reply.substr(at + 4, reply.find(' ', at) - at - 4);
}
// Between two polls of a daemon's state.
void Pause() { usleep(200 * 1000); }

std::string Members(const std::string& reply) {
  const size_t at = reply.find("members=");
  return at == std::string::npos ? "" : reply.substr(at + 8, reply.find(' ', at) - at - 8);
}

// kill -9 of node 3's daemon under five clients that join a group: each client
// is told by its library that group services died (the 0x200 announcement,
// then 27 from its dispatch); the other daemons' name-server meta-group
// drops node 3 and their name server no longer has the group led by node
// 3; once node 3 runs again a new join builds the group afresh under a new
// meta-group id, and nodes 1 and 2 keep no client-layer object.
TEST_F(ThreeNodeJoins, KilledDaemonUnderFiveJoinsIsReportedAndTheGroupIsBuiltAfresh) {
  constexpr int kClients = 5;
  // A group of its own: the fixture's daemons may serve g1 already.
  const std::string kGroup = "g4";
  C().set_restart(3, false);
  std::vector<pid_t> pids;
  std::vector<std::string> files;
  for (int i = 0; i < kClients; ++i) {
    files.push_back(C().log_dir(3) + "/killed." + std::to_string(i) + ".out");
    const pid_t p = C().start_client(
        3, qdtest::bin("gvkwatch"),
        {"-j", kGroup, "-i", std::to_string(i + 1), "-p", "1", "-b", "-n", "1000", "-t", "300"},
        files.back());
    ASSERT_GT(p, 0);
    pids.push_back(p);
    // One at a time: clients that read the node's configuration at the same
    // moment may miss it (the library's init then fails with 33).
    ASSERT_TRUE(qdtest::wait_until(
        [&] { return qdtest::read_file(files.back()).find("init rc=") != std::string::npos; },
        kEvent));
  }
  // Every join has been taken by the library before the kill.
  for (const std::string& f : files)
    EXPECT_TRUE(qdtest::wait_until(
        [&] { return qdtest::read_file(f).find("join g4 rc=0") != std::string::npos; }, kEvent))
        << qdtest::read_file(f);
  const std::string before = MetaGroupId(Command(3, "group g4"));
  EXPECT_NE(before, "");
  // The node goes with its daemon: its beats stop too, so that the others
  // see it leave.
  ASSERT_TRUE(C().stop_beats(3));
  ASSERT_TRUE(C().kill_daemon(3));

  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(qdtest::wait_child(pids[i], kEvent), 27);
    const std::string out = qdtest::read_file(files[i]);
    EXPECT_NE(out.find("announcement token="), std::string::npos) << out;
    EXPECT_NE(out.find("summary=0x200"), std::string::npos) << out;
  }
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    std::string members;
    EXPECT_TRUE(qdtest::wait_until(
        [&] {
          Pause();
          members = Members(Command(n, "group ZtheNameServerXY"));
          return !members.empty() && members.find('3') == std::string::npos;
        },
        kSettle))
        << members;
    bool dropped = false;
    EXPECT_TRUE(qdtest::wait_until(
        [&] {
          Pause();
          if (Command(n, "query 2 1").empty()) return false;
          const std::string log = C().log(n);
          const size_t dump = log.rfind("We are: ");
          dropped = dump != std::string::npos && log.find(" g4: GL: 3", dump) == std::string::npos;
          return dropped;
        },
        kSettle));
  }

  ASSERT_TRUE(C().start_beats(3));
  ASSERT_TRUE(C().start_daemon(3, true));
  ASSERT_TRUE(qdtest::wait_until(
      [&] {
        Pause();
        return Command(3, "query 1").find("Domain Established by ") != std::string::npos;
      },
      kSettle));
  const std::string out = Watch(3, {"-j", kGroup, "-i", "9", "-p", "1", "-n", "1", "-t", "60"});
  EXPECT_NE(out.find("approved token="), std::string::npos) << out;
  const std::string after = MetaGroupId(Command(3, "group g4"));
  EXPECT_NE(after, "");
  EXPECT_NE(after, before);

  // The object counts of nodes 1 and 2: every group made is gone but the
  // host-membership group, which lives as long as its daemon.
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    ASSERT_NE(Command(n, "query 2 32"), "");
    const std::string log = C().log(n);
    const size_t row = log.rfind("Groups (SGroup) ");
    ASSERT_NE(row, std::string::npos);
    const std::string line = log.substr(row, log.find('\n', row) - row);
    const size_t open = line.find('[');
    const size_t middle = line.find("]/[", open);
    ASSERT_NE(middle, std::string::npos) << line;
    EXPECT_EQ(std::atol(line.substr(open + 1, middle - open - 1).c_str()),
              std::atol(line.substr(middle + 3).c_str()) + 1)
        << line;
  }
}

// A join from node 2 of g5, whose group leader is node 3, crosses the wire
// as a join request and is approved on node 3 and on node 2, whose clients
// then have the providers [A, B]; the first join of node 1, with other attributes, is
// refused back to node 1, whose client gets the delayed error.
TEST_F(ThreeNodeJoins, JoinRequestsFromOtherNodesReachTheGroupLeader) {
  client* a = Initialized(3);
  client* b = Initialized(2);
  client* c = Initialized(1);
  ASSERT_TRUE(a && b && c);
  ASSERT_TRUE(Join(a, JoinRequest(1, "g5", 1)));
  ASSERT_TRUE(Next(a, kApproved, nullptr, nullptr)) << "A's join was not approved";

  ASSERT_TRUE(Join(b, JoinRequest(2, "g5", 7)));
  ProtocolNotice n;
  ASSERT_TRUE(Next(a, kApproved, &n, nullptr)) << "B's join was not approved on node 3";
  EXPECT_EQ(n.Providers(0x10), (std::vector<std::string>{Id(1, 3), Id(7, 2)}));
  EXPECT_EQ(n.Providers(0x20), std::vector<std::string>{Id(7, 2)});
  // Node 2 follows the broadcast: B is approved with the same providers.
  ProtocolNotice m;
  ASSERT_TRUE(Next(b, kApproved, &m, nullptr)) << "B's join was not approved on node 2";
  EXPECT_EQ(m.token, 2u);
  EXPECT_EQ(m.Providers(0x10), (std::vector<std::string>{Id(1, 3), Id(7, 2)}));
  const std::string gl = C().log(3);
  EXPECT_EQ(gl.find("Dropping daemon request "), std::string::npos);
  EXPECT_EQ(gl.find("Dropping malformed daemon message ("), std::string::npos);

  ASSERT_TRUE(Join(c, JoinRequest(3, "g5", 8, 2, 0)));
  EXPECT_TRUE(C().wait_log(1, "qdgsd.log", "Local join was bad, provider[", kEvent))
      << "node 1 read no refusal";
  EXPECT_NE(C().log(1).find("error[ 2]"), std::string::npos);
  // The refusal reaches C's join: C gets the delayed error of mismatched
  // attributes.
  supp_client::notice raw;
  ASSERT_TRUE(Next(c, kDelayedError, nullptr, &raw)) << "C got no delayed error";
  EXPECT_EQ(Word(raw.body, 4), 3u);
  EXPECT_EQ(Word(raw.body, 12), 13u);
}

// Names the library or the daemon refuse: the library's own membership
// group name, and the name server's two meta-groups, which the library
// lets through and the daemon refuses later.
TEST_F(ThreeNodeJoins, ReservedNamesAreRefused) {
  const struct {
    std::string group;
    std::string expected;
  } cases[] = {
      {"HostMembership", "join HostMembership rc=11"},
      {"ZtheNameServerXY", "request=1 code=11"},
      {" theGROVELgroup", "request=1 code=11"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.group);
    const std::string out = Watch(3, {"-j", k.group, "-p", "1", "-n", "1", "-t", "60"});
    EXPECT_NE(out.find(k.expected), std::string::npos) << out;
    EXPECT_EQ(out.find("approved"), std::string::npos) << out;
  }
}

// Joins from the clients of three daemons: node 3 makes the group, and the
// daemons of nodes 2 and 1 follow its join broadcasts, which prime them with
// the membership and admit their own clients.  Every client ends with the
// same three providers.
TEST_F(ThreeNodeJoins, DaemonsFollowTheGroupLeadersJoinBroadcasts) {
  client* a = Initialized(3);
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(Join(a, JoinRequest(1, "gx", 1)));
  ProtocolNotice n;
  ASSERT_TRUE(Next(a, kApproved, &n, nullptr)) << "A's join was not approved";
  const std::vector<std::string> ids = {Id(1, 3), Id(2, 2), Id(3, 1)};
  std::vector<client*> joined = {a};
  const struct {
    int node;
    uint16_t instance;
  } others[] = {{2, 2}, {1, 3}};
  for (const auto& o : others) {
    SCOPED_TRACE(o.node);
    client* c = Initialized(o.node);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(Join(c, JoinRequest(10 + o.instance, "gx", o.instance)));
    joined.push_back(c);
    const std::vector<std::string> expected(ids.begin(), ids.begin() + joined.size());
    for (client* r : joined) {
      ProtocolNotice m;
      ASSERT_TRUE(Next(r, kApproved, &m, nullptr)) << "a client was not told of the join";
      EXPECT_EQ(m.request, kJoinRequest);
      EXPECT_EQ(m.Providers(0x10), expected);
      EXPECT_EQ(m.Providers(0x20), std::vector<std::string>{expected.back()});
    }
    EXPECT_TRUE(
        C().wait_log(o.node, "qdgsd.log", "Protocol first-phase (of 1) bcast received.", kEvent));
    EXPECT_TRUE(C().wait_log(o.node, "qdgsd.log", "Being primed[", kEvent));
  }
}

// An n-phase join with a 2-second vote time limit under default approve:
// the joiner on node 2 stays silent while the member on node 3 (the group
// leader) approves.  The join is approved with 0x10 and 0x4 everywhere, and
// the daemon of node 2 takes the time-out providers from the group
// leader's broadcast: both clients get the time-limit announcement (0x10)
// naming the joiner.
TEST_F(ThreeNodeJoins, TimeLimitAnnouncementReachesTheOtherDaemons) {
  auto nPhaseJoin = [](uint32_t token, uint16_t instance) {
    std::string body = JoinRequest(token, "gt", instance, 2, 1);
    body.replace(20, 2, u16(2));  // vote time limit
    return body;
  };
  auto vote = [](client* c, uint32_t token, const supp_client::notice& n) {
    return supp_cluster::VoteOn(*c, token, n, 1);
  };
  client* a = Initialized(3);
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(Join(a, nPhaseJoin(1, 1)));
  supp_client::notice n;
  ASSERT_TRUE(a->read_type(kNPhase, &n, kEvent)) << "no n-phase notice of A's join";
  ASSERT_TRUE(vote(a, 1, n));
  ASSERT_TRUE(a->read_type(kApproved, &n, kEvent)) << "A's join was not approved";
  EXPECT_EQ(Word(n.body, 12), 0x1u);

  client* b = Initialized(2);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(Join(b, nPhaseJoin(2, 2)));
  ASSERT_TRUE(a->read_type(kNPhase, &n, kEvent)) << "A was not asked about B's join";
  ASSERT_TRUE(vote(a, 1, n));
  for (client* c : {a, b}) {
    SCOPED_TRACE(c == a ? "A" : "B");
    supp_client::notice m;
    ASSERT_TRUE(c->read_type(kApproved, &m, kEvent)) << "B's join was not decided";
    EXPECT_EQ(Word(m.body, 12), 0x10u | 0x4u);
    ASSERT_TRUE(c->read_type(kAnnouncement, &m, kEvent)) << "no time-limit announcement";
    EXPECT_EQ(Word(m.body, 8), 0x10u);
    ASSERT_EQ(Word(m.body, 12), 1u);
    EXPECT_EQ(m.body.substr(16, 4), Id(2, 2));
  }
}

// At code level 1 a group name has at most 16 bytes: the client library
// sends a 17-byte name and the daemon refuses it with return code 4.
TEST_F(CodeLevel1Joins, SeventeenByteNameIsTooLong) {
  const std::string name = "g1234567890123456";
  ASSERT_EQ(name.size(), 17u);
  const std::string out = Watch(1, {"-j", name, "-p", "1", "-n", "1", "-t", "60"});
  EXPECT_NE(out.find("join " + name + " rc=0"), std::string::npos) << out;
  EXPECT_NE(out.find("request=1 code=4"), std::string::npos) << out;
}

}  // namespace
