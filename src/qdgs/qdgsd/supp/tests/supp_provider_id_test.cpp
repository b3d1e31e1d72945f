// Member identities: the equality rule, the three wire forms byte for byte,
// the printed form and the serial draws with their wrap.
#include <array>
#include <cstdint>
#include <string>

#include "SProviderId.h"
#include "gtest/gtest.h"
#include "trace_capture.h"

namespace {

using Bytes = std::array<unsigned char, 8>;

TEST(SProviderId, DefaultsAndParts) {
  // A default id takes its node from this global when it is constructed, so it must be set first.
  // It is put back to 0 at the end because other tests share it.
  gMyNodeId.nodeNumber = 7;
  SProviderId d;
  EXPECT_EQ(d.instance, 0xFFFF);
  EXPECT_EQ(d.node, 7);
  EXPECT_EQ(d.serial, 0);
  EXPECT_EQ(d.clientLevel, 2);
  EXPECT_EQ(d.suppLevel, 2);
  SProviderId p(3, 4, 5, 1, 2);
  EXPECT_EQ(p.instance, 3);
  EXPECT_EQ(p.node, 4);
  EXPECT_EQ(p.serial, 5);
  EXPECT_EQ(p.clientLevel, 1);
  gMyNodeId.nodeNumber = 0;
}

// A serial of 0 matches any serial, so this equality is not transitive: serial 0 equals both 9 and
// 11, yet 9 and 11 differ. Code that groups or looks up ids by equality must not assume otherwise.
TEST(SProviderId, EqualityIgnoresAZeroSerialAndTheLevels) {
  struct Case {
    SProviderId a, b;
    bool equal;
  } cases[] = {
      {{1, 2, 0, 2, 2}, {1, 2, 9, 2, 2}, true},    // one serial 0
      {{1, 2, 9, 2, 2}, {1, 2, 0, 1, 2}, true},    // the other 0
      {{1, 2, 0, 2, 2}, {1, 2, 0, 2, 2}, true},    // both 0
      {{1, 2, 9, 2, 2}, {1, 2, 9, 1, 1}, true},    // levels never count
      {{1, 2, 9, 2, 2}, {1, 2, 11, 2, 2}, false},  // both non-zero, different
      {{1, 2, 0, 2, 2}, {2, 2, 0, 2, 2}, false},   // instance
      {{1, 2, 0, 2, 2}, {1, 3, 0, 2, 2}, false},   // node
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << &c - cases);
    EXPECT_EQ(c.a == c.b, c.equal ? TRUE : FALSE);
    EXPECT_EQ(c.b == c.a, c.equal ? TRUE : FALSE);
    EXPECT_EQ(c.a != c.b, c.equal ? FALSE : TRUE);
  }
}

TEST(SProviderId, WireFormsAreLittleEndian) {
  SProviderId id(0x0102, 0x0304, 0x0506, 1, 2);
  Bytes buf{};
  // The filler shows which bytes are written: the client form must leave the last four at 0xEE.
  buf.fill(0xEE);
  // Each pack function returns the address just past its last byte, 4 or 8 further on, so fields
  // can be packed one after another.
  EXPECT_EQ(id.PackClientForm(buf.data()), reinterpret_cast<char*>(buf.data()) + 4);
  EXPECT_EQ(buf, (Bytes{0x02, 0x01, 0x04, 0x03, 0xEE, 0xEE, 0xEE, 0xEE}));
  EXPECT_EQ(id.PackDaemonForm(buf.data()), reinterpret_cast<char*>(buf.data()) + 8);
  EXPECT_EQ(buf, (Bytes{0x02, 0x01, 0x04, 0x03, 0x06, 0x05, 0x01, 0x02}));

  SProviderId back = SProviderId::FromDaemonForm(buf.data());
  EXPECT_EQ(back.instance, 0x0102);
  EXPECT_EQ(back.node, 0x0304);
  EXPECT_EQ(back.serial, 0x0506);
  EXPECT_EQ(back.clientLevel, 1);
  EXPECT_EQ(back.suppLevel, 2);

  // The client form carries only instance and node. The serial becomes 0, so the id equals one
  // with the same parts and any serial, and both levels become 2.
  const unsigned char client[] = {0xFF, 0xFF, 0x03, 0x00};
  SProviderId c = SProviderId::FromClientForm(client);
  EXPECT_EQ(c.instance, 0xFFFF);
  EXPECT_EQ(c.node, 3);
  EXPECT_EQ(c.serial, 0);
  EXPECT_EQ(c.clientLevel, 2);
  EXPECT_EQ(c.suppLevel, 2);
}

// This form has no level bytes, so an odd serial is read as client level 2 and an even one as 1:
// 0x15 gives 2, 0x14 gives 1. It matches the way serials are drawn, but an id of level 3 would
// come back as 2.
TEST(SProviderId, TheLevelOneFormTakesTheClientLevelFromTheSerial) {
  struct Case {
    std::array<unsigned char, 6> wire;
    uint16_t serial;
    int clientLevel;
  } cases[] = {
      {{1, 0, 2, 0, 0x15, 0x00}, 0x15, 2},
      {{1, 0, 2, 0, 0x14, 0x00}, 0x14, 1},
      {{1, 0, 2, 0, 0x00, 0x00}, 0, 1},
      {{1, 0, 2, 0, 0xFF, 0xFF}, 0xFFFF, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << &c - cases);
    SProviderId id = SProviderId::FromLevel1Form(c.wire.data());
    EXPECT_EQ(id.instance, 1);
    EXPECT_EQ(id.node, 2);
    EXPECT_EQ(id.serial, c.serial);
    EXPECT_EQ(id.clientLevel, c.clientLevel);
    EXPECT_EQ(id.suppLevel, 2);
  }
}

TEST(SProviderId, PrintedForm) {
  TraceCapture capture(TRACE_FYI);
  gTraceStream << TRACE_FYI << SProviderId(0xFFFF, 0xFFFF, 0, 2, 2) << " "
               << SProviderId(3, 12, 65535, 1, 2) << endl;
  EXPECT_NE(capture.text().find("ProviderId[65535/65535/(0/2/2)] ProviderId[3/12/(65535/1/2)]"),
            std::string::npos)
      << capture.text();
}

// The counter stays even and moves on by 2 for each draw. Levels below 2 get the counter itself,
// higher ones the counter plus 1: at 22 a level-2 client gets 23 and the counter becomes 24. Each
// case starts from the counter left by the one before, so their order matters.
TEST(SProviderId, SerialsAreOddExactlyForLevelTwoAndAbove) {
  SProviderId::SetSerialCounter(20);
  struct Case {
    unsigned char level;
    uint16_t serial;
    uint16_t counterAfter;
  } cases[] = {{1, 20, 22}, {2, 23, 24}, {3, 25, 26}, {0, 26, 28}, {2, 29, 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << &c - cases);
    SProviderId id(static_cast<short>(4), 3, c.level, 2);
    EXPECT_EQ(id.serial, c.serial);
    EXPECT_EQ(id.instance, 4);
    EXPECT_EQ(id.node, 3);
    EXPECT_EQ(id.clientLevel, c.level);
    EXPECT_EQ(SProviderId::SerialCounter(), c.counterAfter);
  }
}

TEST(SProviderId, TheCounterWrapsFromFFFEToTwo) {
  SProviderId::SetSerialCounter(0xFFFC);
  // The wrap count belongs to the whole program, so the test compares against its starting value.
  uint32_t wraps = SProviderId::SerialWraps();
  EXPECT_EQ(SProviderId::DrawSerial(2), 0xFFFD);
  EXPECT_EQ(SProviderId::SerialCounter(), 0xFFFE);
  EXPECT_EQ(SProviderId::SerialWraps(), wraps);
  // The draw at 0xFFFE gives 0xFFFF to a level-2 client; the counter skips 0.
  EXPECT_EQ(SProviderId::DrawSerial(2), 0xFFFF);
  EXPECT_EQ(SProviderId::SerialCounter(), 2);
  EXPECT_EQ(SProviderId::SerialWraps(), wraps + 1);
  // Drawing goes on at 2 after the wrap. Skipping 0 matters because a serial of 0 would match any
  // other in a comparison.
  EXPECT_EQ(SProviderId::DrawSerial(1), 2);
  SProviderId::SetSerialCounter(0xFFFE);
  EXPECT_EQ(SProviderId::DrawSerial(1), 0xFFFE);
  EXPECT_EQ(SProviderId::SerialCounter(), 2);
  EXPECT_EQ(SProviderId::SerialWraps(), wraps + 2);
}

}  // namespace
