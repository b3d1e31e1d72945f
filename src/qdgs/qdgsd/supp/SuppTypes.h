// The small shared types of the supplicant layer: the daemon's 32-bit truth
// value, a client's member token, the index of a member table, the registry
// slots of a client and of a group, and the subscription request bits.
// Plain values; any thread.
#pragma once

#include <cstdint>

// The daemon's truth value: FALSE 0, TRUE 1.
using Boolean = int32_t;
constexpr Boolean FALSE = 0;
constexpr Boolean TRUE = 1;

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
