// The broadcast container: life cycle and counters, the wire layout of the
// header and the NACK body, and the printed form.
#include <cstring>
#include <string>

#include "PBContainer.h"
#include "gtest/gtest.h"
#include "trace_capture.h"

namespace {

// The printed form of a container, without its address.
std::string Printed(const PBContainer& c) {
  // The bars around the container mark where its text starts and ends in the captured trace line.
  // The address differs from run to run, so the result starts at the parenthesis after it.
  TraceCapture capture(TRACE_FYI);
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "|" << c << "|" << endl;
  std::string line = capture.text();
  std::string::size_type from = line.find("|Container at 0x");
  std::string::size_type open = line.find(" (", from);
  std::string::size_type to = line.rfind('|');
  // When a marker is missing the whole line is returned, so the failing comparison shows what was
  // really traced.
  if (from == std::string::npos || open == std::string::npos || to == std::string::npos)
    return line;
  return line.substr(open + 1, to - open - 1);
}

// Builds a container with fixed header fields that the printed and NACK tests expect to find
// again. The caller owns its one reference.
PBContainer* Made(int payloadLength, uint8_t type, uint8_t ackFlag = 0) {
  auto* c = new PBContainer(payloadLength);
  PBMessageHeader* h = c->header();
  h->setDomain(NodeId{2, SequenceNum(7)});
  h->setGroup(GroupId{40, SequenceNum(3)});
  h->hwm = 12;
  // 0xFFFF is the Nil sequence number and is printed as LWM=Nil.
  h->lwm = 0xFFFF;
  h->ackFlag = ackFlag;
  h->messageType = type;
  h->mgMessageType = 9;
  return c;
}

TEST(PBContainer, HeaderWireLayout) {
  PBContainer c(4);
  PBMessageHeader* h = c.header();
  h->setDomain(NodeId{0x0102, SequenceNum(0x0304)});
  h->setGroup(GroupId{0x0506, SequenceNum(0x0708)});
  h->hwm = 0x090A;
  h->lwm = 0x0B0C;
  h->ackFlag = 2;
  h->messageType = kPB_SUPP_BCAST;
  h->mgMessageType = 0x0E;
  // Each 16-bit field lies low byte first, so 0x0102 becomes 02 01. The last byte is not set by
  // the test: it is the code level the constructor stored.
  const unsigned char expected[16] = {0x02, 0x01, 0x04, 0x03, 0x06, 0x05, 0x08, 0x07,
                                      0x0A, 0x09, 0x0C, 0x0B, 2,    3,    0x0E, 2};
  EXPECT_EQ(std::memcmp(c.wire(), expected, 16), 0);
  EXPECT_EQ(c.payload(), c.wire() + 16);
  EXPECT_EQ(c.wireLength(), 20);
  EXPECT_EQ(h->domain(), (NodeId{0x0102, SequenceNum(0x0304)}));
  EXPECT_EQ(h->group(), (GroupId{0x0506, SequenceNum(0x0708)}));
}

// The level is taken from gCodeLevel at construction, so changing the global between the two
// containers gives them different levels.
TEST(PBContainer, MadeWithTheDaemonsCodeLevelAndOneReference) {
  gCodeLevel = kFernhollow;
  PBContainer a(0);
  EXPECT_EQ(a.codeLevel(), kFernhollow);
  EXPECT_EQ(a.header()->codeLevel, 1);
  gCodeLevel = kAshmere;
  PBContainer b(10);
  EXPECT_EQ(b.codeLevel(), kAshmere);
  EXPECT_EQ(b.header()->codeLevel, 2);
  EXPECT_EQ(b.refcount(), 1);
  EXPECT_EQ(a.wireLength(), 16);
  // The payload starts zeroed, so unset bytes are never leftovers from memory.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(b.payload()[i], 0);
}

TEST(PBContainer, LastReferenceDeletesOnceAndCountsBalance) {
  // The counters are shared by all containers, so the test compares differences instead of
  // absolute values.
  const uint32_t made = PBContainer::Constructed();
  const uint32_t gone = PBContainer::Destroyed();
  auto* c = new PBContainer(100);
  c->incRef();
  EXPECT_EQ(c->refcount(), 2);
  c->decRef();
  EXPECT_EQ(PBContainer::Destroyed(), gone);
  c->decRef();  // from 1: deleted (ASan reports a double free or a leak)
  EXPECT_EQ(PBContainer::Constructed(), made + 1);
  EXPECT_EQ(PBContainer::Destroyed(), gone + 1);
}

// Follows the count through 1, 2, 1 and 0, each step leaving its own trace line, with the deletion
// after the last.
TEST(PBContainer, ReferenceLines) {
  TraceCapture capture(TRACE_DEBUG);
  auto* c = new PBContainer(0);
  c->incRef();
  c->decRef();
  c->decRef();
  const std::string text = capture.text();
  EXPECT_NE(text.find(" allocated, refcount = 1"), std::string::npos) << text;
  EXPECT_NE(text.find(", ++refcount = 2"), std::string::npos) << text;
  EXPECT_NE(text.find(", --refcount = 1"), std::string::npos) << text;
  EXPECT_NE(text.find(", --refcount = 0"), std::string::npos) << text;
  EXPECT_NE(text.find(" deleted"), std::string::npos) << text;
}

// A negative length becomes 0, which leaves just the 16 header bytes on the wire.
TEST(PBContainer, NegativeLengthTakenAsEmpty) {
  PBContainer c(-5);
  EXPECT_EQ(c.payloadLength(), 0);
  EXPECT_EQ(c.wireLength(), 16);
}

// The length may shrink and grow again up to the size the container was made with. A refused
// length returns false and leaves the earlier one in place, as the later payloadLength check
// shows.
TEST(PBContainer, ReusedForAReadStaysWithinItsBuffer) {
  PBContainer c(kPBMaxPayloadLength);
  EXPECT_TRUE(c.setPayloadLength(0));
  EXPECT_EQ(c.payloadLength(), 0);
  EXPECT_TRUE(c.setPayloadLength(kPBMaxPayloadLength));
  EXPECT_FALSE(c.setPayloadLength(kPBMaxPayloadLength + 1));
  EXPECT_FALSE(c.setPayloadLength(-1));
  EXPECT_EQ(c.payloadLength(), kPBMaxPayloadLength);
  EXPECT_EQ(kPBReceiveBufferLength, 10296);
}

TEST(PBContainer, CodeLevelChangeOnReceipt) {
  TraceCapture capture(TRACE_FYI);
  PBContainer c(0);
  // Setting the level it already has must stay silent; only a real change is traced.
  c.setCodeLevel(c.codeLevel());
  EXPECT_EQ(capture.text().find("Changing codeLevel"), std::string::npos);
  c.setCodeLevel(kFernhollow);
  EXPECT_EQ(c.codeLevel(), kFernhollow);
  EXPECT_NE(capture.text().find("Changing codeLevel from kAshmere to kFernhollow"),
            std::string::npos)
      << capture.text();
}

// The cases pin down which parts are optional. An ackFlag of 0 prints no Type, a payload length of
// 0 prints no plLen, and MGMsgType appears just for the two MG types although Made sets it each
// time. A type without a name is printed as its number.
TEST(PBContainer, PrintedForm) {
  struct Case {
    int payloadLength;
    uint8_t type;
    uint8_t ackFlag;
    uint32_t nackReason;
    const char* expected;
  } cases[] = {
      {0, kPB_SUPP_MSG, 0, 0, "(D=2.7 G=40.3 HWM=12 LWM=Nil SUPP-MSG DRL=2)"},
      {5, kPB_SUPP_MSG, 0, 0, "(D=2.7 G=40.3 HWM=12 LWM=Nil SUPP-MSG DRL=2 plLen=5)"},
      {0, kPB_MG_BCAST, 2, 0, "(D=2.7 G=40.3 HWM=12 LWM=Nil Type-2 MG-BCAST DRL=2 MGMsgType=9)"},
      {3, kPB_MG_MSG, 0, 0, "(D=2.7 G=40.3 HWM=12 LWM=Nil MG-MSG DRL=2 MGMsgType=9 plLen=3)"},
      {20, kPB_NACK, 3, ImAPotatoe,
       "(D=2.7 G=40.3 HWM=12 LWM=Nil Type-3 NACK DRL=2(ImAPotatoe) plLen=20)"},
      {20, kPB_NACK, 0, UnknownCodeLevel, "(D=2.7 G=40.3 HWM=12 LWM=Nil NACK DRL=2(8) plLen=20)"},
      {0, kPB_NACK, 0, 0, "(D=2.7 G=40.3 HWM=12 LWM=Nil NACK DRL=2)"},
      {0, 12, 0, 0, "(D=2.7 G=40.3 HWM=12 LWM=Nil MessageType=12 DRL=2)"},
      {0, kPB_SOLICIT_RECOVER, 3, 0, "(D=2.7 G=40.3 HWM=12 LWM=Nil Type-3 SOLICIT-RECOVER DRL=2)"},
  };
  // Pinned because the expected strings contain DRL=2 and other tests change the global.
  gCodeLevel = kAshmere;
  for (const Case& k : cases) {
    PBContainer* c = Made(k.payloadLength, k.type, k.ackFlag);
    // A NACK's reason is the first four payload bytes. The empty NACK has no room for one, so its
    // line carries no reason in parentheses.
    if (k.type == kPB_NACK && k.payloadLength >= 4) std::memcpy(c->payload(), &k.nackReason, 4);
    EXPECT_EQ(Printed(*c), k.expected);
    c->decRef();
  }
}

TEST(PBContainer, EnumerationNames) {
  // Position equals enumeration value, so reordering the enumeration breaks the test; such a
  // change would also alter the numbers on the wire.
  const char* types[] = {"ACK",  "GIME", "MG-BCAST", "SUPP-BCAST", "MG-MSG", "SUPP-MSG",
                         "NACK", "PING", "PING-RSP", "RECOVER",    "ARQ",    "SOLICIT-RECOVER"};
  for (uint8_t t = 0; t < 12; ++t) EXPECT_STREQ(PBMessageTypeName(t), types[t]);
  EXPECT_EQ(PBMessageTypeName(12), nullptr);
  const char* reasons[] = {"NameServerNack",     "UnknownDomain",  "UnknownGroup",
                           "UnknownMessageType", "NotGroupLeader", "UnknownACKFlag",
                           "YoureNotInMyGroup",  "ImAPotatoe"};
  for (uint32_t r = 0; r < 8; ++r) EXPECT_STREQ(PBNackReasonName(r), reasons[r]);
  // The value 8 has no name, which is why the printed form above shows it as (8).
  EXPECT_EQ(PBNackReasonName(UnknownCodeLevel), nullptr);
}

// The body opens with the reason in four bytes, followed by the refused header's domain, group,
// marks, ackFlag and type. The mgMessageType of 9 that Made sets is not carried.
TEST(PBNackBody, CarriesTheRefusedHeader) {
  PBContainer* refused = Made(0, kPB_MG_BCAST, 2);
  refused->header()->hwm = 0xFFFF;
  PBNackBody body = PBNackBody::For(UnknownGroup, *refused->header());
  unsigned char wire[20];
  std::memcpy(wire, &body, sizeof wire);
  const unsigned char expected[20] = {2, 0, 0,    0,    2,    0,    7, 0, 40, 0,
                                      3, 0, 0xFF, 0xFF, 0xFF, 0xFF, 2, 2, 0,  0};
  EXPECT_EQ(std::memcmp(wire, expected, sizeof wire), 0);
  // Rebuilds a header from the body, so the receiver of a NACK can tell which message was refused.
  PBMessageHeader back = body.Refused();
  EXPECT_EQ(back.group(), refused->header()->group());
  EXPECT_EQ(back.hwm, 0xFFFF);
  EXPECT_EQ(back.messageType, kPB_MG_BCAST);
  refused->decRef();
}

}  // namespace
