// The protocol manager: the order in which waiting protocols run, the
// transient slot and its collisions, executing and displacing protocols,
// queue growth, shipping and the destruction of what remains; join batching
// and cancelling a joiner; the provider's list positions and printers.
#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "SDaemonMessage.h"
#include "SGroup.h"
#include "SGroupAttributes.h"
#include "SGroupName.h"
#include "SJoinProtocol.h"
#include "SProtocolMgr.h"
#include "SProvider.h"
#include "SStateValue.h"
#include "SSuppNotice.h"
#include "SVProtocol.h"
#include "gtest/gtest.h"
#include "trace_capture.h"

namespace {

// Node number of the providers made here. SProvider's ListPositions test needs it to differ from
// the node the program runs as, since it expects such a provider to be refused a local list
// position. Tests that need a second node use kOtherNode + 1.
constexpr NodeNum kOtherNode = 5;

// A protocol that records what the manager does with it.
struct Record {
  // Ids in the order the events happened. FakeProtocol holds a reference to this and writes to it
  // from its destructor, so a Record must be declared before the manager that owns the protocols.
  std::vector<int> destroyed, executed, refused;
};

// Built with null pointers for the other SVProtocol arguments, so the manager can judge it only by
// its type, its state and the validity answer it was given.
class FakeProtocol : public SVProtocol {
 public:
  // With valid FALSE the manager refuses the protocol instead of executing it. With completes
  // false, Execute() leaves it unfinished, so it stays the manager's executing protocol.
  FakeProtocol(Record& r, int id, ESVProtocolType type, Boolean valid = TRUE, bool completes = true)
      : SVProtocol(type, nullptr, nullptr, nullptr),
        rec(r),
        id_(id),
        valid_(valid),
        completes_(completes) {}
  // Recording the destructor is how the tests see ownership: an id appears here once the manager,
  // or the test itself, has deleted the protocol.
  ~FakeProtocol() override { rec.destroyed.push_back(id_); }
  Boolean IsProtocolValid() override { return valid_; }
  void ProtocolIsInvalid() override { rec.refused.push_back(id_); }
  void Execute() override {
    rec.executed.push_back(id_);
    // The Completed state is what tells the manager that it may destroy the protocol and empty its
    // executing slot.
    if (completes_) AddState(Completed);
  }
  void SendToGL(Boolean) override {}
  void DisownProtocol() override {}
  int Id() const { return id_; }

 protected:
  int GetRequestType() override { return 1; }

 private:
  Record& rec;
  int id_;
  Boolean valid_;
  bool completes_;
};

// Returns 0 for no protocol, which is why the ids in the tests start at 1. The static cast holds
// only for queues and slots filled with FakeProtocols.
int IdOf(SVProtocol* p) { return p ? static_cast<FakeProtocol*>(p)->Id() : 0; }

TEST(SProtocolMgr, GetNextProtocolOrder) {
  Record r;
  SProtocolMgr mgr(nullptr, 0);
  // Shipped in the reverse of the expected order, so arrival order cannot produce the result by
  // accident: ids go in as 1, 2, 3, 4 and must come out as 4, 3, 2, 1.
  mgr.ShipTheProtocol(new FakeProtocol(r, 1, Join));
  mgr.ShipTheProtocol(new FakeProtocol(r, 2, SourceStateReflection));
  mgr.ShipTheProtocol(new FakeProtocol(r, 3, FailureLeave));
  mgr.ShipTheProtocol(new FakeProtocol(r, 4, TimeLimitAnnouncement));
  std::vector<int> order;
  // GetNextProtocol() takes the protocol out of the manager and hands it to the caller, who
  // deletes it. A null return means that nothing is waiting.
  while (SVProtocol* p = mgr.GetNextProtocol()) {
    order.push_back(IdOf(p));
    delete p;
  }
  EXPECT_EQ(order, (std::vector<int>{4, 3, 2, 1}));
}

TEST(SProtocolMgr, TransientSlotCollisions) {
  Record r;
  SProtocolMgr mgr(nullptr, 0);
  mgr.ShipTheProtocol(new FakeProtocol(r, 1, StateValueChange));
  // A second one cannot wait: refused at once with error 6.
  auto* second = new FakeProtocol(r, 2, ProviderMessage);
  // The manager destroys the refused protocol within this call, so second is dangling afterwards
  // and the checks below go through the recorded ids.
  mgr.ShipTheProtocol(second);
  EXPECT_EQ(r.refused, std::vector<int>{2});
  EXPECT_EQ(r.destroyed, std::vector<int>{2});
  EXPECT_EQ(IdOf(mgr.TransientProtocol()), 1);
  // A queued failure makes the waiting one collide when the next is chosen.
  mgr.ShipTheProtocol(new FakeProtocol(r, 3, FailureLeave));
  // One call does two things: it returns the queued failure, id 3, and refuses id 1, which held
  // the transient slot. The refusals therefore read 2, then 1, and the slot is empty again.
  SVProtocol* next = mgr.GetNextProtocol();
  EXPECT_EQ(IdOf(next), 3);
  delete next;
  EXPECT_EQ(r.refused, (std::vector<int>{2, 1}));
  EXPECT_EQ(mgr.TransientProtocol(), nullptr);
  // Alone, the transient protocol is taken.
  mgr.ShipTheProtocol(new FakeProtocol(r, 4, Leave));
  next = mgr.GetNextProtocol();
  EXPECT_EQ(IdOf(next), 4);
  delete next;
}

TEST(SProtocolMgr, ExecuteThisProtocolCompletesOrRefuses) {
  Record r;
  SProtocolMgr mgr(nullptr, 0);
  // A protocol that completes in its first Execute() is gone when this returns: executed,
  // destroyed, and the executing slot null.
  mgr.ExecuteThisProtocol(new FakeProtocol(r, 1, Join));
  EXPECT_EQ(r.executed, std::vector<int>{1});
  EXPECT_EQ(r.destroyed, std::vector<int>{1});
  EXPECT_EQ(mgr.GetExecutingProtocol(), nullptr);

  // The invalid protocol is refused and destroyed without being run; the executed list checked
  // further down, 1, 3, 3, has no 2 in it.
  mgr.ExecuteThisProtocol(new FakeProtocol(r, 2, Join, FALSE));
  EXPECT_EQ(r.refused, std::vector<int>{2});
  EXPECT_EQ(r.destroyed, (std::vector<int>{1, 2}));

  // The raw pointer may be used while the manager keeps the unfinished protocol. It must not be
  // touched after the ExecuteCurrent() that follows the Completed state, because that call
  // destroys the protocol.
  auto* running = new FakeProtocol(r, 3, Join, TRUE, false);
  mgr.ExecuteThisProtocol(running);
  EXPECT_EQ(mgr.GetExecutingProtocol(), running);
  EXPECT_NE(running->GetState() & Executing, 0);
  EXPECT_TRUE(mgr.ExecutingProtocolIsThisType(Join));
  // Runs the protocol in the slot again, which adds the second 3 to the executed list. As it is
  // still not completed, it stays in place.
  mgr.ExecuteCurrent();
  EXPECT_EQ(r.executed, (std::vector<int>{1, 3, 3}));
  running->AddState(Completed);
  mgr.ExecuteCurrent();
  EXPECT_EQ(mgr.GetExecutingProtocol(), nullptr);
  EXPECT_EQ(r.destroyed.back(), 3);
}

TEST(SProtocolMgr, SetExecutingProtocolDestroysTheDisplacedOne) {
  Record r;
  SProtocolMgr mgr(nullptr, 0);
  mgr.SetExecutingProtocol(new FakeProtocol(r, 1, Join));
  // Capturing starts after the first protocol is in the slot, so the message found below can come
  // only from the second call, the one that displaces it.
  TraceCapture capture(TRACE_FYI);
  mgr.SetExecutingProtocol(new FakeProtocol(r, 2, Join));
  EXPECT_NE(capture.text().find("GL sent us a protocol to execute, but there is a protocol here."),
            std::string::npos);
  EXPECT_EQ(r.destroyed, std::vector<int>{1});
  EXPECT_EQ(IdOf(mgr.GetExecutingProtocol()), 2);
}

TEST(SProtocolMgr, ThirtySecondProtocolExpandsTheQueue) {
  Record r;
  // The capture and the record live outside the inner block because the manager's destructor, at
  // the end of that block, writes the last trace line and deletes the 32 protocols.
  TraceCapture capture(TRACE_FYI);
  {
    SProtocolMgr mgr(nullptr, 0);
    // The queue starts with 32 slots and has already doubled once the 32nd protocol is in, so it
    // does not wait for a 33rd. Peek() still giving id 1 shows that the order survives the move to
    // the larger storage.
    for (int i = 1; i <= 32; ++i) mgr.SaveUnsentProtocol(new FakeProtocol(r, i, Join));
    EXPECT_EQ(mgr.UnsentQueue().Size(), 64);
    EXPECT_EQ(mgr.UnsentQueue().Count(), 32);
    EXPECT_EQ(IdOf(mgr.UnsentQueue().Peek()), 1);
    EXPECT_EQ(mgr.UnsentQueue().Peek()->GetState(), Unsubmitted);
  }
  const std::string t = capture.text();
  EXPECT_NE(t.find("Expanding [unsent] queue from [32] to [64] slots."), std::string::npos);
  EXPECT_NE(t.find("Deleted 32 unsent protocols from the protocol manager."), std::string::npos);
  EXPECT_EQ(r.destroyed.size(), 32u);
}

TEST(SProtocolMgr, SendToGLShipsTheValidAndRefusesTheRest) {
  Record r;
  SProtocolMgr mgr(nullptr, 0);
  // An empty unsent queue is no error; the return value is the number of protocols shipped, here
  // 0.
  EXPECT_EQ(mgr.SendToGL(), 0);
  mgr.SaveUnsentProtocol(new FakeProtocol(r, 1, Join));
  mgr.SaveUnsentProtocol(new FakeProtocol(r, 2, Join, FALSE));
  mgr.SaveUnsentProtocol(new FakeProtocol(r, 3, Join));
  // Of the three, id 2 is invalid and is refused rather than counted, so the result is 2. The two
  // valid joins move to the join queue and their state goes from Unsubmitted to Submitted.
  EXPECT_EQ(mgr.SendToGL(), 2);
  EXPECT_EQ(r.refused, std::vector<int>{2});
  EXPECT_EQ(mgr.JoinQueue().Count(), 2);
  EXPECT_EQ(mgr.NumberOfPendingJoins(TRUE), 2);
  EXPECT_TRUE(mgr.JoinIsReady());
  EXPECT_EQ(mgr.JoinQueue().Peek()->GetState(), Submitted);
}

TEST(SProtocolMgr, SummaryListsCountersAndQueues) {
  Record r;
  SProtocolMgr mgr(nullptr, 0);
  // One executed and one approved join are counted with no protocol behind them, so the summary
  // must print 1/1/0 while its queues and slots are empty.
  mgr.Count(SProtocolMgr::kJoinExecuted);
  mgr.Count(SProtocolMgr::kJoinApproved);
  TraceCapture capture(TRACE_FYI);
  mgr.TraceSummary(gTraceStream, TRACE_FYI);
  const std::string t = capture.text();
  for (const char* s :
       {"Protocol Manager summary information:", "join count: executed/approved/rejected[1/1/0]",
        "No transient protocol", "No currently executing protocol", "Unsent queue:[No entries]",
        "Announcement queue:[No entries]"}) {
    EXPECT_NE(t.find(s), std::string::npos) << s;
  }
}

// ---- Joins in a group ------------------------------------------------------

// Attributes as a client's join gives them (names in 32-byte fields).
SGroupAttributes* Attrs(int16_t batchControl, const char* name) {
  // Zeroed first so that a short name is padded: "g1" gives two characters and 30 zero bytes. The
  // copy is capped at the field's size, so a name of 32 characters or more fills it with no
  // terminator.
  char field[32] = {};
  std::memcpy(field, name, std::min(std::strlen(name), sizeof field));
  return new SGroupAttributes(batchControl, 1, 1, 0, 0, 0, 0, field, nullptr, 1, 148, 2);
}

// A group named "g1" whose batch control the test chooses: 1 lets waiting joins merge into one
// protocol, 0 keeps them apart.
class TestGroup : public SGroup {
 public:
  explicit TestGroup(int16_t batchControl) : SGroup(nullptr, Name(), TRUE) {
    // The base constructor has already set attributes, so the old object is deleted before the
    // test's own replaces it.
    delete attributes;
    attributes = Attrs(batchControl, "g1");
  }

 private:
  static SGroupName* Name() {
    // Static because the SGroup constructor takes a pointer: the name stays valid after this
    // function returns. It is assigned anew on each call, so a group starts from "g1" whatever an
    // earlier one did with the object.
    static SGroupName kept;
    kept = SGroupName("g1");
    return &kept;
  }
};

// Owns providers that no group or refused join will delete. A provider that becomes a group's
// member must be released from here, or made with plain new, or it would be deleted twice.
struct Joiners {
  std::vector<std::unique_ptr<SProvider>> providers;
  // The returned pointer stays valid as the vector grows, since only the unique_ptr is moved. When
  // instances are made in order from 1, instance i is providers[i - 1].
  SProvider* Make(SGroup* g, uint16_t instance, uint16_t serial = 1) {
    providers.push_back(
        std::make_unique<SProvider>(kOtherNode, instance, serial, g, TRUE, FALSE, 2, 2));
    return providers.back().get();
  }
};

// A group that keeps the joins handed to its delayed joins.
class DelayingGroup : public TestGroup {
 public:
  DelayingGroup() : TestGroup(1) {}
  // Takes ownership of the join and returns how many are now held, so the first one handed over
  // yields 1.
  int EstablishDelayedJoin(SJoinProtocol* join) override {
    delayed.emplace_back(join);
    return static_cast<int>(delayed.size());
  }
  std::vector<std::unique_ptr<SJoinProtocol>> delayed;
};

// A group that will not be inserted: its unsent subscriptions run and go,
// its unsent joins become delayed joins, anything else is logged and goes.
// The host-membership manager works on its subscribe queue instead.
TEST(SProtocolMgr, RejectUnsentSubscriptionsAnswersSubscriptionsAndDelaysJoins) {
  Record r;
  TraceCapture capture(TRACE_FYI);
  Joiners j;  // outlives the group and its delayed joins
  DelayingGroup g;
  {
    SProtocolMgr mgr(&g, 0);
    mgr.SaveUnsentProtocol(new FakeProtocol(r, 1, Subscribe));
    auto* join = new SJoinProtocol(j.Make(&g, 1), &g, FALSE);
    mgr.SaveUnsentProtocol(join);
    mgr.SaveUnsentProtocol(new FakeProtocol(r, 3, StateValueChange));
    // The three unsent protocols take three paths: the subscription is executed and destroyed, the
    // join goes to the group's delayed joins still alive, and the state value change is destroyed
    // without being executed.
    mgr.RejectUnsentSubscriptions();
    EXPECT_EQ(mgr.UnsentQueue().Count(), 0);
    EXPECT_EQ(r.executed, std::vector<int>{1});
    EXPECT_EQ(r.destroyed, (std::vector<int>{1, 3}));
    ASSERT_EQ(g.delayed.size(), 1u);
    EXPECT_EQ(g.delayed[0].get(), join);
  }
  EXPECT_NE(capture.text().find("Rejecting unsent subscriptions, should be nothing but subscribe "
                                "and join protocols here!"),
            std::string::npos);

  Record h;
  SProtocolMgrHostMbr host(&g);
  // The host manager has two queues filled here. Rejecting empties the subscribe queue, where the
  // misplaced join, id 2, is destroyed without being run, and leaves id 3 waiting in the unsent
  // queue.
  host.SaveSubscribeProtocol(new FakeProtocol(h, 1, Subscribe));
  host.SaveSubscribeProtocol(new FakeProtocol(h, 2, Join));
  host.SaveUnsentProtocol(new FakeProtocol(h, 3, Subscribe));
  host.RejectUnsentSubscriptions();
  EXPECT_EQ(h.executed, std::vector<int>{1});
  EXPECT_EQ(h.destroyed, (std::vector<int>{1, 2}));
  EXPECT_EQ(host.UnsentQueue().Count(), 1);
  EXPECT_NE(capture.text().find("Rejecting pending subscriptions, should be nothing but subscribe "
                                "protocols here!"),
            std::string::npos);
}

TEST(SJoinProtocol, BatchingMergesIntoTheFirstQueuedJoin) {
  for (int16_t batch : {int16_t{1}, int16_t{0}}) {
    TestGroup g(batch);
    Joiners j;
    SProtocolMgr mgr(&g, 0);
    for (uint16_t i = 1; i <= 3; ++i) {
      // With batch control 1, the second and third joins are merged into the first, leaving one
      // queued protocol with three joiners in order of arrival. With 0, the same calls leave three
      // queued protocols.
      mgr.AddProtocol(new SJoinProtocol(j.Make(&g, i), &g, FALSE));
    }
    if (batch) {
      ASSERT_EQ(mgr.JoinQueue().Count(), 1);
      auto* join = static_cast<SJoinProtocol*>(mgr.JoinQueue().Peek());
      EXPECT_EQ(join->NumberChanging(), 3);
      EXPECT_EQ(join->Joiner(2), j.providers[2].get());
    } else {
      EXPECT_EQ(mgr.JoinQueue().Count(), 3);
    }
  }
}

TEST(SJoinProtocol, DuplicateJoinerLeavesTheBatchAsItWas) {
  TestGroup g(1);
  Joiners j;
  SJoinProtocol batch(j.Make(&g, 1), &g, FALSE);
  SJoinProtocol second(j.Make(&g, 2), &g, FALSE);
  ASSERT_TRUE(batch.BatchTogether(&second));
  SJoinProtocol again(j.Make(&g, 2, 0), &g, FALSE);  // serial 0 matches any
  // The joiner has instance 2 with serial 0, which matches the batched instance 2 with serial 1.
  // The merge is refused, the batch still counts 2, and the refused join no longer allows
  // batching.
  EXPECT_FALSE(batch.BatchTogether(&again));
  EXPECT_EQ(batch.NumberChanging(), 2);
  EXPECT_FALSE(again.BatchingAllowed());
}

TEST(SJoinProtocol, SlotsGrowAndFillWritesNoMoreThanTheCallersCount) {
  TestGroup g(1);
  Joiners j;
  SJoinProtocol join(j.Make(&g, 1), &g, FALSE);
  EXPECT_EQ(join.SlotCapacity(), 32);
  // One joiner came with the constructor and 32 are appended, making 33. That is more than the
  // first 32 slots hold, so the capacity doubles to 64.
  for (uint16_t i = 2; i <= 33; ++i) join.AppendChangingMember(j.Make(&g, i));
  EXPECT_EQ(join.SlotCapacity(), 64);
  EXPECT_EQ(join.NumberChanging(), 33);

  char out[16] = {};
  // Asks for at most 2 entries of 4 bytes although the join has 33 joiners. With the 4-byte header
  // that makes 12 of the 16 bytes, and the count written must be 2, not 33, or a reader would run
  // past the data.
  char* end = join.FillChangingProviders(2, 4, out, TRUE);
  EXPECT_EQ(end - out, 4 + 2 * 4);
  EXPECT_EQ(out[0], 2);  // the count matches the entries written
  EXPECT_EQ(out[4], 1);  // first joiner's instance
  EXPECT_EQ(out[8], 2);
}

TEST(SJoinProtocol, CancellingTheRequesterMakesTheNextOneRequester) {
  TestGroup g(1);
  Joiners j;
  SProvider* first = j.Make(&g, 1);
  SJoinProtocol batch(first, &g, FALSE);
  SJoinProtocol second(j.Make(&g, 2), &g, FALSE);
  ASSERT_TRUE(batch.BatchTogether(&second));
  int remaining = 0;
  // Returns the removed provider and sets remaining to the joiners left. Since the requester was
  // removed, the next joiner in the list takes over both as requester and as proposer.
  EXPECT_EQ(batch.CancelJoiner(first->GetProviderId(), &remaining), first);
  EXPECT_EQ(remaining, 1);
  EXPECT_EQ(batch.GetRequester(), j.providers[1].get());
  EXPECT_EQ(batch.GetProposer(), j.providers[1].get());
  EXPECT_EQ(batch.ChangersRemovedCount(), 1);
  // The last joiner stays: the caller disposes of the protocol.
  EXPECT_EQ(batch.CancelJoiner(j.providers[1]->GetProviderId(), &remaining), j.providers[1].get());
  EXPECT_EQ(remaining, 0);
  EXPECT_EQ(batch.NumberChanging(), 1);
  // An id that is not in the batch gives null and -1, which keeps "not found" apart from the 0
  // reported for the last joiner.
  SProviderId absent(9, kOtherNode, 0, 2, 2);
  EXPECT_EQ(batch.CancelJoiner(&absent, &remaining), nullptr);
  EXPECT_EQ(remaining, -1);
}

TEST(SJoinProtocol, BroadcastBuiltJoinPrintsRequesterNotSet) {
  TestGroup g(1);
  // Built from the group alone, the join has neither a requester nor attributes, and printing it
  // must cope with that.
  SJoinProtocol join(&g);
  TraceCapture capture(TRACE_FYI);
  gTraceStream << TRACE_FYI;
  join.WriteData(gTraceStream);
  gTraceStream << endl;
  EXPECT_NE(capture.text().find("requester not set."), std::string::npos);
  EXPECT_EQ(join.GetAttributes(), nullptr);
  EXPECT_TRUE(join.BatchingAllowed());
}

TEST(SJoinProtocol, ReservedGroupNamesCarryError8) {
  for (const char* name : {"ZtheNameServerXY", " theGROVELgroup", "HostMembership"}) {
    auto* attrs = Attrs(1, name);
    SJoinProtocol join(nullptr, nullptr, attrs, nullptr);
    // The error is already set by the constructor; IsProtocolValid() is not called first. The
    // ordinary name "g1" below is the counter-check and must give 0.
    EXPECT_EQ(join.GetError(), 8) << name;
  }
  auto* attrs = Attrs(1, "g1");
  SJoinProtocol join(nullptr, nullptr, attrs, nullptr);
  EXPECT_EQ(join.GetError(), 0);
}

// ---- A join's run on a one-node group ---------------------------------------

uint32_t Get32(const uint8_t* at) {
  // The bytes are widened before shifting: a uint8_t would be promoted to a signed int, and a top
  // byte of 0x80 or more shifted by 24 would not fit in it.
  return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}
uint16_t Get16(const uint8_t* at) { return uint16_t(at[0] | at[1] << 8); }

// The body of a protocol notice read back: the fixed words and, per field
// bit present, its data.
struct ReadNotice {
  // Read from offsets 0, 4, 8 and 20 of the body. The fields start at offset 28, and their data is
  // copied, so a ReadNotice does not depend on the notice afterwards.
  uint32_t type, token, request, mask;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> fields;
  explicit ReadNotice(const SSuppNotice* notice) {
    const uint8_t* b = notice->Body();
    type = Get32(b);
    token = Get32(b + 4);
    request = Get32(b + 8);
    mask = Get32(b + 20);
    const uint8_t* p = b + 28;
    // Fields carry no gaps for absent bits and lie in rising bit order, so the mask must be walked
    // from its lowest bit. A mask of 0x13F has seven bits set, 0x1 to 0x20 and 0x100, and so seven
    // fields follow.
    for (uint32_t bit = 1; bit <= 0x800; bit <<= 1) {
      if (!(mask & bit)) continue;
      // The length, in the second half of the 4-byte field header, does not count the header
      // itself. A field with length 4 therefore takes 8 bytes.
      const uint16_t length = Get16(p + 2);
      fields.emplace_back(bit, std::vector<uint8_t>(p + 4, p + 4 + length));
      p += 4 + length;
    }
  }
  std::vector<uint8_t> Data(uint32_t bit) const {
    for (const auto& [b, data] : fields) {
      if (b == bit) return data;
    }
    // An absent field reads as empty data, so comparing it with expected bytes fails as an
    // ordinary check.
    return {};
  }
};

// Little-endian bytes of a count and client-form ids (instance, node).
std::vector<uint8_t> IdList(std::initializer_list<uint16_t> instances) {
  std::vector<uint8_t> out;
  auto put16 = [&](uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
  };
  // IdList({1, 2}) gives 12 bytes: 2 0 0 0 for the count and its padding, then 1 0 5 0 and 2 0 5 0
  // for the two ids on node 5.
  put16(uint16_t(instances.size()));
  put16(0);
  for (uint16_t i : instances) {
    put16(i);
    put16(kOtherNode);
  }
  return out;
}

// A join whose notice a test builds itself.
class VisibleJoin : public SJoinProtocol {
 public:
  using SJoinProtocol::BuildBroadcast;
  using SJoinProtocol::BuildMessage;
  using SJoinProtocol::BuildNotification;
  using SJoinProtocol::SJoinProtocol;
};

TEST(SJoinProtocol, OnePhaseJoinIsApprovedWithoutABroadcastAndNotifiesEveryJoiner) {
  TestGroup g(1);
  // Members belong to the group, which deletes them.
  auto* a = new SProvider(kOtherNode, 1, 1, &g, TRUE, FALSE, 2, 2);
  auto* b = new SProvider(kOtherNode, 2, 1, &g, TRUE, FALSE, 2, 2);
  VisibleJoin join(a, &g, FALSE);
  auto* second = new VisibleJoin(b, &g, FALSE);
  // Moves b into the first join. The second protocol is then disowned and deleted by hand, while b
  // lives on as a joiner of the first.
  ASSERT_TRUE(join.BatchTogether(second));
  second->DisownProtocol();
  delete second;
  ASSERT_TRUE(join.IsProtocolValid());
  // With one phase, this single call approves and completes the join and makes both joiners full
  // members, no longer conditional. No daemon message is built on the way.
  join.Execute();
  EXPECT_NE(join.GetState() & Approved, 0);
  EXPECT_NE(join.GetState() & Completed, 0);
  EXPECT_EQ(join.GetSummaryCode(), 1);
  EXPECT_EQ(join.GetDaemonMessage(), nullptr);  // nothing left the node
  ASSERT_EQ(g.NumberOfProviders(), 2);
  EXPECT_FALSE(a->IsConditional());
  EXPECT_FALSE(b->IsConditional());

  // A positive result means that a notice was built. It is asserted because the reader below
  // dereferences GetNotice().
  ASSERT_GT(join.BuildNotification(), 0);
  ReadNotice n(join.GetNotice());
  EXPECT_EQ(n.type, 4u);
  EXPECT_EQ(n.request, 1u);
  EXPECT_EQ(n.mask, 0x13Fu);
  EXPECT_EQ(n.Data(0x8), (std::vector<uint8_t>{0x20, 0, 0, 0}));
  EXPECT_EQ(n.Data(0x2), (std::vector<uint8_t>{1, 0, 1, 0}));  // one phase, phase 1
  EXPECT_EQ(n.Data(0x4), (std::vector<uint8_t>{1, 0, kOtherNode, 0}));
  EXPECT_EQ(n.Data(0x10), IdList({1, 2}));
  EXPECT_EQ(n.Data(0x20), IdList({1, 2}));
  // Four bytes of header come before the group's state value, so the size follows from the group
  // rather than being fixed.
  EXPECT_EQ(n.Data(0x100).size(), 4u + static_cast<size_t>(g.StateValueLength()));
}

TEST(SJoinProtocol, NoticeMaskAndWhatChangedFollowPhaseAndOutcome) {
  struct Case {
    int16_t phases;
    int state;
    uint32_t type, mask, changed;
  };
  const Case cases[] = {
      {2, ESVProtocolState::Continuing, 3, 0x13F, 0x3},
      {2, ESVProtocolState::Continuing | Approved, 4, 0x13F, 0x20},
      {2, ESVProtocolState::Continuing | Rejected, 5, 0x13F, 0x41},
      {1, Rejected, 5, 0x13F, 0x60},
  };
  for (const Case& c : cases) {
    TestGroup g(1);
    Joiners j;
    VisibleJoin join(j.Make(&g, 1), &g, FALSE);
    join.SetNumberPhases(c.phases);
    // The state is set directly and the join is never executed, so the notice depends only on the
    // number of phases and the state bits. A rejection shows this: two phases give 0x41, one phase
    // gives 0x60.
    join.SetState(c.state);
    ASSERT_GT(join.BuildNotification(), 0) << c.state;
    ReadNotice n(join.GetNotice());
    EXPECT_EQ(n.type, c.type) << c.state;
    EXPECT_EQ(n.mask, c.mask) << c.state;
    // Data() returns a temporary vector, which lives until the end of the whole expression, so its
    // bytes are still there while Get32 reads them.
    EXPECT_EQ(Get32(n.Data(0x8).data()), c.changed) << c.state;
  }
  TestGroup g(1);
  Joiners j;
  VisibleJoin join(j.Make(&g, 1), &g, FALSE);
  join.SetState(Unsubmitted);
  // A join that has not been submitted has nothing to tell its joiners: the result is 0 and no
  // notice exists.
  EXPECT_EQ(join.BuildNotification(), 0);
  EXPECT_EQ(join.GetNotice(), nullptr);
}

TEST(SJoinProtocol, MessagesOfTheJoinCarryItsKindAndRequester) {
  struct Case {
    int16_t phases;
    int state;
    ESDaemonMsgType kind;
  };
  const Case cases[] = {
      {1, Approved, kOnePhaseBcastMsg},
      {2, ESVProtocolState::Continuing, kFirstPhaseBcastMsg},
  };
  for (const Case& c : cases) {
    TestGroup g(1);
    Joiners j;
    SProvider* requester = j.Make(&g, 1);
    VisibleJoin join(requester, &g, FALSE);
    join.SetNumberPhases(c.phases);
    join.SetState(c.state);
    // Registered before the broadcast is built, so that finding 0 requests afterwards shows that
    // building it used up the request.
    g.AddPrimingRequest();
    join.BuildBroadcast();
    ASSERT_NE(join.GetDaemonMessage(), nullptr);
    EXPECT_EQ(join.GetDaemonMessage()->GetType(), c.kind);
    EXPECT_EQ(join.GetDaemonMessage()->GetProtocol(), &join);
    // The broadcast carries the whole membership: no priming is owed.
    EXPECT_EQ(g.TakePrimingRequests(), 0);
    // The request message takes the broadcast's place as the join's daemon message, and its kind
    // is the same for both cases in the table.
    join.BuildMessage();
    EXPECT_EQ(join.GetDaemonMessage()->GetType(), kJoinRequestMsg);
  }
}

TEST(SJoinProtocol, ChecksNameTheFirstFailure) {
  TestGroup g(1);
  Joiners j;
  // Made with plain new and not through Joiners, because executing the join turns this provider
  // into a member that the group deletes.
  VisibleJoin member(new SProvider(kOtherNode, 1, 1, &g, TRUE, FALSE, 2, 2), &g, FALSE);
  member.Execute();
  ASSERT_EQ(g.NumberOfProviders(), 1);

  // The same instance on the same node, another serial: already in.
  SJoinProtocol again(j.Make(&g, 1, 7), &g, FALSE);
  EXPECT_FALSE(again.IsProtocolValid());
  EXPECT_EQ(again.GetError(), kDuplicateInstance);
  EXPECT_NE(again.GetState() & InError, 0);

  SProvider* dead = j.Make(&g, 2);
  // The provider's failure is reported as the join's own error, even though the group has no other
  // objection to instance 2.
  dead->MarkAsFailed(SVProtocol::kProcessFailed);
  SJoinProtocol died(dead, &g, FALSE);
  EXPECT_FALSE(died.IsProtocolValid());
  EXPECT_EQ(died.GetError(), kProposerDied);

  // The counter-check: a living joiner with an unused instance passes in the same group, so the
  // two refusals above come from their own conditions.
  SJoinProtocol fine(j.Make(&g, 3), &g, FALSE);
  EXPECT_TRUE(fine.IsProtocolValid());
  EXPECT_EQ(fine.GetError(), kNoError);
}

// A group that may be the source or the target of another.
class LinkedGroup : public TestGroup {
 public:
  LinkedGroup() : TestGroup(1) {}
  // A null source leaves the group requiring a source that was never established, which is the
  // case of the missing source group.
  void TargetOf(LinkedGroup* source) {
    sourceRequired = TRUE;
    sourceEstablished = source ? TRUE : FALSE;
    sourceGroup = source;
  }
  void SetValue(const char* text) {
    delete stateValue;
    stateValue = new SStateValue(text);
  }
};

// A join of a target group needs a provider of the source group on the
// joiner's node (else error 5), and carries a copy of the source group's
// state value when it runs.
TEST(SJoinProtocol, TargetGroupJoinNeedsASourceProviderOnTheNodeAndCarriesItsState) {
  enum class Source { kMissing, kElsewhere, kOnTheNode };
  const struct {
    Source source;
    Boolean valid;
    const char* trace;
  } cases[] = {
      {Source::kMissing, FALSE, "WEIRD: Looking for source group, but it doesn't exist!"},
      {Source::kElsewhere, FALSE, nullptr},
      {Source::kOnTheNode, TRUE, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.source));
    // Before the groups: its end drops the jobs they may still hold.
    TraceCapture capture(TRACE_WEIRD);
    LinkedGroup source;
    source.SetValue("source state");
    // On node 5 the source's provider shares the joiner's node; on node 6 the source group exists
    // but cannot serve the joiner.
    const NodeNum node = c.source == Source::kOnTheNode ? kOtherNode : kOtherNode + 1;
    source.AppendRealProvider(new SProvider(node, 1, 1, &source, TRUE, FALSE, 2, 2), FALSE, FALSE,
                              0);
    // Declared after the source, so it is destroyed first and its pointer to the source group
    // never outlives that group.
    LinkedGroup target;
    target.TargetOf(c.source == Source::kMissing ? nullptr : &source);
    Joiners j;
    SJoinProtocol join(j.Make(&target, 1), &target, FALSE);
    EXPECT_EQ(join.IsProtocolValid(), c.valid);
    EXPECT_EQ(join.GetError(), c.valid ? kNoError : kNoSourceProvider);
    if (c.trace) {
      EXPECT_NE(capture.text().find(c.trace), std::string::npos) << capture.text();
    }
    if (!c.valid) continue;
    join.Execute();
    // The length excludes the terminating zero: "source state" counts as 12.
    EXPECT_EQ(join.SourceStateLength(), std::strlen("source state"));
    EXPECT_NE(join.GetState() & Approved, 0);
    // The joiner is the target's member now; the target deletes it.
    j.providers.back().release();
  }
}

TEST(SJoinProtocol, RefusalRejectsEveryJoiner) {
  TestGroup g(1);
  // The count runs for the whole program and includes providers of other tests, so the test
  // compares the difference, here 2, and not the total.
  const uint32_t before = SuppCounted<SProvider>::Counts().destructed;
  // Rejected joiners delete themselves: made here without an owner.
  auto* first = new SProvider(kOtherNode, 1, 1, &g, TRUE, FALSE, 2, 2);
  auto* second = new SProvider(kOtherNode, 2, 1, &g, TRUE, FALSE, 2, 2);
  SJoinProtocol join(first, &g, FALSE);
  join.AppendChangingMember(second);
  join.SetError(kMismatchedAttributes);
  EXPECT_FALSE(join.IsProtocolValid());
  // Refusing the join empties its list, clears requester and proposer, and makes both joiners
  // delete themselves. first and second are dangling from here on.
  join.ProtocolIsInvalid();
  EXPECT_EQ(join.NumberChanging(), 0);
  EXPECT_EQ(join.GetRequester(), nullptr);
  EXPECT_EQ(join.GetProposer(), nullptr);
  EXPECT_EQ(SuppCounted<SProvider>::Counts().destructed - before, 2u);
}

TEST(SJoinProtocol, CancellingANodesJoinersKeepsTheOthers) {
  TestGroup g(1);
  auto* a = new SProvider(kOtherNode, 1, 1, &g, TRUE, FALSE, 2, 2);
  auto* b = new SProvider(kOtherNode + 1, 2, 1, &g, TRUE, FALSE, 2, 2);
  auto* c = new SProvider(kOtherNode, 3, 1, &g, TRUE, FALSE, 2, 2);
  SJoinProtocol batch(a, &g, FALSE);
  batch.AppendChangingMember(b);
  batch.AppendChangingMember(c);
  int remaining = 0;
  // Removes by node instead of by id: a and c on node 5 go in one call, b on node 6 stays. This
  // gives 1 remaining and 2 removed, and the same call repeated below finds nobody and reports -1.
  EXPECT_NE(batch.CancelJoiner(kOtherNode, &remaining, TRUE, FALSE, FALSE, 64), nullptr);
  EXPECT_EQ(remaining, 1);
  ASSERT_EQ(batch.NumberChanging(), 1);
  EXPECT_EQ(batch.Joiner(0), b);
  EXPECT_EQ(batch.GetRequester(), b);  // the cancelled requester's successor
  EXPECT_EQ(batch.ChangersRemovedCount(), 2);
  EXPECT_EQ(batch.CancelJoiner(kOtherNode, &remaining, TRUE, FALSE, FALSE, 64), nullptr);
  EXPECT_EQ(remaining, -1);

  // A join whose only joiner was on the node destroys itself.
  const uint32_t gone = SuppCounted<SJoinProtocol>::Counts().destructed;
  // Allocated with new because the join deletes itself when its last joiner is cancelled by node.
  // Cancelling by provider id differs: there the last joiner stays and the caller disposes of the
  // protocol.
  auto* alone =
      new SJoinProtocol(new SProvider(kOtherNode, 4, 1, &g, TRUE, FALSE, 2, 2), &g, FALSE);
  EXPECT_NE(alone->CancelJoiner(kOtherNode, &remaining, TRUE, FALSE, FALSE, 64), nullptr);
  EXPECT_EQ(remaining, 0);
  EXPECT_EQ(SuppCounted<SJoinProtocol>::Counts().destructed - gone, 1u);
  // b is still the batch's: made a member so that the group deletes it.
  batch.SetError(kMismatchedAttributes);
  batch.ProtocolIsInvalid();
}

// ---- Providers ---------------------------------------------------------------

TEST(SProvider, ListPositions) {
  TestGroup g(1);
  SProvider remote(kOtherNode, 4, 1, &g, TRUE, FALSE, 2, 2);
  // A provider on another node cannot take a local position: the call returns false and the
  // position stays -1.
  EXPECT_FALSE(remote.SetLocalListPosition(0));
  EXPECT_EQ(remote.GetLocalListPosition(), -1);
  EXPECT_TRUE(remote.SetGroupConditionalListPosition(3));
  EXPECT_TRUE(remote.IsConditional());
  // Taking a group position ends the conditional one: position 3 is reset to -1, and the status
  // changes from NotIn to MemberIn.
  remote.SetGroupListPosition(0);
  EXPECT_FALSE(remote.IsConditional());
  EXPECT_EQ(remote.GetConditionalListPosition(), -1);
  EXPECT_NE(remote.GetStatus() & MemberIn, 0u);
  EXPECT_EQ(remote.GetStatus() & NotIn, 0u);
  remote.RemoveFromGroup();
  EXPECT_EQ(remote.GetLocalListPosition(), -1);
}

// A group that records the proposals its providers hand it.
class ProposalGroup : public TestGroup {
 public:
  ProposalGroup() : TestGroup(1) {}
  // Keeps the pointer without owning it, so the test has to delete the submitted proposal itself.
  void SubmitProtocolProposal(SVProtocol* protocol) override { submitted.push_back(protocol); }
  std::vector<SVProtocol*> submitted;
};

TEST(SProvider, CheckedProposalGoesToTheGroupAndRemoteMemberJoinsAtOnce) {
  ProposalGroup g;
  Record rec;
  SProvider joiner(kOtherNode, 4, 1, &g, TRUE, FALSE, 2, 2);
  auto* proposal = new FakeProtocol(rec, 1, StateValueChange);
  // The proposal is given the group's current token before it is handed over, as a client that is
  // up to date would send it.
  proposal->SetProtocolToken(g.ProtocolToken());
  joiner.HandleProtocolProposalMessage(joiner.GetProviderId(), proposal);
  ASSERT_EQ(g.submitted.size(), 1u);
  EXPECT_EQ(g.submitted[0], proposal);
  EXPECT_EQ(joiner.GetLastRequest(), proposal);
  // A second one while the first is pending is refused, not submitted.
  joiner.HandleProtocolProposalMessage(joiner.GetProviderId(),
                                       new FakeProtocol(rec, 2, StateValueChange));
  EXPECT_EQ(g.submitted.size(), 1u);
  EXPECT_EQ(rec.refused, std::vector<int>{2});
  // Must come before the delete, since the provider still holds the proposal as its last request
  // and would be left with a dangling pointer.
  joiner.ClearLastProtocol(proposal);
  delete proposal;

  // A remote provider that is already a member enters the group's table.
  auto* member = new SProvider(kOtherNode, 5, 1, &g, FALSE, FALSE, 2, 2);
  EXPECT_EQ(g.NumberOfProviders(), 1);
  EXPECT_EQ(member->GetGroupListPosition(), 0);
  EXPECT_FALSE(member->IsConditional());
}

TEST(SProvider, SpecialProviderAndPrinters) {
  TestGroup g(1);
  // Built from the group alone, with no node or instance, so the printers show the fixed name
  // [kgsProvider] for it.
  SProvider special(&g);
  EXPECT_TRUE(special.IsSpecial());
  EXPECT_TRUE(special.IsFailureReady());
  TraceCapture capture(TRACE_FYI);
  gTraceStream << TRACE_FYI;
  special.WriteShort(gTraceStream);
  special.WriteVotingRow(gTraceStream);
  gTraceStream << endl;
  EXPECT_NE(capture.text().find(" [kgsProvider] "), std::string::npos);
  EXPECT_NE(capture.text().find("\tYes\tNo\tNo"), std::string::npos);
}

TEST(SProvider, DeactivateScriptReportReachesTheProvider) {
  TestGroup g(1);
  SProvider p(kOtherNode, 4, 1, &g, TRUE, FALSE, 2, 2);
  // The report is made through the base class reference, as a script owner would receive it. The
  // test asks only that the call returns; no result is checked.
  DeactivateScriptOwner& owner = p;
  owner.DeactivateScriptCompleted(3, 0);  // forwarded to DeactivateScriptEnded
  SUCCEED();
}

}  // namespace
