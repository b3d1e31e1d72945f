// Provider messages and state changes from real clients end to end, on a
// one-node domain of the name-server test daemon: raw-frame clients
// (supp_client.h) read the notices byte for byte, and a client of the client
// library (gvkwatch) sees what the library makes of them.  The clients stay
// connected until the daemon ends (a client that leaves its group goes
// through the failure protocol, which this daemon does not serve yet).
#include <sys/types.h>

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

// Client notice types, request kinds and notice fields.
constexpr uint32_t kDelayedError = 2;
constexpr uint32_t kNPhase = 3;
constexpr uint32_t kApproved = 4;
constexpr uint32_t kStateChange = 5;
constexpr uint32_t kProviderMessage = 6;
constexpr uint32_t kTokenField = 0x1;
constexpr uint32_t kCurrentState = 0x100;
constexpr uint32_t kProposedState = 0x200;
constexpr uint32_t kMessageField = 0x800;
constexpr int32_t kCollide = 16;
constexpr uint16_t kNode = 1;

struct OneDaemon {
  static gsd_cluster::options Options() { return supp_cluster::Daemons(1); }
};

// The protocol token of a notice: sequence and count.
struct Token {
  uint32_t sequence = 0, count = 0;
  bool operator==(const Token&) const = default;
};
Token TokenOf(const ProtocolNotice& n) {
  const std::string f = n.Field(kTokenField);
  return Token{Word(f, 0), Word(f, 4)};
}

class ProposalCluster : public GsdClusterFixture<OneDaemon> {
  using Base = GsdClusterFixture<OneDaemon>;

 public:
  static void TearDownTestSuite() {
    // The clients' sessions end after their daemons.
    Base::TearDownTestSuite();
    clients_.clear();
  }

 protected:
  void SetUp() override {
    Base::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(qdtest::wait_until(
        [&] {
          return supp_cluster::Command(Cluster(), 1, "query 1").find("Domain Established by ") !=
                 std::string::npos;
        },
        kSettle))
        << "no domain";
  }

  // A raw client that has sent its init and joined group one-phase as
  // instance; its approved join notice in *joined.  Null on failure.
  static client* Joined(const std::string& group, uint16_t instance, uint32_t token,
                        ProtocolNotice* joined) {
    std::unique_ptr<client> c;
    Cluster().as_node(1, [&] { c = std::make_unique<client>(); });
    if (!c->ok()) return nullptr;
    supp_client::init_request init;
    init.pid = static_cast<uint32_t>(getpid());
    init.directory = "/";
    std::string join = supp_client::join_body(token, group, instance);
    join.replace(12, 2, u16(1));  // one-phase
    if (!c->send(supp_client::kInit, supp_client::init_body(init)) ||
        !c->send(supp_client::kJoin, join))
      return nullptr;
    clients_.push_back(std::move(c));
    client* raw = clients_.back().get();
    return Next(raw, kApproved, joined) ? raw : nullptr;
  }

  // The next notice of type on c, decoded; false when none came.
  static bool Next(client* c, uint32_t type, ProtocolNotice* out) {
    supp_client::notice n;
    return c->read_type(type, &n, kEvent) && Decode(n, out);
  }

  // A state change or provider message of provider token/instance with
  // protocol token t and value.
  static bool Propose(client* c, uint16_t kind, uint32_t token, uint16_t instance, Token t,
                      const std::string& value, uint32_t phases = 1) {
    return c->send(kind, supp_client::proposal_header(token, static_cast<uint16_t>(t.sequence),
                                                      t.count, instance, kNode, phases, 0) +
                             u32(static_cast<uint32_t>(value.size())) + value);
  }

  // A delayed error on c: its request kind and return code.
  static bool DelayedError(client* c, uint32_t* request, uint32_t* code) {
    supp_client::notice n;
    if (!c->read_type(kDelayedError, &n, kEvent)) return false;
    *request = Word(n.body, 8);
    *code = Word(n.body, 12);
    return true;
  }

  inline static std::vector<std::unique_ptr<client>> clients_;
};

// Two providers of "m1": A's one-phase provider message reaches both in
// the approved notice, with request kind 6, summary 0x1 and the message;
// A's state change then gives both the new current state value; each
// protocol moves the token's sequence and count by one.  A proposal with the
// token from before is refused with GVK_COLLIDE for its request kind.
TEST_F(ProposalCluster, OnePhaseMessageAndStateChange) {
  ProtocolNotice joinA, joinB;
  client* a = Joined("m1", 1, 1, &joinA);
  ASSERT_NE(a, nullptr);
  client* b = Joined("m1", 2, 2, &joinB);
  ASSERT_NE(b, nullptr);
  ProtocolNotice seenByA;
  ASSERT_TRUE(Next(a, kApproved, &seenByA)) << "A saw no approved join of B";
  const Token afterJoins = TokenOf(joinB);
  EXPECT_EQ(TokenOf(seenByA), afterJoins);

  ASSERT_TRUE(Propose(a, supp_client::kProviderMessage, 1, 1, afterJoins, "hello"));
  Token afterMessage;
  for (client* c : {a, b}) {
    ProtocolNotice n;
    ASSERT_TRUE(Next(c, kApproved, &n)) << "no approved provider message";
    EXPECT_EQ(n.request, kProviderMessage);
    EXPECT_EQ(n.summary, 0x1u);
    EXPECT_EQ(n.Value(kMessageField), "hello");
    EXPECT_EQ(n.Proposer(), Id(1, kNode));
    EXPECT_NE(n.WhatChanged() & 0x10, 0u);
    afterMessage = TokenOf(n);
    EXPECT_EQ(afterMessage, (Token{afterJoins.sequence + 1, afterJoins.count + 1}));
  }

  ASSERT_TRUE(Propose(a, supp_client::kChangeState, 1, 1, afterMessage, "state-2"));
  for (client* c : {a, b}) {
    ProtocolNotice n;
    ASSERT_TRUE(Next(c, kApproved, &n)) << "no approved state change";
    EXPECT_EQ(n.request, kStateChange);
    EXPECT_EQ(n.summary, 0x1u);
    EXPECT_EQ(n.Value(kProposedState), "state-2");
    EXPECT_EQ(n.Value(kCurrentState), "state-2");
    EXPECT_EQ(TokenOf(n), (Token{afterMessage.sequence + 1, afterMessage.count + 1}));
  }

  // B still holds the token from before the state change.
  ASSERT_TRUE(Propose(b, supp_client::kChangeState, 2, 2, afterMessage, "late"));
  uint32_t request = 0, code = 0;
  ASSERT_TRUE(DelayedError(b, &request, &code)) << "the outdated proposal was not refused";
  EXPECT_EQ(request, kStateChange);
  EXPECT_EQ(code, static_cast<uint32_t>(kCollide));
}

// A two-phase message runs and waits for its votes: both providers get it
// in the n-phase notice; a proposal that arrives while another already
// waits on the group leader is refused at once with GVK_COLLIDE.
TEST_F(ProposalCluster, ProposalThatCannotWaitCollides) {
  ProtocolNotice joined;
  client* a = Joined("m2", 1, 1, &joined);
  ASSERT_NE(a, nullptr);
  client* b = Joined("m2", 2, 2, &joined);
  ASSERT_NE(b, nullptr);
  client* c = Joined("m2", 3, 3, &joined);
  ASSERT_NE(c, nullptr);
  const Token t = TokenOf(joined);

  ASSERT_TRUE(Propose(a, supp_client::kProviderMessage, 1, 1, t, "two-phase", 2));
  for (client* each : {a, b, c}) {
    ProtocolNotice n;
    ASSERT_TRUE(Next(each, kNPhase, &n)) << "no n-phase notice";
    EXPECT_EQ(n.request, kProviderMessage);
    EXPECT_EQ(n.Value(kMessageField), "two-phase");
  }
  // B's state change waits on the group leader for A's message; the daemon
  // logs each proposal it keeps.
  const auto kept = [] {
    const std::string log = Cluster().log(1);
    size_t n = 0;
    for (size_t at = log.find("Stored unsent protocol"); at != std::string::npos;
         at = log.find("Stored unsent protocol", at + 1))
      ++n;
    return n;
  };
  const size_t before = kept();
  ASSERT_TRUE(Propose(b, supp_client::kChangeState, 2, 2, t, "from-b"));
  ASSERT_TRUE(qdtest::wait_until([&] { return kept() > before; }, kEvent));
  ASSERT_TRUE(Propose(c, supp_client::kProviderMessage, 3, 3, t, "from-c"));
  uint32_t request = 0, code = 0;
  ASSERT_TRUE(DelayedError(c, &request, &code)) << "C's proposal did not collide";
  EXPECT_EQ(request, kProviderMessage);
  EXPECT_EQ(code, static_cast<uint32_t>(kCollide));
}

// The client library's calls: gvkwatch joins, sends a provider message and
// then changes the state value, each one-phase, and prints the approved
// notices with the message and the new current state value.
TEST_F(ProposalCluster, ClientLibraryProposals) {
  const std::string file = Cluster().log_dir(1) + "/gvkpropose.out";
  const pid_t p = Cluster().start_client(
      1, qdtest::bin("gvkwatch"),
      {"-j", "m3", "-p", "1", "-m", "hi there", "-c", "s3", "-n", "3", "-t", "60"}, file);
  ASSERT_GT(p, 0);
  (void)qdtest::wait_child(p, 2 * kEvent);
  const std::string out = qdtest::read_file(file);
  for (const char* line :
       {"join m3 rc=0", "message rc=0", "state rc=0", "protocol=6 summary=0x1",
        "message=\"hi there\"", "protocol=5 summary=0x1", "state=\"s3\" current-state=\"s3\""})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  EXPECT_EQ(out.find("delayed-error"), std::string::npos) << out;
}

}  // namespace
