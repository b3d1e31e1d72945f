// Notices to clients and the shared value writer.
#include "SSuppNotice.h"

char* PackValue(int value, int size, void* dest) {
  auto* p = static_cast<char*>(dest);
  auto v = static_cast<uint32_t>(value);
  for (int i = 0; i < size; ++i) p[i] = static_cast<char>(i < 4 ? (v >> (8 * i)) & 0xFF : 0);
  return size > 0 ? p + size : p;
}
