// One process that loads both builds of the general library, as a
// compatibility component using the configuration database does: each build
// keeps its own functions and behaviour.  This half is the compatibility
// build's.
#include <gtest/gtest.h>

#include "qdgl_exc.h"
#include "qdgl_ntarray.h"

uint32_t core_build_code_of_w32_error(uint32_t error);
bool core_build_orders_high_bytes_last();

namespace {

TEST(TwoBuildsTest, EachBuildKeepsItsOwnBehaviour) {
  exc_t::be_quiet(true);
  uint32_t compat_code = 0;
  try {
    exc_t::throw_w32_error(__FILE__, __LINE__, 2);
  } catch (const exc_t& e) {
    compat_code = e.code;
  }
  EXPECT_EQ(compat_code, 2u);                               // compatibility: unmapped
  EXPECT_EQ(core_build_code_of_w32_error(2), 0x20030022u);  // core: does_not_exist
  EXPECT_TRUE((qdgl_ntarray_of<char, 0>("\xE9") < "a"));    // signed here
  EXPECT_TRUE(core_build_orders_high_bytes_last());         // unsigned there
}

}  // namespace
