// SSuppNotice: one message from the daemon to one client process, and
// PackValue, the little-endian value writer shared by notices, groups,
// protocols and daemon messages.
//
// Main thread of the daemon only.
#pragma once

#include <cstdint>

// Writes the low size bytes of value in the machine's byte order
// (little-endian) at dest and returns the position size bytes after dest.
// Sizes 1, 2 and 4 are the ones in use; a size above 4 zero-fills the bytes
// past the fourth, a size of 0 or less writes nothing and returns dest.
char* PackValue(int value, int size, void* dest);
