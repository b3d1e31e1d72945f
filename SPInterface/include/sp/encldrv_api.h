// The five entry points of the service-processor driver library
// ("encldrv.dll"), as the bus interface binds them by name and the
// stand-in driver exports them.  Every result is a 32-bit number.
//
//   OpenSPDriver(&handle, KiB, 0)      writes the handle; > 0 is a failure
//   CloseSPDriver(handle, 0)
//   SystemDataIO(handle, packet, 0)    request in the buffer, reply over it; 0 ok
//   RegisterForEvents(handle, buffer, 0, 0, 0)
//                                      blocks until an event packet is in the
//                                      buffer (0) or DeregisterForEvents (not 0)
//   DeregisterForEvents(handle, 0)     a pending RegisterForEvents returns
#pragma once

#include <stdint.h>

namespace sp {

using OpenSPDriverFn = int32_t (*)(int32_t* handle, int32_t kib, int32_t reserved);
using CloseSPDriverFn = int32_t (*)(int32_t handle, int32_t reserved);
using SystemDataIOFn = int32_t (*)(int32_t handle, uint8_t* packet, int32_t reserved);
using RegisterForEventsFn = int32_t (*)(int32_t handle, uint8_t* buffer, int32_t r1, int32_t r2,
                                        int32_t r3);
using DeregisterForEventsFn = int32_t (*)(int32_t handle, int32_t reserved);

inline constexpr const char* kDriverLibrary = "encldrv.dll";

}  // namespace sp
