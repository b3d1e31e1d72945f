// Tests of shared and private memory blocks: creation, opening, sharing
// between objects and processes, and a fresh block after the last holder.
#include "qdgl_mem.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "stream_test_support.h"

using namespace stream_test;

namespace {
bool all_zero(const void* p, size_t n) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i] != 0) return false;
  return true;
}
}  // namespace

TEST(Mem, CreateOpenAndRecreate) {
  {
    qdgl_mem_shared x("X", 4096, qdgl_action_create);
    EXPECT_TRUE(all_zero(x.get_address(), 4096));
    try {
      qdgl_mem_shared again("X", 4096, qdgl_action_create);
      ADD_FAILURE() << "created twice";
    } catch (const exc_already_exists_t& e) {
      EXPECT_STREQ(e.text, "exc_already_exists");
    }
    qdgl_mem_shared same("X", 4096, qdgl_action_create_or_open);
    qdgl_mem_shared opened("X", 1024, qdgl_action_open);  // a smaller view of it
    static_cast<unsigned char*>(x.get_address())[100] = 0x5A;
    EXPECT_EQ(static_cast<unsigned char*>(same.get_address())[100], 0x5A);
    EXPECT_EQ(static_cast<unsigned char*>(opened.get_address())[100], 0x5A);
    memset(same.get_address(), 0xEE, 4096);
    // A view larger than the block does not map.
    EXPECT_THROW(qdgl_mem_shared("X", 8192, qdgl_action_open), exc_t);
    EXPECT_THROW(qdgl_mem_shared("X", 8192, qdgl_action_create_or_open), exc_t);
  }
  // Every holder is gone: the block is new and zero-filled.
  qdgl_mem_shared x("X", 4096, qdgl_action_create);
  EXPECT_TRUE(all_zero(x.get_address(), 4096));
}

TEST(Mem, OpeningAMissingBlock) {
  try {
    qdgl_mem_shared m("nobody made this", 4096, qdgl_action_open);
    ADD_FAILURE() << "opened";
  } catch (const exc_t& e) {
    EXPECT_EQ(e.code, qdgl_build_core ? 0x20030022u : 2u);
  }
  EXPECT_THROW(qdgl_mem_shared("", 4096, qdgl_action_open), exc_t);
  EXPECT_THROW(qdgl_mem_shared("zero", 0, qdgl_action_create), exc_t);
}

TEST(Mem, SharedBetweenProcesses) {
  const std::string ready = path("mem.ready");
  {
    held_child holder({"mem-hold", "Ring", "4096", "171"}, ready);
    ASSERT_TRUE(holder.ok());
    EXPECT_EQ(run_child({"mem-peek", "Ring", "4096"}), 171);
    {
      qdgl_mem_shared m("Ring", 4096, qdgl_action_open);
      const unsigned char* b = static_cast<const unsigned char*>(m.get_address());
      EXPECT_EQ(b[0], 171);
      EXPECT_EQ(b[4095], 171);
      memset(m.get_address(), 7, 1);
    }
    EXPECT_EQ(run_child({"mem-peek", "Ring", "4096"}), 7);
  }
  // The holder died: the block went with it.
  EXPECT_EQ(run_child({"mem-peek", "Ring", "4096"}), qdgl_build_core ? 0x22 : 2);
  qdgl_mem_shared fresh("Ring", 4096, qdgl_action_create);
  EXPECT_TRUE(all_zero(fresh.get_address(), 4096));
}

TEST(Mem, Private) {
  qdgl_mem_private m(100);
  ASSERT_NE(m.get_address(), nullptr);
  memset(m.get_address(), 1, 100);
  qdgl_mem_private empty(0);
  EXPECT_NE(empty.get_address(), nullptr);
}
