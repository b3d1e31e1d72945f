// The supplicant layer's start-up steps and display hooks.
#include "SuppInstall.h"

#include "NS.h"
#include "NsReport.h"
#include "SGroupAdaptMbr.h"
#include "SSuppControl.h"
#include "SSuppMessage.h"
#include "TraceStream.h"

namespace {

int PrepareForSupplicants() {
  SSuppControl* control = SSuppControl::Instance();
  return control ? control->PrepareForSupplicants() : -1;
}

// The top-of-log dump's part; false before the registry exists.
bool TopOfLogDisplay() {
  SSuppControl* control = SSuppControl::Instance();
  if (!control) return false;
  control->DisplayGroupsRequest(0, nullptr, 0);
  control->DisplayObjectCounts();
  return true;
}

}  // namespace

UpperLayerStart InstallSupplicantLayer(UpperLayerStart layers) {
  SGroupAdaptMbr::InstallKindTable();
  layers.createSuppControl = [] { (void)SSuppControl::CreateSuppControl(); };
  layers.prepareForSupplicants = PrepareForSupplicants;
  gNsReportDisplays.supplicants = [](uint32_t sectionBit) {
    if (SSuppControl* c = SSuppControl::Instance()) c->DisplaySupplicantRequest(sectionBit);
  };
  gNsReportDisplays.groups = [](uint32_t sectionBit) {
    if (SSuppControl* c = SSuppControl::Instance()) c->DisplayGroupsRequest(sectionBit, nullptr, 0);
  };
  gNsReportDisplays.voting = [](uint32_t mask) {
    if (SSuppControl* c = SSuppControl::Instance()) c->DisplayVotingRequest(mask, nullptr, 0);
  };
  gNsReportDisplays.objectCounts = [] {
    if (SSuppControl* c = SSuppControl::Instance()) c->DisplayObjectCounts();
  };
  // The status query's parts that belong to the name server: its report
  // text and its diagnostic dump (detail bit 0x1: the captured text begins
  // with the snapshot).
  gSuppQueryHooks.display = [](char*& buffer, int& size) { TheNameServer().Display(buffer, size); };
  gSuppQueryHooks.dump = [](uint32_t detailMask, uint32_t detail) {
    RQCSocket::OtherReq(TheNameServer(), detailMask, detail);
  };
  TopOfTheLogHooks hooks = TopOfTheLogHooksInForce();
  hooks.supplicantDisplay = TopOfLogDisplay;
  SetTopOfTheLogHooks(hooks);
  return layers;
}
