// The group-record table, the field decoders with their caches, and the
// lock rule, without a daemon.
#include <gtest/gtest.h>

#include "gvk_internal.h"
#include "gvk_test_support.h"

using namespace gvktest;

namespace {

// Tests the group table, the field decoders and the library's state functions by calling them
// directly, with the state that gvk_init would set filled in by hand. Decoder tests take a slot
// from alloc_grp_info, feed encoded fields through Decode and then inspect both the resulting
// proposal and the caches in the group's record. The table, the lock and the replaceable system
// calls are shared by the whole process, so each test gets a new lock and TearDown frees the
// groups and restores the calls.
class GvkTableTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(qdpl_lock_private_new(&qdpl_big_lock), 0u); }
  void TearDown() override {
    free_all_groups();
    // Puts back the malloc or lock_req a test replaced. Doing it here covers tests that stop early
    // at a failed ASSERT.
    qdgs_reset_os();
    qdpl_lock_private_delete(qdpl_big_lock);
    qdpl_big_lock = nullptr;
  }
};

TEST_F(GvkTableTest, TokensAreHandedOutInOrderAndReusedLastFreedFirst) {
  for (int i = 0; i < 4; i++) EXPECT_EQ(alloc_grp_info(), i);
  EXPECT_EQ(supplicant.group_count, 4);
  EXPECT_EQ(alloc_grp_info(), 4);
  // The table grows by four slots at a time: the fifth allocation takes it from 4 to 8.
  EXPECT_EQ(supplicant.group_count, 8);
  free_grp_info(2);
  free_grp_info(1);
  // Slot 1 was freed last and comes back first, then slot 2, ahead of the unused slots 5 to 7.
  EXPECT_EQ(alloc_grp_info(), 1);
  EXPECT_EQ(alloc_grp_info(), 2);
  grp_info* g = get_grp_info(2);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->flags, GRP_JOINING | GRP_REQUEST_PENDING);
  EXPECT_EQ(g->provider.gs_provider_id, kUnknownProvider);
  gvk_protocol_info info;
  // Valid tokens end at group_count - 1, so the count itself is already out of range.
  EXPECT_EQ(get_proto_info(supplicant.group_count, &info), -1);
  EXPECT_EQ(get_proto_info(-1, &info), -1);
  EXPECT_EQ(get_proto_info(6, &info), -1);  // free slot
  g->flags |= GRP_LEFT;
  // A group that was left is refused here although its record is still in the table.
  EXPECT_EQ(get_proto_info(2, &info), -1);
  EXPECT_EQ(first_grp_info()->token, 0);
  EXPECT_EQ(next_grp_info(2)->token, 3);
}

TEST_F(GvkTableTest, UnsubscribedTokenIsNotReusedBeforeEveryRecordIsDropped) {
  int t = alloc_grp_info();
  unsubscribe_grp_info(t);
  gvk_protocol_info info;
  EXPECT_EQ(get_proto_info(t, &info), -1);
  // The record can still be fetched by token and keeps its slot taken, which is why the next
  // allocation must return a different one.
  EXPECT_EQ(get_grp_info(t)->flags, GRP_UNSUBSCRIBED | GRP_LEFT);
  EXPECT_NE(alloc_grp_info(), t);
}

TEST_F(GvkTableTest, FailedGrowthLeavesTheTableUnchanged) {
  for (int i = 0; i < 4; i++) alloc_grp_info();
  // All four slots are in use, so the next allocation has to grow the table and runs into this
  // failure.
  qdgs_os().malloc = [](int) -> void* { return nullptr; };
  EXPECT_EQ(alloc_grp_info(), -1);
  EXPECT_EQ(supplicant.group_count, 4);
}

struct Decoded {
  gvk_proposal_t p{};
  int rc = -1;
};

// The input copy dies on return, so the lists and texts reached through p come from the caches of
// g; a later decode for the same group may replace them.
Decoded Decode(grp_info* g, const std::string& fields) {
  Decoded d;
  std::string copy = fields;
  d.rc = extract_fields(copy.data(), &d.p, g, static_cast<int>(copy.size()));
  return d;
}

TEST_F(GvkTableTest, ProviderCacheGrowsOnlyWhenTooSmall) {
  grp_info* g = get_grp_info(alloc_grp_info());
  std::vector<uint32_t> three(3, 1), fifteen(15, 2), twelve(12, 3);
  Decoded d = Decode(g, ProvidersField(0x10, three));
  EXPECT_EQ(d.rc, 0);
  // A new block has room for ten more providers than were asked for: 3 gives 13, and 15 gives 25.
  // The 12 decoded last fit into 25, so the block stays.
  EXPECT_EQ(g->cache[CACHE_CURRENT_PROVIDERS].capacity, 13);
  EXPECT_EQ(d.p.gs_current_providers->gs_count, 3u);
  d = Decode(g, ProvidersField(0x10, fifteen));
  EXPECT_EQ(g->cache[CACHE_CURRENT_PROVIDERS].capacity, 25);
  void* block = g->cache[CACHE_CURRENT_PROVIDERS].buffer;
  d = Decode(g, ProvidersField(0x10, twelve));
  EXPECT_EQ(g->cache[CACHE_CURRENT_PROVIDERS].buffer, block);
  EXPECT_EQ(d.p.gs_current_providers->gs_count, 12u);
}

TEST_F(GvkTableTest, MessageCacheDoublesAndEmptyStateAlwaysGetsANewBlock) {
  grp_info* g = get_grp_info(alloc_grp_info());
  Decode(g, ValueField(0x0800, std::string(60, 'm')));
  // The 60-byte message leaves a block of 128, which the 100-byte message then reuses.
  EXPECT_EQ(g->cache[CACHE_PROVIDER_MESSAGE].capacity, 128);
  Decoded d = Decode(g, ValueField(0x0800, std::string(100, 'n')));
  EXPECT_EQ(g->cache[CACHE_PROVIDER_MESSAGE].capacity, 128);
  EXPECT_EQ(std::string(d.p.gs_provider_message->gs_message, 100), std::string(100, 'n'));
  d = Decode(g, ValueField(0x0100, ""));
  EXPECT_EQ(d.p.gs_current_state_value->gs_length, 0);
  // With a capacity of 0 the block can never count as large enough, so the next value gets a new
  // one.
  EXPECT_EQ(g->cache[CACHE_CURRENT_STATE].capacity, 0);
  d = Decode(g, ExpelField(1, ""));
  ASSERT_NE(d.p.gs_expel_info, nullptr);
  EXPECT_STREQ(d.p.gs_expel_info->gs_deactivate_flag, "");
  d = Decode(g, LeaveField({{0x10001, 7}}));
  EXPECT_EQ(d.p.gs_leave_info->gs_leave_entries[0].gs_leave_code, 7u);
}

TEST_F(GvkTableTest, EmptyPartUnknownIdAndAddCached) {
  grp_info* g = get_grp_info(alloc_grp_info());
  Decoded d = Decode(g, "");
  EXPECT_EQ(d.rc, 0);
  EXPECT_EQ(d.p.gs_current_providers, nullptr);
  d = Decode(g, Field(0x4000, "abcd") + ProposerField(5));
  EXPECT_EQ(d.rc, 0);
  // Decoding stops at the unknown id, so the proposer field behind it is not read, yet the return
  // code stays 0.
  EXPECT_EQ(d.p.gs_proposed_by.gs_provider_id, 0);
  Decode(g, ProvidersField(0x10, {9}));
  gvk_proposal_t p{};
  // The mask asks for the message and the current providers. Only the providers were decoded for
  // this group, so the message pointer stays null.
  add_cached(&p, g, 0x0800 | 0x0010);
  ASSERT_NE(p.gs_current_providers, nullptr);
  EXPECT_EQ(p.gs_provider_message, nullptr);
  // The token field goes to the group, not the proposal.
  Decode(g, TokenField(3, 4));
  EXPECT_EQ(g->transient_token[0], 3u);
  EXPECT_EQ(g->transient_token[1], 4u);
}

TEST_F(GvkTableTest, OutOfMemoryLeavesThatCacheEmptyAndTheOthers) {
  grp_info* g = get_grp_info(alloc_grp_info());
  Decode(g, ProvidersField(0x10, {1}) + ValueField(0x0100, "a"));
  void* providers = g->cache[CACHE_CURRENT_PROVIDERS].buffer;
  qdgs_os().malloc = [](int) -> void* { return nullptr; };
  // The cached state has one byte and this one twelve, so a new block is needed and the replaced
  // malloc refuses it.
  Decoded d = Decode(g, ValueField(0x0100, "longer state"));
  EXPECT_EQ(d.rc, GVK_OUT_OF_MEMORY);
  // Buffer and capacity are cleared together, so no later decode can take the lost block for a
  // usable one.
  EXPECT_EQ(g->cache[CACHE_CURRENT_STATE].buffer, nullptr);
  EXPECT_EQ(g->cache[CACHE_CURRENT_STATE].capacity, 0);
  EXPECT_EQ(g->cache[CACHE_CURRENT_PROVIDERS].buffer, providers);
}

TEST_F(GvkTableTest, SubscriptionSpecialFieldThenProviders) {
  grp_info* g = get_grp_info(alloc_grp_info());
  std::string f = SpecialField(0x77, "xyz") + ProvidersField(0x10, {4, 5});
  gvk_subscription_notification_t n{};
  EXPECT_EQ(extract_sub_fields(f.data(), &n, g, static_cast<int>(f.size())), 0);
  ASSERT_NE(n.gs_special_data, nullptr);
  EXPECT_EQ(n.gs_special_data->gs_special_word, 0x77u);
  EXPECT_EQ(std::string(n.gs_special_data->gs_data, 3), "xyz");
  EXPECT_EQ(n.gs_current_providers->gs_count, 2u);
  // The special data belongs to the caller, who must free it; the provider list stays with the
  // group's cache.
  free_special_data(n.gs_special_data);
}

// A file-level counter, because the callback is a plain function pointer and cannot capture a
// local.
int told = 0;
void CountAnnouncement(const gvk_announcement_notification_t* n) {
  EXPECT_EQ(n->gs_summary_code, 0x200u);
  told++;
}

TEST_F(GvkTableTest, KillTellsEachGroupOnceAndSkipsLeftOnes) {
  int a = alloc_grp_info();
  int b = alloc_grp_info();
  grp_callbacks cb{};
  cb.announcement = CountAnnouncement;
  store_join_callbacks(a, &cb);
  store_join_callbacks(b, &cb);
  get_grp_info(b)->flags |= GRP_LEFT;
  told = 0;
  supplicant.initialised = 1;
  daemon_is_alive();
  // The caller takes the lock around kill_grp_info, and the second call under the same lock must
  // find no group left to tell.
  ASSERT_TRUE(gvk_lock(ID_INTERNAL));
  EXPECT_TRUE(kill_grp_info(ID_INTERNAL));
  EXPECT_TRUE(kill_grp_info(ID_INTERNAL));
  gvk_unlock(ID_INTERNAL);
  EXPECT_EQ(told, 1);
  EXPECT_EQ(initialized(), 0);
  EXPECT_EQ(first_grp_info(), nullptr);
}

TEST_F(GvkTableTest, StateOperations) {
  supplicant.initialised = 0;
  EXPECT_EQ(initialize(), 0);
  EXPECT_EQ(initialize(), 1);
  // The 1 is only a non-null marker and is not called.
  supp_callbacks cb{nullptr, reinterpret_cast<gvk_delayed_error_cb_t>(1), nullptr};
  gvk_responsiveness_t r{GVK_COUNTER_RESPONSIVENESS, 4, 5, nullptr, 0};
  EXPECT_EQ(store_init_data(&cb, &r, 2), GVK_UNSUPPORTED);
  // The version and the responsiveness data are stored even though the call answers
  // GVK_UNSUPPORTED; deinitialize then resets the version but keeps the responsiveness.
  EXPECT_EQ(supplicant_version(), 2);
  EXPECT_EQ(supplicant.responsiveness.gs_responsiveness_interval, 4u);
  deinitialize();
  EXPECT_EQ(initialized(), 0);
  EXPECT_EQ(supplicant_version(), 0);
  EXPECT_EQ(supplicant.responsiveness.gs_responsiveness_interval, 4u);
  EXPECT_STREQ(make_ptr_safe(nullptr), "");
  void* out = nullptr;
  EXPECT_EQ(gs_get_env(&out, "LOCAL_COMM"), 30);
  EXPECT_EQ(gs_get_env(&out, "remote_comm"), 30);
}

TEST_F(GvkTableTest, AFailedLockMakesTheCallReturnOneAndTouchNothing) {
  supplicant.initialised = 1;
  qdgs_os().lock_req = [](qdpl_lock) -> qdpl_rc { return QDPL_RC_FAILED; };
  int32_t token = -1;
  gvk_group_attributes_t a{1, 40, 2, 0, 1, 1, 1, 0, 0, 0, const_cast<char*>("g"), nullptr};
  gvk_join_request_t j{&a, 1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  // Compared with the value before the call, not with 0, so slots left from earlier tests do not
  // matter.
  int slots = supplicant.group_count;
  EXPECT_EQ(gvk_join(&token, &j), GVK_FAILED);
  EXPECT_EQ(token, -1);
  EXPECT_EQ(first_grp_info(), nullptr);
  EXPECT_EQ(supplicant.group_count, slots);
  EXPECT_EQ(gvk_query(1, 1, 1), GVK_FAILED);
  supplicant.initialised = 0;
}

TEST(GvkVersion, IsTwoAndProvidersAreWholeWords) {
  EXPECT_EQ(gvk_version, 2);
  gvk_provider_t p;
  p.gs_instance_number = 5;
  p.gs_node_number = 3;
  // The instance number fills the low 16 bits and the node number the high 16: 3 * 65536 + 5.
  EXPECT_EQ(p.gs_provider_id, 0x00030005);
}

}  // namespace
