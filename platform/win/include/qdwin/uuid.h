// UUIDs as the RPC run time gives them: random ones, their text form and
// back, comparison and the nil UUID.
//
// The text form is the usual 36 characters in lower case,
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", Data1 to Data3 written as numbers
// (most significant digit first), then the eight bytes of Data4.
//
// Results are RPC status codes: RPC_S_OK (0), RPC_S_INVALID_STRING_UUID
// (1705) for text that is no UUID.  Thread-safe.
#pragma once
#include <cstdint>
#include <string>

namespace qdwin {

struct UUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};

enum : uint32_t {
  RPC_S_OK = 0,
  RPC_S_INVALID_STRING_UUID = 1705,
};

// A random (version 4, variant 1) UUID from the system's random source.
// ERROR_INVALID_PARAMETER (87) for a null argument.
uint32_t UuidCreate(UUID* uuid);
// The nil UUID (all zero).
uint32_t UuidCreateNil(UUID* uuid);
// The 36-character lower-case text of uuid.
uint32_t UuidToString(const UUID* uuid, std::string* text);
// Parses the 36-character text (either case); 1705 for anything else, *uuid
// then untouched.  A null text gives the nil UUID, as RPC does.
uint32_t UuidFromString(const char* text, UUID* uuid);
// -1, 0 or 1 as a is below, equal to or above b, field by field (Data1,
// Data2, Data3 as numbers, then the bytes); a null UUID counts as nil.
// *status (when given) is RPC_S_OK.
int UuidCompare(const UUID* a, const UUID* b, uint32_t* status);
// Whether uuid (null counts) is nil.
bool UuidIsNil(const UUID* uuid, uint32_t* status);

}  // namespace qdwin
