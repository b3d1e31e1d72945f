// meshwatch's seam: the platform calls that tests replace in-process.
//
// Called by the service's threads (start-up, supervision); replace entries
// only before the service's threads start (tests use qdtest::scoped_os, in
// death tests or before ServiceStart); meshwatch_reset_os() restores the
// real calls.
#pragma once
#include <cstdint>

namespace fsd {

struct meshwatch_os_calls {
  // GetTickCount: milliseconds since the machine started, 32 bits
  // (CLOCK_BOOTTIME), wrapping.
  uint32_t (*tick_count)();
  // WSAStartup: 0 and *version the version granted (high byte minor, low
  // byte major: 2.2 is 0x0202), or a Winsock error number.
  int (*wsa_startup)(uint16_t requested, uint16_t* version);
};

meshwatch_os_calls& meshwatch_os();
void meshwatch_reset_os();

}  // namespace fsd
