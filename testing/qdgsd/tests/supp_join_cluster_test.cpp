// Joins from real clients end to end: real qdgsd daemons (the name-server
// test daemon) of one three-node domain serve raw-frame clients
// (supp_client.h), which read the notices byte for byte, and clients of the
// client library (gvkwatch), which see the return codes.  Every join runs on
// node 3.  The clients stay connected until the daemons end: a client that
// leaves its group goes through the failure protocol, which this daemon does
// not serve yet.  A one-node domain at code level 1 checks the shorter name
// limit of that level.
#include <sys/types.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gsd_cluster_fixture.h"
#include "qdtest.h"
#include "supp_client.h"
#include "supp_cluster_support.h"

namespace {

using supp_client::client;
using supp_client::u16;
using supp_client::u32;

using supp_cluster::Decode;
using supp_cluster::Id;
using supp_cluster::kEvent;
using supp_cluster::kSettle;
using supp_cluster::ProtocolNotice;
using supp_cluster::Word;

// Client notice types and request kinds.
constexpr uint32_t kDelayedError = 2;
constexpr uint32_t kApproved = 4;
constexpr uint32_t kJoinRequest = 1;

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
class JoinCluster : public GsdClusterFixture<Config> {
  using Base = GsdClusterFixture<Config>;

 public:
  static void TearDownTestSuite() {
    // The clients' sessions end after their daemons.
    Base::TearDownTestSuite();
    clients_.clear();
  }

 protected:
  void SetUp() override {
    Base::SetUp();
    if (this->HasFatalFailure() || this->IsSkipped()) return;
    const int nodes = Config::Options().nodes;
    for (int n = 1; n <= nodes; ++n)
      ASSERT_TRUE(qdtest::wait_until(
          [&] { return Command(n, "query 1").find("Domain Established by ") != std::string::npos; },
          kSettle))
          << "node " << n << " has no domain";
  }

  static gsd_cluster::cluster& C() { return Base::Cluster(); }

  static std::string Command(int n, const std::string& text) {
    return supp_cluster::Command(C(), n, text);
  }

  // A raw client on node n that has sent its init; kept until the daemons
  // end.  Null when it could not connect.
  static client* Initialized(int n) {
    std::unique_ptr<client> c;
    C().as_node(n, [&] { c = std::make_unique<client>(); });
    if (!c->ok()) return nullptr;
    supp_client::init_request init;
    init.pid = static_cast<uint32_t>(getpid());
    init.directory = "/";
    if (!c->send(supp_client::kInit, supp_client::init_body(init))) return nullptr;
    clients_.push_back(std::move(c));
    return clients_.back().get();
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

  inline static std::vector<std::unique_ptr<client>> clients_;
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

  // The status query's group display of g1, in the daemon's log.
  ASSERT_TRUE(a->send(supp_client::kQuery, supp_client::query_body(2, 1, 0x8)));
  EXPECT_TRUE(C().wait_log(3, "qdgsd.log", "Group slot # [", kEvent));
  const std::string display = C().log(3);
  for (const char* mark : {"Group slot # [", "Inserted |", "Idle |"})
    EXPECT_NE(display.find(mark), std::string::npos) << mark;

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

// A join from node 2 of g2, whose group leader is node 3, crosses the wire
// as a join request and is approved on node 3, whose client then has the
// providers [A, B]; the first join of node 1, with other attributes, is
// refused back to node 1, whose client gets the delayed error.
TEST_F(ThreeNodeJoins, JoinRequestsFromOtherNodesReachTheGroupLeader) {
  client* a = Initialized(3);
  client* b = Initialized(2);
  client* c = Initialized(1);
  ASSERT_TRUE(a && b && c);
  ASSERT_TRUE(Join(a, JoinRequest(1, "g2", 1)));
  ASSERT_TRUE(Next(a, kApproved, nullptr, nullptr)) << "A's join was not approved";

  ASSERT_TRUE(Join(b, JoinRequest(2, "g2", 7)));
  ProtocolNotice n;
  ASSERT_TRUE(Next(a, kApproved, &n, nullptr)) << "B's join was not approved on node 3";
  EXPECT_EQ(n.Providers(0x10), (std::vector<std::string>{Id(1, 3), Id(7, 2)}));
  EXPECT_EQ(n.Providers(0x20), std::vector<std::string>{Id(7, 2)});
  const std::string gl = C().log(3);
  EXPECT_EQ(gl.find("Dropping daemon request "), std::string::npos);
  EXPECT_EQ(gl.find("Dropping malformed daemon message ("), std::string::npos);

  ASSERT_TRUE(Join(c, JoinRequest(3, "g2", 8, 2, 0)));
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
