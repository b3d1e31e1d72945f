// The product's seam: what the client layer asks of a group reaches the
// real SGroup, and a missing group gets the answers of no group.
#include <string>

#include "SGroup.h"
#include "SGroupName.h"
#include "SSuppSeam.h"
#include "gtest/gtest.h"
#include "trace_capture.h"

namespace {

// What the print writes into the trace at TRACE_FYI.
template <typename Print>
std::string Printed(Print print) {
  // The capture has to exist before the first write, since the text is read back from it. Location
  // and level go out first, then the caller's output, and endl closes the line before it is read.
  TraceCapture capture(TRACE_FYI);
  gTraceStream << TRACE_LOCATION << TRACE_FYI;
  print();
  gTraceStream << endl;
  const std::string text = capture.text();
  // Drop the line stamps, which differ between two lines.
  const size_t at = text.find(':', text.find("TRACE_FYI"));
  // The kept part starts at the colon itself. Text without a level tag or a colon comes back
  // whole, because a search from npos finds nothing.
  return at == std::string::npos ? text : text.substr(at);
}

TEST(ProductSeam, GroupOperationsReachTheGroup) {
  ASSERT_EQ(SetSuppSeam(nullptr), nullptr) << "a test double is installed";
  SSuppSeam& seam = SuppSeam();
  SGroupName name("g1");
  const int before = SGroup::GroupCount();
  auto* group = new SGroup(nullptr, &name, TRUE);

  EXPECT_TRUE(seam.GroupNameIs(group, SGroupName("g1")));
  // "g12" begins with "g1", so a comparison of the prefix alone would fail here.
  EXPECT_FALSE(seam.GroupNameIs(group, SGroupName("g12")));
  EXPECT_EQ(seam.WeAreGL(group), group->WeAreGL());
  EXPECT_EQ(seam.GroupAttributes(group), group->GetAttributes());
  EXPECT_EQ(seam.NumberOfNodes(group), group->NumberOfNodes());
  EXPECT_EQ(seam.NumberOfNodesToVote(group), group->NumberOfNodesToVote());
  EXPECT_EQ(seam.UseInserteeMap(group), group->UseInserteeMap());

  const struct {
    ESuppGroupPrint what;
    void (SGroup::*print)(TraceStream&);
  } prints[] = {{kGroupPrintName, &SGroup::WriteName},
                {kGroupPrintState, &SGroup::WriteState},
                {kGroupPrintData, &SGroup::WriteData}};
  for (const auto& p : prints) {
    SCOPED_TRACE(static_cast<int>(p.what));
    const std::string direct = Printed([&] { (group->*p.print)(gTraceStream); });
    // Two empty prints would compare equal on the next line, so the direct print must first prove
    // that it wrote more than the colon and the line's end.
    EXPECT_GT(direct.size(), 2u);
    EXPECT_EQ(Printed([&] { seam.WriteGroup(gTraceStream, group, p.what, 0); }), direct);
  }

  EXPECT_EQ(Printed([&] { seam.WriteGroup(gTraceStream, group, kGroupPrintMemberIds, 0x7); }),
            Printed([&] { group->WriteMemberIds(gTraceStream, 0x7); }));

  seam.DestroyGroup(group);
  // The count was taken before the group was built, so equality shows that DestroyGroup really
  // destroyed it and left nothing registered.
  EXPECT_EQ(SGroup::GroupCount(), before);
}

TEST(ProductSeam, NoGroupIsAOneNodeGroupThatFindsNothing) {
  SSuppSeam& seam = SuppSeam();
  EXPECT_FALSE(seam.GroupNameIs(nullptr, SGroupName("g1")));
  EXPECT_FALSE(seam.WeAreGL(nullptr));
  EXPECT_EQ(seam.NumberOfNodes(nullptr), 1);
  EXPECT_EQ(seam.GroupAttributes(nullptr), nullptr);
  EXPECT_EQ(seam.CancelStickyContainer(nullptr, nullptr), 0);
  EXPECT_EQ(Printed([&] { seam.WriteGroup(gTraceStream, nullptr, kGroupPrintData, 0); }),
            Printed([] {}));
}

}  // namespace
