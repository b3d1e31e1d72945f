// Random UUIDs from getrandom, and their text form.
#include "qdwin/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "qdwin/errors.h"

namespace qdwin {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of count hex digits at text, or -1 when one is not a digit.
int64_t hex_field(const char* text, int count) {
  // Eight digits reach at most 0xFFFFFFFF, so in 64 bits no valid value collides with -1. "1f"
  // gives 1 * 16 + 15 = 31.
  int64_t v = 0;
  for (int i = 0; i < count; ++i) {
    const int d = hex_digit(text[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Compares instead of subtracting, since an unsigned difference would wrap and lose its sign.
template <typename T>
int order(T a, T b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

const UUID kNil = {};

}  // namespace

uint32_t UuidCreate(UUID* uuid) {
  if (!uuid) return ERROR_INVALID_PARAMETER;
  uint8_t bytes[16];
  size_t got = 0;
  // getrandom may be interrupted or return fewer bytes than asked, so the loop continues at offset
  // got until all 16 are there.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return error_from_errno(errno);
    }
    got += static_cast<size_t>(n);
  }
  std::memcpy(&uuid->Data1, bytes, 4);
  std::memcpy(&uuid->Data2, bytes + 4, 2);
  std::memcpy(&uuid->Data3, bytes + 6, 2);
  std::memcpy(uuid->Data4, bytes + 8, 8);
  // The mask keeps the low 12 random bits: 0xABCD becomes 0x4BCD.
  uuid->Data3 = static_cast<uint16_t>((uuid->Data3 & 0x0FFF) | 0x4000);   // version 4
  // Keeps the low six bits, so 0xFF becomes 0xBF and the fourth text group starts with 8, 9, a or
  // b.
  uuid->Data4[0] = static_cast<uint8_t>((uuid->Data4[0] & 0x3F) | 0x80);  // variant 1
  return RPC_S_OK;
}

uint32_t UuidCreateNil(UUID* uuid) {
  if (!uuid) return ERROR_INVALID_PARAMETER;
  *uuid = kNil;
  return RPC_S_OK;
}

uint32_t UuidToString(const UUID* uuid, std::string* text) {
  if (!uuid || !text) return ERROR_INVALID_PARAMETER;
  // Room for 32 digits, 4 hyphens and the terminator, which the assign below leaves out.
  char buf[37];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", uuid->Data1,
                uuid->Data2, uuid->Data3, uuid->Data4[0], uuid->Data4[1], uuid->Data4[2],
                uuid->Data4[3], uuid->Data4[4], uuid->Data4[5], uuid->Data4[6], uuid->Data4[7]);
  text->assign(buf, 36);
  return RPC_S_OK;
}

uint32_t UuidFromString(const char* text, UUID* uuid) {
  if (!uuid) return ERROR_INVALID_PARAMETER;
  // Null text succeeds with the nil UUID, while an empty string fails the length check below.
  if (!text) return UuidCreateNil(uuid);
  // The length is tested first, so the fixed positions read here and below lie inside the text.
  if (std::strlen(text) != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
      text[23] != '-')
    return RPC_S_INVALID_STRING_UUID;
  const int64_t d1 = hex_field(text, 8), d2 = hex_field(text + 9, 4), d3 = hex_field(text + 14, 4);
  if (d1 < 0 || d2 < 0 || d3 < 0) return RPC_S_INVALID_STRING_UUID;
  // Where each Data4 byte's two digits start; the jump from 21 to 24 skips the hyphen at 23.
  static const int kByteAt[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  // Parsed into locals first, so an invalid string leaves *uuid unchanged.
  uint8_t d4[8];
  for (int i = 0; i < 8; ++i) {
    const int64_t b = hex_field(text + kByteAt[i], 2);
    if (b < 0) return RPC_S_INVALID_STRING_UUID;
    d4[i] = static_cast<uint8_t>(b);
  }
  uuid->Data1 = static_cast<uint32_t>(d1);
  uuid->Data2 = static_cast<uint16_t>(d2);
  uuid->Data3 = static_cast<uint16_t>(d3);
  std::memcpy(uuid->Data4, d4, 8);
  return RPC_S_OK;
}

// A null operand counts as the nil UUID, and status may be null. The first differing field
// decides, with Data4 compared byte by byte.
int UuidCompare(const UUID* a, const UUID* b, uint32_t* status) {
  if (status) *status = RPC_S_OK;
  if (!a) a = &kNil;
  if (!b) b = &kNil;
  if (int c = order(a->Data1, b->Data1)) return c;
  if (int c = order(a->Data2, b->Data2)) return c;
  if (int c = order(a->Data3, b->Data3)) return c;
  for (int i = 0; i < 8; ++i)
    if (int c = order(a->Data4[i], b->Data4[i])) return c;
  return 0;
}

bool UuidIsNil(const UUID* uuid, uint32_t* status) { return UuidCompare(uuid, &kNil, status) == 0; }

}  // namespace qdwin
