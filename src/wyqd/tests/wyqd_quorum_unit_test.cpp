// The quorum rule and the members' view the notifications give.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "wyqd_arbitration.h"
#include "wyqd_ha_command.h"
#include "wyqd_quorum.h"

namespace {

TEST(WyqdQuorumRule, AStrictMajorityOfTheConfiguredNodes) {
  struct row {
    int members, configured;
    bool held;
  } rows[] = {{3, 3, true}, {2, 3, true}, {1, 3, false}, {0, 3, false}, {2, 2, true},
              {1, 2, false},  // exactly half: only by the shared disk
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

TEST(WyqdQuorumRule, AtExactlyHalfTheSideTheDiskNamesInANewerGeneration) {
  const std::vector<int> side{0, 1};
  struct row {
    uint32_t generation;
    std::vector<int> members;
    bool known;
    uint32_t baseline;
    bool held;
  } rows[] = {{6, {0, 1}, true, 5, true},
              {5, {0, 1}, true, 5, false},        // the map from before the split
              {4, {0, 1}, true, 5, false},
              {6, {2, 3}, true, 5, false},        // the other side won
              {6, {0, 1, 2, 3}, true, 5, false},  // not decided yet
              {6, {0}, true, 5, false},
              {3, {0, 1}, false, 0, true}};       // the disk never read before
  for (const row& r : rows) {
    wyqd_arbitration_map m;
    m.generation = r.generation;
    m.members = r.members;
    EXPECT_EQ(r.held, wyqd_quorum_arbitration_rule(side, m, r.known, r.baseline)) << r.generation;
  }
}

// The cluster state map of a shared-disk file (sector 33 of 512 bytes).
void write_map(const std::string& disk, uint32_t generation, std::vector<int> members) {
  unsigned char block[36] = {};
  for (int i = 0; i < 4; ++i) block[i] = static_cast<unsigned char>(generation >> (8 * i));
  for (int k : members) block[4 + k] = 1;
  FILE* f = fopen(disk.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fseek(f, 33 * 512, SEEK_SET), 0);
  ASSERT_EQ(fwrite(block, 1, sizeof block, f), sizeof block);
  fclose(f);
}

// Four nodes split 2 | 2 with a shared disk: node 1's side serves from the
// moment the arbitration's new generation names it, the other never.
TEST(WyqdQuorumView, AtExactlyHalfTheSharedDiskDecides) {
  char path[] = "/tmp/wyqd_quorum_disk.XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 1 << 16), 0);
  close(fd);
  write_map(path, 5, {0, 1, 2, 3});
  wyqd_arbitration_configure(path);
  wyqd_quorum_configure(4);
  wyqd_quorum_reset();
  proposal all({1, 2, 3, 4}, {});
  wyqd_quorum_observe(GVK_PROVIDER_MESSAGE, GVK_N_PHASE_NOTIFICATION, &all.p);
  EXPECT_TRUE(wyqd_quorum_held());
  proposal split({1, 2, 3, 4}, {3, 4});
  wyqd_quorum_observe(GVK_FAILURE_LEAVE, GVK_APPROVED_NOTIFICATION, &split.p);
  EXPECT_FALSE(wyqd_quorum_held());  // generation 5 is from before the split
  write_map(path, 6, {0, 1});
  EXPECT_TRUE(wyqd_quorum_held());
  // The other side, with the same map.
  proposal other({3, 4}, {});
  wyqd_quorum_observe(GVK_PROVIDER_MESSAGE, GVK_N_PHASE_NOTIFICATION, &other.p);
  EXPECT_FALSE(wyqd_quorum_held());
  write_map(path, 6, {2, 3});
  EXPECT_TRUE(wyqd_quorum_held());
  // An unreadable disk decides for nobody; one node of four never serves.
  wyqd_arbitration_configure("/nonexistent/wyqd_quorum_disk");
  EXPECT_FALSE(wyqd_quorum_held());
  wyqd_arbitration_configure(path);
  proposal one({3}, {});
  wyqd_quorum_observe(GVK_PROVIDER_MESSAGE, GVK_N_PHASE_NOTIFICATION, &one.p);
  EXPECT_FALSE(wyqd_quorum_held());
  // Without a shared disk no side serves at half.
  wyqd_arbitration_configure("");
  wyqd_quorum_observe(GVK_PROVIDER_MESSAGE, GVK_N_PHASE_NOTIFICATION, &other.p);
  EXPECT_FALSE(wyqd_quorum_held());
  unlink(path);
  wyqd_quorum_configure(3);
  wyqd_quorum_reset();
}

}  // namespace
