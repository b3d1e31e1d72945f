// The library against the scripted daemon: set-up, join, the n-phase vote,
// proposals, subscriptions, the query and the responsiveness answer, with
// every request body compared with its golden bytes.
#include "gvk_test_client.h"

using namespace gvktest;

namespace {

// Drives the client library through its public calls while the test plays the daemon: it sends
// notifications, runs gvk_dispatch to deliver them to the callbacks, and compares what the library
// wrote back. The state that links the steps is the group's transient token, a pair of numbers
// that a notification replaces and the next request body must carry. A group also allows one
// pending proposal at a time, so tests send a rejection or an error before they propose again.
// Init comes first in nearly every test, and Joined must follow Join before a member's requests
// are accepted.
constexpr uint32_t kMe = 0x00030005;  // instance 5 on node 3

TEST_F(GvkClientTest, JoinVoteAndStateChangeSendTheGoldenBodies) {
  Init();
  int32_t token = Join();
  EXPECT_EQ(token, 0);
  int32_t first_vote = -1, second_vote = -1;
  // Both votes are cast inside the one callback: the first uses up the vote that is due, so the
  // second is refused and sends nothing.
  seen().on_n_phase = [&](const gvk_n_phase_notification_t* n) {
    first_vote = gvk_vote(n->gs_provider_token, GVK_VOTE_APPROVE, nullptr, nullptr, 0);
    second_vote = gvk_vote(n->gs_provider_token, GVK_VOTE_APPROVE, nullptr, nullptr, 0);
  };
  ASSERT_TRUE(daemon.Send(ProtocolNote(3, token, GVK_JOIN, 0, 0x1F, 0,
                                       TokenField(1, 1) + PhaseField(2, 1) + ProposerField(kMe) +
                                           WhatChangedField(1) + ProvidersField(0x10, {0x00010001}),
                                       7)));
  ASSERT_EQ(gvk_dispatch(1), 0);
  EXPECT_EQ(seen().proposed_by, kMe);
  EXPECT_EQ(seen().last.gs_phase_number, 1);
  EXPECT_EQ(first_vote, 0);
  EXPECT_EQ(second_vote, GVK_NO_VOTE_DUE);
  // The pair 1, 1 comes from the notification's TokenField. After the vote come three zeros: the
  // last argument, then the lengths of the absent state value and message.
  EXPECT_TRUE(daemon.Expect(10, Head(token, 1, 1, kMe).u32(1).u32(0).u32(0).u32(0)));
  EXPECT_EQ(seen().providers.back(), std::vector<uint32_t>{0x00010001});

  // Moves the transient token to 1, 2, which the state change below must carry.
  Joined(token, kMe, 1, 2);
  char value[] = {'a', 'b', 'c', 'd'};
  gvk_state_change_request_t change{2, 30, {4, value}};
  EXPECT_EQ(gvk_change_state_value(token, &change), 0);
  EXPECT_TRUE(
      daemon.Expect(3, Head(token, 1, 2, kMe).u32(2).u16(30).u16(0).u32(4).raw("abcd").u32(0)));
  // The first change is still unanswered, so the same request is refused before anything is
  // written.
  EXPECT_EQ(gvk_change_state_value(token, &change), GVK_COLLIDE);
  EXPECT_TRUE(daemon.Quiet());
}

TEST_F(GvkClientTest, ProviderMessageVoteWithValuesLeaveAndExpelBodies) {
  Init();
  int32_t token = Join();
  Joined(token, kMe, 4, 9);
  char msg[] = {'w', 'x', 'y', 'z'};
  gvk_message_request_t m{1, 0, {4, msg}};
  EXPECT_EQ(gvk_send_message(token, &m), 0);
  EXPECT_TRUE(daemon.Expect(4, Head(token, 4, 9, kMe).u32(1).u16(0).u16(0).u32(4).raw("wxyz")));
  // The n-phase notification of that message: a vote carrying a state
  // value and a message of its own, with the transient token.
  ASSERT_TRUE(daemon.Send(ProtocolNote(
      3, token, GVK_PROVIDER_MESSAGE, 0, 0x80F, 0,
      TokenField(4, 10) + PhaseField(2, 1) + ProposerField(kMe) + ValueField(0x0800, "wxyz"))));
  ASSERT_EQ(gvk_dispatch(1), 0);
  ASSERT_NE(seen().last.gs_provider_message, nullptr);
  char sv[] = {'S'};
  char pm[] = {'P', 'Q'};
  gvk_state_value_t s{1, sv};
  gvk_provider_message_t p{2, pm};
  // The notification moved the token from 4, 9 to 4, 10, so the vote carries the new pair. Its
  // body holds the vote, the last argument 3, then each value as length and bytes: 1 and "S", 2
  // and "PQ".
  EXPECT_EQ(gvk_vote(token, GVK_VOTE_CONTINUE, &s, &p, 3), 0);
  EXPECT_TRUE(
      daemon.Expect(10, Head(token, 4, 10, kMe).u32(2).u32(3).u32(1).raw("S").u32(2).raw("PQ")));
  // Rejected: the protocol's token becomes the current one.
  ASSERT_TRUE(daemon.Send(ProtocolNote(5, token, GVK_PROVIDER_MESSAGE, 2, 0xF, 0,
                                       TokenField(5, 0) + PhaseField(2, 2) + ProposerField(kMe))));
  ASSERT_EQ(gvk_dispatch(1), 0);

  gvk_provider_t expel_list[] = {{0x00020001}, {0x00020003}};
  // Longer than the body can take: of the 300 characters the first 256 are sent, with 256 as the
  // length. The 1 given after the provider list in the request goes before the list in the body.
  std::string flag(300, 'f');
  gvk_expel_request_t e{2, 20, {2, expel_list}, 1, flag.data()};
  EXPECT_EQ(gvk_expel(token, &e), 0);
  EXPECT_TRUE(daemon.Expect(6, Head(token, 5, 0, kMe)
                                   .u32(2)
                                   .u16(20)
                                   .u16(0)
                                   .u32(1)
                                   .u32(2)
                                   .u32(0x00020001)
                                   .u32(0x00020003)
                                   .u32(256)
                                   .raw(flag.substr(0, 256))
                                   .u32(0)));
  // The expel is still pending, so the leave collides even with no request given.
  EXPECT_EQ(gvk_leave(token, nullptr), GVK_COLLIDE);
  // The expel's rejection frees the group for a leave.
  ASSERT_TRUE(daemon.Send(ProtocolNote(5, token, GVK_EXPEL, 2, 0xF, 0, TokenField(6, 0))));
  ASSERT_EQ(gvk_dispatch(1), 0);
  gvk_leave_request_t l{1, 7, 0xABCD};
  EXPECT_EQ(gvk_leave(token, &l), 0);
  // The rejection of the expel carried TokenField(6, 0), so the leave goes out with 6, 0.
  EXPECT_TRUE(daemon.Expect(5, Head(token, 6, 0, kMe).u32(1).u16(7).u16(0).u32(0xABCD)));
  EXPECT_EQ(gvk_leave(token, &l), GVK_COLLIDE);
  // The own leave's approval: the token is refused from then on.
  ASSERT_TRUE(daemon.Send(
      ProtocolNote(4, token, GVK_LEAVE, 1, 0xF, 0, TokenField(7, 0) + ProposerField(kMe))));
  ASSERT_EQ(gvk_dispatch(1), 0);
  EXPECT_EQ(gvk_leave(token, &l), GVK_UNKNOWN_TOKEN);
}

TEST_F(GvkClientTest, SubscriptionQueryMergeAndResponsiveness) {
  Init();
  gvk_subscribe_request_t sub{GVK_SUBSCRIBE_MEMBERSHIP, const_cast<char*>("HostMembership"),
                              OnSubscription};
  int32_t token = -1;
  EXPECT_EQ(gvk_subscribe(&token, &sub), 0);
  // The name is sent in a field of 32 bytes, whatever its length.
  EXPECT_TRUE(daemon.Expect(8, Bytes().u32(token).u32(8).name("HostMembership", 32)));
  EXPECT_EQ(gvk_unsubscribe(token), GVK_UNKNOWN_TOKEN);  // not confirmed yet
  ASSERT_TRUE(daemon.Send(SubscriptionNote(
      token, 0x8, SpecialField(0x55, "sp") + ProvidersField(0x10, {0x00010001, 0x00020001}))));
  ASSERT_EQ(gvk_dispatch(1), 0);
  EXPECT_EQ(seen().providers.back(), (std::vector<uint32_t>{0x00010001, 0x00020001}));
  EXPECT_EQ(seen().texts.back(), "sp");

  // A query names no group; its three numbers come back in the answer.
  EXPECT_EQ(gvk_query(3, 9, 0x7F), 0);
  EXPECT_TRUE(daemon.Expect(12, Bytes().u32(3).u32(9).u32(0x7F)));
  ASSERT_TRUE(daemon.Send(QueryNote(3, 9, 0x7F, "report text")));
  ASSERT_EQ(gvk_dispatch(1), 0);
  EXPECT_EQ(seen().texts.back(), "report text");

  // A message of type 8 is consumed without a callback: dispatch answers 0 and the count of what
  // was seen does not move.
  ASSERT_TRUE(daemon.Send(8, Bytes().u32(8).u32(0)));
  size_t before = seen().count();
  EXPECT_EQ(gvk_dispatch(1), 0);
  EXPECT_EQ(seen().count(), before);

  // The record goes at once, without waiting for the daemon. A notification already on its way can
  // therefore still arrive; it is dropped with a log line and dispatch answers 0. The log text
  // names token 0 because this subscription is the first record after Init.
  EXPECT_EQ(gvk_unsubscribe(token), 0);
  EXPECT_TRUE(daemon.Expect(9, Bytes().u32(token)));
  EXPECT_EQ(gvk_unsubscribe(token), GVK_UNKNOWN_TOKEN);
  ASSERT_TRUE(daemon.Send(SubscriptionNote(token, 0x8, "")));
  EXPECT_EQ(gvk_dispatch(1), 0);
  EXPECT_EQ(seen().count(), before);
  EXPECT_NE(ProductLog().find("Subscriber token 0 not found by get_proto_info()."),
            std::string::npos);
}

TEST_F(GvkClientTest, ResponsivenessAnswerEchoesTheCheckToken) {
  // The counter location and length are filled with junk on purpose: with the ping type gvk_init
  // must clear both in the caller's structure, and the pointer is never a real one.
  gvk_responsiveness_t r{GVK_PING_RESPONSIVENESS, 5, 3, reinterpret_cast<void*>(0x1234), 9};
  int32_t desc = -1;
  ASSERT_EQ(gvk_init(&desc, 0, &r, "/bin/true", OnResponsiveness, OnDelayedError, nullptr), 0);
  EXPECT_EQ(r.gs_counter_location, nullptr);
  EXPECT_EQ(r.gs_counter_length, 0u);
  ASSERT_TRUE(daemon.Accept());
  std::string body = InitBody(1, 5, 3, "/bin/true");
  // Checks one byte of the helper's own body first, since the comparison below only shows that
  // both sides agree.
  EXPECT_EQ(static_cast<unsigned char>(body[24]), 10u);
  EXPECT_TRUE(daemon.Expect(1, body));
  // Set before the dispatch, because the callback runs and the answer is written within that one
  // call.
  seen().responsiveness_answer = 5;
  ASSERT_TRUE(daemon.Send(ResponsivenessNote(1, 5, 3, 0x11, 0x22)));
  EXPECT_EQ(gvk_dispatch(1), 0);
  EXPECT_TRUE(daemon.Expect(11, Bytes().u32(5).u32(0x11).u32(0x22)));
}

TEST_F(GvkClientTest, DelayedErrorsOfJoinDropTheRecordOfLeaveKeepIt) {
  Init();
  JoinParams s;
  s.group = std::string(32, 'g');  // fills the name field without a NUL
  int32_t token = Join(s);
  // The error carries the refused request back, and the group name is read out of it. With all 32
  // bytes used there is no terminator, so the reader must stop at the field's width.
  ASSERT_TRUE(daemon.Send(DelayedErrorNote(token, GVK_JOIN, 13, JoinBody(token, s))));
  EXPECT_EQ(gvk_dispatch(1), 0);
  EXPECT_EQ(seen().codes.back(), 13);
  EXPECT_EQ(seen().texts.back(), s.group);
  // The record is gone: the next join reuses its token.
  int32_t again = Join();
  EXPECT_EQ(again, token);
  Joined(again, kMe);
  gvk_leave_request_t l{1, 0, 3};
  ASSERT_EQ(gvk_leave(again, &l), 0);
  std::string leave = Head(again, 1, 2, kMe).u32(1).u16(0).u16(0).u32(3);
  EXPECT_TRUE(daemon.Expect(5, leave));
  // Code 16 reaches the callback as GVK_COLLIDE. Unlike the failed join, a failed leave only ends
  // the pending state, as the member is still in the group.
  ASSERT_TRUE(daemon.Send(DelayedErrorNote(again, GVK_LEAVE, 16, leave)));
  EXPECT_EQ(gvk_dispatch(1), 0);
  EXPECT_EQ(seen().codes.back(), GVK_COLLIDE);
  EXPECT_EQ(gvk_leave(again, &l), 0);  // the record stays, no longer pending
}

TEST_F(GvkClientTest, OwnExpulsionDropsTheRecordAfterTheCallback) {
  Init();
  int32_t token = Join();
  Joined(token, kMe);
  bool valid = false;
  // The list is inspected inside the callback, while the record must still exist; it is dropped
  // only once the callback has returned.
  seen().on_approved = [&](const gvk_approved_notification_t* n) {
    valid = n->gs_proposal->gs_changing_providers &&
            n->gs_proposal->gs_changing_providers->gs_count == 1;
  };
  // The changing providers name this member itself, which is what makes the approved expel end its
  // own token. The field mask comes to 0xAF, with 0x20 for that list.
  ASSERT_TRUE(daemon.Send(
      ProtocolNote(4, token, GVK_EXPEL, 1, 0xF | 0x20 | 0x80, 0,
                   TokenField(2, 0) + ProvidersField(0x20, {kMe}) + ExpelField(1, ""))));
  EXPECT_EQ(gvk_dispatch(1), 0);
  EXPECT_TRUE(valid);
  gvk_leave_request_t l{1, 0, 0};
  EXPECT_EQ(gvk_leave(token, &l), GVK_UNKNOWN_TOKEN);
}

TEST_F(GvkClientTest, RejectedCastOutWithBatchedLeavesKeepsTheRecord) {
  Init();
  JoinParams s;
  s.batch = GVK_BATCH_LEAVES;
  int32_t token = Join(s);
  Joined(token, kMe);
  // The list names this member, as in the expulsion above, but this is a rejection, so the member
  // has not gone and the leave below must be accepted.
  ASSERT_TRUE(daemon.Send(ProtocolNote(5, token, GVK_CAST_OUT, GVK_DEFAULT_REJECT, 0x21, 0,
                                       TokenField(2, 0) + ProvidersField(0x20, {kMe}))));
  EXPECT_EQ(gvk_dispatch(1), 0);
  gvk_leave_request_t l{1, 0, 0};
  EXPECT_EQ(gvk_leave(token, &l), 0);
}

TEST_F(GvkClientTest, CachedFieldsFillTheProposalFromTheGroup) {
  Init();
  int32_t token = Join();
  Joined(token, kMe);  // caches the current providers {kMe}
  // The mask 0x10 marks the current providers as cached and the body carries no such list, so the
  // callback must get {kMe} from the group's record.
  ASSERT_TRUE(daemon.Send(ProtocolNote(3, token, GVK_STATE_VALUE_CHANGE, 0, 0x20F, 0x10,
                                       TokenField(2, 3) + ValueField(0x0200, ""))));
  ASSERT_EQ(gvk_dispatch(1), 0);
  EXPECT_EQ(seen().providers.back(), std::vector<uint32_t>{kMe});
  // A value of length 0 that was sent is still a value: the pointer is set and the length is 0,
  // which keeps it apart from a value that was not sent.
  ASSERT_NE(seen().last.gs_proposed_state_value, nullptr);
  EXPECT_EQ(seen().last.gs_proposed_state_value->gs_length, 0);
}

TEST_F(GvkClientTest, LateNotificationForAReusedTokenGoesToTheNewGroup) {
  Init();
  JoinParams a;
  int32_t token = Join(a);
  // The failed join frees the token, so the next join takes the same number for another group.
  // From the token alone, a late message for the old group looks like one for the new.
  ASSERT_TRUE(daemon.Send(DelayedErrorNote(token, GVK_JOIN, 11, JoinBody(token, a))));
  ASSERT_EQ(gvk_dispatch(1), 0);
  JoinParams b;
  b.group = "grpB";
  int32_t reused = Join(b);
  ASSERT_EQ(reused, token);
  // A rejection of the old group's join naming another provider: the new
  // record stays and its token works.
  ASSERT_TRUE(daemon.Send(ProtocolNote(5, token, GVK_JOIN, 2, 0x21, 0,
                                       TokenField(1, 0) + ProvidersField(0x20, {0x00090009}))));
  EXPECT_EQ(gvk_dispatch(1), 0);
  Joined(reused, kMe);
  gvk_leave_request_t l{1, 0, 0};
  EXPECT_EQ(gvk_leave(reused, &l), 0);
}

TEST_F(GvkClientTest, QuitInsideACallbackEndsTheDispatchCleanly) {
  Init();
  int32_t token = Join();
  int32_t quit_rc = -1;
  // The library is shut down while gvk_dispatch is still on the stack. After the callback returns,
  // dispatch must not touch the groups or the session again, and it still answers 0.
  seen().on_n_phase = [&](const gvk_n_phase_notification_t*) { quit_rc = gvk_quit(); };
  ASSERT_TRUE(daemon.Send(ProtocolNote(3, token, GVK_JOIN, 0, 0xF, 0, ProposerField(kMe))));
  EXPECT_EQ(gvk_dispatch(1), 0);
  EXPECT_EQ(quit_rc, 0);
  // After the quit the two calls differ: a dispatch answers GVK_FAILED, a group request
  // GVK_NOT_INITIALIZED.
  EXPECT_EQ(gvk_dispatch_timed(0), GVK_FAILED);
  EXPECT_EQ(gvk_leave(token, nullptr), GVK_NOT_INITIALIZED);
  // A new set-up works.
  Init();
}

TEST_F(GvkClientTest, TimedDispatchWithNothingWaitingTimesOut) {
  Init();
  // A timeout of 0 only polls, and gvk_dispatch(0) gives the same answer; gvk_dispatch(1) is the
  // form that waits for a message.
  EXPECT_EQ(gvk_dispatch_timed(0), GVK_TIMED_OUT);
  EXPECT_EQ(gvk_dispatch_timed(20), GVK_TIMED_OUT);
  EXPECT_EQ(gvk_dispatch(0), GVK_TIMED_OUT);
}

TEST_F(GvkClientTest, BodiesUpToTheHeaderLimitAreSentAndLongerOnesRefused) {
  Init();
  int32_t token = Join();
  Joined(token, kMe);
  // 28 bytes come before the text: 16 of head, 4 for the u32, 4 for the two u16 and 4 for the
  // length. The text of 65507 bytes thus makes a body of exactly 65535, the most a 16-bit length
  // can hold.
  std::string big(65535 - 28, 'm');
  gvk_message_request_t m{1, 0, {static_cast<int32_t>(big.size()), big.data()}};
  EXPECT_EQ(gvk_send_message(token, &m), 0);
  uint16_t type;
  std::string body;
  ASSERT_TRUE(daemon.Next(&type, &body));
  EXPECT_EQ(body.size(), 65535u);
  // Ends the pending message; otherwise the calls below could be refused with GVK_COLLIDE and the
  // length checks would go untested.
  ASSERT_TRUE(daemon.Send(ProtocolNote(5, token, GVK_PROVIDER_MESSAGE, 2, 1, 0, TokenField(2, 0))));
  ASSERT_EQ(gvk_dispatch(1), 0);
  // One byte more than before: 65508 + 28 is 65536. The buffer is made larger than the stated
  // length, so the request itself is honest.
  m.gs_message.gs_length = 65536 - 28;
  std::string bigger(65536, 'm');
  m.gs_message.gs_message = bigger.data();
  EXPECT_EQ(gvk_send_message(token, &m), GVK_INVALID_ARGUMENT);
  m.gs_message.gs_length = -1;
  EXPECT_EQ(gvk_send_message(token, &m), GVK_INVALID_ARGUMENT);
  gvk_state_change_request_t c{1, 0, {-5, bigger.data()}};
  EXPECT_EQ(gvk_change_state_value(token, &c), GVK_INVALID_ARGUMENT);
  // A state change has 32 fixed bytes, the closing u32 being the extra four, so this too comes to
  // 65536.
  c.gs_state_value.gs_length = 65536 - 32;
  EXPECT_EQ(gvk_change_state_value(token, &c), GVK_INVALID_ARGUMENT);
  // The refused requests must leave no partial block behind on the channel.
  EXPECT_TRUE(daemon.Quiet());
}

}  // namespace
