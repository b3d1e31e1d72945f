// Name-server messages: builders, the filter and dispatch of NsIncoming,
// and the name server's handling of its meta-group's broadcasts.
#include "ns_test_support.h"

namespace {

using nstest::AddMember;
using nstest::NameServerTest;

using NsMessages = NameServerTest;

// Writes the kind into the first four bytes in host byte order and leaves the rest zero. The
// length must be at least 4, or the copy runs past the vector.
std::vector<uint8_t> Kind(uint32_t kind, size_t length) {
  std::vector<uint8_t> p(length, 0);
  std::memcpy(p.data(), &kind, 4);
  return p;
}

// Copies through memcpy, so the offset need not be aligned. Nothing checks the range: off + 2 must
// not exceed the size of p.
void Put16(std::vector<uint8_t>& p, size_t off, uint16_t v) { std::memcpy(p.data() + off, &v, 2); }

// An insert phase 1 payload: old members, new members and the new ones'
// incarnations.
std::vector<uint8_t> InsertP1(std::vector<NodeNum> old, std::vector<NodeNum> added,
                              std::vector<uint16_t> incarnations) {
  // Two counts, then one 16-bit slot per old member and two per new one. One old and two new
  // members give 4 + 2 * (1 + 4) = 14 bytes. The incarnations must be as many as the added nodes,
  // because the size is taken from the nodes alone.
  std::vector<uint8_t> p(4 + 2 * (old.size() + 2 * added.size()), 0);
  Put16(p, 0, static_cast<uint16_t>(old.size()));
  Put16(p, 2, static_cast<uint16_t>(added.size()));
  size_t off = 4;
  // The expression moves off on and yields its former value. For one old and two new members the
  // old one goes to offset 4, the new ones to 6 and 8, and their incarnations to 10 and 12.
  for (NodeNum n : old) Put16(p, (off += 2) - 2, n);
  for (NodeNum n : added) Put16(p, (off += 2) - 2, n);
  for (uint16_t i : incarnations) Put16(p, (off += 2) - 2, i);
  return p;
}

// The payload of a delete broadcast: gl at offset 0, the count at 2, and the nodes from 4 on.
// Nodes 5 and 7 take 4 + 2 * 2 = 8 bytes.
std::vector<uint8_t> DeleteList(NodeNum gl, std::vector<NodeNum> nodes) {
  std::vector<uint8_t> p(4 + 2 * nodes.size(), 0);
  Put16(p, 0, gl);
  Put16(p, 2, static_cast<uint16_t>(nodes.size()));
  for (size_t i = 0; i < nodes.size(); ++i) Put16(p, 4 + 2 * i, nodes[i]);
  return p;
}

TEST(NsMsgBuilders, ExactLayouts) {
  PBContainer* l = NsMsg::BuildLookup(NsMsg::kLookupResponse, kSubscriber, 7,
                                      GroupId{3, SequenceNum(2)}, 1, "grp");
  ASSERT_NE(l, nullptr);
  // The expected lengths are the name's length plus a fixed part. That part also covers the
  // closing NUL: "grp" starts at offset 20 and ends with its NUL at 23, well inside the 35 bytes.
  EXPECT_EQ(l->payloadLength(), 3 + 32);
  EXPECT_EQ(l->header()->messageType, kPB_SUPP_MSG);
  NsMsg::Reader r(l);
  EXPECT_EQ(r.u32(0), static_cast<uint32_t>('R'));
  EXPECT_EQ(r.u32(4), 2u);
  EXPECT_EQ(r.u16(8), 7);
  EXPECT_EQ(r.u16(10), 3);
  EXPECT_EQ(r.u16(12), 2);
  EXPECT_EQ(r.u32(16), 1u);
  EXPECT_STREQ(r.name(20), "grp");
  l->decRef();
  PBContainer* u = NsMsg::BuildUpdate(GroupId{5, SequenceNum(1)}, SequenceNum(), "abcd");
  EXPECT_EQ(u->payloadLength(), 4 + 16);
  EXPECT_EQ(NsMsg::Reader(u).u32(0), static_cast<uint32_t>('U'));
  EXPECT_EQ(NsMsg::Reader(u).u16(4), 5);
  // A default SequenceNum goes onto the wire as 0xFFFF, so the second group of the update reads as
  // having no sequence number.
  EXPECT_EQ(NsMsg::Reader(u).u16(8), 0xFFFF);
  EXPECT_STREQ(NsMsg::Reader(u).name(10), "abcd");
  u->decRef();
  PBContainer* d = NsMsg::BuildDelete(GroupId{5, SequenceNum(1)}, "ab");
  EXPECT_EQ(d->payloadLength(), 2 + 14);
  EXPECT_STREQ(NsMsg::Reader(d).name(8), "ab");
  d->decRef();
  // The name alone would fill the largest payload, which leaves no room for the fixed part. The
  // builder answers null, so there is no container to release.
  std::string huge(kPBMaxPayloadLength, 'x');
  EXPECT_EQ(NsMsg::BuildLookup(NsMsg::kLookup, kProvider, 0, GroupId{}, 0, huge.c_str()), nullptr);
}

TEST(NsMsgBuilders, ReaderStaysInsidePayload) {
  auto* c = new PBContainer(6);
  std::memcpy(c->payload(), "abcdef", 6);
  // The payload has just bytes 0 to 5. A 4-byte read at 4 would need bytes 4 to 7 and yields 0;
  // two bytes fit at 4 but not at 5; a negative length is refused as well.
  NsMsg::Reader r(c);
  EXPECT_EQ(r.name(0), nullptr);  // no NUL inside
  EXPECT_EQ(r.name(6), nullptr);
  EXPECT_EQ(r.u32(4), 0u);
  EXPECT_FALSE(r.has(5, 2));
  EXPECT_TRUE(r.has(4, 2));
  EXPECT_FALSE(r.has(2, -1));
  // With a NUL in the last byte, the name at offset 3 ends inside the payload and can be returned.
  c->payload()[5] = 0;
  EXPECT_STREQ(r.name(3), "de");
  c->decRef();
}

TEST_F(NsMessages, KindPrinter) {
  trace.clear();
  // A known kind prints its type, its letter and its name, while a value outside the enum prints
  // as Undefined.
  gTraceStream << TRACE_FYI << NsMsg::kDumpState << "|" << static_cast<NsMsg::ENsMsgType>('Z')
               << endl;
  EXPECT_TRUE(trace.has("NsMsg::ENsMsgType(s):kDumpState|Undefined")) << trace.text();
}

// Each case has one reason to be dropped, and the trace text tells which check caught it. The
// 40-byte zeroed body is long enough for a lookup with an empty name, so length is not what
// refuses the 'L' cases. The letters 'I' and 'O' have a printable type and are still refused.
TEST_F(NsMessages, FilterDropsBeforeLookingAtTheType) {
  struct Case {
    NodeNum source;
    NS::ENsProtocol protocol;
    uint8_t pbType;
    uint8_t mgKind;
    uint32_t kind;
    const char* text;
  } cases[] = {
      {9, NS::kNoProtocol, kPB_SUPP_MSG, 0, 'L', " message from down node 9"},
      {3, NS::kDieProtocol, kPB_SUPP_MSG, 0, 'L', "we're DIEING, and ignoring a "},
      {3, NS::kNoProtocol, kPB_MG_MSG, 0, 'L', "Invalid pbMessageHeader.messageType 4 from node 3"},
      {3, NS::kNoProtocol, kPB_MG_BCAST, 3, 'L', "Invalid mgMessageHeader 3 from node 3"},
      {3, NS::kNoProtocol, kPB_SUPP_MSG, 0, 'I', "Invalid ENsMsgType enumNsMsg::ENsMsgType(I)"},
      {3, NS::kNoProtocol, kPB_SUPP_BCAST, 0, 'O', "Invalid ENsMsgType enumNsMsg::ENsMsgType(O)"},
      {3, NS::kNoProtocol, kPB_SUPP_MSG, 0, 0x12345678, "Invalid ENsMsgType enumUndefined"},
  };
  BecomeNameServer();
  for (const Case& c : cases) {
    trace.clear();
    // Set anew for each case, since one of them puts the name server into the die protocol.
    ns->protocolInProgress = c.protocol;
    Deliver(c.source, Message(Kind(c.kind, 40), c.pbType, gMyNodeId, c.mgKind));
    EXPECT_TRUE(trace.has(c.text)) << c.text << "\n" << trace.text();
    EXPECT_TRUE(rec.sends.empty());
    EXPECT_TRUE(rec.nacks.empty());
  }
}

TEST_F(NsMessages, ShortOrUnterminatedBodiesAreRefused) {
  BecomeNameServer();
  // The bodies of 20, 10 and 8 bytes end exactly where the name of an 'L', 'U' or 'D' would begin.
  // The longer ones reach the name but get no NUL in it.
  std::vector<std::vector<uint8_t>> bodies = {
      {},           {'L', 0},     Kind('L', 20), Kind('L', 24), Kind('U', 10), Kind('U', 12),
      Kind('D', 8), Kind('R', 30)};
  for (auto& b : bodies) {
    // Kind() fills with zeros, which would end a name. Overwriting from offset 20 on leaves the
    // 24-byte 'L' with four x and the 30-byte 'R' with ten, none of them terminated.
    if (b.size() > 20) std::memset(b.data() + 20, 'x', b.size() - 20);
    // The name of an update starts at offset 10, so the 12-byte 'U' needs its last two bytes
    // filled instead.
    if (b.size() == 12) std::memset(b.data() + 10, 'x', 2);
    Deliver(3, Message(b, kPB_SUPP_MSG, gMyNodeId));
  }
  EXPECT_TRUE(rec.sends.empty());
  // A refused message must not create a group either.
  EXPECT_EQ(gNsAnchor.max(), 0u);
}

TEST_F(NsMessages, InsertPhase1WhileGrovellingJoins) {
  ns->nsState = NS::kGrovel;
  ns->lnn = 2;
  // The recorder supplies the incarnation found for this daemon and the members to insert. They
  // are set to agree with the payload below, in which node 4 has incarnation 9 and node 5 has 1.
  rec.listedIncarnation = SequenceNum(9);
  rec.insertMembers = {NodeId{4, SequenceNum(9)}, NodeId{5, SequenceNum(1)}};
  AddMember(ns->nsGroup, 2, 3);
  Deliver(2, Message(InsertP1({2}, {4, 5}, {9, 1}), kPB_MG_BCAST, NodeId{2, SequenceNum(3)}, 1));
  // The join has to come before the phase 1 handling. The domain is then taken from the message,
  // as this daemon had only been grovelling to node 2.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"join", "insertP1"}));
  EXPECT_EQ(ns->domainId, (NodeId{2, SequenceNum(3)}));
  EXPECT_EQ(ns->nsState, NS::kInserting);
  EXPECT_EQ(ns->protocolInProgress, NS::kInsertProtocol);
  EXPECT_EQ(ns->outstandingBroadcast, NS::kInsertPhase1Bcast);
  EXPECT_TRUE(MGGroupsInNode::locate(0, 4, 0)->newNode);
  EXPECT_TRUE(MGGroupsInNode::locate(0, 5, 0)->newNode);
  EXPECT_TRUE(rec.nacks.empty());

  // The commit ends the insert: certain, no new-node flags left.
  Deliver(2, Message({}, kPB_MG_BCAST, NodeId{2, SequenceNum(3)}, 2));
  EXPECT_EQ(ns->nsState, NS::kCertain);
  EXPECT_EQ(ns->protocolInProgress, NS::kNoProtocol);
  // The flag was set on phase 1 and must not outlive the protocol.
  EXPECT_FALSE(MGGroupsInNode::locate(0, 5, 0)->newNode);
  EXPECT_EQ(rec.calls.back(), "commit");
}

TEST_F(NsMessages, UnwantedInsertPhase1IsNacked) {
  struct Case {
    NS::ENsState state;
    NodeId domain;
    std::vector<NodeNum> old;
    NodeIncarnation listed;
    EPBNackReason reason;
    bool notListedLine;
  } cases[] = {
      // Grovelling to 2: listed with an older incarnation.
      {NS::kGrovel, {2, SequenceNum(3)}, {2}, SequenceNum(8), NameServerNack, false},
      // Grovelling: not listed at all.
      {NS::kGrovel, {2, SequenceNum(3)}, {2}, SequenceNum(), NameServerNack, true},
      // Grovelling, listed among the old members (a potato).
      {NS::kGrovel, {2, SequenceNum(3)}, {2, 4}, SequenceNum(8), ImAPotatoe, false},
      // Certain in domain 2.3: another domain lists us as old member.
      {NS::kCertain, {3, SequenceNum(1)}, {3, 4}, SequenceNum(9), UnknownDomain, false},
      {NS::kCertain, {3, SequenceNum(1)}, {3}, SequenceNum(9), NameServerNack, false},
  };
  for (const Case& c : cases) {
    trace.clear();
    // Cleared for each case, so that the size check below means exactly one nack per message.
    rec.nacks.clear();
    ns->nsState = c.state;
    ns->lnn = 2;
    ns->domainId = NodeId{2, SequenceNum(3)};
    rec.listedIncarnation = c.listed;
    // The payload gives node 4 incarnation 8 in each case. Whether the daemon counts as listed
    // follows from rec.listedIncarnation, which is why the second case can say "not listed" with
    // the same new member.
    Deliver(2, Message(InsertP1(c.old, {4}, {8}), kPB_MG_BCAST, c.domain, 1));
    ASSERT_EQ(rec.nacks.size(), 1u);
    EXPECT_EQ(rec.nacks[0].second, c.reason);
    EXPECT_EQ(trace.has("and my incarnation number wasn't in it!"), c.notListedLine);
    EXPECT_TRUE(trace.has("Unwanted Insert Phase 1 Message from 2"));
    // A nack leaves the state as it was, and after the loop no join or insert call may have been
    // recorded.
    EXPECT_EQ(ns->nsState, c.state);
  }
  EXPECT_TRUE(rec.calls.empty());
}

TEST_F(NsMessages, InsertPhase1DuringAnotherProtocolIsDropped) {
  BecomeMember();
  ns->protocolInProgress = NS::kDeleteProtocol;
  // Domain and old members fit this daemon, so the delete protocol in progress is what stops the
  // message. Unlike an unwanted phase 1, it is dropped without a nack.
  Deliver(2, Message(InsertP1({2, 4}, {5}, {1}), kPB_MG_BCAST, ns->domainId, 1));
  EXPECT_TRUE(trace.has("Got an unexpected insert phase 1!"));
  EXPECT_TRUE(rec.calls.empty());
  EXPECT_TRUE(rec.nacks.empty());
}

TEST_F(NsMessages, InsertCountsPastThePayloadAreRefused) {
  BecomeMember();
  auto p = InsertP1({2, 4}, {5}, {1});
  // The counts 2 and 400 would need 4 + 2 * (2 + 800) = 1608 bytes, so the count has to be checked
  // against the length before any list is read.
  Put16(p, 2, 400);  // 400 new members in a payload of 12 bytes
  Deliver(2, Message(p, kPB_MG_BCAST, ns->domainId, 1));
  auto d = DeleteList(2, {4});
  // The list names node 4, this daemon. Had it been worked on despite its count, an exit would
  // have been recorded.
  Put16(d, 2, 0xFFFF);
  Deliver(2, Message(d, kPB_MG_BCAST, ns->domainId, 4));
  EXPECT_TRUE(rec.calls.empty());
  EXPECT_TRUE(rec.exits.empty());
  EXPECT_TRUE(trace.has("Malformed "));
}

TEST_F(NsMessages, UnexpectedCommitIsIgnored) {
  BecomeMember();
  // The member has no insert in progress, so the commit has nothing to finish and makes no call
  // into the group.
  Deliver(2, Message({}, kPB_MG_BCAST, ns->domainId, 2));
  EXPECT_TRUE(trace.has("Got an unexpected insert phase 1 commit!"));
  EXPECT_TRUE(rec.calls.empty());
}

TEST_F(NsMessages, DeleteListingThisDaemonEndsIt) {
  BecomeMember();
  Deliver(2, Message(DeleteList(2, {4}), kPB_MG_BCAST, ns->domainId, 4));
  // The exit is recorded rather than taken, which lets the test check its code.
  EXPECT_EQ(rec.exits, (std::vector<int>{13}));
  EXPECT_TRUE(trace.has("NSMG Delete message deleted me!"));
}

TEST_F(NsMessages, DeleteOfOthersCountsUndownNodes) {
  BecomeMember();
  AddMember(ns->nsGroup, 5, 1, MGNodeInfo::kUnDown);
  ns->unDownNodeCount = 1;
  // Node 5 is undown, so its removal takes the count from 1 to 0. Node 7 was not added here and
  // must not lower the count any further.
  Deliver(2, Message(DeleteList(2, {5, 7}), kPB_MG_BCAST, ns->domainId, 4));
  EXPECT_EQ(ns->unDownNodeCount, 0);
  EXPECT_TRUE(rec.exits.empty());
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"delete"}));
}

TEST_F(NsMessages, DeleteFromAnotherDomainIsNacked) {
  BecomeMember();
  // The list names this daemon, yet the sender's domain 3.1 is not its own. The domain check must
  // come before the list is acted on, or a foreign name server could end the daemon.
  Deliver(3, Message(DeleteList(3, {4}), kPB_MG_BCAST, NodeId{3, SequenceNum(1)}, 4));
  ASSERT_EQ(rec.nacks.size(), 1u);
  EXPECT_EQ(rec.nacks[0].second, UnknownDomain);
  EXPECT_TRUE(rec.exits.empty());
  // While grovelling, even a delete from the matching domain is answered with a nack, this time as
  // a potato.
  ns->nsState = NS::kGrovel;
  Deliver(2, Message(DeleteList(2, {4}), kPB_MG_BCAST, ns->domainId, 4));
  EXPECT_EQ(rec.nacks.back().second, ImAPotatoe);
  EXPECT_TRUE(rec.exits.empty());
}

}  // namespace

namespace {

// Seeded random and cut-down messages of every kind and header type, in
// every state: nothing may read past a payload (the sanitizer builds check)
// and nothing may be sent for a message that does not carry a whole name.
TEST_F(NsMessages, RandomMessagesNeverReadPastThePayload) {
  trace.clear();
  gTraceStream.SetGlobalLevel(TRACE_NONE);
  // A fixed seed gives the same messages on each run, so the index printed on a failure can be
  // reached again.
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  const uint32_t kinds[] = {'L', 'R', 'U', 'D', 'P', 'G', 'M', 'A', 'T', 'C', 'S', 's', 'X', 'I'};
  const uint8_t types[] = {kPB_MG_BCAST, kPB_SUPP_BCAST, kPB_SUPP_MSG, kPB_MG_MSG};
  const uint8_t mgKinds[] = {1, 2, 4, 9, 7};
  for (int i = 0; i < 20000; ++i) {
    size_t length = next() % 64;
    std::vector<uint8_t> p(length);
    // Taken from the upper half, since the low bits of such a generator repeat quickly: bit 0 just
    // alternates from call to call.
    for (auto& b : p) b = static_cast<uint8_t>(next() >> 16);
    if (length >= 4 && (next() & 1)) {
      uint32_t k = kinds[next() % std::size(kinds)];
      std::memcpy(p.data(), &k, 4);
    }
    ns->nsState = static_cast<NS::ENsState>(next() % 13);
    ns->noNS = next() & 1;
    ns->domainId = NodeId{static_cast<NodeNum>(2 + next() % 3), SequenceNum(3)};
    ns->protocolInProgress = static_cast<NS::ENsProtocol>(next() % 3);
    // About one time in three the daemon counts as not listed, as 0xFFFF is the value of a default
    // SequenceNum.
    rec.listedIncarnation = SequenceNum(static_cast<uint16_t>(next() % 3 ? 9 : 0xFFFF));
    size_t sendsBefore = rec.sends.size();
    PBContainer* c = Message(p, types[next() % std::size(types)], ns->domainId,
                             mgKinds[next() % std::size(mgKinds)]);
    // Looks for a zero byte anywhere, not just in the name. Without one no name can be terminated,
    // so a send would prove a read beyond the end.
    bool named = memchr(p.data(), 0, p.size()) != nullptr;
    Deliver(static_cast<NodeNum>(2 + next() % 5), c);
    if (!named) {
      EXPECT_EQ(rec.sends.size(), sendsBefore) << i;
    }
    // Groups made by this message go before the next one. The search continues from the number,
    // because the group itself is already deleted.
    uint32_t number = 0;
    for (NsGroup* g = gNsAnchor.NextGroup(1, number); g;
         g = gNsAnchor.NextGroup(number + 1, number))
      delete g;
  }
  RunJobs();
}

}  // namespace
