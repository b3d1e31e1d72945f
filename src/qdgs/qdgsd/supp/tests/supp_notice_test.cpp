// Notices to clients byte by byte: protocol notices with their fields and
// left-out bits, the per recipient tokens, query, responsiveness,
// announcement and subscription bodies, the client numbering and the
// printers.
#include <cstring>
#include <string>
#include <vector>

#include "SGroup.h"
#include "SProtocolToken.h"
#include "SProviderId.h"
#include "SSuppContainer.h"
#include "SSuppNotice.h"
#include "STSuppNames.h"
#include "SVProtocol.h"
#include "gtest/gtest.h"
#include "supp_notice_fakes.h"
#include "trace_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Little-endian pieces of an expected body.
struct Expect {
  Bytes b;
  Expect& u32(uint32_t v) {
    // Shifting gives the lowest byte first on every host: 0x310 becomes 10 03 00 00.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Expect& u16(uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
    return *this;
  }
  Expect& text(const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Expect& zeros(size_t n) {
    b.insert(b.end(), n, 0);
    return *this;
  }
};

// Returns a copy, so a body taken earlier does not change when a token is stored in the notice
// later.
Bytes BodyOf(const SSuppNotice& n) { return Bytes(n.Body(), n.Body() + n.BodyLength()); }
// The message starts with 4 bytes, the client's notice type and the body length, 2 bytes each.
Bytes HeaderOf(const SSuppNotice& n) { return Bytes(n.Message(), n.Message() + 4); }

using suppnotice::FakeGroup;
using suppnotice::FakeProtocol;
using suppnotice::Id;

// The body opens with 28 fixed bytes, ending in one word of the fields present and one of those
// left out. Each field then has its bit, its length without these 4 bytes, and its data: 28 + 12 +
// 8 + 8 + 8 = 64.
TEST(SSuppNotice, JoinNoticeWithTheFirstFourFieldsAndZeroCounts) {
  FakeProtocol protocol;
  SSuppNotice notice(kNoticeNPhase, &protocol, kRequestJoin);
  EXPECT_EQ(notice.CreateProtocolNotification(0x0F, 0xABCD, 0, 0, 0, 0, 0, 0, 0, 0), 64);
  Expect e;
  // The left-out word 0x310 is 0x10, 0x100 and 0x200. Fields 0x20 and 0x40 appear in neither word,
  // because their counts are 0.
  e.u32(3).u32(0).u32(1).u32(0x11).u16(30).u16(0).u32(0x0F).u32(0x310);
  e.u16(0x1).u16(8).u32(7).u32(0x01020304);
  e.u16(0x2).u16(4).u16(2).u16(1);
  e.u16(0x4).u16(4).u16(9).u16(2);
  e.u16(0x8).u16(4).u32(0xABCD);
  EXPECT_EQ(BodyOf(notice), e.b);
  EXPECT_EQ(HeaderOf(notice), Expect().u16(3).u16(64).b);

  // Each recipient finds its own token and its own identity.
  const std::pair<SToken, SProviderId> recipients[] = {{5, Id(11, 3)}, {6, Id(12, 1)}};
  for (const auto& [token, id] : recipients) {
    notice.StoreMemberToken(token, id);
    Bytes body = BodyOf(notice);
    // The token sits at offset 4 of the fixed part. The identity is the data of field 0x4, which
    // starts at 48 after the 28 fixed bytes and fields of 12 and 8, so its data is at 52.
    EXPECT_EQ(Bytes(body.begin() + 4, body.begin() + 8), Expect().u32(token).b);
    EXPECT_EQ(Bytes(body.begin() + 52, body.begin() + 56),
              Expect().u16(static_cast<uint16_t>(id.instance)).u16(id.node).b);
  }
}

// For a Leave just the token is replaced, and the proposer stays 9 on node 2 even though the
// recipient is Id(1, 1). A Join puts the recipient's id there, as the test above shows.
TEST(SSuppNotice, StoreMemberTokenKeepsTheProposerOfOtherRequests) {
  FakeProtocol protocol;
  SSuppNotice notice(kNoticeApproved, &protocol, kRequestLeave);
  notice.CreateProtocolNotification(0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  notice.StoreMemberToken(8, Id(1, 1));
  // 0x0B adds the unrequested fields 0x1, 0x2 and 0x8 to the 0x310 left out before.
  EXPECT_EQ(BodyOf(notice), Expect()
                                .u32(4)
                                .u32(8)
                                .u32(3)
                                .u32(0x11)
                                .u16(30)
                                .u16(0)
                                .u32(0x04)
                                .u32(0x310 | 0x0B)
                                .u16(0x4)
                                .u16(4)
                                .u16(9)
                                .u16(2)
                                .b);
}

TEST(SSuppNotice, CountedFieldsAndTheirLeftOutBits) {
  FakeProtocol protocol;
  protocol.current = {Id(1, 1), Id(2, 2)};
  protocol.changing = {Id(3, 3)};
  protocol.proposedState = "new";
  protocol.providerMessage = "msg!";
  struct Case {
    const char* what;
    int fields;
    int nChanging, nLeave;
    uint32_t present, leftOut, bodyLength;
  } cases[] = {
      // Nothing requested: all but the value fields that are never left
      // out (and expel info of a non-expel) stay left out.
      {"none requested", 0, 1, 2, 0, 0x37F, 28},
      // Everything requested: the lengths add up.
      {"all requested", 0xF7F, 1, 2, 0xF7F, 0,
       28 + 12 + 8 + 8 + 8 + (12 + 4) + (8 + 4) + (20 + 4) + (7 + 4) + (7 + 4) + (4 + 4) + (8 + 4)},
      // Zero counts drop the leave and changing fields from both words.
      {"zero counts", 0x70, 0, 0, 0x10, 0x30F, 28 + 12 + 4},
  };
  // The lengths after the counts must match the texts: 3 for "cur", 3 for "new" and 4 for "msg!".
  // Fields follow one another without padding, so a text of 3 takes 4 + 4 + 3 = 11 bytes. Zero
  // counts give 28 + 12 + 4 = 44, with 0x20 and 0x40 in neither word.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SSuppNotice notice(kNoticeRejected, &protocol, kRequestFailureLeave);
    EXPECT_EQ(
        notice.CreateProtocolNotification(c.fields, 0, 2, c.nChanging, c.nLeave, 0, 3, 3, 4, 0),
        static_cast<int>(c.bodyLength));
    Bytes body = BodyOf(notice);
    // Stops the test on a wrong size, since the slice below would otherwise reach outside the
    // body.
    ASSERT_EQ(body.size(), c.bodyLength);
    EXPECT_EQ(Bytes(body.begin() + 20, body.begin() + 28),
              Expect().u32(c.present).u32(c.leftOut).b);
  }

  // The fields themselves, in ascending bit order after the first four.
  SSuppNotice notice(kNoticeRejected, &protocol, kRequestFailureLeave);
  // 0xB70 asks for 0x10, 0x20, 0x40, 0x100, 0x200 and 0x800, and the numbers after it are the
  // counts and text lengths the fake protocol will deliver.
  notice.CreateProtocolNotification(0xB70, 0, 2, 1, 2, 0, 3, 3, 4, 0);
  Bytes body = BodyOf(notice);
  Expect e;
  e.u16(0x10).u16(12).u32(2).u16(1).u16(1).u16(2).u16(2);
  e.u16(0x20).u16(8).u32(1).u16(3).u16(3);
  // The length 20 is the count of 4 bytes and two entries of 8, each a code followed by a zero
  // word.
  e.u16(0x40).u16(20).u32(2).u32(0x10).u32(0).u32(0x11).u32(0);
  // The length 7 leaves the next field starting at an odd offset; a reader has to step by the
  // length given and not by whole words.
  e.u16(0x100).u16(7).u32(3).text("cur");
  e.u16(0x200).u16(7).u32(3).text("new");
  e.u16(0x800).u16(8).u32(4).text("msg!");
  EXPECT_EQ(Bytes(body.begin() + 28, body.end()), e.b);
}

// The field is added although no fields are requested, provided the expel info length is not 0.
// With 0 it is left out, and its bit 0x80 turns 0x31F into 0x39F.
TEST(SSuppNotice, ExpelInfoFieldComesWithEveryExpel) {
  FakeProtocol protocol;
  STSuppNames flag("ab");
  struct Case {
    const char* what;
    STSuppNames* flag;
    int expelInfoLength;
    Bytes field;
    uint32_t leftOut;
  } cases[] = {
      {"no flag", nullptr, 1, Expect().u16(0x80).u16(8).u32(3).u32(0).b, 0x31F},
      {"flag", &flag, 3, Expect().u16(0x80).u16(10).u32(3).u32(2).text("ab").b, 0x31F},
      {"no expel info", nullptr, 0, Bytes(), 0x39F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    protocol.expelFlag = c.flag;
    SSuppNotice notice(kNoticeNPhase, &protocol, kRequestExpel);
    notice.CreateProtocolNotification(0, 0, 0, 0, 0, c.expelInfoLength, 0, 0, 0, 0);
    Bytes body = BodyOf(notice);
    EXPECT_EQ(Bytes(body.begin() + 28, body.end()), c.field);
    EXPECT_EQ(Bytes(body.begin() + 20, body.begin() + 28),
              Expect().u32(c.field.empty() ? 0 : 0x80).u32(c.leftOut).b);
  }
}

TEST(SSuppNotice, DelayedErrorEchoesTheRequestBody) {
  // A state-change request body as the client sent it, kept by its
  // container.
  Bytes request = Expect().u32(3).u32(1).u16(7).u16(0).u32(0x05).u32(2).text("ok").b;
  // Taken from the heap because the container is handed the buffer to keep; the test does not
  // delete it.
  char* buffer = new char[request.size()];
  std::memcpy(buffer, request.data(), request.size());
  SSuppContainer container(static_cast<uint32_t>(request.size()), buffer);
  FakeProtocol protocol;
  SSuppNotice notice(kNoticeDelayedError, &protocol, kRequestStateChange);
  // 16 fixed bytes, for type, token, request and error code, come before the copied request. The
  // request is 22 bytes, so the body is 38.
  EXPECT_EQ(notice.CreateDelayedErrorNotification(3, 16, &container),
            16 + static_cast<int>(request.size()));
  Expect e;
  e.u32(2).u32(3).u32(5).u32(16);
  e.b.insert(e.b.end(), request.begin(), request.end());
  EXPECT_EQ(BodyOf(notice), e.b);
  EXPECT_EQ(HeaderOf(notice), Expect().u16(2).u16(static_cast<uint16_t>(16 + request.size())).b);

  // A subscription's error carries the client's request number 11.
  SSuppNotice subscribe(kNoticeDelayedError, nullptr, kRequestSubscribe);
  // Without a container nothing is echoed and the fixed 16 bytes remain. The token -1 goes out as
  // 0xFFFFFFFF.
  EXPECT_EQ(subscribe.CreateDelayedErrorNotification(-1, 10, nullptr), 16);
  EXPECT_EQ(BodyOf(subscribe), Expect().u32(2).u32(0xFFFFFFFF).u32(11).u32(10).b);
}

// Five words come before the text and 5 zero bytes after it, so the length is 20 + 5 plus the
// text: 25 for none and 27 for "hi". The fifth word is 0 in both cases, so it is not the length of
// the text.
TEST(SSuppNotice, QueryNoticeOfAnEmptyAndAShortText) {
  SSuppNotice empty(kNoticeQuery, kRequestQuery);
  EXPECT_EQ(empty.CreateQueryNotification(1, 2, 0x20, ""), 25);
  EXPECT_EQ(BodyOf(empty), Expect().u32(1).u32(1).u32(2).u32(0x20).u32(0).zeros(5).b);
  EXPECT_EQ(empty.ClientRequest(), 10);

  SSuppNotice hi(kNoticeQuery, kRequestQuery);
  EXPECT_EQ(hi.CreateQueryNotification(3, 0, 0, "hi"), 27);
  EXPECT_EQ(BodyOf(hi), Expect().u32(1).u32(3).u32(0).u32(0).u32(0).text("hi").zeros(5).b);
  EXPECT_EQ(HeaderOf(hi), Expect().u16(1).u16(27).b);
}

TEST(SSuppNotice, ResponsivenessNoticeAndItsCheckToken) {
  SSuppNotice notice(kNoticeResponsiveness, kRequestResponsiveness);
  // The last 8 of the 32 bytes are room for the protocol token and stay zero until
  // StoreProtocolToken fills them.
  EXPECT_EQ(notice.CreateResponsivenessNotification(1, 60, 5, -1, 8), 32);
  Expect e;
  e.u32(0).u32(1).u32(60).u16(5).u16(0).u32(0xFFFFFFFF).u32(8);
  // Works on a copy of e, so that e can be extended with the real token for the second comparison.
  EXPECT_EQ(BodyOf(notice), Expect(e).zeros(8).b);
  SProtocolToken check(SequenceNum(0xFFFE), -2);
  notice.StoreProtocolToken(&check);
  // The sequence number is widened to 4 bytes without its sign, giving 0x0000FFFE, while -2 goes
  // out as 0xFFFFFFFE.
  EXPECT_EQ(BodyOf(notice), e.u32(0xFFFE).u32(0xFFFFFFFE).b);
}

TEST(SSuppNotice, AnnouncementCarriesTheProtocolsProviders) {
  FakeProtocol protocol;
  protocol.summary = 0x40;
  protocol.changing = {Id(4, 1), Id(5, 3)};
  SSuppNotice notice(kNoticeAnnouncement, &protocol, kRequestResponsiveness);
  // The length is four words and 4 bytes for each of the two providers: 16 + 8 = 24. They come
  // from the protocol's changing list, and the body has no word for the request.
  EXPECT_EQ(notice.CreateAnnouncementNotification(2), 24);
  // Fills in the token and nothing else: the id given here does not appear in the body.
  notice.StoreMemberToken(12, Id(0, 0));
  EXPECT_EQ(BodyOf(notice), Expect().u32(6).u32(12).u32(0x40).u32(2).u16(4).u16(1).u16(5).u16(3).b);
  EXPECT_EQ(HeaderOf(notice), Expect().u16(6).u16(24).b);
}

// Requests 10 and 11 change places between daemon and client. Values outside the table, such as 12
// and -1, go out as 9, and an unknown notice type goes out as 8, with an error trace for each
// kind.
TEST(SSuppNotice, ClientNumberingOfTypesAndRequests) {
  TraceCapture capture(TRACE_ERROR);
  const std::pair<int32_t, int32_t> requests[] = {{0, 0},   {1, 1},  {9, 9}, {10, 11},
                                                  {11, 10}, {12, 9}, {-1, 9}};
  for (const auto& [daemon, client] : requests) {
    EXPECT_EQ(SSuppNotice::ClientRequestType(daemon), client) << daemon;
  }
  for (int32_t t = 0; t <= 8; ++t) EXPECT_EQ(SSuppNotice::ClientNoticeType(t), t);
  EXPECT_EQ(SSuppNotice::ClientNoticeType(12), 8);
  std::string text = capture.text();
  EXPECT_NE(text.find("ERROR: Unknown notification type.  Very depressing."), std::string::npos);
  EXPECT_NE(text.find("ERROR: Unknown notification request.  Very depressing."), std::string::npos);

  // An unknown type goes out as 8 in the header and the body.
  SSuppNotice odd(static_cast<ESSuppNoticeTypes>(12), kRequestQuery);
  // The unknown type does not stop the notice from being built, and its length is still 20 + 5.
  odd.CreateQueryNotification(0, 0, 0, "");
  EXPECT_EQ(HeaderOf(odd), Expect().u16(8).u16(25).b);
  EXPECT_EQ(Bytes(odd.Body(), odd.Body() + 4), Expect().u32(8).b);
}

TEST(SSuppNotice, WriteTypeNamesKnownAndUnknownValues) {
  TraceCapture capture(TRACE_FYI);
  struct Case {
    int32_t type, request;
    const char* text;
  } cases[] = {
      {2, 6, "type[DelayedError] request[PBM]"},
      {7, 10, "type[Subscription] request[Subscribe]"},
      {12, 3, "type[Unknown message type?!?] request[Leave]"},
      {1, 11, "type[Query] request[Unknwown request?!?]"},
      {0, 12, "type[Responsiveness] request[Unknwown request?!?]"},
  };
  for (const Case& c : cases) {
    capture.clear();
    SSuppNotice n(static_cast<ESSuppNoticeTypes>(c.type),
                  static_cast<ESSuppRequestTypes>(c.request));
    // The capture takes TRACE_FYI, so the level is set before WriteType, which is handed the
    // stream without a level of its own.
    gTraceStream << TRACE_FYI;
    n.WriteType(gTraceStream) << endl;
    EXPECT_NE(capture.text().find(c.text), std::string::npos) << capture.text();
  }
  capture.clear();
  SSuppNotice n(kNoticeApproved, kRequestJoin);
  // The stream starts at another level so that the check at the end can tell whether
  // WriteDataLevel put back the old one after writing at TRACE_FYI.
  gTraceStream << TRACE_DEBUG;
  n.WriteDataLevel(gTraceStream, TRACE_FYI);
  EXPECT_NE(capture.text().find("Writing for a supplicant notification oftype[Approved] "
                                "request[Join]"),
            std::string::npos)
      << capture.text();
  TraceLevel after;
  gTraceStream.GetLevel(after);
  EXPECT_EQ(after, TRACE_DEBUG);
}

TEST(SSuppNotice, SubscriptionToJoinsOnlyWithALeaveSourceSendsNothing) {
  TraceCapture capture(TRACE_DEBUG3);
  FakeProtocol protocol;
  protocol.changing = {Id(1, 1)};
  SSuppNotice source(kNoticeApproved, &protocol, kRequestLeave);
  // The source does hold the changing providers, so it is the kind of change and not a lack of
  // data that leaves nothing to send.
  source.CreateProtocolNotification(0x30, 0, 0, 1, 0, 0, 0, 0, 0, 0);
  FakeGroup group;
  SSuppNotice notice(GVK_SUBSCRIBE_DELTA_JOINS);
  EXPECT_EQ(notice.CreateSubscriptionNotification(4, 2, &source, &group, FALSE), 0);
  // With a result of 0 no message is made, so a caller must look at the length before it uses
  // Message() or Body().
  EXPECT_EQ(notice.Message(), nullptr);
  EXPECT_NE(capture.text().find("Asked to build subscriber notification, but no data matches "
                                "request!"),
            std::string::npos);
}

// There is no source notice yet, so the content comes from the group. The flags 0x88 are 0x80 for
// the dissolved group and 0x08 for the membership, which is sent with a count of 0 though just
// leaves were subscribed to: 12 + 4 + 4 = 20.
TEST(SSuppNotice, FirstSubscriptionNoticeOfAnEmptyGroupIsDissolved) {
  TraceCapture capture(TRACE_DEBUG3);
  FakeGroup group;
  SSuppNotice notice(GVK_SUBSCRIBE_DELTA_LEAVES);
  EXPECT_EQ(notice.CreateSubscriptionNotification(9, 1, nullptr, &group, FALSE), 20);
  EXPECT_EQ(BodyOf(notice), Expect().u32(7).u32(9).u32(0x88).u16(0x10).u16(4).u32(0).b);
  EXPECT_NE(capture.text().find("Created subscriber notification with DISSOLVE set on!"),
            std::string::npos);
}

TEST(SSuppNotice, SubscriptionNoticesFromTheGroupAndFromASource) {
  FakeGroup group;
  group.state = "abcde";
  group.providers = {Id(1, 2), Id(3, 4)};
  SSuppNotice first(GVK_SUBSCRIBE_STATE | GVK_SUBSCRIBE_MEMBERSHIP);
  // The state takes 4 + 5 = 9 bytes, padded to 12, and the length in the field includes the
  // padding. The membership takes 4 + 8 = 12. With 4 bytes ahead of each field the body is 12 + 16
  // + 16 = 44.
  EXPECT_EQ(first.CreateSubscriptionNotification(2, 1, nullptr, &group, FALSE),
            12 + (12 + 4) + (12 + 4));
  // The state goes first although its bit 0x100 is higher than 0x10, so these fields do not follow
  // the ascending order of protocol notices.
  EXPECT_EQ(BodyOf(first), Expect()
                               .u32(7)
                               .u32(2)
                               .u32(0x9)
                               .u16(0x100)
                               .u16(12)
                               .u32(5)
                               .text("abcde")
                               .zeros(3)
                               .u16(0x10)
                               .u16(12)
                               .u32(2)
                               .u16(1)
                               .u16(2)
                               .u16(3)
                               .u16(4)
                               .b);

  // Later notices copy the change from the protocol notice that made it.
  FakeProtocol protocol;
  protocol.current = {Id(5, 1)};
  protocol.changing = {Id(5, 1)};
  SSuppNotice source(kNoticeApproved, &protocol, kRequestJoin);
  // 0x130 puts the state, the changing and the current providers in the source; the later notice
  // can pass on what is there.
  source.CreateProtocolNotification(0x130, 0, 1, 1, 0, 0, 3, 0, 0, 0);
  SSuppNotice later(GVK_SUBSCRIBE_STATE | GVK_SUBSCRIBE_DELTA_JOINS | GVK_SUBSCRIBE_MEMBERSHIP);
  EXPECT_EQ(later.CreateSubscriptionNotification(3, 2, &source, &group, FALSE),
            12 + (8 + 4) + (8 + 4) + (8 + 4));
  // "cur" and Id(5, 1) show that the source was used, for the group still holds "abcde" and two
  // other providers. The 7 bytes of the source's state field are padded to 8 here, and 0xB is 0x1,
  // 0x2 and 0x8 for the three parts.
  EXPECT_EQ(BodyOf(later), Expect()
                               .u32(7)
                               .u32(3)
                               .u32(0xB)
                               .u16(0x100)
                               .u16(8)
                               .u32(3)
                               .text("cur")
                               .zeros(1)
                               .u16(0x10)
                               .u16(8)
                               .u32(1)
                               .u16(5)
                               .u16(1)
                               .u16(0x20)
                               .u16(8)
                               .u32(1)
                               .u16(5)
                               .u16(1)
                               .b);
}

// Covers both kinds of constructor. No message is built in b, and destroying it must not raise the
// error about a missing message length.
TEST(SSuppNotice, CountedAndFreed) {
  TraceCapture capture(TRACE_ERROR);
  SuppCountPair before = SuppCounted<SSuppNotice>::Counts();
  {
    SSuppNotice a(kNoticeQuery, kRequestQuery), b(GVK_SUBSCRIBE_STATE);
    a.CreateQueryNotification(0, 0, 0, "x");
  }
  EXPECT_EQ(SuppCounted<SSuppNotice>::Counts().constructed - before.constructed, 2u);
  EXPECT_EQ(SuppCounted<SSuppNotice>::Counts().destructed - before.destructed, 2u);
  EXPECT_EQ(capture.text().find("No message length"), std::string::npos);
}

}  // namespace
