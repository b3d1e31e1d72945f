// The driver's logging stand-in for the name server's topology seam: what
// the frame hands the name server goes to the log at TRACE_FYI,
//   "Name server stand-in: PMEvent kind [<k>] nodes [ <n> ...]"
//   "Updating theNumberOfConfiguredNodes from <old> to <new>"
// and the first node event is taken as the moment the driver becomes
// certain, so that a driver started with -cc then reports ready.
#include "GsdStart.h"
#include "GsdTrace.h"
#include "UpperLayers.h"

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

void InstallDriverNameServerStandIn() {
  static NameServerStandIn nameServer;
  gNameServerSeam = &nameServer;
}
