// kgs_msg_hdr: the 4-byte header of every message between a client and the
// daemon.  A message is one block of the client's session: the header, then
// the body.  A request carries its kind (1-12) and its body length; a notice
// carries its kind (0-8) and 0.  The receiver takes the body length from the
// block's length, never from the header.  Integers are little-endian.
#pragma once

#include <cstdint>

struct kgs_msg_hdr {
  uint16_t type;
  uint16_t length;
};
static_assert(sizeof(kgs_msg_hdr) == 4, "the header is 4 bytes on the wire");

// Largest body a request may carry (its length must fit the header's word).
inline constexpr uint32_t kKgsMaxBody = 0xFFFF;
