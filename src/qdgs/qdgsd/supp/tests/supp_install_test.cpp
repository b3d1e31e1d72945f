// The daemon's start-up steps of the supplicant layer and its displays
// behind the diagnostic dump's sections and the top-of-log dump.
#include <memory>
#include <string>

#include "NsReport.h"
#include "SSuppControl.h"
#include "SSuppMessage.h"
#include "SuppInstall.h"
#include "TraceStream.h"
#include "gtest/gtest.h"
#include "supp_client_pair.h"
#include "supp_seam_support.h"
#include "trace_capture.h"

namespace {

// The product's seam without the host-membership group, so that the
// registry starts without groups.
class NoHostGroup : public ScopedProductSeam {
 public:
  void CreateHostMembershipGroup() override {}
};

TEST(SuppInstall, FillsTheStartUpStepsAndKeepsOtherHooks) {
  TraceCapture trace(kAllButBlock);
  NoHostGroup layers;
  TopOfTheLogHooks earlier;
  earlier.nameServerDump = [] { gTraceStream << TRACE_FYI << "name server dump" << endl; };
  SetTopOfTheLogHooks(earlier);
  UpperLayerStart start;
  start.initNameServer = [] {};
  start = InstallSupplicantLayer(start);
  ASSERT_NE(start.createSuppControl, nullptr);
  ASSERT_NE(start.prepareForSupplicants, nullptr);
  EXPECT_NE(start.initNameServer, nullptr);
  ASSERT_NE(gNsReportDisplays.objectCounts, nullptr);
  EXPECT_NE(gSuppQueryHooks.display, nullptr);
  EXPECT_NE(gSuppQueryHooks.dump, nullptr);

  // Before the registry exists: nothing to display, the endpoint refused.
  DumpTopOfTheLog();
  EXPECT_NE(trace.text().find("name server dump"), std::string::npos);
  EXPECT_NE(trace.text().find("Not yet any supplicant data to display."), std::string::npos);
  EXPECT_EQ(start.prepareForSupplicants(), -1);

  start.createSuppControl();
  ASSERT_NE(SSuppControl::Instance(), nullptr);
  trace.clear();
  DumpTopOfTheLog();
  EXPECT_EQ(trace.text().find("Not yet any supplicant data to display."), std::string::npos);
  EXPECT_NE(trace.text().find("  Number of: groups: 0"), std::string::npos);
  EXPECT_NE(trace.text().find("PB Containers (PBContainer) ......... ["), std::string::npos);
  trace.clear();
  gNsReportDisplays.supplicants(0x200);
  EXPECT_NE(trace.text().find("Client Control layer summary:"), std::string::npos);

  delete SSuppControl::Instance();
  SetTopOfTheLogHooks(TopOfTheLogHooks{});
  gNsReportDisplays = NsReportDisplays{};
  gSuppQueryHooks = SSuppQueryHooks{};
}

}  // namespace
