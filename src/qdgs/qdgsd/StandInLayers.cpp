// Stand-ins for the daemon's upper layers.
#include "StandInLayers.h"

#include "GsdStart.h"

namespace {

class NameServerStandIn : public NameServerSeam {
 public:
  int PMEvent(const PMNodeList& nodes, EPMEvent kind) override {
    PMNodeList copy(nodes);
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Name server stand-in: PMEvent kind ["
                 << static_cast<int>(kind) << "] nodes [" << copy << "]" << endl;
    ReportReadyIfPending();
    return 0;
  }
  void SetNumberOfConfiguredNodes(int count) override {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Updating theNumberOfConfiguredNodes from "
                 << configured_ << " to " << count << endl;
    configured_ = count;
  }

 private:
  int configured_ = 0;
};

}  // namespace

UpperLayerStart InstallStandInLayers() {
  static NameServerStandIn nameServer;
  gNameServerSeam = &nameServer;
  return UpperLayerStart{};
}
