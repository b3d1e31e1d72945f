// Shared scalar types of the supplicant layer.
//
// Boolean is the daemon's 32-bit truth value: FALSE is 0 and TRUE is 1.  The
// layer's operations answer Boolean, never bool, so that the values it keeps
// and prints are the daemon's own.
#pragma once

#include <cstdint>

using Boolean = int32_t;
inline constexpr Boolean FALSE = 0;
inline constexpr Boolean TRUE = 1;
