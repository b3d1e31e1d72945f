// The compatibility front end's calls of trcwriterec, caught by a writer of
// this program's own that takes the trace client's place.

#include <gtest/gtest.h>

#include <string>

#include "capture_writer.h"
#include "wytr.h"

using trace_test::last;

namespace {

TEST(WytrCapture, LongTextIsCutTo65535) {
  const std::string big(100000, 'w');
  const wytr_point p{1, 0x06200000u, 0};
  struct {
    size_t length, recorded;
  } const table[] = {{100000, 65535}, {65536, 65535}, {65535, 65535}, {65534, 65534}, {3, 3}};
  for (const auto& c : table) {
    SCOPED_TRACE(c.length);
    p("%s", big.substr(0, c.length).c_str());
    EXPECT_EQ(last.pieces, 1);
    EXPECT_EQ(last.data.size(), c.recorded);
  }
  const wytr_event e{0x062C0000u};
  e(5, "%s", big.c_str());
  EXPECT_EQ(last.data.size(), 65535u);
}

TEST(WytrCapture, TextWithoutNulAndEmptyText) {
  const wytr_point p{0x14010000u, 0x06200000u, 0};
  p("abc");
  EXPECT_EQ(last.data, "abc");
  p("%s", "");
  EXPECT_EQ(last.pieces, 0);
  p.write();
  EXPECT_EQ(last.pieces, 0);
  EXPECT_EQ(last.hook, 0x06200000u);
}

}  // namespace
