// Daemon messages between two groups of one process: every writer's bytes
// against the length formulas and field offsets, the bytes read back by the
// handlers of the group leader and of a member (level 2 and the older
// level 1), the protocol token rules of the transient requests, the sender
// check of the requests, and malformed, short and random payloads.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "PBContainer.h"
#include "SDaemonMessage.h"
#include "SGroup.h"
#include "SGroupAttributes.h"
#include "SGroupName.h"
#include "SJoinProtocol.h"
#include "SProvider.h"
#include "SProviderId.h"
#include "SProviderMessage.h"
#include "SStateValue.h"
#include "SSuppBuilders.h"
#include "STSuppNames.h"
#include "SVProtocol.h"
#include "SVote.h"
#include "supp_announce_support.h"
#include "supp_seam_support.h"
#include "trace_capture.h"

namespace {

// The process runs as node 3. Messages are written as node 5 and delivered as coming from node 5,
// which makes two groups of one process look like two daemons.
constexpr NodeNum kOwnNode = 3;
constexpr NodeNum kPeer = 5;
constexpr TraceLevel kLevels = kDefaultTraceLevel | TRACE_DEBUG | TRACE_DEBUG3;

// Reads the low byte first. at() throws on an offset past the end, so a message shorter than
// expected fails the test instead of reading stray memory.
uint16_t U16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b.at(at) | (b.at(at + 1) << 8));
}
// The top byte is widened to unsigned before the shift, because a byte of 0x80 or more moved up by
// 24 does not fit a signed int.
int32_t I32(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<int32_t>(b.at(at) | (b.at(at + 1) << 8) | (b.at(at + 2) << 16) |
                              (static_cast<uint32_t>(b.at(at + 3)) << 24));
}
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b.at(at) = static_cast<uint8_t>(v);
  b.at(at + 1) = static_cast<uint8_t>(v >> 8);
}
// Overwrites four bytes in place, low byte first: 0x9 at offset 40 gives 9, 0, 0, 0. The vector
// does not grow; an offset past its end throws.
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}

// This process writes as node while the object lives.
struct AsNode {
  // The node number is global, so everything written while the object lives carries the new node.
  // Keep its scope to the writing, or the reading side runs as that node too.
  explicit AsNode(NodeNum node) : saved(gMyNodeId.nodeNumber) { gMyNodeId.nodeNumber = node; }
  ~AsNode() { gMyNodeId.nodeNumber = saved; }
  NodeNum saved;
};

// The caller owns the result. Sets made with the same phases agree; Attributes(2) against a group
// built with the default 1 is the mismatch that the join test relies on.
SGroupAttributes* Attributes(int16_t phases = 1) {
  char name[32] = "g1";
  return new SGroupAttributes(0, phases, 1, 0, 0, 0, 0, name, nullptr, 1, 148, 1);
}

// A protocol that keeps the votes registered with it.
class VotingProtocol : public SVProtocol {
 public:
  explicit VotingProtocol(SGroup* group) : SVProtocol(StateValueChange, group, nullptr, nullptr) {}
  int GetRequestType() override { return 5; }
  // Takes over the vote and deletes it, so what the tests compare has to be copied into the text
  // first. Failures are written as vote, instance and node: vote -3 of provider 1 on node 5 gives
  // [-3 1/5].
  void RegisterVote(SVote* vote, NodeNum node) override {
    std::string text = "node=" + std::to_string(node) + " vote=" + std::to_string(vote->GetVote()) +
                       " default=" + std::to_string(vote->GetDefaultVote()) +
                       " voters=" + std::to_string(vote->NumberOfVoters()) +
                       " failures=" + std::to_string(vote->NumberOfFailures());
    for (int i = 0; i < vote->NumberOfFailures(); ++i)
      text += " [" + std::to_string(vote->FailureVote(i)) + " " +
              std::to_string(vote->FailedProvider(i).instance) + "/" +
              std::to_string(vote->FailedProvider(i).node) + "]";
    text += " state=" + std::to_string(vote->HasStateValue()) +
            " pbm=" + std::to_string(vote->HasProviderMessage()) +
            " token=" + std::to_string(vote->GetProtocolToken().Count());
    votes.push_back(text);
    delete vote;
  }
  using SVProtocol::AddState;
  std::vector<std::string> votes;
};

// One send of a group: how, to which node, the payload bytes.
struct Sent {
  std::string how;
  NodeNum node;
  std::vector<uint8_t> bytes;
};

// A group whose sends are kept as bytes and whose protocol runs are the
// test's.  Its tables, look-ups and queues are the real group's.
class WireGroup : public announcetest::ProbeGroup {
 public:
  // The attributes live only until the base constructor returns, so the base must not keep the
  // pointer. Name() in contrast hands out an object that lasts as long as the process.
  explicit WireGroup(Boolean gl, int16_t phases = 1)
      : ProbeGroup(std::unique_ptr<SGroupAttributes>(Attributes(phases)).get(), Name(), gl) {
    // The same token that Bytes writes into its messages, so a request built there is current for
    // a new group.
    protocolToken = SProtocolToken(SequenceNum(7), 20);
    SetFlag(kInserted | kIdle);
  }
  // The protocols go in this body, before the base destructor runs, so the group they were made
  // for still stands.
  ~WireGroup() override {
    for (SVProtocol* p : saved) delete p;
  }
  // Marks the message as directed to the group leader, which sets bit 0x01 of the first header
  // word. No node is given here, so 0xFFFF fills the field in the record.
  void SendToGL(SDaemonMessage* m, Boolean) override {
    m->MessageToGL(TRUE);
    Keep("gl", 0xFFFF, m);
  }
  void SendMessage(SDaemonMessage* m, NodeNum node) override {
    m->MessageToGL(FALSE);
    Keep("msg", node, m);
  }
  // The acknowledgement type is set before the bytes are kept, so the record holds the finished
  // header: type 3 without acknowledgement reads back as 0x50 in the first word.
  void SendBroadcast(SDaemonMessage* m, Boolean ack) override {
    m->MessageToGL(FALSE);
    m->MessageBcastType(ack ? 2 : 3);
    Keep("bcast", 0xFFFF, m);
  }
  void EstablishDelayedProtocol(int) override {}
  // Counts the calls that are told to execute, then lets the real group do its work.
  void FulfillWaitingSubscribers(Boolean execute) override {
    if (execute) ++subscribersServed;
    SGroup::FulfillWaitingSubscribers(execute);
  }
  int subscribersServed = 0;
  SVProtocol* ExecutingProtocol() override { return executing; }
  // Ownership passes to the group here; the destructor deletes what was saved.
  void SaveUnsentProtocol(SVProtocol* p) override { saved.push_back(p); }
  // Keeps the provider's instance and the reason as text, so instance 4 with reason 6 reads "4 6".
  void ChangedResponsivenessResult(SProvider* p, SProviderId*, int why) override {
    announced.push_back(std::to_string(p->GetProviderId()->instance) + " " + std::to_string(why));
  }
  void HandleMetaGroupInsertDone(NodeNum node) override {
    ++insertsHandled;
    if (appendAt == insertsHandled) new SDaemonMessage(this, kMetaGroupInsertDoneMsg, node);
  }

  // Handles what IncomingMessage left in the queue. A test that has to change the group between
  // arrival and handling queues the message itself and calls this afterwards.
  int ReadIncoming() {
    return SDaemonMessage::ReadQueuedMessages(messageQueueHead, weAreGL, FALSE);
  }
  // Reads the requests that were put aside for a later protocol token. They become current once
  // the group's token has moved on.
  int ReadFuture() { return SDaemonMessage::ReadQueuedMessages(futureQueueHead, weAreGL, TRUE); }

  int Priming() const { return primingRequests; }
  int FutureQueued() const { return futureQueued; }
  int Queued() const { return queuedMessages; }
  // The pointer is cleared as well, since the writer looks at it and a stale value would be read
  // after its deletion.
  void DropValue() {
    delete stateValue;
    stateValue = nullptr;
  }

  std::vector<Sent> sent;
  std::vector<SVProtocol*> saved;
  std::vector<std::string> announced;
  // Not owned: the tests point this at a protocol on their own stack.
  SVProtocol* executing = nullptr;
  int insertsHandled = 0;
  int appendAt = 0;

 private:
  static SGroupName* Name() {
    static SGroupName kept("g1");
    return &kept;
  }
  // Copies the payload, because the container may not outlast the message that holds it. The fatal
  // assertion leaves this function alone; the test goes on with nothing added to sent.
  void Keep(const char* how, NodeNum node, SDaemonMessage* m) {
    PBContainer* c = m->GetContainer();
    ASSERT_NE(c, nullptr);
    const auto* p = reinterpret_cast<const uint8_t*>(c->payload());
    sent.push_back(Sent{how, node, std::vector<uint8_t>(p, p + c->payloadLength())});
  }
};

// The product's seam with builders that record and refuse the protocols
// of the requests (so that the proposals go no further than the builder),
// keeping the failures reported to the group.
class Seam : public ScopedProductSeam, public SSuppBuilders {
 public:
  struct Call {
    std::string what;
    std::string detail;
  };
  // Installs this object as the process-wide builders. The destructor takes it out again before
  // the base class is torn down, so no request can reach a half-destroyed object.
  Seam() { SetSuppBuilders(this); }
  ~Seam() override { SetSuppBuilders(nullptr); }

  // The builder owns the token, the value and the container. The value's bytes are copied before
  // the delete; a null value gives length 0 and adds nothing to values.
  SVProtocol* NewStateProtocol(SProtocolToken* t, uint16_t p, uint16_t l, SStateValue* v,
                               SSuppContainer* c) override {
    if (v) values.emplace_back(reinterpret_cast<const char*>(v->Data()), v->Length());
    Record("NewStateProtocol", Request(t, p, l) + " length=" + std::to_string(v ? v->Length() : 0));
    delete v;
    return Refuse(t, c);
  }
  SVProtocol* NewPBMProtocol(SProtocolToken* t, uint16_t p, uint16_t l, SProviderMessage* m,
                             SSuppContainer* c) override {
    if (m) values.emplace_back(reinterpret_cast<const char*>(m->Data()), m->Length());
    Record("NewPBMProtocol", Request(t, p, l) + " length=" + std::to_string(m ? m->Length() : 0));
    delete m;
    return Refuse(t, c);
  }
  SVProtocol* NewLeaveProtocol(SProtocolToken* t, uint16_t p, uint16_t l, uint32_t code,
                               SSuppContainer* c) override {
    Record("NewLeaveProtocol", Request(t, p, l) + " code=" + std::to_string(code));
    return Refuse(t, c);
  }
  // The identifiers arrive as an array the builder owns, hence delete[]. Each is written as
  // instance/node/serial/level and a space, then the flag's bytes follow, so two expellees and a
  // flag read "1/5/3/2 2/6/4/1 deact".
  SVProtocol* NewExpelProtocol(SProtocolToken* t, uint16_t p, uint16_t l, uint16_t d, uint32_t n,
                               SProviderId* ids, STSuppNames* flag, SSuppContainer* c) override {
    std::string text;
    for (uint32_t i = 0; i < n; ++i)
      text += std::to_string(ids[i].instance) + "/" + std::to_string(ids[i].node) + "/" +
              std::to_string(ids[i].serial) + "/" + std::to_string(ids[i].clientLevel) + " ";
    if (flag) text += std::string(reinterpret_cast<const char*>(flag->Data()), flag->Length());
    values.push_back(text);
    Record("NewExpelProtocol", Request(t, p, l) + " deact=" + std::to_string(d) + " n=" +
                                   std::to_string(n) + " flag=" + std::to_string(flag ? 1 : 0));
    delete[] ids;
    delete flag;
    return Refuse(t, c);
  }
  // Unlike the builders, this call deletes nothing: the arrays stay with the caller. The text is
  // the count, then reason:instance/node/level for each provider, as in "2 16:1/5/2 64:2/6/1".
  void FailedProviders(SGroup*, int count, int* reasons, SProviderId* ids) override {
    std::string text = std::to_string(count);
    for (int i = 0; i < count; ++i)
      text += " " + std::to_string(reasons[i]) + ":" + std::to_string(ids[i].instance) + "/" +
              std::to_string(ids[i].node) + "/" + std::to_string(ids[i].clientLevel);
    failures.push_back(text);
  }
  // Gives the first call of that name, not the latest. A test that makes several such calls has to
  // look at calls.back() instead.
  std::string Detail(const std::string& what) const {
    for (const auto& c : calls)
      if (c.what == what) return c.detail;
    return "<none>";
  }
  int Count(const std::string& what) const {
    int n = 0;
    for (const auto& c : calls) n += c.what == what ? 1 : 0;
    return n;
  }
  std::vector<Call> calls;
  std::vector<std::string> values;
  std::vector<std::string> failures;

 private:
  // Writes the token as sequence/count, so the usual one reads 7/20, or "none" without a token.
  static std::string Request(const SProtocolToken* t, uint16_t phases, uint16_t limit) {
    const std::string token =
        t ? std::to_string(t->Sequence().value()) + "/" + std::to_string(t->Count()) : "none";
    return "token=" + token + " phases=" + std::to_string(phases) +
           " limit=" + std::to_string(limit);
  }
  void Record(const std::string& what, const std::string& detail) {
    calls.push_back({what, detail});
  }
  // The builders take what they are handed; a refusal makes no protocol.
  static SVProtocol* Refuse(SProtocolToken* t, SSuppContainer* c) {
    // Both objects were handed over, so a refusal still has to delete them. The null result tells
    // the caller that no protocol was made.
    delete t;
    delete c;
    return nullptr;
  }
};

class DaemonMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedNode_ = gMyNodeId.nodeNumber;
    gMyNodeId.nodeNumber = kOwnNode;
  }
  void TearDown() override { gMyNodeId.nodeNumber = savedNode_; }

  // The bytes of one writer's message, built on node 5 by a message of
  // kind on group with the proposer given.
  template <typename Write>
  std::vector<uint8_t> Bytes(ESDaemonMsgType kind, SGroup* group, SVSuppMember* proposer,
                             Write write, int* length = nullptr) {
    // The sender field is taken from the global node number, so the message has to be built and
    // written while this object lives.
    AsNode peer(kPeer);
    SProtocolToken token(SequenceNum(7), 20);
    SDaemonMessage m(kind, group, nullptr, &token, proposer);
    const int n = write(m);
    // The writer's return value is checked against the payload length below and passed on for
    // tests that compare it with the formula.
    if (length) *length = n;
    PBContainer* c = m.GetContainer();
    EXPECT_NE(c, nullptr);
    // A function with a result cannot use a fatal assertion, so a missing container is reported
    // above and an empty vector is returned.
    if (!c) return {};
    EXPECT_EQ(c->payloadLength(), n);
    const auto* p = reinterpret_cast<const uint8_t*>(c->payload());
    // The bytes are copied out because the message, and its hold on the container, ends with this
    // function.
    return std::vector<uint8_t>(p, p + c->payloadLength());
  }

  TraceCapture trace_{kLevels};
  Seam seam_;
  NodeNum savedNode_ = 0;
};

// ---- Lengths and offsets ------------------------------------------------------

TEST_F(DaemonMessageTest, WritersFollowTheLengthFormulas) {
  // A group that is not the leader, as requests and votes are written on a member's side.
  WireGroup g(FALSE);
  SProvider* proposer = g.Member(kPeer, 4);
  // The arguments are instance, node, serial and client level, then one more value. The odd
  // serials go with client level 2, the pairing that the older message layout depends on.
  SProviderId ids[3] = {SProviderId(1, 5, 3, 2, 2), SProviderId(2, 6, 5, 2, 2),
                        SProviderId(3, 7, 7, 2, 2)};
  int reasons[3] = {16, 64, 128};
  STSuppNames five("abcde");
  SStateValue six("sixsix");
  SStateValue fiveState("12345");
  std::unique_ptr<SGroupAttributes> attrs(Attributes());
  struct Case {
    const char* what;
    ESDaemonMsgType kind;
    std::function<int(SDaemonMessage&)> write;
    int length;
    int request;
  };
  // Variable parts are padded to 4 bytes. The 5-byte flag takes an expel request from 88 to 96,
  // and a request without expellees still has the length of one with a single expellee. A failure
  // request grows by 12 for each provider: 60 + 3 * 12 = 96.
  const Case cases[] = {
      {"join", kJoinRequestMsg, [&](SDaemonMessage& m) { return m.CreateJoinRequest(attrs.get()); },
       176, 1},
      {"leave", kLeaveRequestMsg, [](SDaemonMessage& m) { return m.CreateLeaveRequest(9, 2, 3); },
       84, 3},
      {"expel one", kExpelRequestMsg,
       [&](SDaemonMessage& m) { return m.CreateExpelRequest(1, 2, 3, ids, 1, nullptr); }, 88, 4},
      {"expel flag", kExpelRequestMsg,
       [&](SDaemonMessage& m) { return m.CreateExpelRequest(1, 2, 3, ids, 1, &five); }, 96, 4},
      {"expel none", kExpelRequestMsg,
       [&](SDaemonMessage& m) { return m.CreateExpelRequest(0, 2, 3, nullptr, 1, nullptr); }, 88,
       4},
      {"failure", kFailingProviderMsg,
       [&](SDaemonMessage& m) { return m.CreateFailureRequest(3, reasons, ids); }, 96, 2},
      {"state", kStateRequestMsg,
       [&](SDaemonMessage& m) { return m.CreateStateRequest(&six, 2, 3); }, 80, 5},
      {"pbm", kPBMRequestMsg,
       [&](SDaemonMessage& m) {
         // One byte is padded to 4, so the request is 4 bytes shorter than the state request,
         // whose 6 bytes are padded to 8: 76 against 80.
         SProviderMessage msg("x");
         return m.CreatePBMRequest(&msg, 2, 3);
       },
       76, 6},
      {"prime", kPrimeRequestMsg, [](SDaemonMessage& m) { return m.CreatePrimeRequest(); }, 28, 0},
      {"announce", kAnnouncementRequestMsg,
       [](SDaemonMessage& m) { return m.CreateAnnouncementRequest(4); }, 32, 0},
      {"dummy vote", kVoteSubmissionMsg, [](SDaemonMessage& m) { return m.CreateVoteSubmission(); },
       52, 0},
      {"state vote", kVoteSubmissionMsg,
       [&](SDaemonMessage& m) {
         // On top of the 52 bytes of an empty vote come a 4-byte length and the 5-byte value
         // padded to 8: 52 + 4 + 8 = 64.
         return m.CreateVoteSubmission(SVote::kApproveVote, 0, 1, &fiveState, nullptr, 0, nullptr,
                                       nullptr);
       },
       64, 0},
      {"failure vote", kVoteSubmissionMsg,
       [&](SDaemonMessage& m) {
         // The 2-byte message takes a 4-byte length and 4 padded bytes, and each of the two
         // failures takes 12 bytes, which gives 84 in all.
         int votes[2] = {-3, -2};
         SProviderMessage msg("12");
         return m.CreateVoteSubmission(SVote::kRejectVote, 3, 2, nullptr, &msg, 2, votes, ids);
       },
       52 + 8 + 24, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int length = 0;
    const auto b = Bytes(c.kind, &g, proposer, c.write, &length);
    ASSERT_EQ(length, c.length);
    ASSERT_EQ(static_cast<int>(b.size()), c.length);
    EXPECT_EQ(U16(b, 2), 2);  // level
    EXPECT_EQ(U16(b, 4), c.kind);
    EXPECT_EQ(U16(b, 6), c.length);
    EXPECT_EQ(U16(b, 8), c.request);
    // The sender's node. The receiver compares this field with the node the container came from
    // and drops a request when the two differ.
    EXPECT_EQ(U16(b, 10), kPeer);
    // The token's sequence number and, at offset 16, its count, as Bytes set them.
    EXPECT_EQ(I32(b, 12), 7);
    EXPECT_EQ(I32(b, 16), 20);
    EXPECT_EQ(U16(b, 20), 4);  // proposer instance, node
    EXPECT_EQ(U16(b, 22), kPeer);
  }
  // Field offsets the formulas leave room for.
  const auto expel = Bytes(kExpelRequestMsg, &g, proposer, [&](SDaemonMessage& m) {
    return m.CreateExpelRequest(1, 2, 3, ids, 1, &five);
  });
  // Offset 40 holds the flag's length and 44 the number of expellees. One 8-byte identifier fills
  // 48 to 55, so the flag starts at 56.
  EXPECT_EQ(I32(expel, 40), 5);
  EXPECT_EQ(I32(expel, 44), 1);
  EXPECT_EQ(std::string(expel.begin() + 56, expel.begin() + 61), "abcde");
  const auto state = Bytes(kStateRequestMsg, &g, proposer,
                           [&](SDaemonMessage& m) { return m.CreateStateRequest(&six, 2, 3); });
  // The length comes right before the data. Only the 6 real bytes are counted, not the 2 bytes of
  // padding.
  EXPECT_EQ(I32(state, 36), 6);
  EXPECT_EQ(std::string(state.begin() + 40, state.begin() + 46), "sixsix");
  const auto vote = Bytes(kVoteSubmissionMsg, &g, proposer, [&](SDaemonMessage& m) {
    return m.CreateVoteSubmission(SVote::kApproveVote, 0, 1, &fiveState, nullptr, 0, nullptr,
                                  nullptr);
  });
  EXPECT_EQ(I32(vote, 40), 0x3);
  const auto leave = Bytes(kLeaveRequestMsg, &g, proposer,
                           [](SDaemonMessage& m) { return m.CreateLeaveRequest(9, 2, 3); });
  // A leave request repeats the 8-byte proposer identifier of the header at offset 48.
  EXPECT_EQ(std::vector<uint8_t>(leave.begin() + 48, leave.begin() + 56),
            std::vector<uint8_t>(leave.begin() + 20, leave.begin() + 28));
  EXPECT_EQ(I32(leave, 44), 9);
  // The vote writers send at once, not sticky; requests go to the caller.
  ASSERT_GE(g.sent.size(), 3u);
  EXPECT_EQ(g.sent[0].how, "gl");
  // SendToGL set this bit when the vote writer sent its message.
  EXPECT_EQ(U16(g.sent[0].bytes, 0) & 0x01, 0x01);
}

TEST_F(DaemonMessageTest, PrimingInformationAndBroadcastLengths) {
  WireGroup g(TRUE);
  {
    // Neither providers nor a state value: 212, zero count and zero length.
    WireGroup empty(TRUE);
    // A new group comes with a 4-byte default value, so it has to be removed to get a message
    // without one.
    empty.DropValue();
    SDaemonMessage m(&empty);
    EXPECT_EQ(m.PrimeGroupInfo(nullptr, 0, FALSE, 0), 212);
    ASSERT_EQ(empty.sent.size(), 1u);
    // With no providers the list takes no room, so the value's length follows the count directly,
    // at 188 instead of behind the identifiers.
    EXPECT_EQ(I32(empty.sent[0].bytes, 184), 0);
    EXPECT_EQ(I32(empty.sent[0].bytes, 188), 0);
    // The default value of a new group is 4 bytes long.
    WireGroup fresh(TRUE);
    SDaemonMessage f(&fresh);
    EXPECT_EQ(f.PrimeGroupInfo(nullptr, 0, FALSE, 0), 216);
  }
  g.Member(kPeer, 1);
  g.Member(6, 2);
  // Replaces the default value, so the data checked below is the text and not the 4 default bytes.
  g.StoreNewStateValue(new SStateValue("abcd"), FALSE);
  SDaemonMessage prime(&g);
  EXPECT_EQ(prime.PrimeGroupInfo(nullptr, 0, FALSE, 0), 220);
  ASSERT_EQ(g.sent.size(), 1u);
  const auto& b = g.sent[0].bytes;
  EXPECT_EQ(g.sent[0].how, "bcast");
  EXPECT_EQ(U16(b, 0), 0x50);  // broadcast, acknowledgement type 3
  EXPECT_EQ(U16(b, 4), kPrimeGroupInfoMsg);
  EXPECT_EQ(U16(b, 8), 1);
  EXPECT_EQ(I32(b, 28), 0);
  EXPECT_EQ(I32(b, 32), 1);
  EXPECT_EQ(I32(b, 184), 2);
  // The two 8-byte identifiers fill 188 to 203, which puts the value's length at 204 and its data
  // at 208.
  EXPECT_EQ(U16(b, 188), 1);
  EXPECT_EQ(U16(b, 190), kPeer);
  EXPECT_EQ(I32(b, 204), 4);
  EXPECT_EQ(std::string(b.begin() + 208, b.begin() + 212), "abcd");
  EXPECT_EQ(I32(b, 16), 20);  // the group's token rides in the header

  // A point-to-point priming goes to each node, the last first.
  NodeNum nodes[2] = {4, 6};
  SDaemonMessage to(&g);
  to.PrimeGroupInfo(nodes, 2, FALSE, 0);
  // One broadcast from before and one message for each of the two nodes.
  ASSERT_EQ(g.sent.size(), 3u);
  EXPECT_EQ(g.sent[1].node, 6);
  EXPECT_EQ(g.sent[2].node, 4);

  // Broadcasts: 56 with no sections, 64 with a 3-byte proposed value.
  VotingProtocol p(&g);
  SDaemonMessage none(kApprovedBcastMsg, &g, &p, p.GetProtocolToken(), nullptr);
  EXPECT_EQ(none.CreateProtocolBcast(StateValueChange, 0, 0, 0, 0, 0), 56);
  p.SetProposedState(new SStateValue("abc"));
  p.SetNumberPhases(2);
  p.SetThisPhase(1);
  p.SetSummaryCode(0x11);
  SDaemonMessage with(kFirstPhaseBcastMsg, &g, &p, p.GetProtocolToken(), nullptr);
  // 56 bytes, a 4-byte length and the 3-byte value padded to 4 make 64. The length sits at offset
  // 52 and the data at 56.
  EXPECT_EQ(with.CreateProtocolBcast(StateValueChange, 0x02, 0x110, 0, 0, 0), 64);
  const auto* w = reinterpret_cast<const uint8_t*>(with.GetContainer()->payload());
  std::vector<uint8_t> wb(w, w + 64);
  EXPECT_EQ(U16(wb, 8), 5);
  // The phases, the current phase and the summary code come from the protocol. The words at 44 and
  // 48 are the third and second arguments of the call.
  EXPECT_EQ(U16(wb, 28), 2);
  EXPECT_EQ(U16(wb, 30), 1);
  EXPECT_EQ(I32(wb, 36), 0x11);
  EXPECT_EQ(I32(wb, 44), 0x110);
  EXPECT_EQ(I32(wb, 48), 0x02);
  EXPECT_EQ(I32(wb, 52), 3);
  EXPECT_EQ(std::string(wb.begin() + 56, wb.begin() + 59), "abc");
  // The formula's other sections.
  EXPECT_EQ(SDaemonMessage::ProtocolBcastLength(0x01, 4, 3, 0, 0, 0, 0, 0, 0, 0),
            56 + 164 + 16 + 4 + 4);
  // The formula needs no message or group, so sections that are hard to build can be checked by
  // numbers alone.
  EXPECT_EQ(SDaemonMessage::ProtocolBcastLength(0x10, 0, 0, 2, 5, 0, 0, 0, 0, 0), 56 + 32 + 8);
  EXPECT_EQ(SDaemonMessage::ProtocolBcastLength(0x40, 0, 0, 0, 0, 3, 0, 0, 0, 0), 56 + 52);
  EXPECT_EQ(SDaemonMessage::ProtocolBcastLength(0x80, 0, 0, 0, 0, 0, 0, 0, 0, 2), 56 + 20);
}

TEST_F(DaemonMessageTest, MembershipBroadcastSectionsAreWhereTheFormulaPutsThem) {
  WireGroup g(TRUE);
  g.Member(kPeer, 1, 11);
  g.StoreNewStateValue(new SStateValue("xy"), FALSE);
  VotingProtocol p(&g);
  SDaemonMessage m(kOnePhaseBcastMsg, &g, &p, p.GetProtocolToken(), nullptr);
  trace_.clear();
  // A plain protocol has no joiners: its changing-provider writer is the
  // base's and writes none.
  const int length = m.CreateProtocolBcast(Join, 0x01, 0, 0, 0, 0);
  EXPECT_EQ(length, 56 + 164 + 4 + 4);
  const auto* w = reinterpret_cast<const uint8_t*>(m.GetContainer()->payload());
  std::vector<uint8_t> b(w, w + length);
  // The request type follows the type passed to CreateProtocolBcast. The protocol's own
  // GetRequestType returns 5, but the field holds 1 for a join.
  EXPECT_EQ(U16(b, 8), 1);
  EXPECT_EQ(std::string(b.begin() + 72, b.begin() + 74), "g1");  // the name after 20 bytes
  EXPECT_EQ(I32(b, 200), 1);                                     // c
  EXPECT_EQ(I32(b, 204), 0);                                     // j
  // The one provider's identifier starts here with its instance and has its serial at 212. It ends
  // at 215, so the value's length follows at 216.
  EXPECT_EQ(U16(b, 208), 1);
  EXPECT_EQ(U16(b, 212), 11);
  EXPECT_EQ(I32(b, 216), 2);
  EXPECT_EQ(std::string(b.begin() + 220, b.begin() + 222), "xy");
  // Illegal combinations are logged and built all the same.
  SDaemonMessage bad(kOnePhaseBcastMsg, &g, &p, p.GetProtocolToken(), nullptr);
  bad.CreateProtocolBcast(Leave, 0x30, 0, 0, 0, 0);
  EXPECT_NE(trace_.text().find("Illegal combination of intended broadcast contents:"),
            std::string::npos);
}

// ---- Round trips through the handlers ---------------------------------------------

TEST_F(DaemonMessageTest, RequestsReadBackOnTheGroupLeader) {
  // Requests are written on this group and read on the other; both start with token 7/20, so the
  // requests are current when they arrive.
  WireGroup member(FALSE);
  WireGroup gl(TRUE);
  SProvider* proposerHere = member.Member(kPeer, 4);
  // The leader must know the proposer as well. A request from an unknown one is logged as failed
  // and no protocol is asked for.
  gl.Member(kPeer, 4);
  // The client levels differ, 2 and 1, with an odd and an even serial, so a reader that mixed up
  // the two identifiers would be seen.
  SProviderId ids[2] = {SProviderId(1, 5, 3, 2, 2), SProviderId(2, 6, 4, 1, 2)};
  int reasons[2] = {16, 64};
  STSuppNames flag("deact");
  SStateValue value("value!");
  SProviderMessage text("hello");
  // check runs right after the delivery of its own message, so values.back() and failures.back()
  // belong to that case.
  struct Case {
    const char* what;
    ESDaemonMsgType kind;
    std::function<int(SDaemonMessage&)> write;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"state", kStateRequestMsg,
       [&](SDaemonMessage& m) { return m.CreateStateRequest(&value, 2, 9); },
       [&] {
         EXPECT_EQ(seam_.Detail("NewStateProtocol"), "token=7/20 phases=2 limit=9 length=6");
         EXPECT_EQ(seam_.values.back(), "value!");
       }},
      {"pbm", kPBMRequestMsg, [&](SDaemonMessage& m) { return m.CreatePBMRequest(&text, 1, 0); },
       [&] { EXPECT_EQ(seam_.values.back(), "hello"); }},
      {"leave", kLeaveRequestMsg, [](SDaemonMessage& m) { return m.CreateLeaveRequest(77, 2, 5); },
       [&] { EXPECT_NE(seam_.Detail("NewLeaveProtocol").find("77"), std::string::npos); }},
      {"expel", kExpelRequestMsg,
       [&](SDaemonMessage& m) { return m.CreateExpelRequest(2, 2, 5, ids, 3, &flag); },
       [&] {
         // deact is the argument after the identifier list, and n is the first one.
         EXPECT_NE(seam_.Detail("NewExpelProtocol").find("deact=3 n=2 flag=1"), std::string::npos);
         EXPECT_EQ(seam_.values.back(), "1/5/3/2 2/6/4/1 deact");
       }},
      {"failure", kFailingProviderMsg,
       [&](SDaemonMessage& m) { return m.CreateFailureRequest(2, reasons, ids); },
       [&] { EXPECT_EQ(seam_.failures.back(), "2 16:1/5/2 64:2/6/1"); }},
      {"prime", kPrimeRequestMsg, [](SDaemonMessage& m) { return m.CreatePrimeRequest(); },
       [&] { EXPECT_EQ(gl.Priming(), 1); }},
      {"announce", kAnnouncementRequestMsg,
       [](SDaemonMessage& m) { return m.CreateAnnouncementRequest(6); },
       [&] { EXPECT_EQ(gl.announced.back(), "4 6"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto bytes = Bytes(c.kind, &member, proposerHere, c.write);
    // The request names node 5 as sender and comes from node 5.
    EXPECT_EQ(gl.Deliver(bytes, kPeer), 1);
    c.check();
  }
  EXPECT_EQ(gl.DroppedTotal(), 0);
  EXPECT_EQ(gl.DroppedDaemonMsg(), 0);
}

TEST_F(DaemonMessageTest, VotesReachTheProtocolExecutingAtArrival) {
  // The votes are written here and sent by the writer itself, so the test finds their bytes in
  // member.sent.
  WireGroup member(FALSE);
  WireGroup gl(TRUE);
  VotingProtocol running(&gl);
  gl.executing = &running;
  SProviderId failed[2] = {SProviderId(1, 5, 3, 2, 2), SProviderId(2, 6, 4, 2, 2)};
  int votes[2] = {-3, -2};
  SStateValue state("s");
  SProviderMessage pbm("pp");
  // The count is one ahead of the group's 20. The vote still reaches the protocol, which gets the
  // token along with it.
  SProtocolToken token(SequenceNum(7), 21);
  {
    // The block ends the change of node before the leader reads anything, so delivery runs as node
    // 3.
    AsNode peer(kPeer);
    SDaemonMessage m(kVoteSubmissionMsg, &member, nullptr, &token, nullptr);
    m.CreateVoteSubmission(SVote::kRejectVote, 3, 4, &state, &pbm, 2, votes, failed);
  }
  {
    AsNode peer(kPeer);
    SDaemonMessage dummy(kVoteSubmissionMsg, &member, nullptr, &wildCardProtocolToken, nullptr);
    dummy.CreateVoteSubmission();
  }
  ASSERT_EQ(member.sent.size(), 2u);
  for (const Sent& s : member.sent) gl.Deliver(s.bytes, kPeer);
  ASSERT_EQ(running.votes.size(), 2u);
  EXPECT_EQ(running.votes[0],
            "node=5 vote=3 default=3 voters=4 failures=2 [-3 1/5] [-2 2/6] state=1 pbm=1 token=21");
  EXPECT_EQ(running.votes[1], "node=5 vote=0 default=0 voters=0 failures=0 state=0 pbm=0 token=" +
                                  std::to_string(wildCardProtocolToken.Count()));

  // Flags 0x9 with no failures: logged, registered without failures.
  auto b = member.sent[1].bytes;
  // Changes only the contents word of the vote that had nothing in it; the failure count stays
  // zero and contradicts it.
  Put32(b, 40, 0x9);
  trace_.clear();
  gl.Deliver(b, kPeer);
  EXPECT_NE(trace_.text().find("Vote contents say we have failures, but failure count is zero!"),
            std::string::npos);
  EXPECT_EQ(running.votes.size(), 3u);

  // A protocol that ended since the vote arrived gets nothing.
  auto* c = new PBContainer(static_cast<int>(b.size()));
  // Done by hand instead of through Deliver, so that the vote is queued but not yet read when the
  // protocol ends.
  std::memcpy(c->payload(), b.data(), b.size());
  // Must match the sender field in the bytes, or the vote would be dropped for that reason before
  // the protocol is looked at.
  c->setSourceNode(kPeer);
  gl.IncomingMessage(c);
  // Gives up the test's own reference; from here on the container lives by the reference of the
  // queued message.
  c->decRef();
  gl.executing = nullptr;
  trace_.clear();
  gl.ReadIncoming();
  EXPECT_NE(trace_.text().find("Received a vote, but no running protocol!"), std::string::npos);
  EXPECT_EQ(running.votes.size(), 3u);
}

TEST_F(DaemonMessageTest, RequestsNamingAnotherSenderAreDroppedAndCounted) {
  WireGroup member(FALSE);
  WireGroup gl(TRUE);
  VotingProtocol running(&gl);
  gl.executing = &running;
  std::unique_ptr<SGroupAttributes> attrs(Attributes());
  // Three kinds that take different paths on the leader: a vote for a protocol, a join that makes
  // a provider, and a priming request that is counted.
  const std::vector<uint8_t> requests[] = {
      Bytes(kVoteSubmissionMsg, &member, nullptr,
            [](SDaemonMessage& m) { return m.CreateVoteSubmission(); }),
      Bytes(kJoinRequestMsg, &member, nullptr,
            [&](SDaemonMessage& m) { return m.CreateJoinRequest(attrs.get()); }),
      Bytes(kPrimeRequestMsg, &member, nullptr,
            [](SDaemonMessage& m) { return m.CreatePrimeRequest(); }),
  };
  // The vote writer has already sent its message through this group, so the record is emptied to
  // leave no trace of the set-up.
  member.sent.clear();
  int dropped = 0;
  for (const auto& bytes : requests) {
    trace_.clear();
    gl.Deliver(bytes, 6);  // names node 5, came from node 6
    ++dropped;
    // Both counters go up by one for each message, so they stay equal to the number delivered so
    // far.
    EXPECT_EQ(gl.DroppedTotal(), dropped);
    EXPECT_EQ(gl.DroppedDaemonMsg(), dropped);
    EXPECT_NE(trace_.text().find("whose sender field names node [5], received from node [6]"),
              std::string::npos);
  }
  // The drop comes before the handlers: no vote registered, no priming counted, no join saved, and
  // no refusal sent back.
  EXPECT_TRUE(running.votes.empty());
  EXPECT_EQ(gl.Priming(), 0);
  EXPECT_TRUE(gl.saved.empty());
  EXPECT_TRUE(gl.sent.empty());
}

TEST_F(DaemonMessageTest, JoinRequestsAreRefusedOrMakeTheJoiner) {
  WireGroup member(FALSE);
  WireGroup gl(TRUE);
  SProvider* joiner = member.Member(kPeer, 8, 13);
  // Two phases against the leader's one are enough to make the attributes differ, and the join is
  // refused with error 2.
  std::unique_ptr<SGroupAttributes> other(Attributes(2));
  const auto refused = Bytes(kJoinRequestMsg, &member, joiner,
                             [&](SDaemonMessage& m) { return m.CreateJoinRequest(other.get()); });
  gl.Deliver(refused, kPeer);
  ASSERT_EQ(gl.sent.size(), 1u);
  const Sent& r = gl.sent[0];
  EXPECT_EQ(r.how, "msg");
  EXPECT_EQ(r.node, kPeer);
  EXPECT_EQ(U16(r.bytes, 4), kJoinRefusalMsg);
  EXPECT_EQ(U16(r.bytes, 8), 1);
  EXPECT_EQ(I32(r.bytes, 28), 2);  // mismatched attributes
  // The refusal carries the leader's token and the joiner's own identifier, instance 8 and serial
  // 13, so the member can tell which local join failed.
  EXPECT_EQ(I32(r.bytes, 16), 20);
  EXPECT_EQ(U16(r.bytes, 20), 8);
  EXPECT_EQ(U16(r.bytes, 24), 13);
  // SendMessage clears the bit that marks messages to the leader, and the member goes by that
  // direction.
  EXPECT_EQ(U16(r.bytes, 0) & 0x01, 0);

  // The member reads the refusal: token and attributes taken, then the
  // error goes to the local join.
  trace_.clear();
  // The sender field names node 3 while the message is delivered from node 0. It is still read, as
  // the sender check covers requests and not the leader's answers.
  member.Deliver(r.bytes, 0);
  EXPECT_NE(trace_.text().find("Local join was bad, provider["), std::string::npos);
  EXPECT_NE(trace_.text().find("error[ 2]"), std::string::npos);
  // A refusal cut short reaches no join.
  std::vector<uint8_t> cut(r.bytes.begin(), r.bytes.begin() + 100);
  // The header's length is made to agree with the cut, so the drop comes from the missing contents
  // and not from a length mismatch.
  Put16(cut, 6, 100);
  trace_.clear();
  member.Deliver(cut, 0);
  EXPECT_EQ(trace_.text().find("Local join was bad"), std::string::npos);
  EXPECT_EQ(member.DroppedTotal(), 1);

  std::unique_ptr<SGroupAttributes> same(Attributes());
  const auto agreed = Bytes(kJoinRequestMsg, &member, joiner,
                            [&](SDaemonMessage& m) { return m.CreateJoinRequest(same.get()); });
  gl.Deliver(agreed, kPeer);
  EXPECT_EQ(gl.sent.size(), 1u);  // nothing sent
  // An accepted join makes a protocol that is kept through SaveUnsentProtocol; the group deletes
  // it at the end.
  ASSERT_EQ(gl.saved.size(), 1u);
  ASSERT_EQ(gl.saved[0]->GetType(), Join);
  // The joiner of node 5, with the id of the request, waits for its join.
  auto* join = static_cast<SJoinProtocol*>(gl.saved[0]);
  SProvider* made = join->GetRequester();
  ASSERT_NE(made, nullptr);
  // Instance, node and serial come from the request's proposer field, so the leader's copy of the
  // joiner equals the one on the member's node.
  EXPECT_EQ(*made->GetProviderId(), SProviderId(8, kPeer, 13, 2, 2));
  // The join refused on the group leader (the joiner goes with it): the
  // refusal goes to the joiner's node with the join's error.
  join->SetError(kDuplicateInstance);
  // The error has to be set before this call, because the refusal sent from here carries it. Do
  // not use made afterwards.
  join->ProtocolIsInvalid();
  ASSERT_EQ(gl.sent.size(), 2u);
  EXPECT_EQ(gl.sent[1].node, kPeer);
  EXPECT_EQ(U16(gl.sent[1].bytes, 4), kJoinRefusalMsg);
  EXPECT_EQ(I32(gl.sent[1].bytes, 28), kDuplicateInstance);
  EXPECT_EQ(U16(gl.sent[1].bytes, 20), 8);
  EXPECT_EQ(U16(gl.sent[1].bytes, 22), kPeer);
}

TEST_F(DaemonMessageTest, PrimingInformationPrimesAMemberOnce) {
  WireGroup gl(TRUE);
  gl.Member(kPeer, 1, 11);
  gl.Member(6, 2, 12);
  gl.StoreNewStateValue(new SStateValue("state"), FALSE);
  // Set before the priming message is written, so its header carries 9/30, which differs from the
  // 7/20 a new member starts with.
  gl.SetToken(SProtocolToken(SequenceNum(9), 30));
  SDaemonMessage prime(&gl);
  prime.PrimeGroupInfo(nullptr, 0, FALSE, 0);
  ASSERT_EQ(gl.sent.size(), 1u);

  WireGroup member(FALSE);
  // Without this flag the information is taken for a repeat and changes nothing, as the second
  // delivery below shows.
  member.SetFlag(kNeedsPriming);
  trace_.clear();
  member.Deliver(gl.sent[0].bytes, 1);
  EXPECT_NE(trace_.text().find("Grabbed group membership and state value from priming message."),
            std::string::npos);
  EXPECT_FALSE(member.Has(kNeedsPriming));
  EXPECT_EQ(member.NumberOfProviders(), 2);
  // The member takes over the leader's token; otherwise it would judge later requests against its
  // own old count.
  EXPECT_EQ(member.ProtocolToken(), SProtocolToken(SequenceNum(9), 30));
  ASSERT_NE(member.Value(), nullptr);
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(member.Value()->Data()), member.Value()->Length()),
      "state");
  SProviderId second(2, 6, 12, 2, 2);
  EXPECT_NE(member.FindProvider(&second), nullptr);

  EXPECT_EQ(member.subscribersServed, 1);

  // Primed meanwhile by another broadcast: the answer changes nothing, but
  // the subscriptions waiting for it are served.
  trace_.clear();
  // The same bytes again, now with the flag cleared by the first delivery.
  member.Deliver(gl.sent[0].bytes, 1);
  EXPECT_NE(trace_.text().find("Group is already primed!"), std::string::npos);
  EXPECT_EQ(member.NumberOfProviders(), 2);
  EXPECT_EQ(member.subscribersServed, 2);
}

// ---- The older release ---------------------------------------------------------------

TEST_F(DaemonMessageTest, LevelOneAndZeroPayloadsDecode) {
  WireGroup gl(TRUE);
  gl.Member(kPeer, 4);
  // Levels 1 and 0 are read with the same layout; level 0 is logged as well.
  for (uint16_t level : {1, 0}) {
    SCOPED_TRACE(level);
    // A failure request: two 12-byte entries whose 6-byte ids leave 2
    // bytes unused; the serial's parity gives the client level.
    std::vector<uint8_t> b(60 + 24, 0);
    Put16(b, 2, level);
    Put16(b, 4, kFailingProviderMsg);
    Put16(b, 6, static_cast<uint16_t>(b.size()));
    Put16(b, 10, kPeer);
    // Two entries follow from offset 32, each a 4-byte reason, a 6-byte identifier and 2 unused
    // bytes, so the second starts at 32 + 12 = 44.
    Put32(b, 28, 2);
    Put32(b, 32, 16);
    Put16(b, 36, 1);
    Put16(b, 38, 5);
    Put16(b, 40, 3);  // odd: level 2
    // Fills the unused bytes with a value that would show if the reader took them for part of the
    // identifier.
    Put16(b, 42, 0x7777);
    Put32(b, 44, 64);
    Put16(b, 48, 2);
    Put16(b, 50, 6);
    Put16(b, 52, 4);  // even: level 1
    trace_.clear();
    gl.Deliver(b, kPeer);
    // The older identifier has no client level, so it is told from the serial: 3 is odd and gives
    // 2, 4 is even and gives 1.
    EXPECT_EQ(seam_.failures.back(), "2 16:1/5/2 64:2/6/1");
    if (level == 0) {
      EXPECT_NE(trace_.text().find("Incoming SDaemonMessage has level zero!  Assume Fernhollow."),
                std::string::npos);
    }

    // An expel request: the expellee list has a stride of 6.
    std::vector<uint8_t> e(88 + 8, 0);
    Put16(e, 2, level);
    Put16(e, 4, kExpelRequestMsg);
    Put16(e, 6, static_cast<uint16_t>(e.size()));
    Put16(e, 10, kPeer);
    // Token 7/20 and proposer 4 on node 5 match the leader, as an expel request is handled only
    // when it is current and its proposer known.
    Put32(e, 12, 7);
    Put32(e, 16, 20);
    Put16(e, 20, 4);
    Put16(e, 22, kPeer);
    Put16(e, 24, 9);
    Put32(e, 28, 1);
    Put32(e, 36, 2);
    Put32(e, 40, 2);  // m
    Put32(e, 44, 2);  // n
    // The first identifier fills 48 to 53 and the second 54 to 59, so the flag starts at 48 + 2 *
    // 6 = 60. With 8-byte identifiers it would start at 64.
    Put16(e, 48, 10);
    Put16(e, 50, 7);
    Put16(e, 52, 1);
    Put16(e, 54, 11);
    Put16(e, 56, 8);
    Put16(e, 58, 2);
    e.at(60) = 'o';
    e.at(61) = 'k';
    gl.Deliver(e, kPeer);
    EXPECT_EQ(seam_.values.back(), "10/7/1/2 11/8/2/1 ok");
  }
  // Level-1 priming information: 52-byte attributes, count at 88, 6-byte
  // ids from 92.
  WireGroup member(FALSE);
  member.SetFlag(kNeedsPriming);
  std::vector<uint8_t> p(100 + 8, 0);
  Put16(p, 2, 1);
  Put16(p, 4, kPrimeGroupInfoMsg);
  Put16(p, 6, static_cast<uint16_t>(p.size()));
  Put32(p, 16, 44);
  Put32(p, 32, 0);
  Put32(p, 88, 1);
  // One 6-byte identifier ends at 97. The value's length is at 100, the next multiple of four, and
  // its data at 104.
  Put16(p, 92, 3);
  Put16(p, 94, 9);
  Put16(p, 96, 5);
  Put32(p, 100, 2);
  p.at(104) = 'q';
  p.at(105) = 'r';
  member.Deliver(p, 1);
  EXPECT_EQ(member.NumberOfProviders(), 1);
  SProviderId id(3, 9, 5, 2, 2);
  SProvider* primed = member.FindProvider(&id);
  ASSERT_NE(primed, nullptr);
  // Serial 5 is odd, so the provider made from the older message gets client level 2.
  EXPECT_EQ(primed->GetProviderId()->clientLevel, 2);
  EXPECT_EQ(member.ProtocolToken().Count(), 44);
}

// ---- Protocol tokens of the transient requests ----------------------------------------

TEST_F(DaemonMessageTest, OldCurrentAndLaterTokens) {
  WireGroup member(FALSE);
  WireGroup gl(TRUE);
  SProvider* proposer = member.Member(kPeer, 4);
  gl.Member(kPeer, 4);
  SStateValue v("v");
  // Builds a state request with the given token count and copies its bytes out before the message
  // ends. The sequence stays 7, so the count alone decides between older, current and later.
  auto request = [&](int32_t count) {
    AsNode peer(kPeer);
    SProtocolToken t(SequenceNum(7), count);
    SDaemonMessage m(kStateRequestMsg, &member, nullptr, &t, proposer);
    m.CreateStateRequest(&v, 1, 0);
    const auto* p = reinterpret_cast<const uint8_t*>(m.GetContainer()->payload());
    return std::vector<uint8_t>(p, p + m.GetContainer()->payloadLength());
  };
  // Older: dropped, both counters up by one.
  gl.Deliver(request(19), kPeer);
  // Count 19 lies behind the group's 20.
  EXPECT_EQ(seam_.Count("NewStateProtocol"), 0);
  EXPECT_EQ(gl.DroppedTotal(), 1);
  EXPECT_EQ(gl.DroppedDaemonMsg(), 1);
  // Current: a protocol of the proposer.
  gl.Deliver(request(20), kPeer);
  EXPECT_EQ(seam_.Count("NewStateProtocol"), 1);
  // Later, while the decided protocol that leads there runs: kept.
  VotingProtocol running(&gl);
  // The running protocol has token 22 and is approved, so the group, still at 20, is about to
  // reach the request's token. That is what makes the request worth keeping.
  running.SetProtocolToken(SProtocolToken(SequenceNum(7), 22));
  running.AddState(Approved);
  gl.executing = &running;
  gl.SetFlag(kRunningProtocol);
  trace_.clear();
  gl.Deliver(request(22), kPeer);
  EXPECT_NE(trace_.text().find("Queueing future request with protocol token "), std::string::npos);
  EXPECT_NE(trace_.text().find("Message contents promoted to future.  Do not delete container."),
            std::string::npos);
  // The message now keeps its container until the second reading, as the log line above says;
  // releasing it here would leave the queue with freed bytes.
  EXPECT_EQ(gl.FutureQueued(), 1);
  EXPECT_EQ(seam_.Count("NewStateProtocol"), 1);
  // Far ahead: dropped and counted.
  gl.Deliver(request(40), kPeer);
  // Count 40 matches neither the group's token nor the running protocol's 22, so the request is
  // not kept.
  EXPECT_EQ(gl.DroppedTotal(), 2);
  EXPECT_EQ(gl.FutureQueued(), 1);
  // The group gets there: the kept request is read again and handled.
  gl.SetToken(SProtocolToken(SequenceNum(7), 22));
  EXPECT_EQ(gl.ReadFuture(), 1);
  EXPECT_EQ(gl.FutureQueued(), 0);
  EXPECT_EQ(seam_.Count("NewStateProtocol"), 2);
  // A result of 0 from find means that the text starts with the token.
  EXPECT_EQ(seam_.calls.back().detail.find("token=7/22"), 0u);
  // An unknown proposer: logged, not counted.
  SProvider* stranger = member.Member(6, 1);
  // The message still names node 5 as its sender, so it passes the sender check and gets as far as
  // the look-up of the proposer.
  AsNode peer(kPeer);
  SProtocolToken t(SequenceNum(7), 22);
  SDaemonMessage m(kStateRequestMsg, &member, nullptr, &t, stranger);
  m.CreateStateRequest(&v, 1, 0);
  const auto* p = reinterpret_cast<const uint8_t*>(m.GetContainer()->payload());
  trace_.clear();
  gl.Deliver(std::vector<uint8_t>(p, p + m.GetContainer()->payloadLength()), kPeer);
  EXPECT_NE(trace_.text().find(" who is failed."), std::string::npos);
  EXPECT_EQ(gl.DroppedTotal(), 2);
}

// ---- Wrong side, bad input ---------------------------------------------------------------

TEST_F(DaemonMessageTest, MessagesOfTheWrongSideAreLoggedAndNotHandled) {
  WireGroup member(FALSE);
  WireGroup gl(TRUE);
  SProvider* proposer = member.Member(kPeer, 4);
  const auto prime = Bytes(kPrimeRequestMsg, &member, proposer,
                           [](SDaemonMessage& m) { return m.CreatePrimeRequest(); });
  trace_.clear();
  // A member that is not the leader gets a request meant for the leader. Both lines below are
  // logged for this one message.
  member.Deliver(prime, kPeer);
  EXPECT_NE(trace_.text().find("Not GL, but received a directed request message!"),
            std::string::npos);
  EXPECT_NE(trace_.text().find("Unknown protocol broadcast type [9]"), std::string::npos);
  EXPECT_EQ(member.Priming(), 0);

  SDaemonMessage info(&gl);
  info.PrimeGroupInfo(nullptr, 0, FALSE, 0);
  trace_.clear();
  gl.Deliver(gl.sent.back().bytes, 1);
  EXPECT_NE(trace_.text().find("I am GL, but received non-request directed message!"),
            std::string::npos);

  // The local callbacks never come from another daemon.
  std::vector<uint8_t> callback(28, 0);
  // A bare 28-byte header with the current level and a length that agrees with the payload.
  Put16(callback, 2, 2);
  Put16(callback, 4, kMetaGroupInsertDoneMsg);
  Put16(callback, 6, 28);
  gl.Deliver(callback, kPeer);
  EXPECT_EQ(gl.insertsHandled, 0);
  EXPECT_EQ(gl.DroppedTotal(), 1);
}

TEST_F(DaemonMessageTest, ShortAndMismatchedPayloadsAreDroppedWithALine) {
  WireGroup member(FALSE);
  WireGroup gl(TRUE);
  VotingProtocol running(&gl);
  gl.executing = &running;
  // Priming information is read in full only while the member waits for it.
  member.SetFlag(kNeedsPriming);
  SProvider* proposer = member.Member(kPeer, 4);
  gl.Member(kPeer, 4);
  SProviderId ids[2] = {SProviderId(1, 5, 3, 2, 2), SProviderId(2, 6, 4, 2, 2)};
  int reasons[2] = {16, 64};
  STSuppNames flag("deact");
  SStateValue value("value!");
  std::unique_ptr<SGroupAttributes> attrs(Attributes());
  // One whole message of each kind, all long enough to have a body; the loop below shortens them
  // byte by byte.
  std::vector<std::vector<uint8_t>> full = {
      Bytes(kJoinRequestMsg, &member, proposer,
            [&](SDaemonMessage& m) { return m.CreateJoinRequest(attrs.get()); }),
      Bytes(kLeaveRequestMsg, &member, proposer,
            [](SDaemonMessage& m) { return m.CreateLeaveRequest(1, 1, 0); }),
      Bytes(kExpelRequestMsg, &member, proposer,
            [&](SDaemonMessage& m) { return m.CreateExpelRequest(2, 1, 0, ids, 1, &flag); }),
      Bytes(kFailingProviderMsg, &member, proposer,
            [&](SDaemonMessage& m) { return m.CreateFailureRequest(2, reasons, ids); }),
      Bytes(kStateRequestMsg, &member, proposer,
            [&](SDaemonMessage& m) { return m.CreateStateRequest(&value, 1, 0); }),
      Bytes(kAnnouncementRequestMsg, &member, proposer,
            [](SDaemonMessage& m) { return m.CreateAnnouncementRequest(1); }),
      Bytes(kVoteSubmissionMsg, &member, proposer,
            [&](SDaemonMessage& m) {
              int votes[2] = {-3, -2};
              return m.CreateVoteSubmission(SVote::kApproveVote, 0, 1, &value, nullptr, 2, votes,
                                            ids);
            }),
  };
  // Gives the priming information a second provider, so its list can also be cut between two
  // identifiers.
  gl.Member(6, 2);
  {
    AsNode peer(kPeer);
    SDaemonMessage prime(&gl);
    prime.PrimeGroupInfo(nullptr, 0, FALSE, 0);
  }
  full.push_back(gl.sent.back().bytes);
  const int votesBefore = static_cast<int>(running.votes.size());
  int expectedDrops = 0;
  for (const auto& whole : full) {
    const uint16_t kind = U16(whole, 4);
    SCOPED_TRACE(kind);
    // Priming information goes to the member and the other kinds to the leader; on the wrong side
    // the body would not be read.
    WireGroup& to = kind == kPrimeGroupInfoMsg ? member : gl;
    // Every cut of the body (the header length made to agree) is either
    // dropped as malformed or read without passing the payload.
    for (size_t cut = 28; cut < whole.size(); ++cut) {
      std::vector<uint8_t> b(whole.begin(), whole.begin() + static_cast<long>(cut));
      // With the header's length corrected, the cut passes the length check and the body's own
      // checks have to catch it.
      Put16(b, 6, static_cast<uint16_t>(cut));
      const int before = to.DroppedTotal();
      trace_.clear();
      to.Deliver(b, kPeer);
      // A cut that was read successfully clears the flag, and without setting it again the later
      // cuts would be passed over as repeats.
      member.SetFlag(kNeedsPriming);
      if (to.DroppedTotal() != before) {
        EXPECT_NE(trace_.text().find("Dropping malformed daemon message ("), std::string::npos);
      }
    }
    // A header whose length is not the payload's, and a payload shorter
    // than the header.
    std::vector<uint8_t> longer = whole;
    // One byte too many, with the header's length left as it was.
    longer.push_back(0);
    const int before = to.DroppedTotal();
    to.Deliver(longer, kPeer);
    // One byte less than the 28-byte header, so not even the header's fields can be relied on.
    to.Deliver(std::vector<uint8_t>(whole.begin(), whole.begin() + 27), kPeer);
    EXPECT_EQ(to.DroppedTotal(), before + 2);
    ++expectedDrops;
  }
  // The whole vote is 52 + 12 + 24 = 88 bytes, so its cuts run from 28 to 87. Four of them still
  // hold everything the reader needs and are registered.
  EXPECT_EQ(static_cast<int>(running.votes.size()), votesBefore + 4);  // the cuts past 48 + value
  EXPECT_GT(expectedDrops, 0);
}

TEST_F(DaemonMessageTest, RandomBodiesNeverReadPastTheirPayload) {
  WireGroup gl(TRUE);
  WireGroup member(FALSE);
  VotingProtocol running(&gl);
  gl.executing = &running;
  gl.Member(kPeer, 4);
  // A fixed seed repeats the same messages with the same library, so a failure can be run again.
  std::mt19937 rng(20261216);
  // Drawn as int and narrowed later, since the standard distribution does not accept 8-bit types.
  std::uniform_int_distribution<int> byte(0, 255);
  // Sizes start at 0, so payloads shorter than the header are drawn too.
  std::uniform_int_distribution<int> size(0, 260);
  std::uniform_int_distribution<int> kind(0, 23);
  gTraceStream.SetGlobalLevel(TRACE_NONE);  // thousands of messages
  for (int i = 0; i < 3000; ++i) {
    std::vector<uint8_t> b(static_cast<size_t>(size(rng)));
    for (uint8_t& x : b) x = static_cast<uint8_t>(byte(rng));
    // These fields are repaired because random ones would nearly all be refused at the header.
    // Level, kind, length and sender are made plausible, and the body stays random. Shorter
    // payloads are left as drawn.
    if (b.size() >= 28) {
      Put16(b, 2, static_cast<uint16_t>(i % 3));
      Put16(b, 4, static_cast<uint16_t>(kind(rng)));
      Put16(b, 6, static_cast<uint16_t>(b.size()));
      Put16(b, 10, kPeer);
      // Small counts, so that the lists are read and not only refused.
      if (b.size() >= 48 && i % 2 == 0) Put32(b, 28 + 4 * (i % 5), static_cast<uint32_t>(i % 4));
    }
    // The groups take turns. Even messages go to the leader, and those of 48 bytes or more have a
    // small count written at 28 to 44.
    const int read = (i % 2 == 0 ? gl : member).Deliver(b, kPeer);
    // Handled or dropped, a message counts as read once, so nothing is left in the queue for the
    // next round.
    ASSERT_EQ(read, 1);
    member.SetFlag(kNeedsPriming);
  }
  EXPECT_GT(gl.DroppedTotal(), 0);
}

}  // namespace
