// The core trace front end's calls of trcwriterec, caught by a writer of
// this program's own that replaces the trace client's.
#include <gtest/gtest.h>

#include <string>

#include "capture_writer.h"
#include "qdtr.h"

using trace_test::last;

namespace {

TEST(QdtrCapture, LongTextIsCutTo65535) {
  const std::string big(70000, 'q');
  qdtr_formater_local f(qdtr_fun, 1, 0x022C0000u, 0);
  f("%s", big.c_str());
  EXPECT_EQ(last.pieces, 1);
  EXPECT_EQ(last.data.size(), 65535u);
  f("%s", big.substr(0, 65535).c_str());
  EXPECT_EQ(last.data.size(), 65535u);
  f("%s", big.substr(0, 65534).c_str());
  EXPECT_EQ(last.data.size(), 65534u);
}

TEST(QdtrCapture, OnePieceWithoutNul) {
  qdtr_formater_global g(qdtr_fun, 0x02070000u);
  g(0x1E000100u, "abc");
  EXPECT_EQ(last.pieces, 1);
  EXPECT_EQ(last.data, "abc");
  EXPECT_EQ(last.hook, 0x02070000u);
  qdtr_write(3, 4, 5);
  EXPECT_EQ(last.pieces, 0);
  EXPECT_EQ(last.id, 4u);
  // An empty text writes a record without data.
  g(1, "%s", "");
  EXPECT_EQ(last.pieces, 0);
}

}  // namespace
