#include "wyrsse_test_support.h"

namespace {
using wyrsse_test::Engine;
using wyrsse_test::write_smd;

class Loader : public Engine {};

TEST_F(Loader, LoadsAMachineThatEntersItsFirstState) {
  const std::string path = write_smd("a.smd",
                                     "beginmachine name = m1\n"
                                     "beginstate name = s1 event = GO -> s2 endstate\n"
                                     "beginstate name = s2 event = GO -> s1 endstate\n"
                                     "endmachine\n");
  ASSERT_EQ(SM_LoadStateMachine(path.c_str(), nullptr), 0);
  EXPECT_TRUE(wyrsse_test::eventually([] { return wyrsse_test::state_of("m1") == "s1"; }));
}

}  // namespace
