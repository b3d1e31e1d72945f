// Status codes as Win32 error codes, and the system's texts of Win32 codes.
#include <cstring>

#include "../qdgl/qdgl_w32_text.h"
#include "wygb.h"

namespace {

struct mapping {
  uint32_t status;
  uint32_t win32;
};

constexpr uint32_t kFailureBit = 0x20000000u;
constexpr uint32_t kGenFailure = 31;

constexpr mapping kMap[] = {
    {0x00000000u, 0},    {0x20000000u, 87}, {0x20000001u, 8},  {0x20000002u, 1460},
    {0x20000004u, 31},   {0x20650000u, 22}, {0x20660000u, 31}, {0x20660001u, 31},
    {0x206A0002u, 12},   {0x206E0000u, 6},  {0x206E0001u, 31},
};

}  // namespace

extern "C" uint32_t wygb_rc_map(uint32_t code) {
  for (const mapping& m : kMap)
    if (m.status == code) return m.win32;
  return (code & kFailureBit) ? kGenFailure : code;
}

qdgl_ntarray_of<unsigned short, 0> error_message(unsigned long code) {
  char text[1024];
  // The table's fallback text for an unknown code is not a system text.
  if (code > 0xFFFFFFFFul || !qdgl_w32_message(static_cast<uint32_t>(code), text, sizeof text - 2))
    return qdgl_ntarray_of<unsigned short, 0>();
  std::strcat(text, "\r\n");
  unsigned short wide[sizeof text];
  size_t n = 0;
  for (; text[n]; ++n) wide[n] = static_cast<unsigned char>(text[n]);
  return qdgl_ntarray_of<unsigned short, 0>(wide, static_cast<unsigned>(n));
}
