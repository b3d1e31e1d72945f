// The ownership record as the SYNC protocol moves it between nodes: the
// vote's copy, the record a new node takes, the first node's record.
#include <gtest/gtest.h>

#include <string.h>

#include "qdtest_seam.h"
#include "wyrs_failover.h"
#include "wyrsown_os.h"
#include "wyrssm_ownership.h"

namespace {

// Starts from the default record so the remaining fields hold valid values, then empties the slots
// and fills them in order. A -1 in the list leaves a gap, and eight entries are the most that fit.
gostate record(int owner, int locked_by, std::initializer_list<int> synced) {
  gostate g = wyrssm_default_gostate(1);
  g.owner = owner;
  g.locked_by = locked_by;
  int i = 0;
  for (int& s : g.synced_node) s = -1;
  for (int n : synced) g.synced_node[i++] = n;
  return g;
}

TEST(wyrsown_sync, TheVoteCarriesTheProposerTheVoterKeepsItsRecord) {
  struct row {
    const char* name;
    std::initializer_list<int> synced;
    int proposer;
    std::vector<int> expect;
  };
  const row rows[] = {
      {"first free slot", {1, 2}, 3, {1, 2, 3, -1, -1, -1, -1, -1}},
      {"a free slot between used ones", {1, -1, 2}, 3, {1, 3, 2, -1, -1, -1, -1, -1}},
      {"already synced", {1, 3}, 3, {1, 3, -1, -1, -1, -1, -1, -1}},
      {"a ninth node is not recorded", {1, 2, 3, 4, 5, 6, 7, 8}, 9, {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const gostate mine = record(2, WYRSSM_LOCK_UNOWNED, r.synced);
    gostate before = mine;
    // The proposer takes the first free slot, so {1, -1, 2} with node 3 gives {1, 3, 2}. If it is
    // listed already, or all eight slots are used, the list stays as it is.
    gostate vote = wyrssm_sync_vote_record(mine, r.proposer);
    // Compared byte for byte, so a change to any field of the voter's own record would show.
    EXPECT_EQ(memcmp(&before, &mine, sizeof mine), 0);
    EXPECT_EQ(std::vector<int>(vote.synced_node, vote.synced_node + 8), r.expect);
    EXPECT_EQ(vote.owner, 2);
  }
}

TEST(wyrsown_sync, ANewNodeTakesExactlyOneRecord) {
  gostate sent = record(2, 3, {1, 2, 4});
  gostate got{};
  ASSERT_TRUE(wyrssm_sync_adopt(&sent, sizeof sent, &got));
  EXPECT_EQ(memcmp(&sent, &got, sizeof got), 0);  // owned by 2, locked by 3: byte for byte

  gostate local = record(2, WYRSSM_LOCK_LOCAL, {1});
  ASSERT_TRUE(wyrssm_sync_adopt(&local, sizeof local, &got));
  // A local lock means "this node" only on the sender; taken over as it is, the receiver would
  // believe it holds the lock itself.
  EXPECT_EQ(got.locked_by, WYRSSM_LOCK_UNOWNED);  // -1 on the sender arrives unlocked

  char shorter[60] = {};
  EXPECT_FALSE(wyrssm_sync_adopt(shorter, sizeof shorter, &got));  // 60 bytes: no record
  char longer[72] = {};
  EXPECT_FALSE(wyrssm_sync_adopt(longer, sizeof longer, &got));
  // A null message is refused even when the length given is right.
  EXPECT_FALSE(wyrssm_sync_adopt(nullptr, 68, &got));
}

wyrssm_systemtime g_now;
void fixed_now(wyrssm_systemtime* now) { *now = g_now; }

TEST(wyrsown_sync, TheFirstNodesRecord) {
  qdtest::scoped_os<wyrsown_os_calls> os(wyrsown_os, wyrsown_reset_os);
  // The clock has to be set before the record is made, because its creation time is read then.
  os->local_time = fixed_now;
  g_now = wyrssm_systemtime{2026, 12, 5, 18, 21, 30, 0, 250};
  gostate g = wyrssm_default_gostate(3);
  EXPECT_EQ(g.owner, -1);
  EXPECT_EQ(g.locked_by, WYRSSM_LOCK_UNOWNED);
  EXPECT_EQ(g.failover_count, 0);
  EXPECT_EQ(g.reserved1, -1);
  EXPECT_EQ(g.reserved2, -1);
  EXPECT_EQ(std::vector<int>(g.synced_node, g.synced_node + 8), (std::vector<int>{3, -1, -1, -1, -1, -1, -1, -1}));
  EXPECT_EQ(memcmp(g.creation_time, &g_now, 16), 0);
  // Wire offsets: owner 0, locked_by 4, creation 12, synced 36.
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&g);
  // Eight slots of four bytes from offset 36 end at 68, the only message length a new node
  // accepts. Testing a single byte relies on the low byte coming first.
  EXPECT_EQ(b[36], 3);
  EXPECT_EQ(reinterpret_cast<const char*>(g.creation_time) - reinterpret_cast<const char*>(&g), 12);
}

}  // namespace
