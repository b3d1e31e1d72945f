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

// A client's token for one of its members (an index into its member list).
using SToken = int32_t;
// An index into a member table; -1 for none.
using SVSuppIndex = int32_t;
// The registry slot of a client: its reader descriptor's dispatcher slot.
using SSuppHash = int32_t;
// The registry slot of a group.
using SGroupHash = int32_t;
// What a subscriber asks for (bits 0x1 state, 0x2 joins, 0x4 leaves,
// 0x8 membership; 0x80 dissolved in a notice body).
using Subscriptions = uint32_t;
