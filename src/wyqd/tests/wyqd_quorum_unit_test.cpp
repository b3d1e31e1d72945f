// The quorum rule and the members' view the notifications give.
#include <gtest/gtest.h>

#include <vector>

#include "wyqd_ha_command.h"
#include "wyqd_quorum.h"

namespace {

TEST(WyqdQuorumRule, AStrictMajorityOfTheConfiguredNodes) {
  struct row {
    int members, configured;
    bool held;
  } rows[] = {{3, 3, true}, {2, 3, true}, {1, 3, false}, {0, 3, false}, {2, 2, true},
              {1, 2, false},  // exactly half: no side serves
              {2, 4, false}, {3, 4, true}, {3, 5, true},  {2, 5, false}, {1, 1, true},
              {1, 0, true}};  // no topology: no rule
  for (const row& r : rows)
    EXPECT_EQ(r.held, wyqd_quorum_rule(r.members, r.configured)) << r.members << " of " << r.configured;
}

TEST(WyqdQuorumRule, CoversTheFamiliesThatChangeTheCluster) {
  EXPECT_TRUE(wyqd_quorum_applies(0x1020000));   // registry write
  EXPECT_TRUE(wyqd_quorum_applies(0x101000C));   // query close
  EXPECT_TRUE(wyqd_quorum_applies(0x1070001));   // configuration
  EXPECT_FALSE(wyqd_quorum_applies(0x20007));    // registry read (no group bit)
  EXPECT_FALSE(wyqd_quorum_applies(WYQD_CMD_OPEN_CLUSTER));
  EXPECT_FALSE(wyqd_quorum_applies(WYQD_CMD_CONNECT_HA));
  EXPECT_FALSE(wyqd_quorum_applies(WYQD_CMD_PING));
  EXPECT_FALSE(wyqd_quorum_applies(0x1050000));  // notification port
  EXPECT_FALSE(wyqd_quorum_applies(WY_INTERNALRUNNING));
}

int32_t provider(int node) { return static_cast<int32_t>((node << 16) | 1); }

struct proposal {
  std::vector<gvk_provider_t> current, changing;
  gvk_provider_list_t current_list{}, changing_list{};
  gvk_proposal_t p{};
  proposal(std::vector<int> c, std::vector<int> ch) {
    for (int n : c) current.push_back(gvk_provider_t{provider(n)});
    for (int n : ch) changing.push_back(gvk_provider_t{provider(n)});
    current_list = {static_cast<uint32_t>(current.size()), current.data()};
    changing_list = {static_cast<uint32_t>(changing.size()), changing.data()};
    p.gs_current_providers = &current_list;
    p.gs_changing_providers = &changing_list;
  }
};

// The view of a three-node cluster through a join, a failure and an
// expel: held at 2 and 3 members, lost at 1.
TEST(WyqdQuorumView, FollowsJoinsFailuresAndExpels) {
  wyqd_quorum_configure(3);
  wyqd_quorum_reset();
  proposal join({1}, {2});
  wyqd_quorum_observe(GVK_JOIN, GVK_N_PHASE_NOTIFICATION, &join.p);
  EXPECT_FALSE(wyqd_quorum_held());
  wyqd_quorum_observe(GVK_JOIN, GVK_APPROVED_NOTIFICATION, &join.p);
  EXPECT_TRUE(wyqd_quorum_held());
  EXPECT_EQ(2u, wyqd_quorum_members().size());
  proposal message({1, 2, 3}, {});
  wyqd_quorum_observe(GVK_PROVIDER_MESSAGE, GVK_N_PHASE_NOTIFICATION, &message.p);
  EXPECT_EQ(3u, wyqd_quorum_members().size());
  proposal failure({1, 2, 3}, {2, 3});
  wyqd_quorum_observe(GVK_FAILURE_LEAVE, GVK_N_PHASE_NOTIFICATION, &failure.p);
  EXPECT_TRUE(wyqd_quorum_held());
  wyqd_quorum_observe(GVK_FAILURE_LEAVE, GVK_APPROVED_NOTIFICATION, &failure.p);
  EXPECT_FALSE(wyqd_quorum_held());
  proposal back({1}, {3});
  wyqd_quorum_observe(GVK_JOIN, GVK_APPROVED_NOTIFICATION, &back.p);
  EXPECT_TRUE(wyqd_quorum_held());
  proposal expel({1, 3}, {3});
  wyqd_quorum_observe(GVK_EXPEL, GVK_APPROVED_NOTIFICATION, &expel.p);
  EXPECT_FALSE(wyqd_quorum_held());
  // The first member's own join names nobody: the view stays.
  proposal first({}, {});
  wyqd_quorum_observe(GVK_JOIN, GVK_N_PHASE_NOTIFICATION, &first.p);
  EXPECT_EQ(1u, wyqd_quorum_members().size());
}

}  // namespace
