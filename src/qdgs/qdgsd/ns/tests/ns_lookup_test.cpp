// Lookups, updates and deletes on members and on the name server.
#include "ns_test_support.h"

namespace {

using nstest::NameServerTest;

// Plays the other nodes: requests are built with the same NsMsg builders that the daemon uses and
// handed to Deliver, while answers are read back from rec.sends and rec.callbacks.
class NsLookups : public NameServerTest {
 protected:
  // A kLookup from a member, as NsIncoming receives it.
  void LookupFrom(NodeNum source, const char* name, ELookup type) {
    // Leader, token and success are zero, as these fields have a meaning in the answer and not in
    // the question.
    PBContainer* c = NsMsg::BuildLookup(NsMsg::kLookup, type, 0, GroupId{0, 0}, 0, name);
    // The header gets the receiver's current domain, so a request is judged by its content and the
    // receiver's role and not turned away as coming from another domain. BecomeNameServer or
    // BecomeMember therefore has to come first.
    c->header()->setDomain(ns->domainId);
    Deliver(source, c);
  }
  void UpdateFrom(NodeNum source, const char* name, GroupId token, SequenceNum seq) {
    // The source node claims the lead of the group; the sequence number decides whether the claim
    // is newer than the recorded one.
    PBContainer* c = NsMsg::BuildUpdate(token, seq, name);
    c->header()->setDomain(ns->domainId);
    Deliver(source, c);
  }
  void DeleteFrom(NodeNum source, const char* name, GroupId token) {
    PBContainer* c = NsMsg::BuildDelete(token, name);
    c->header()->setDomain(ns->domainId);
    Deliver(source, c);
  }
  // A token is a group number with an incarnation, printed as 1.7 in the traces. The incarnation
  // tells successive groups apart that use the same number.
  static GroupId Token(GroupNum n, uint16_t s) { return GroupId{n, SequenceNum(s)}; }
  // Reads the token of a lookup answer, number at offset 10 and incarnation at 12. The leader
  // stands before it at 8, success at 16 and the name from 20.
  static GroupId SentToken(const nstest::Sent& s) { return Token(s.u16(10), s.u16(12)); }
};

// The first provider is told to lead but has not yet confirmed it. A second provider cannot be
// sent to a leader that may not come up, so its lookup is held back until the first one's update
// arrives.
TEST_F(NsLookups, FirstProviderLeadsAndSecondWaitsForTheUpdate) {
  BecomeNameServer();
  LookupFrom(3, "db", kProvider);
  ASSERT_EQ(rec.sends.size(), 1u);
  const nstest::Sent& first = rec.sends[0];
  EXPECT_EQ(first.node, 3);
  EXPECT_EQ(first.group, ns->nsGroup);
  EXPECT_EQ(first.kind(), static_cast<uint32_t>('R'));
  EXPECT_EQ(first.u16(8), 3);  // the asker is to lead
  EXPECT_EQ(SentToken(first), Token(1, 1));
  EXPECT_EQ(first.u32(16), 1u);
  EXPECT_EQ(first.name(20), "db");

  LookupFrom(5, "db", kProvider);
  EXPECT_EQ(rec.sends.size(), 1u);
  EXPECT_TRUE(trace.has(" queueing lookup for group db for node 5"));

  // The update confirms node 3 as leader and releases the queue: node 5 now gets its answer,
  // naming 3, and joins 3 in theIPS.
  UpdateFrom(3, "db", Token(1, 1), SequenceNum(0));
  ASSERT_EQ(rec.sends.size(), 2u);
  EXPECT_EQ(rec.sends[1].node, 5);
  EXPECT_EQ(rec.sends[1].u16(8), 3);
  EXPECT_EQ(rec.sends[1].u32(16), 1u);
  NsGroup* g = gNsAnchor.Lookup("db");
  EXPECT_FALSE(g->noGL);
  EXPECT_EQ(g->theIPS.Count(), 2);
}

TEST_F(NsLookups, LocalLookupOnTheNameServerAnswersThroughAJob) {
  BecomeNameServer();
  auto* group = new MGGroup("local");
  EXPECT_EQ(ns->Lookup(group, kProvider), 0);
  EXPECT_TRUE(rec.callbacks.empty());  // never from inside Lookup
  // The token is already set when Lookup returns; just the callback waits for the job.
  EXPECT_EQ(group->gid, Token(1, 1));
  RunJobs();
  ASSERT_EQ(rec.callbacks.size(), 1u);
  EXPECT_EQ(rec.callbacks[0].group, group);
  EXPECT_EQ(rec.callbacks[0].gl, 4);
  EXPECT_EQ(rec.callbacks[0].success, 1);
  // The pointer to the answer job is cleared once it has run, so a later reset or delete of the
  // group does not cancel a job that is gone.
  EXPECT_EQ(group->layer.lookupResponse, nullptr);
}

// A subscriber needs an existing group and does not create one. The local caller gets kNoLocalGL
// with success 0, a remote one an answer with success 0, and the anchor stays empty.
TEST_F(NsLookups, SubscriberOfUnknownGroupFails) {
  BecomeNameServer();
  auto* group = new MGGroup("nosuch");
  EXPECT_EQ(ns->Lookup(group, kSubscriber), 0);
  RunJobs();
  ASSERT_EQ(rec.callbacks.size(), 1u);
  EXPECT_EQ(rec.callbacks[0].gl, NS::kNoLocalGL);
  EXPECT_EQ(rec.callbacks[0].success, 0);
  EXPECT_EQ(gNsAnchor.Lookup("nosuch"), nullptr);
  LookupFrom(3, "nosuch", kSubscriber);
  ASSERT_EQ(rec.sends.size(), 1u);
  EXPECT_EQ(rec.sends[0].u32(16), 0u);
  EXPECT_EQ(gNsAnchor.max(), 0u);
}

// A failed lookup's callback may release the group; the answer job, ended
// after its run, must not touch it (the meta-group layer does so when a
// lookup fails).
TEST_F(NsLookups, CallbackThatReleasesTheGroupOutlivesIt) {
  BecomeNameServer();
  // Replaces the recording callback with one that also gives up the group, as a failed lookup does
  // in the layer above.
  gNsLower.mgLookupCallback = [](MGGroup* g, NodeNum gl, int success) {
    nstest::gRec->callbacks.push_back({g, gl, success});
    g->release();
  };
  auto* group = new MGGroup("released");
  EXPECT_EQ(ns->Lookup(group, kSubscriber), 0);
  RunJobs();
  ASSERT_EQ(rec.callbacks.size(), 1u);
  EXPECT_EQ(rec.callbacks[0].success, 0);
}

// A pending answer holds on to its group, so both ways of ending that, deleting the group and
// resetting its layer data, must cancel the job. Otherwise it would run on a freed group or report
// to one that no longer waits.
TEST_F(NsLookups, AnswerJobIsCancelledWithItsGroup) {
  BecomeNameServer();
  auto* gone = new MGGroup("gone");
  auto* reset = new MGGroup("reset");
  ns->Lookup(gone, kProvider);
  ns->Lookup(reset, kProvider);
  ASSERT_NE(gone->layer.lookupResponse, nullptr);
  delete gone;
  reset->layer.reset();
  EXPECT_EQ(reset->layer.lookupResponse, nullptr);
  RunJobs();
  EXPECT_TRUE(rec.callbacks.empty());
}

// A lookup without a type and one for the name server's own group are refused with -1 before
// anything is registered, so the anchor's max stays 0.
TEST_F(NsLookups, BadInputIsRefused) {
  BecomeNameServer();
  auto* group = new MGGroup("x");
  EXPECT_EQ(ns->Lookup(group, kNoLookup), -1);
  EXPECT_EQ(ns->Lookup(ns->nsGroup, kProvider), -1);
  EXPECT_TRUE(trace.has("Bad input: group = "));
  EXPECT_EQ(gNsAnchor.max(), 0u);
}

TEST_F(NsLookups, UpdatesBySequenceNumber) {
  BecomeNameServer();
  LookupFrom(3, "db", kProvider);
  // Node 5 has to be in theIPS before it can claim the lead. Its queued lookup is answered by the
  // first update, which brings the count to 2.
  LookupFrom(5, "db", kProvider);  // queued
  UpdateFrom(3, "db", Token(1, 1), SequenceNum(10));
  NsGroup* g = gNsAnchor.Lookup("db");
  ASSERT_EQ(g->theIPS.Count(), 2);
  UpdateFrom(5, "db", Token(1, 1), SequenceNum(10));  // equal: replaces
  EXPECT_EQ(g->GL, 5);
  UpdateFrom(3, "db", Token(1, 1), SequenceNum(9));  // behind: refused
  EXPECT_EQ(g->GL, 5);
  EXPECT_EQ(g->seqNum, SequenceNum(10));
  EXPECT_TRUE(trace.has(" Rejected due to bad seqnums. saved: 10 new: 9 from node: 3 group db"));
  // Node 6 never looked the group up. Its update is refused with -1 although 11 is newer than the
  // recorded 10.
  EXPECT_EQ(ns->fUpdate("db", Token(1, 1), 6, SequenceNum(11)), -1);
  EXPECT_TRUE(trace.has(" node 6 not in IPS for group db"));
  EXPECT_EQ(g->GL, 5);
}

// Number 1 becomes free and is used again for the next group, but with incarnation 2. A late
// message with the old token 1.1 thus cannot hit the new group.
TEST_F(NsLookups, DeleteOfOnlyMemberFreesTheNumber) {
  BecomeNameServer();
  LookupFrom(3, "db", kProvider);
  DeleteFrom(3, "db", Token(1, 1));
  EXPECT_EQ(gNsAnchor.Get(1), nullptr);
  LookupFrom(3, "other", kProvider);
  EXPECT_EQ(SentToken(rec.sends.back()), Token(1, 2));
}

// Node 3 leads without having sent an update, so 5 and 6 are both queued. When 3 deletes the
// group, the waiting provider takes over the entry under the new token 1.2 and becomes its leader
// to be.
TEST_F(NsLookups, DeleteHandsTheGroupToTheWaitingProvider) {
  BecomeNameServer();
  LookupFrom(3, "db", kProvider);
  LookupFrom(5, "db", kProvider);
  LookupFrom(6, "db", kSubscriber);
  DeleteFrom(3, "db", Token(1, 1));
  ASSERT_EQ(rec.sends.size(), 2u);
  EXPECT_EQ(rec.sends[1].node, 5);
  EXPECT_EQ(rec.sends[1].u16(8), 5);
  EXPECT_EQ(SentToken(rec.sends[1]), Token(1, 2));
  NsGroup* g = gNsAnchor.Get(1);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->gid, Token(1, 2));
  // Node 5 has sent no update yet, so there is no sequence number to compare its first one with.
  EXPECT_TRUE(g->seqNum.isNil());
  EXPECT_EQ(g->lookupQ.Count(), 1);  // the subscriber still waits for a leader
}

// A subscriber cannot lead. With no provider in the queue it gets an answer with success 0, and
// the group goes away.
TEST_F(NsLookups, DeleteWithOnlySubscribersWaitingDestroysTheGroup) {
  BecomeNameServer();
  LookupFrom(3, "db", kProvider);
  LookupFrom(6, "db", kSubscriber);
  DeleteFrom(3, "db", Token(1, 1));
  ASSERT_EQ(rec.sends.size(), 2u);
  EXPECT_EQ(rec.sends[1].node, 6);
  EXPECT_EQ(rec.sends[1].u32(16), 0u);
  EXPECT_EQ(gNsAnchor.Get(1), nullptr);
  EXPECT_EQ(gNsAnchor.IncarnationAt(1), SequenceNum(1));  // stepped back
}

// A request must match in name and token. A mismatch returns 1, not found, unlike the -1 of a
// refusal, and the trace shows what the name and the number each refer to at present.
TEST_F(NsLookups, StaleTokenIsNotFound) {
  BecomeNameServer();
  LookupFrom(3, "db", kProvider);
  EXPECT_EQ(ns->fDelete("db", Token(1, 7), 3), 1);
  EXPECT_TRUE(
      trace.has("group named db with gid 1.7 not found! group name db is gid 1.7"
                " group name db is gid 1.1"))
      << trace.text();
  EXPECT_EQ(ns->fUpdate("zz", Token(1, 1), 3, SequenceNum(0)), 1);
  EXPECT_TRUE(
      trace.has("group named zz with gid 1.1 not found! group gid 1.1 is named db."
                " group name zz not known."));
  // Neither mismatch may touch the real group.
  EXPECT_NE(gNsAnchor.Get(1), nullptr);
}

// Lookups, updates and deletes are the name server's work. A member drops them with a trace line,
// sends no answer and registers nothing, so the asker cannot be misled by a node without the full
// picture.
TEST_F(NsLookups, RequestsForAnotherDomainOrOnAMemberAreIgnored) {
  BecomeMember();
  LookupFrom(3, "db", kProvider);
  UpdateFrom(3, "db", Token(1, 1), SequenceNum(0));
  DeleteFrom(3, "db", Token(1, 1));
  EXPECT_TRUE(trace.has(" NsIncoming: Ignoring unexpected lookup "));
  EXPECT_TRUE(trace.has(" NsIncoming: Ignoring unexpected Update from 3"));
  EXPECT_TRUE(trace.has(" NsIncoming: Ignoring unexpected Delete from 3"));
  EXPECT_TRUE(rec.sends.empty());
  EXPECT_EQ(gNsAnchor.max(), 0u);
}

TEST_F(NsLookups, MemberAsksTheNameServerAndTakesItsAnswer) {
  BecomeMember();
  auto* group = new MGGroup("db");
  EXPECT_EQ(ns->Lookup(group, kProvider), 0);
  ASSERT_EQ(rec.sends.size(), 1u);
  EXPECT_EQ(rec.sends[0].node, 2);
  EXPECT_EQ(rec.sends[0].kind(), static_cast<uint32_t>('L'));
  EXPECT_EQ(rec.sends[0].messageType, kPB_SUPP_MSG);

  PBContainer* answer =
      NsMsg::BuildLookup(NsMsg::kLookupResponse, kProvider, 2, Token(4, 3), 1, "db");
  answer->header()->setDomain(ns->domainId);
  // The same answer as the proper one apart from its sender: node 5 is not the name server, so the
  // callback must not run.
  PBContainer* wrongSource =
      NsMsg::BuildLookup(NsMsg::kLookupResponse, kProvider, 2, Token(4, 3), 1, "db");
  wrongSource->header()->setDomain(ns->domainId);
  Deliver(5, wrongSource);
  EXPECT_TRUE(trace.has(" NsIncoming: Ignoring unexpected LookupResponse "));
  EXPECT_TRUE(rec.callbacks.empty());
  Deliver(2, answer);
  ASSERT_EQ(rec.callbacks.size(), 1u);
  EXPECT_EQ(rec.callbacks[0].gl, 2);
  // The token comes from the answer: the member's group had none of its own before.
  EXPECT_EQ(group->gid, Token(4, 3));
}

// Without a name server a lookup returns 1 and is not put in the request queue, whose count of 2
// covers the update of a and the delete of b. Lookups are reissued instead once there is a name
// server.
TEST_F(NsLookups, WithoutNameServerRequestsWaitAndGoInOrder) {
  auto* a = new MGGroup("a");
  auto* b = new MGGroup("b");
  a->gid = Token(1, 1);
  b->gid = Token(2, 1);
  a->HWM = SequenceNum(5);
  EXPECT_EQ(ns->Lookup(a, kProvider), 1);
  EXPECT_EQ(ns->Update(a), 0);
  EXPECT_EQ(ns->Delete(b), 0);
  EXPECT_TRUE(trace.has("noNS & not inRecovery!"));
  EXPECT_TRUE(trace.has("noNS.  \"Queueing\" for group a type "));
  EXPECT_TRUE(rec.sends.empty());
  EXPECT_EQ(ns->RequestQueue().Count(), 2);
  BecomeMember();
  // The queue is sent in the order of the calls, the update before the delete, and is empty
  // afterwards. The update carries the HWM of a, 5, as its sequence number.
  ns->SendQueuedRequests();
  ASSERT_EQ(rec.sends.size(), 2u);
  EXPECT_EQ(rec.sends[0].kind(), static_cast<uint32_t>('U'));
  EXPECT_EQ(rec.sends[0].u16(8), 5);
  EXPECT_EQ(rec.sends[1].kind(), static_cast<uint32_t>('D'));
  EXPECT_EQ(rec.sends[1].name(8), "b");
  EXPECT_TRUE(ns->RequestQueue().IsEmpty());
  EXPECT_EQ(rec.reissues, 1);
}

// Groups a and b have no other node and vanish with node 3; c belongs to node 5 and stays. The
// removal must cope with groups disappearing while it goes through them.
TEST_F(NsLookups, RemovalOfANodeFromEveryGroup) {
  BecomeNameServer();
  LookupFrom(3, "a", kProvider);
  LookupFrom(3, "b", kProvider);
  LookupFrom(5, "c", kProvider);
  gNsAnchor.DeleteNode(3);
  EXPECT_EQ(gNsAnchor.Lookup("a"), nullptr);
  EXPECT_EQ(gNsAnchor.Lookup("b"), nullptr);
  EXPECT_NE(gNsAnchor.Lookup("c"), nullptr);
}

}  // namespace
