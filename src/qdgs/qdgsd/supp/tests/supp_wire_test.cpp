// The client protocol end to end, one case per kind: each request is
// encoded by the client library's own call and decoded by the daemon's
// SSuppMessage; each notification is encoded by the daemon's SSuppNotice
// and decoded by the client library's dispatcher.  Both ends share one
// definition of the layouts (gvk_wire.h); these cases catch an end that
// reads a field where the other did not write it.
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "SSuppContainer.h"
#include "SSuppMessage.h"
#include "SSuppNotice.h"
#include "SSupplicant.h"
#include "gtest/gtest.h"
#include "gvk_wire.h"
#include "supp_client_pair.h"
#include "supp_decode_support.h"
#include "supp_notice_fakes.h"
#include "trace_capture.h"
#include "wire_client_end.h"

namespace {

using suppdecode::DecodeSeam;
using suppdecode::RecordingBuilders;
using suppdecode::Text;
using suppnotice::FakeGroup;
using suppnotice::FakeProtocol;
using suppnotice::Id;

// A provider identity in the client's form (instance, node).
int32_t ClientId(int16_t instance, int16_t node) {
  gvk_provider_t p{};
  p.gs_instance_number = instance;
  p.gs_node_number = node;
  return p.gs_provider_id;
}

// The block the daemon's reader sends for a notice: the header's type word
// zero-extended to 32 bits, then the body.
std::string NoticeBlock(const SSuppNotice& n) {
  std::string block(4, '\0');
  kgs::put32(block.data(), kgs::get16(n.Message()));
  return block + std::string(reinterpret_cast<const char*>(n.Body()), n.BodyLength());
}

class SuppWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    trace_ = std::make_unique<TraceCapture>(kAllButBlock);
    seam_ = std::make_unique<DecodeSeam>();
    builders_ = std::make_unique<RecordingBuilders>(*seam_);
    sup_ = endpoint_.Connect();
    ASSERT_NE(sup_, nullptr);
    wireclient::Start();
  }
  void TearDown() override {
    wireclient::Stop();
    delete sup_;
    builders_.reset();
    seam_.reset();
    trace_.reset();
  }

  // The one block the client wrote since the last look.
  std::string OneBlock() {
    std::vector<std::string> w = wireclient::Written();
    EXPECT_EQ(w.size(), 1u);
    return w.empty() ? std::string() : w.back();
  }
  // Runs the daemon's decoder on a client block (the reader's job, run at
  // once).
  void Decode(const std::string& block) {
    ASSERT_GE(block.size(), sizeof(kgs_msg_hdr));
    const auto length = static_cast<uint32_t>(block.size() - sizeof(kgs_msg_hdr));
    char* body = new char[length ? length : 1];
    std::memcpy(body, block.data() + sizeof(kgs_msg_hdr), length);
    auto* job =
        new SSuppMessage(new kgs_msg_hdr{kgs::get16(block.data()), static_cast<uint16_t>(length)},
                         length, body, sup_, 0, 0, 0);
    job->main();
    delete job;  // still queued: deleting it cancels it
  }
  // The client's block for an init with ping checks.
  void Init() {
    gvk_responsiveness_t r{};
    r.gs_responsiveness_type = GVK_PING_RESPONSIVENESS;
    r.gs_responsiveness_interval = 5;
    r.gs_responsiveness_response_time_limit = 0x51234;  // the daemon keeps 16 bits
    Decode(wireclient::InitBlock(static_cast<uint32_t>(getpid()), r, "/bin/deact", 2, "/tmp/wire"));
  }
  // The line the builders made last.
  std::string Made() const { return builders_->made.empty() ? "" : builders_->made.back(); }
  std::string LastSeen() const {
    auto& s = wireclient::Seen();
    return s.empty() ? "" : s.back();
  }
  // The next notice the daemon sent this client, as a block.
  std::string ReadNotice() {
    qdpl_inmsg in = nullptr;
    void* data = nullptr;
    int length = 0;
    if (qdpl_read_timed_block(&in, endpoint_.LastClient(), &data, &length, nullptr, 5000) !=
        QDPL_RC_OK)
      return "";
    std::string block(static_cast<char*>(data), static_cast<size_t>(length));
    qdpl_inmsg_delete(in);
    return block;
  }

  ClientEndpoint endpoint_;
  std::unique_ptr<TraceCapture> trace_;
  std::unique_ptr<DecodeSeam> seam_;
  std::unique_ptr<RecordingBuilders> builders_;
  SSupplicant* sup_ = nullptr;
};

// ---- requests: the client's call, the daemon's decoder ----------------------

TEST_F(SuppWireTest, InitCarriesTheSettingsAndBothTexts) {
  Init();
  EXPECT_EQ(Made(), "responsiveness 1 5 4660 0 0");  // limit: low 16 bits
  EXPECT_TRUE(sup_->IsInitialized());
  EXPECT_EQ(sup_->GetVersion(), 2u);
  EXPECT_EQ(Text(sup_->GetDeactivateScript()), std::string("/bin/deact\0", 11));
  EXPECT_EQ(Text(sup_->GetWorkingDirectory()), "/tmp/wire");
}

TEST_F(SuppWireTest, JoinCarriesEveryAttributeAndBothNames) {
  Init();
  char group[] = "grpA";
  char none[] = "";
  char local[] = "prov";
  // Version 1, size 40, client version 2, then batch control to the
  // reflection time limit, the names.
  gvk_group_attributes_t a{1, 40, 2,  GVK_BATCH_JOINS, GVK_N_PHASES, GVK_ONE_PHASE, GVK_VOTE_REJECT,
                           0, 30, 40, group,           none};
  gvk_join_request_t r{&a, 9, local, nullptr, nullptr, nullptr, nullptr, nullptr};
  int32_t token = -1;
  ASSERT_EQ(gvk_join(&token, &r), GVK_OK);
  Decode(OneBlock());
  ASSERT_EQ(seam_->joins.size(), 1u);
  EXPECT_EQ(seam_->joins[0], std::to_string(token) + " 9 [prov] c108");
  char name[32] = "grpA";
  char source[32] = {};
  SGroupAttributes expected(1, 2, 1, 3, 0, 30, 40, name, source, 1, 40, 2);
  std::vector<char> packed(SGroupAttributes::kPackedSize);
  expected.Pack(packed.data());
  EXPECT_EQ(seam_->joinAttributes[0], packed);
}

TEST_F(SuppWireTest, ProposalsAndVotesCarryTheirHeadsAndValues) {
  Init();
  const int32_t me = ClientId(9, 2);
  const int32_t other = ClientId(6, 3);
  struct Case {
    const char* what;
    bool voteDue;
    int32_t (*call)(int32_t token, int32_t me, int32_t other);
    const char* made;
  };
  const Case cases[] = {
      {"state change", false,
       [](int32_t t, int32_t, int32_t) {
         gvk_state_change_request_t r{2, 5, {2, const_cast<char*>("sv")}};
         return gvk_change_state_value(t, &r);
       },
       "state 7/11 2 5 c34 [sv]"},
      {"provider message", false,
       [](int32_t t, int32_t, int32_t) {
         gvk_message_request_t r{1, 6, {3, const_cast<char*>("pbm")}};
         return gvk_send_message(t, &r);
       },
       "pbm 7/11 1 6 c31 [pbm]"},
      {"leave", false,
       [](int32_t t, int32_t, int32_t) {
         gvk_leave_request_t r{2, 7, 0xABCD};
         return gvk_leave(t, &r);
       },
       "leave 7/11 2 7 c28 43981"},
      {"expel", false,
       [](int32_t t, int32_t, int32_t other) {
         gvk_provider_t ids[2];
         ids[0].gs_provider_id = other;
         ids[1].gs_instance_number = 5;
         ids[1].gs_node_number = 1;
         gvk_expel_request_t r{2, 9, {2, ids}, 1, const_cast<char*>("flag")};
         return gvk_expel(t, &r);
       },
       "expel 7/11 2 9 c52 1 n=2 6/3/0 5/1/0 [flag]"},
      {"vote with values", true,
       [](int32_t t, int32_t, int32_t) {
         gvk_state_value_t s{2, const_cast<char*>("st")};
         gvk_provider_message_t m{3, const_cast<char*>("msg")};
         return gvk_vote(t, GVK_VOTE_APPROVE, &s, &m, GVK_VOTE_REJECT);
       },
       "vote 7/11 1 3 1 st msg"},
      {"vote without values", true,
       [](int32_t t, int32_t, int32_t) {
         return gvk_vote(t, GVK_VOTE_CONTINUE, nullptr, nullptr, GVK_VOTE_APPROVE);
       },
       "vote 7/11 2 1 1 null null"},
  };
  for (const Case& c : cases) {
    const int32_t token = wireclient::Provider(7, 11, me, c.voteDue);
    ASSERT_EQ(c.call(token, me, other), GVK_OK) << c.what;
    const size_t before = builders_->made.size();
    Decode(OneBlock());
    ASSERT_EQ(builders_->made.size(), before + 1) << c.what;
    EXPECT_EQ(Made(), c.made) << c.what;
  }
}

TEST_F(SuppWireTest, SubscribeAndUnsubscribeNameTheGroupAndTheToken) {
  Init();
  char group[] = "grpB";
  gvk_subscribe_request_t r{GVK_SUBSCRIBE_STATE | GVK_SUBSCRIBE_MEMBERSHIP, group, nullptr};
  int32_t token = -1;
  ASSERT_EQ(gvk_subscribe(&token, &r), GVK_OK);
  Decode(OneBlock());
  ASSERT_EQ(seam_->subscriptions.size(), 1u);
  EXPECT_EQ(seam_->subscriptions[0],
            std::to_string(token) + " " +
                std::to_string(GVK_SUBSCRIBE_STATE | GVK_SUBSCRIBE_MEMBERSHIP) +
                " [noNameGiven] [grpB] c40");
  ASSERT_NE(sup_->MemberAt(token), nullptr);

  wireclient::Confirm(token);
  ASSERT_EQ(gvk_unsubscribe(token), GVK_OK);
  Decode(OneBlock());
  EXPECT_EQ(sup_->MemberAt(token), nullptr);
}

// The daemon has no merge and the client never asks for one: a block of
// the kind is traced and dropped.
TEST_F(SuppWireTest, MergeRequestIsTracedAndDropped) {
  Init();
  std::string block(sizeof(kgs_msg_hdr), '\0');
  kgs::put16(block.data(), KGS_MERGE_MSG);
  Decode(block + "anything");
  EXPECT_NE(trace_->text().find("HandleMerge - not yet implemented!"), std::string::npos);
}

// ---- notifications: the daemon's notice, the client's dispatcher -------------

// Liveness check and answer: the check (daemon to client) and the answer
// the client's dispatcher writes (client to daemon) carry the check's
// token.
TEST_F(SuppWireTest, LivenessCheckAndItsAnswerCarryTheCheckToken) {
  Init();
  SSuppNotice check(kNoticeResponsiveness, kRequestResponsiveness);
  check.CreateResponsivenessNotification(GVK_PING_RESPONSIVENESS, 5000, 30, 0x100, 4);
  SProtocolToken token{SequenceNum(4), 21};
  check.StoreProtocolToken(&token);
  wireclient::SetResponsivenessAnswer(2);
  ASSERT_EQ(wireclient::Dispatch(NoticeBlock(check)), GVK_OK);
  EXPECT_EQ(LastSeen(), "responsiveness type=1 interval=5000 limit=30 counter=256/4");
  Decode(OneBlock());
  EXPECT_EQ(seam_->answers, std::vector<std::string>{"4/21 2"});
}

// Status query and answer: the client's query reaches the daemon's
// handler, whose answer the client decodes.
TEST_F(SuppWireTest, QueryAndItsAnswerCarryDetailTargetAndMask) {
  Init();
  ASSERT_EQ(gvk_query(1, 5, 0x7), GVK_OK);
  Decode(OneBlock());
  const std::string answer = ReadNotice();
  ASSERT_FALSE(answer.empty());
  ASSERT_EQ(wireclient::Dispatch(answer), GVK_OK);
  EXPECT_EQ(LastSeen().rfind("query detail=1 target=5 mask=7 [\nStart of Snapshot Query Info:", 0),
            0u)
      << LastSeen();
  EXPECT_NE(LastSeen().find("End of Snapshot Query Info."), std::string::npos);

  // The answer the daemon builds itself, with a text of its choosing.
  SSuppNotice n(kNoticeQuery, kRequestQuery);
  n.CreateQueryNotification(1, 2, 3, "report");
  ASSERT_EQ(wireclient::Dispatch(NoticeBlock(n)), GVK_OK);
  EXPECT_EQ(LastSeen(), "query detail=1 target=2 mask=3 [report]");
}

// A delayed error echoes the client's own request, which the client
// rebuilds: join and leave.
TEST_F(SuppWireTest, DelayedErrorEchoesTheFailedRequest) {
  char group[] = "grpC";
  char none[] = "";
  char local[] = "me";
  gvk_group_attributes_t a{1, 40, 2, GVK_NO_BATCHING, GVK_N_PHASES, GVK_ONE_PHASE, GVK_VOTE_APPROVE,
                           0, 25, 0, group,           none};
  gvk_join_request_t join{&a, 4, local, nullptr, nullptr, nullptr, nullptr, nullptr};
  int32_t joinToken = -1;
  ASSERT_EQ(gvk_join(&joinToken, &join), GVK_OK);
  const std::string joinBlock = OneBlock();
  const int32_t provider = wireclient::Provider(7, 11, ClientId(9, 2));
  gvk_leave_request_t leave{2, 8, 0x55};
  ASSERT_EQ(gvk_leave(provider, &leave), GVK_OK);
  const std::string leaveBlock = OneBlock();

  struct Case {
    ESSuppRequestTypes request;
    int32_t token;
    const std::string& block;
    std::string seen;
  } cases[] = {
      {kRequestJoin, joinToken, joinBlock,
       "delayed-error token=" + std::to_string(joinToken) +
           " request=1 rc=15 group=grpC local=me instance=4 phases=2 vote=1 limit=25"},
      {kRequestLeave, provider, leaveBlock,
       "delayed-error token=" + std::to_string(provider) + " request=3 rc=15 phases=2 code=85"},
  };
  for (const Case& c : cases) {
    const std::string body = c.block.substr(sizeof(kgs_msg_hdr));
    char* bytes = new char[body.size()];
    std::memcpy(bytes, body.data(), body.size());
    SSuppContainer request(static_cast<uint32_t>(body.size()), bytes);
    SSuppNotice n(kNoticeDelayedError, nullptr, c.request);
    n.CreateDelayedErrorNotification(c.token, GVK_INSTANCE_IN_USE, &request);
    ASSERT_EQ(wireclient::Dispatch(NoticeBlock(n)), GVK_OK) << c.seen;
    EXPECT_EQ(LastSeen(), c.seen);
  }
}

// The three protocol notices with every field the protocol fills, as the
// recipient's own token.
TEST_F(SuppWireTest, ProtocolNoticesCarryEveryField) {
  FakeProtocol protocol;
  protocol.token = SProtocolToken{SequenceNum(7), 12};
  protocol.current = {Id(9, 2), Id(6, 3)};
  protocol.changing = {Id(6, 3)};
  protocol.proposedState = "next";
  protocol.providerMessage = "hello";
  STSuppNames flag("off");
  protocol.expelFlag = &flag;
  struct Case {
    ESSuppNoticeTypes type;
    ESSuppRequestTypes request;
    std::string seen;
  } cases[] = {
      {kNoticeNPhase, kRequestStateChange,
       "n-phase token=%T request=5 summary=17 phases=2/1 by=9/2 changed=43981 current=[9/2 6/3] "
       "changing=[6/3] leave=16/0, state=[cur] proposed=[next] message=[hello]"},
      {kNoticeApproved, kRequestExpel,
       "approved token=%T request=4 summary=17 phases=2/1 by=9/2 changed=43981 current=[9/2 6/3] "
       "changing=[6/3] leave=16/0, expel=3[off] state=[cur] proposed=[next] message=[hello]"},
      {kNoticeRejected, kRequestPBM,
       "rejected token=%T request=6 summary=17 phases=2/1 by=9/2 changed=43981 current=[9/2 6/3] "
       "changing=[6/3] leave=16/0, state=[cur] proposed=[next] message=[hello]"},
  };
  for (Case& c : cases) {
    const int32_t token = wireclient::Provider(7, 11, ClientId(9, 2), true);
    c.seen.replace(c.seen.find("%T"), 2, std::to_string(token));
    SSuppNotice n(c.type, &protocol, c.request);
    n.CreateProtocolNotification(0x0BFF, 0xABCD, 2, 1, 1, static_cast<int>(flag.Length()) + 1, 3, 4,
                                 5, 0);
    n.StoreMemberToken(token, Id(9, 2));
    ASSERT_EQ(wireclient::Dispatch(NoticeBlock(n)), GVK_OK) << c.seen;
    EXPECT_EQ(LastSeen(), c.seen);
  }
}

TEST_F(SuppWireTest, AnnouncementCarriesTheAffectedProviders) {
  FakeProtocol protocol;
  protocol.summary = 0x20;
  protocol.changing = {Id(1, 2), Id(3, 4)};
  const int32_t token = wireclient::Provider(7, 11, ClientId(9, 2));
  SSuppNotice n(kNoticeAnnouncement, &protocol, kRequestCastOut);
  n.CreateAnnouncementNotification(2);
  n.StoreMemberToken(token, Id(9, 2));
  ASSERT_EQ(wireclient::Dispatch(NoticeBlock(n)), GVK_OK);
  EXPECT_EQ(LastSeen(), "announcement token=" + std::to_string(token) +
                            " request=0 summary=32 affected=[1/2 3/4]");
}

TEST_F(SuppWireTest, SubscriptionCarriesStateAndMembership) {
  FakeGroup group;
  group.state = "gs";
  group.providers = {Id(9, 2), Id(6, 3)};
  const int32_t token = wireclient::Subscriber();
  SSuppNotice n(static_cast<Subscriptions>(GVK_SUBSCRIBE_STATE | GVK_SUBSCRIBE_MEMBERSHIP));
  ASSERT_GT(n.CreateSubscriptionNotification(token, 1, nullptr, &group, FALSE), 0);
  ASSERT_EQ(wireclient::Dispatch(NoticeBlock(n)), GVK_OK);
  EXPECT_EQ(LastSeen(), "subscription token=" + std::to_string(token) + " kind=" +
                            std::to_string(GVK_SUBSCRIBE_STATE | GVK_SUBSCRIBE_MEMBERSHIP) +
                            " current=[9/2 6/3] changing=[] state=[gs]");
}

// The daemon builds no merge notice; the client traces one and runs no
// callback.
TEST_F(SuppWireTest, MergeNoticeRunsNoCallback) {
  const int32_t token = wireclient::Provider(7, 11, ClientId(9, 2));
  std::string block(4 + 8, '\0');
  kgs::put32(block.data(), kNoticeMerge);
  kgs::put32(block.data() + kgs::kNoticeHeaderSize, kNoticeMerge);
  kgs::put32(block.data() + kgs::kNoticeHeaderSize + kgs::merge_notice::kToken,
             static_cast<uint32_t>(token));
  const size_t before = wireclient::Seen().size();
  EXPECT_EQ(wireclient::Dispatch(block), GVK_OK);
  EXPECT_EQ(wireclient::Seen().size(), before);
}

}  // namespace
