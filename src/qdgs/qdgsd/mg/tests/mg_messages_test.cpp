// Meta-group messages: bodies byte for byte, the checks and the printer.
#include "mg_standins.h"

namespace {

using Fields = std::vector<uint16_t>;

// Tests may overwrite gMyNodeId freely, because MGTest::SetUp makes this daemon node 2 with
// incarnation 5 again before each of them.
class MGMessages : public MGTest {};

TEST_F(MGMessages, EmptyKindsCarryTheirKindAndType) {
  struct Case {
    PBContainer* (*build)();
    int kind;
    int type;
  };
  const Case cases[] = {
      {MGCreateInsertRequest, MGLayer::kInsertRequest, kPB_MG_MSG},
      {MGCreateInsertCommit, MGLayer::kInsertCommit, kPB_MG_BCAST},
      {MGCreateInsertAbort, MGLayer::kInsertAbortMG, kPB_MG_BCAST},
      {MGCreateDeleteRequest, MGLayer::kDeleteRequest, kPB_MG_MSG},
      {MGCreateDeleteDone, MGLayer::kDeleteDone, kPB_MG_MSG},
      {MGCreateIAmNotGL, MGLayer::kIAmNotGL, kPB_MG_MSG},
  };
  for (const Case& c : cases) {
    PBContainer* m = c.build();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->payloadLength(), 0);
    EXPECT_EQ(m->header()->mgMessageType, c.kind);
    EXPECT_EQ(m->header()->messageType, c.type);
    // The builder hands over exactly one reference, so the single decRef that follows balances it.
    EXPECT_EQ(m->refcount(), 1);
    m->decRef();
  }
}

// Members 7, 2 and new nodes 3, 9: 2, 2, 7, 2, 3, 9; in group 0 with
// incarnations 4 and 5 appended.
TEST_F(MGMessages, InsertBodyInBothKindsOfGroup) {
  struct Case {
    GroupNum number;
    Fields expected;
  };
  const Case cases[] = {{6, {2, 2, 7, 2, 3, 9}}, {0, {2, 2, 7, 2, 3, 9, 4, 5}}};
  for (const Case& c : cases) {
    auto* g = new MGGroup(c.number == 0 ? kNameServerGroupName : "grp");
    g->gid = GroupId{c.number, SequenceNum(1)};
    for (NodeNum n : {7, 2}) MGCreateMGNodeInfo(g, NodeId{n, SequenceNum()});
    // Node 9 goes in before node 3, so the expected 3, 9 proves that the body follows node order
    // and not the order of the calls. The incarnations travel with their nodes: 4 belongs to 3 and
    // 5 to 9, which gives the trailing 4, 5 in group 0.
    g->insertionList.add(NodeId{9, SequenceNum(5)});
    g->insertionList.add(NodeId{3, SequenceNum(4)});
    // An ordinary group also has an entry per new node in MGInsertedGroups. Building the message
    // must take that entry out, which the locate on node 3 checks further down; group 0 gets no
    // such entry here.
    if (c.number != 0) {
      MGInsertedGroups::append(g, 3);
      MGInsertedGroups::append(g, 9);
    }
    PBContainer* m = MGCreateInsertBcastP1(g);
    ASSERT_NE(m, nullptr);
    // A field takes two bytes, so the six fields of group 6 make 12 bytes and the eight of group 0
    // make 16.
    EXPECT_EQ(m->payloadLength(), static_cast<int>(2 * c.expected.size()));
    Fields got;
    for (int at = 0; at < m->payloadLength(); at += 2) got.push_back(MGGetField(m, at));
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(m->header()->group(), g->gid);
    EXPECT_EQ(m->header()->messageType, kPB_MG_BCAST);
    EXPECT_TRUE(MGInsertBcastP1Sanity(m));
    // The new nodes are members now, uncommitted, and no longer pending.
    EXPECT_EQ(Members(g), (std::vector<NodeNum>{7, 2, 3, 9}));
    EXPECT_EQ(g->insertionList.numberOfElements(), 0);
    EXPECT_TRUE(MGGroupsInNode::locate(c.number, 3, 1)->removeOnAbort);
    if (c.number != 0) {
      EXPECT_EQ(MGInsertedGroups::Of(3)->locate(c.number), nullptr);
    }
    EXPECT_TRUE(Traced(":Built insert message. Old: 7 2. New: 3 9"));
    m->decRef();
    delete g;
  }
}

// The first two fields count the old members and the new nodes, then the nodes follow. In 1, 2, 7,
// 9, 3 the old member is 7 and the new nodes 9, 3 descend, so it fails; 3, 3 fails too, so the
// order must be strict. In 1, 2, 7, 3 the counts ask for 2 + 1 + 2 = 5 fields and only 4 are
// there.
TEST_F(MGMessages, InsertCheckWantsAscendingNewNodesAndExactLength) {
  MGGroup* g = Established("grp", 6, {});
  struct Case {
    Fields body;
    bool ok;
    const char* line;
  };
  const Case cases[] = {
      {{1, 2, 7, 9, 3}, false, "the new nodes are not sorted:9,3"},
      {{1, 1, 7, 9}, true, nullptr},
      {{0, 2, 3, 3}, false, "the new nodes are not sorted:3,3"},
      {{1, 2, 7, 3}, false, nullptr},  // one field short
      {{5}, false, nullptr},           // not even the counts
  };
  for (const Case& c : cases) {
    PBContainer* m = Message(g, MGLayer::kInsertBcastP1, kPB_MG_BCAST, c.body);
    EXPECT_EQ(MGInsertBcastP1Sanity(m), c.ok);
    if (c.line) {
      EXPECT_TRUE(Traced(c.line)) << c.line;
    }
    m->decRef();
  }
}

TEST_F(MGMessages, IncarnationOfThisDaemonInANameServerInsert) {
  MGGroup* g = NsGroup({1});
  // One old member (1), two new nodes (2 and 4), then their incarnations 11 and 12. This daemon is
  // node 2, the first new node, so it must get 11.
  PBContainer* m = Message(g, MGLayer::kInsertBcastP1, kPB_MG_BCAST, {1, 2, 1, 2, 4, 11, 12});
  NodeIncarnation inc;
  MGInsertBcastP1Incarnation(inc, m);
  EXPECT_EQ(inc.value(), 11);
  // Node 3 is not among the new nodes, so the 11 left in inc from the call before has to be
  // replaced by nil.
  gMyNodeId.nodeNumber = 3;
  MGInsertBcastP1Incarnation(inc, m);
  EXPECT_TRUE(inc.isNil());
  m->decRef();
  // A short body is reported and read no further.
  PBContainer* bad = Message(g, MGLayer::kInsertBcastP1, kPB_MG_BCAST, {1, 9});
  MGInsertBcastP1Incarnation(inc, bad);
  EXPECT_TRUE(inc.isNil());
  bad->decRef();
}

// The body is the leader, the number of deleted nodes and those nodes in ascending order. Nodes 6
// and 4 leave while the sender, node 1, stays, so the fields are 1, 2, 4, 6 and take 8 bytes.
TEST_F(MGMessages, DeleteBodyNamesTheNextLeaderWhenTheSenderLeaves) {
  gMyNodeId.nodeNumber = 1;
  MGGroup* g = Established("grp", 6, {1, 3, 4, 6});
  RecordingSGroup s;
  g->sGroup = &s;
  g->deletionList.add(NodeId{6, SequenceNum(0)});
  g->deletionList.add(NodeId{4, SequenceNum(0)});
  PBContainer* m = MGCreateDeleteBcast(g);
  EXPECT_EQ(m->payloadLength(), 8);
  EXPECT_EQ(MGGetField(m, 0), 1);
  EXPECT_EQ(MGGetField(m, 2), 2);
  EXPECT_EQ(MGGetField(m, 4), 4);
  EXPECT_EQ(MGGetField(m, 6), 6);
  EXPECT_EQ(g->protocolInProgress, unackedMGBcast);
  // Building the message already tells the supplicant group about each deleted node, in the order
  // of the body; no acknowledgement is involved.
  EXPECT_EQ(s.Text(), "DeleteDone 4;DeleteDone 6;");
  m->decRef();

  // This node leaves (mark 1): offset 0 holds the first unmarked member.
  g->layer.deleteSubmitted = 1;
  g->deletionList.add(NodeId{1, SequenceNum(1)});
  m = MGCreateDeleteBcast(g);
  // The sender's own departure runs as kAckedDelete, where the delete of other nodes above ran as
  // unackedMGBcast. The members joined in the order 1, 3, 4, 6, so with node 1 marked the leader
  // field moves on to 3.
  EXPECT_EQ(g->protocolInProgress, kAckedDelete);
  EXPECT_TRUE(MGGroupsInNode::locate(6, 1, 0)->removeOnAbort);
  EXPECT_EQ(MGGetField(m, 0), 3);
  EXPECT_TRUE(MGDeleteBcastSanity(m));
  m->decRef();
  // The group lives until TearDown, but s dies with this function, so the pointer is cleared
  // before the group can reach a destroyed object.
  g->sGroup = nullptr;
}

TEST_F(MGMessages, DeleteCheckReadsNothingPastThePayload) {
  MGGroup* g = Established("grp", 6, {});
  // The first body ends before the count, the second announces two nodes and carries one, and the
  // third has no fields at all.
  for (const Fields& body : {Fields{1}, Fields{1, 2, 4}, Fields{}}) {
    PBContainer* m = Message(g, MGLayer::kDeleteBcast, kPB_MG_BCAST, body);
    EXPECT_FALSE(MGDeleteBcastSanity(m));
    m->decRef();
  }
  EXPECT_TRUE(Traced("Delete message failed sanity check because of incorrect size"));
}

// Four groups exist, but the name server's group and the one without a number are left out, so the
// count at offset 12 is 2. With 14 bytes in front and 24 per entry, the payload is 14 + 2 * 24 =
// 62 bytes.
TEST_F(MGMessages, GroupDumpListsKnownGroupsOnly) {
  MGGroup* a = Established("alpha", 6, {2});
  a->HWM = SequenceNum(77);
  MGGroup* b = Established("a_name_longer_than_16", 9, {4, 2});
  (void)b;
  NsGroup({2});
  new MGGroup("unknown");  // gid 0xFFFF
  PBContainer* m = MGCreateGroupDumpMessage();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->payloadLength(), 62);
  EXPECT_EQ(MGGetField(m, 12), 2);
  EXPECT_TRUE(MGGroupDumpSanity(m));
  // The order of the entries is not assumed: each is recognised by its name, and this flag catches
  // a dump in which alpha is missing.
  bool sawAlpha = false;
  for (int i = 0; i < 2; ++i) {
    const char* entry = m->payload() + 14 + 24 * i;
    std::string name(entry + 4);
    EXPECT_LE(name.size(), 16u);
    if (name == "alpha") {
      sawAlpha = true;
      EXPECT_EQ(MGGetField(m, 14 + 24 * i), 6);
      // Byte 21 is 1 for alpha, whose first member is this daemon (node 2), and 0 for the other
      // group, whose first member is node 4 although node 2 belongs to it as well.
      EXPECT_EQ(entry[21], 1);
      EXPECT_EQ(MGGetField(m, 14 + 24 * i + 22), 77);
    } else {
      // Names are cut to 16 characters. The name starts at offset 4, so its terminator falls on
      // byte 20, just before the flag in byte 21.
      EXPECT_EQ(name, "a_name_longer_th");
      EXPECT_EQ(entry[21], 0);
    }
  }
  EXPECT_TRUE(sawAlpha);
  EXPECT_TRUE(Traced(" not dumping group unknown"));
  m->decRef();
}

// The arguments after the message are the expected payload length and the expected type. Both
// complaints go to the product log, so ProductLog is searched here and not the trace.
TEST_F(MGMessages, MessageSanityReportsLengthAndType) {
  MGGroup* g = Established("grp", 6, {});
  PBContainer* m = Message(g, MGLayer::kInsertRequest, kPB_MG_MSG);
  EXPECT_FALSE(MGMessageSanity(m, 0, kPB_MG_BCAST));
  EXPECT_NE(ProductLog().find("Incorrect MG type:  4.  Should be: 2."), std::string::npos);
  EXPECT_FALSE(MGMessageSanity(m, 2, kPB_MG_MSG));
  EXPECT_NE(ProductLog().find("Incorrect message length:  0.  Should be:  2."), std::string::npos);
  EXPECT_TRUE(MGMessageSanity(m, 0, kPB_MG_MSG));
  EXPECT_FALSE(sanityCheck(nullptr));
  m->decRef();
}

// The limit itself is still allowed: a body of kPBMaxPayloadLength bytes is built, and one byte
// more gives null, with nothing to release.
TEST_F(MGMessages, BodyBeyondThePayloadLimitIsRefused) {
  EXPECT_EQ(MGCreateMessage(kPBMaxPayloadLength + 1, MGLayer::kGroupDumpMessage, kPB_MG_BCAST),
            nullptr);
  PBContainer* m = MGCreateMessage(kPBMaxPayloadLength, MGLayer::kGroupDumpMessage, kPB_MG_BCAST);
  ASSERT_NE(m, nullptr);
  m->decRef();
}

TEST_F(MGMessages, KindPrinter) {
  // The casts hand the printer raw numbers: 9 has a name, while 10 has none and must come out as
  // undefined.
  gTraceStream << TRACE_FYI << static_cast<MGLayer::EMGMessageType>(9) << " "
               << static_cast<MGLayer::EMGMessageType>(10) << endl;
  EXPECT_TRUE(Traced("MGLayer::EMGMessageType(9):MGLayer::kTakeOverBcastP2"));
  EXPECT_TRUE(Traced("MGLayer::EMGMessageType(10):Undefined MGLayer::EMGMessageType"));
}

}  // namespace
