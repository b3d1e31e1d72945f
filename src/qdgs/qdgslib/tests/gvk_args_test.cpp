// Every argument check of the interface calls as a table: the code, and the
// log id and text where the call logs one; nothing is sent for a refusal.
#include <functional>

#include "gvk_test_client.h"

using namespace gvktest;

namespace {

// Calls the client library with bad arguments and compares the return code, the text added to the
// product log and the traffic that the test's daemon sees. The refusals are listed as Case tables,
// which Run walks; SetupChecks has its own loop, since its calls are made before a set-up has
// succeeded. After its table each test makes a call that must be accepted, to show that the
// refusals left the library usable. The order inside a test matters, because token numbers and the
// vote that is due depend on the calls before.
constexpr uint32_t kMe = 0x00030005;

struct Case {
  const char* what;
  // Receives the token given to Run; cases that need an unknown token, or none, ignore it and use
  // their own.
  std::function<int32_t(int32_t token)> call;
  int32_t code;
  const char* log;  // the log entry's id and text, or null when none is written
};

// Runs each case against a joined provider (token of `setup`).
class GvkArgsTest : public GvkClientTest {
 protected:
  // Checks use EXPECT, so one failing case does not hide the ones after it, and each failure
  // prints the name of its case.
  void Run(const std::vector<Case>& cases, int32_t token) {
    for (const Case& c : cases) {
      // The log is read whole before and after the call, and the part past the old length is what
      // the call added. This needs a log that grows and is not cut between the two reads.
      std::string before = ProductLog();
      EXPECT_EQ(c.call(token), c.code) << c.what;
      std::string added = ProductLog().substr(before.size());
      // With a null log the call must add nothing at all, so a new log line in a silent refusal
      // fails the test.
      if (c.log)
        EXPECT_NE(added.find(c.log), std::string::npos) << c.what << ": log was " << added;
      else
        EXPECT_EQ(added, "") << c.what;
      // Looking for traffic after each case, not once at the end, ties a stray request to the call
      // that sent it.
      EXPECT_TRUE(daemon.Quiet(20)) << c.what << " sent a request";
    }
  }
};

// Starts from a request that would be accepted and lets edit spoil one part of it, so the code
// returned belongs to that part. The token is dropped, as callers look at the return code alone.
int32_t JoinWith(const std::function<void(JoinRequest&)>& edit) {
  JoinRequest j{JoinParams()};
  edit(j);
  int32_t token = -1;
  return gvk_join(&token, &j.request);
}

TEST_F(GvkArgsTest, JoinChecks) {
  Init();
  // n32 is the longest group name accepted and n33 is one too long. The cases point into these
  // strings, so they must outlive Run.
  std::string n32(32, 'a'), n33(33, 'a'), l17(17, 'l');
  std::vector<Case> cases = {
      {"null request",
       [](int32_t) {
         int32_t t;
         return gvk_join(&t, nullptr);
       },
       9, nullptr},
      {"null attributes",
       [](int32_t) {
         return JoinWith([](JoinRequest& j) { j.request.gs_group_attributes = nullptr; });
       },
       9, nullptr},
      {"merge without callback",
       [](int32_t) { return JoinWith([](JoinRequest& j) { j.attributes.gs_merge_control = 1; }); },
       9, "2320007"},
      {"batch 4",
       [](int32_t) { return JoinWith([](JoinRequest& j) { j.attributes.gs_batch_control = 4; }); },
       13, "2320008"},
      {"phases 3",
       [](int32_t) { return JoinWith([](JoinRequest& j) { j.attributes.gs_num_phases = 3; }); }, 13,
       "Bad number of phases has been specified."},
      {"source group",
       [](int32_t) {
         return JoinWith(
             [](JoinRequest& j) { j.attributes.gs_source_group_name = const_cast<char*>("src"); });
       },
       21, "Not Supported."},
      {"default vote 2",
       [](int32_t) {
         return JoinWith([](JoinRequest& j) { j.attributes.gs_group_default_vote = 2; });
       },
       13, "Bad group default vote."},
      {"default vote 0",
       [](int32_t) {
         return JoinWith([](JoinRequest& j) { j.attributes.gs_group_default_vote = 0; });
       },
       13, "Bad group default vote."},
      {"merge 4 with callback",
       [](int32_t) {
         return JoinWith([](JoinRequest& j) {
           // The value 4 is out of range even with a callback, which gives 13; the earlier case
           // with the value 1 and no callback gives 9.
           j.attributes.gs_merge_control = 4;
           // The cast supplies a pointer that is not null. The join is refused, so the function is
           // not called through the wrong type.
           j.request.gs_protocol_merge_callback = reinterpret_cast<gvk_merge_cb_t>(OnQuery);
         });
       },
       13, nullptr},
      {"empty name",
       [](int32_t) {
         return JoinWith(
             [](JoinRequest& j) { j.attributes.gs_group_name = const_cast<char*>(""); });
       },
       11, "Not Allowed."},
      {"33 characters",
       [&](int32_t) {
         return JoinWith([&](JoinRequest& j) { j.attributes.gs_group_name = n33.data(); });
       },
       4, "length is 32"},
      {"HostMembership",
       [](int32_t) {
         return JoinWith([](JoinRequest& j) {
           // This name and enMembership are refused with 11 when joining, while slipMembership
           // gets 21. SubscribeChecks shows that HostMembership can still be subscribed to.
           j.attributes.gs_group_name = const_cast<char*>("HostMembership");
         });
       },
       11, "Not allowed: HostMembership"},
      {"enMembership",
       [](int32_t) {
         return JoinWith([](JoinRequest& j) {
           j.attributes.gs_group_name = const_cast<char*>("enMembership");
         });
       },
       11, "Not allowed: enMembership"},
      {"slipMembership",
       [](int32_t) {
         return JoinWith([](JoinRequest& j) {
           j.attributes.gs_group_name = const_cast<char*>("slipMembership");
         });
       },
       21, nullptr},
      {"local name of 17",
       [&](int32_t) {
         // The local name has a tighter limit than the group name: 17 characters are too many
         // here, while a group name may have 32.
         return JoinWith([&](JoinRequest& j) { j.request.gs_provider_local_name = l17.data(); });
       },
       4, nullptr},
  };
  // No provider has joined yet, so -1 stands in for the token, and the cases ignore it.
  Run(cases, -1);
  // 32 characters are sent, filling the field; no record was made before.
  JoinParams s;
  s.group = n32;
  EXPECT_EQ(Join(s), 0);
}

// Goes through three states of one provider: join not yet approved, joined with no protocol
// running, and joined with a vote due. Each table is valid for its own state.
TEST_F(GvkArgsTest, RequestChecksOfAJoinedProvider) {
  Init();
  int32_t token = Join();
  gvk_leave_request_t leave{1, 0, 0};
  EXPECT_EQ(gvk_leave(token, &leave), GVK_NOT_JOINED);  // before the approved join
  Joined(token, kMe);
  // The equal entries are first and third, so a check that compares neighbours alone would miss
  // them. Provider(1, 2) is the instance 1 on node 2 that the expected log text names.
  static gvk_provider_t twice[] = {{static_cast<int32_t>(Provider(1, 2))},
                                   {static_cast<int32_t>(Provider(3, 2))},
                                   {static_cast<int32_t>(Provider(1, 2))}};
  // This list holds one provider, yet one case passes it with a count of 20000. At four bytes an
  // id that is 80000 bytes, over the limit of 65535, and the refusal has to come before the
  // entries are read.
  static gvk_provider_t one[] = {{static_cast<int32_t>(Provider(1, 2))}};
  // The arguments are not in the order of the structure: the list goes in before the phase. A null
  // list with a count of 1 can be passed through as it is.
  auto expel = [](int32_t t, uint32_t phases, int32_t phase, uint32_t n, gvk_provider_t* list) {
    gvk_expel_request_t e{phases, 0, {n, list}, phase, nullptr};
    return gvk_expel(t, &e);
  };
  // The one-byte state is valid, so the token, the phases or the state of the protocol decides the
  // result.
  auto state = [](int32_t t, uint32_t phases) {
    gvk_state_change_request_t c{phases, 0, {1, const_cast<char*>("s")}};
    return gvk_change_state_value(t, &c);
  };
  auto message = [](int32_t t, uint32_t phases) {
    gvk_message_request_t m{phases, 0, {1, const_cast<char*>("m")}};
    return gvk_send_message(t, &m);
  };
  std::vector<Case> cases = {
      {"leave unknown token", [&](int32_t) { return gvk_leave(7, &leave); }, 8,
       "Provider token 7 not found by get_proto_info()."},
      {"leave negative token", [&](int32_t) { return gvk_leave(-1, &leave); }, 8, "2320"},
      {"leave null", [](int32_t t) { return gvk_leave(t, nullptr); }, 9, nullptr},
      {"leave phases 0",
       [](int32_t t) {
         // Zero phases is refused just as 3 is in the other calls.
         gvk_leave_request_t l{0, 0, 0};
         return gvk_leave(t, &l);
       },
       9, "Bad number of phases has been specified."},
      {"expel duplicate", [&](int32_t t) { return expel(t, 2, 0, 3, twice); }, 25,
       "Instance Number: 1, Node Nu,ber: 2"},
      {"expel empty", [&](int32_t t) { return expel(t, 2, 0, 0, one); }, 9,
       "No providers to be expelled have been specified."},
      {"expel phase 2 of one", [&](int32_t t) { return expel(t, 1, 2, 1, one); }, 24,
       "An invalid deactivate phase has been specified."},
      {"expel phase -1", [&](int32_t t) { return expel(t, 2, -1, 1, one); }, 24, "2320019"},
      {"expel phases 3", [&](int32_t t) { return expel(t, 3, 0, 1, one); }, 9, "2320009"},
      {"expel null list", [&](int32_t t) { return expel(t, 2, 0, 1, nullptr); }, 9, nullptr},
      {"expel over 65535 bytes", [&](int32_t t) { return expel(t, 2, 0, 20000, one); }, 9, nullptr},
      {"state unknown token", [&](int32_t) { return state(9, 1); }, 8, "Bad provider token: 9"},
      {"state phases 3", [&](int32_t t) { return state(t, 3); }, 9, "Number of Phases is invalid"},
      {"state null", [](int32_t t) { return gvk_change_state_value(t, nullptr); }, 9, nullptr},
      {"message phases 3", [&](int32_t t) { return message(t, 3); }, 9,
       "Bad number of phases has been specified."},
      {"message null", [](int32_t t) { return gvk_send_message(t, nullptr); }, 9, nullptr},
      {"vote none due", [](int32_t t) { return gvk_vote(t, 1, nullptr, nullptr, 0); }, 20,
       "Not in a voting protocol."},
      {"vote unknown", [](int32_t) { return gvk_vote(11, 1, nullptr, nullptr, 0); }, 8,
       "Provider token 11 not found"},
      {"query detail 4", [](int32_t) { return gvk_query(4, 1, 0x7F); }, 9,
       "Invalid Query Detail flag"},
      {"query detail 0", [](int32_t) { return gvk_query(0, 1, 0x7F); }, 9,
       "Invalid Query Detail flag"},
      {"query mask 0", [](int32_t) { return gvk_query(1, 1, 0); }, 9, "Invalid Query Detail Mask"},
      {"query mask 0x4000", [](int32_t) { return gvk_query(1, 1, 0x4000); }, 9,
       "Invalid Query Detail Mask"},
      {"dispatch 2", [](int32_t) { return gvk_dispatch(2); }, 9, nullptr},
      {"unsubscribe provider", [](int32_t t) { return gvk_unsubscribe(t); }, 8,
       "has not subscribed to group."},
  };
  Run(cases, token);
  // Votes of 0 and 4 and a default vote of 4 while a vote is due.
  ASSERT_TRUE(
      daemon.Send(ProtocolNote(3, token, GVK_STATE_VALUE_CHANGE, 0, 1, 0, TokenField(2, 5))));
  // Dispatching the notification is what makes the vote due. Without it the votes below would get
  // 20, as "vote none due" does, and their values would not be looked at.
  ASSERT_EQ(gvk_dispatch(1), 0);
  std::vector<Case> votes = {
      {"vote 0", [](int32_t t) { return gvk_vote(t, 0, nullptr, nullptr, 0); }, 9,
       "Bad vote submitted."},
      {"vote 4", [](int32_t t) { return gvk_vote(t, 4, nullptr, nullptr, 0); }, 9,
       "Bad vote submitted."},
      {"default 4", [](int32_t t) { return gvk_vote(t, 1, nullptr, nullptr, 4); }, 9,
       "Bad default vote submitted."},
      {"state change while active", [&](int32_t t) { return state(t, 1); }, 16, nullptr},
  };
  // The third case pairs a valid vote of 1 with the bad default, so that it gets past the check of
  // the vote. The last one shows that a new proposal is refused with 16 while the protocol runs.
  Run(votes, token);
  // This is accepted because the refused votes above left the vote still due.
  EXPECT_EQ(gvk_vote(token, GVK_VOTE_REJECT, nullptr, nullptr, 0), 0);
  // After the head come the vote 3 (reject), the default vote 0, and a state length and message
  // length of 0. The 2 and 5 are the transient token from the notification, sent back.
  EXPECT_TRUE(daemon.Expect(10, Head(token, 2, 5, kMe).u32(3).u32(0).u32(0).u32(0)));
}

TEST_F(GvkArgsTest, SubscribeChecks) {
  Init();
  std::string n33(33, 's');
  // The callback defaults to OnSubscription, so a case states just the control bits and the name.
  auto sub = [](uint32_t control, const char* name, gvk_subscription_cb_t cb = OnSubscription) {
    gvk_subscribe_request_t r{control, const_cast<char*>(name), cb};
    int32_t t = -1;
    return gvk_subscribe(&t, &r);
  };
  std::vector<Case> cases = {
      {"null",
       [](int32_t) {
         // t can stay unset, since a null request is refused before a token is written.
         int32_t t;
         return gvk_subscribe(&t, nullptr);
       },
       9, nullptr},
      {"control 0x10", [&](int32_t) { return sub(0x10, "g"); }, 9,
       "An invalid subscription control flag has been specified."},
      {"empty group", [&](int32_t) { return sub(1, ""); }, 9,
       "An invalid subscription group has been specified."},
      {"null group", [&](int32_t) { return sub(1, nullptr); }, 9, "2320016"},
      {"enMembership", [&](int32_t) { return sub(1, "enMembership"); }, 21, nullptr},
      {"tmscsiMembership", [&](int32_t) { return sub(1, "tmscsiMembership"); }, 21, nullptr},
      {"33 characters", [&](int32_t) { return sub(1, n33.c_str()); }, 4, "_testNameLength is 32"},
  };
  Run(cases, -1);
  // Control bits of 0 are valid, and this name, which a join may not use, is accepted for a
  // subscription.
  EXPECT_EQ(sub(0, "HostMembership"), 0);
  // The first field is the token. It is 0, the first one given out, because the refused requests
  // above were turned away before a token was taken.
  EXPECT_TRUE(daemon.Expect(8, Bytes().u32(0).u32(0).name("HostMembership", 32)));
  // A name of 32 characters fills its field to the end, and the next token is 1.
  EXPECT_EQ(sub(0, std::string(32, 's').c_str()), 0);
  EXPECT_TRUE(daemon.Expect(8, Bytes().u32(1).u32(0).name(std::string(32, 's'), 32)));
}

// Sets the library up by hand as version 1, since the limits on names and the support for expel
// follow the version.
TEST_F(GvkArgsTest, VersionOneLimitsNamesToSixteenAndRefusesExpel) {
  gvk_responsiveness_t r{GVK_NO_RESPONSIVENESS, 0, 0, nullptr, 0};
  int32_t desc = -1;
  ASSERT_EQ(gvk_setup(1, 7, &desc, 0, &r, nullptr, nullptr, OnDelayedError, nullptr), 0);
  ASSERT_TRUE(daemon.Accept());
  ASSERT_TRUE(daemon.Expect(1, InitBody(0, 0, 0, nullptr, 1)));
  std::string n16(16, 'v'), n17(17, 'v');
  std::vector<Case> cases = {
      {"join 17",
       [&](int32_t) {
         return JoinWith([&](JoinRequest& j) { j.attributes.gs_group_name = n17.data(); });
       },
       4, "length is 16"},
      {"subscribe 17",
       [&](int32_t) {
         // Here 17 characters are already too many; in SubscribeChecks the same check lets 32
         // pass.
         gvk_subscribe_request_t s{1, n17.data(), OnSubscription};
         int32_t t;
         return gvk_subscribe(&t, &s);
       },
       4, "_testNameLength is 16"},
      {"expel",
       [](int32_t) {
         // The request is empty and token 55 was not given out, yet the code is 21 and not 8 or 9:
         // the version is checked before the arguments.
         gvk_expel_request_t e{};
         return gvk_expel(55, &e);
       },
       21, "The expel protocol is not supported in this version."},
  };
  Run(cases, -1);
  JoinParams s;
  s.group = n16;
  // Sixteen characters is the longest name that version 1 takes.
  EXPECT_EQ(Join(s), 0);
}

// Init is not called first, because the refusals of set-up and the calls made before it are what
// is tested. A set-up that succeeded by mistake would change the results of the cases after it.
TEST_F(GvkArgsTest, SetupChecks) {
  gvk_responsiveness_t r{GVK_NO_RESPONSIVENESS, 0, 0, nullptr, 0};
  gvk_responsiveness_t ping{GVK_PING_RESPONSIVENESS, 1, 1, nullptr, 0};
  gvk_responsiveness_t counter{GVK_COUNTER_RESPONSIVENESS, 1, 1, nullptr, 0};
  int32_t d;
  std::vector<Case> cases = {
      {"version 3",
       [&](int32_t) {
         return gvk_setup(3, 7, &d, 0, &r, nullptr, nullptr, OnDelayedError, nullptr);
       },
       21, "This version of the Group Services Library is not supported: 3."},
      {"count 6",
       [&](int32_t) {
         // Differs from an accepted set-up in the second argument alone, 6 in place of 7.
         return gvk_setup(2, 6, &d, 0, &r, nullptr, nullptr, OnDelayedError, nullptr);
       },
       9, "A  responsiveness callback was not specified."},
      {"null record",
       [&](int32_t) { return gvk_init(&d, 0, nullptr, nullptr, nullptr, OnDelayedError, nullptr); },
       9, nullptr},
      {"ping without callback",
       [&](int32_t) { return gvk_init(&d, 0, &ping, nullptr, nullptr, OnDelayedError, nullptr); },
       9, "No Responsiveness Callback has been specified."},
      {"no delayed-error callback",
       [&](int32_t) { return gvk_init(&d, 0, &r, nullptr, nullptr, nullptr, nullptr); }, 9,
       "No Delayed Error Callback has been specified."},
      {"counter",
       [&](int32_t) {
         // A responsiveness callback is given, so the refusal comes from the counter type and not
         // from a missing callback.
         return gvk_init(&d, 0, &counter, nullptr, OnResponsiveness, OnDelayedError, nullptr);
       },
       21, "Not Supported: GVK_COUNTER_RESPONSIVENESS"},
      {"dispatch before init", [](int32_t) { return gvk_dispatch_timed(0); }, 1,
       "Group Services has not been initialized."},
      {"join before init", [](int32_t) { return JoinWith([](JoinRequest&) {}); }, 3, "2320005"},
      {"quit before init", [](int32_t) { return gvk_quit(); }, 0, nullptr},
  };
  // Refusals from the callback checks on are logged after the configuration
  // lines; the table looks only for the refusal's own text.
  for (const Case& c : cases) {
    std::string before = ProductLog();
    EXPECT_EQ(c.call(-1), c.code) << c.what;
    std::string added = ProductLog().substr(before.size());
    // Unlike in Run, a null log is not checked, since configuration lines may have been added.
    if (c.log) {
      EXPECT_NE(added.find(c.log), std::string::npos) << c.what << ": " << added;
    }
    // A set-up refused after it connected released its session: the daemon
    // sees it closed.
    std::string w = c.what;
    // The cases are picked by name, so a renamed case must be renamed here too, or its session is
    // no longer checked.
    bool connected =
        w == "ping without callback" || w == "no delayed-error callback" || w == "counter";
    if (connected && daemon.Accept()) {
      uint16_t t;
      std::string b;
      // Next returning false means that no message came from the session; its arguments are there
      // to be filled and are not looked at.
      EXPECT_FALSE(daemon.Next(&t, &b, 2000)) << c.what;
    }
  }
  // A responsiveness callback with no responsiveness is not kept, and a
  // second set-up is refused with 2.
  ASSERT_EQ(gvk_init(&d, 0, &r, nullptr, OnResponsiveness, OnDelayedError, nullptr), 0);
  EXPECT_EQ(gvk_init(&d, 0, &r, nullptr, OnResponsiveness, OnDelayedError, nullptr),
            GVK_ALREADY_INITIALIZED);
}

}  // namespace
