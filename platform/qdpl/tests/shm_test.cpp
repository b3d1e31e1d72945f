// Named shared memory: create, attach, sizes and the statuses callers test.
#include <cstring>

#include "gtest/gtest.h"
#include "qdpl_session.h"
#include "qdtest.h"

namespace {

TEST(SharedMemory, CreatedSegmentIsSeenByAttachers) {
  qdpl_mem owner = nullptr, other = nullptr;
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(qdpl_mem_shared_new(&owner, &a, "seg", 0, 4096), QDPL_RC_OK);
  EXPECT_EQ(static_cast<unsigned char*>(a)[100], 0);  // zero-filled
  std::strcpy(static_cast<char*>(a), "shared text");
  // An attacher may ask for less than the segment holds: 16 of 4096 bytes here, enough for the 12
  // bytes of the text with its terminator.
  ASSERT_EQ(qdpl_mem_shared_new(&other, &b, "seg", 1, 16), QDPL_RC_OK);  // smaller is fine
  EXPECT_STREQ(static_cast<char*>(b), "shared text");

  // Another process sees the same bytes and writes back.
  pid_t child = qdtest::fork_child([] {
    // The child attaches by name instead of using the inherited pointer, so the lookup itself is
    // tested. Its exit code, 1 to 3, tells the parent which step failed.
    qdpl_mem m = nullptr;
    void* p = nullptr;
    if (qdpl_mem_shared_new(&m, &p, "seg", 1, 4096) != QDPL_RC_OK) return 1;
    if (std::strcmp(static_cast<char*>(p), "shared text") != 0) return 2;
    // Offset 200 lies clear of the first string, so both texts can be checked.
    std::strcpy(static_cast<char*>(p) + 200, "from child");
    return qdpl_mem_shared_delete(m, 3) == QDPL_RC_OK ? 0 : 3;
  });
  // The child must have ended before its text is read; nothing else orders the two processes.
  ASSERT_EQ(qdtest::wait_child(child, 10000), 0);
  EXPECT_STREQ(static_cast<char*>(a) + 200, "from child");
  EXPECT_EQ(qdpl_mem_shared_delete(other, 2), QDPL_RC_OK);
  EXPECT_EQ(qdpl_mem_shared_delete(owner, 3), QDPL_RC_OK);

  // Gone with its last holder.
  EXPECT_EQ(qdpl_mem_shared_new(&other, &b, "seg", 1, 16), QDPL_RC_NOT_FOUND);
}

TEST(SharedMemory, StatusesTheCallersTellApart) {
  qdpl_mem m = nullptr, n = nullptr;
  void* p = nullptr;
  // The literal numbers pin the values behind QDPL_RC_NOT_FOUND here and QDPL_RC_BAD_SIZE below,
  // so a changed macro fails the test.
  EXPECT_EQ(qdpl_mem_shared_new(&m, &p, "absent", 1, 16), 0x20020001UL);
  ASSERT_EQ(qdpl_mem_shared_new(&m, &p, "small", 0, 16), QDPL_RC_OK);
  // The boundary is exact: 17 bytes against a segment of 16 is one too many. Mode 0 applies the
  // same check when the name exists, so 32 fails and 16 opens it.
  EXPECT_EQ(qdpl_mem_shared_new(&n, &p, "small", 1, 17), 0x20020005UL);
  EXPECT_EQ(qdpl_mem_shared_new(&n, &p, "small", 0, 32), QDPL_RC_BAD_SIZE);
  ASSERT_EQ(qdpl_mem_shared_new(&n, &p, "small", 0, 16), QDPL_RC_OK);  // opens the existing one
  EXPECT_EQ(qdpl_mem_shared_delete(n, 3), QDPL_RC_OK);
  EXPECT_EQ(qdpl_mem_shared_delete(m, 3), QDPL_RC_OK);

  // Each row spoils exactly one argument and keeps the others valid, so a failure points to one
  // check.
  struct Bad {
    bool nullMem, nullLoc;
    const char* name;
    int attach, size;
  } bad[] = {{true, false, "x", 0, 16}, {false, true, "x", 0, 16},  {false, false, nullptr, 0, 16},
             {false, false, "", 0, 16}, {false, false, "x", 2, 16}, {false, false, "x", 0, 0},
             {false, false, "x", 1, -5}};
  for (const Bad& b : bad) {
    EXPECT_EQ(qdpl_mem_shared_new(b.nullMem ? nullptr : &m, b.nullLoc ? nullptr : &p, b.name,
                                  b.attach, b.size),
              0x20000000UL);
  }
  EXPECT_EQ(qdpl_mem_shared_delete(nullptr, 3), QDPL_RC_INVALID_PARAMETER);
  ASSERT_EQ(qdpl_mem_shared_new(&m, &p, "modes", 0, 8), QDPL_RC_OK);
  EXPECT_EQ(qdpl_mem_shared_delete(m, 1), QDPL_RC_INVALID_PARAMETER);  // handle kept
  EXPECT_EQ(qdpl_mem_shared_delete(m, 2), QDPL_RC_OK);
}

}  // namespace
