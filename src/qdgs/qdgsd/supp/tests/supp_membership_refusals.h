// Test support: the source/target operations that a membership group
// refuses.  Calls each on group with other as the would-be source or target,
// submits one reflection to it, and checks that nothing was linked, the
// reflection was deleted and each refusal was reported under className.
// Threads: the test's main thread.
#pragma once

#include <string>

#include "SGroup.h"
#include "SReflectionProtocol.h"
#include "SuppCounts.h"
#include "gtest/gtest.h"
#include "trace_capture.h"

inline void ExpectSourceTargetRefused(SGroup& group, SGroup& other, const TraceCapture& trace,
                                      const std::string& className) {
  const SuppCountPair before = SuppCounted<SReflectionProtocol>::Counts();
  new SReflectionProtocol(&group, &other, other.SpecialProvider(), nullptr);
  const SuppCountPair after = SuppCounted<SReflectionProtocol>::Counts();
  EXPECT_EQ(after.constructed - before.constructed, 1u);
  EXPECT_EQ(after.destructed - before.destructed, 1u);
  group.InsertTargetGroup(&other);
  EXPECT_EQ(group.RemoveTargetGroup(&other), 0);
  group.InsertSourceGroup(&other);
  group.RemoveSourceGroup();
  group.SourceGroupCompleted();
  group.SourceProvidersGone(2, 1);
  EXPECT_FALSE(group.HasTargetGroups());
  EXPECT_EQ(group.SourceGroup(), nullptr);
  for (const char* op :
       {"SubmitReflectionProtocol", "InsertTargetGroup", "RemoveTargetGroup", "InsertSourceGroup",
        "RemoveSourceGroup", "SourceGroupCompleted", "SourceProvidersGone"}) {
    EXPECT_NE(trace.text().find("Routine " + className + "::" + op + " should never be called."),
              std::string::npos)
        << op;
  }
}
