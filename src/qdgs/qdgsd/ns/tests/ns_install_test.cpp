// The daemon's installation of its name server: every call of the name
// server into the layers below is filled in, so that no protocol step (a
// take-over's switch of the domain id, say) is dropped in the daemon.
#include <cstring>
#include <iterator>

#include "NsInstall.h"
#include "NsLower.h"
#include "gtest/gtest.h"

namespace {

TEST(NsInstall, FillsEveryCallIntoTheLayersBelow) {
  // The table holds function pointers only, so each pointer-sized slot is
  // one call.
  static_assert(sizeof(NsLower) % sizeof(void*) == 0);
  const NsLower saved = gNsLower;
  gNsLower = NsLower{};
  const UpperLayerStart layers = InstallNameServer(UpperLayerStart{});
  EXPECT_NE(layers.initNameServer, nullptr);
  void* slots[sizeof(NsLower) / sizeof(void*)];
  std::memcpy(slots, &gNsLower, sizeof slots);
  for (size_t i = 0; i < std::size(slots); ++i) EXPECT_NE(slots[i], nullptr) << "slot " << i;
  EXPECT_NE(gNsLower.pbsNewDomainId, nullptr);
  EXPECT_NE(gNsLower.mgDomainChanged, nullptr);
  EXPECT_NE(gNsLower.mgCreateDeleteBcast, nullptr);
  gNsLower = saved;
}

}  // namespace
