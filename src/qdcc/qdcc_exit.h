// The exit status of a daemon-control program for its 32-bit status code:
// the low byte, or 1 for a failure whose low byte is 0 (0x20090000 -> 1),
// so that no failure reads as success in a shell.
#pragma once

#include <cstdint>

inline int qdcc_exit_status(uint32_t code) {
  if (code == 0) return 0;
  const int low = static_cast<int>(code & 0xFFu);
  return low != 0 ? low : 1;
}
