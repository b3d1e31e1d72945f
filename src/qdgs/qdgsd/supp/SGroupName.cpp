// Group names: cut, defaulted and checked against the daemon's code level.
#include "SGroupName.h"

#include <algorithm>
#include <cstring>

#include "CodeLevel.h"

SGroupName::SGroupName() {
  FunctionTrace trace(TRACE_BLOCK, "SGroupName::SGroupName()");
  SetBytes(kNotGivenText, kNotGivenLength);
}

// The length is trimmed from the end before it is tested, so an 8-byte field holding "AB" and six
// NULs gives a 2-byte name, while a field of nothing but NULs trims to 0, falls below the minimum
// of 1 and becomes the not-given text.
SGroupName::SGroupName(const void* buffer, unsigned size) {
  FunctionTrace trace(TRACE_BLOCK, "SGroupName::SGroupName(const void* buffer, unsigned size)");
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  // A null buffer counts as length 0 whatever size says, so the trimming loop never reads through
  // it.
  uint32_t length = bytes != nullptr ? size : 0;
  while (length > 0 && bytes[length - 1] == 0) --length;
  if (length < minLength_) {
    SetBytes(kNotGivenText, kNotGivenLength);
  } else {
    SetBytes(bytes, std::min(length, kMaxLength));
  }
}

SGroupName::SGroupName(const char* text) {
  FunctionTrace trace(TRACE_BLOCK, "SGroupName::SGroupName(const char* text)");
  SetFromText(text);
}

SGroupName::SGroupName(const SGroupName& other)
    : STSuppNames(other),
      SuppCounted<SGroupName>(other),
      minLength_(other.minLength_),
      maxLength_(other.maxLength_) {
  FunctionTrace trace(TRACE_BLOCK, "SGroupName::SGroupName(const SGroupName& other)");
}

SGroupName::~SGroupName() { FunctionTrace trace(TRACE_BLOCK, "SGroupName::~SGroupName"); }

// The length comes from strlen, so the text ends at its first NUL, unlike the buffer constructor,
// which keeps NULs inside the field.
void SGroupName::SetFromText(const char* text) {
  size_t length = text != nullptr ? std::strlen(text) : 0;
  if (length == 0) {
    SetBytes(kNotGivenText, kNotGivenLength);
  } else {
    SetBytes(text, static_cast<uint32_t>(std::min<size_t>(length, kMaxLength)));
  }
}

// The bounds come along with the bytes, so later comparisons with a C string cut at the source's
// upper bound. The self check keeps SetBytes from being given this name's own bytes as its input.
SGroupName& SGroupName::operator=(const SGroupName& other) {
  FunctionTrace trace(TRACE_BLOCK, "SGroupName::operator=(const SGroupName& other)");
  minLength_ = other.minLength_;
  maxLength_ = other.maxLength_;
  if (this != &other) SetBytes(other.data_, other.length_);
  return *this;
}

SGroupName& SGroupName::operator=(const char* text) {
  FunctionTrace trace(TRACE_BLOCK, "SGroupName::operator=(const char* text)");
  minLength_ = kMinLength;
  maxLength_ = kMaxLength;
  FreeBytes();
  SetFromText(text);
  return *this;
}

// Both C-string operators, and through them IsNotGiven, rest on this. Because the text is cut
// first, a 70-character text equals a 64-byte name that matches its first 64 characters. A null
// text compares as an empty one.
int SGroupName::Compare(const char* text) const {
  FunctionTrace trace(TRACE_BLOCK, "SGroupName::Compare(const char* text)");
  size_t n = text != nullptr ? std::strlen(text) : 0;
  n = std::min<size_t>(n, maxLength_);
  return SuppCompareBytes(data_, length_, text, static_cast<uint32_t>(n));
}

Boolean SGroupName::operator==(const char* text) const {
  FunctionTrace trace(TRACE_BLOCK, "SGroupName::operator==(const char* text)");
  return Compare(text) == 0 ? TRUE : FALSE;
}

Boolean SGroupName::operator!=(const char* text) const {
  FunctionTrace trace(TRACE_BLOCK, "SGroupName::operator!=(const char* text)");
  return Compare(text) == 0 ? FALSE : TRUE;
}

// This compares content and keeps no flag, so a client that sends "NoTgIvEn$" itself is treated as
// having given no name.
Boolean SGroupName::IsNotGiven() const {
  FunctionTrace trace(TRACE_BLOCK, "SGroupName::IsNotGiven");
  return *this == kNotGivenText;
}

// A 16-byte name passes at every code level. A 20-byte name passes unless the daemon's level is
// kFernhollow, so the answer for the same name can change with the level.
Boolean SGroupName::LengthIsValid() const {
  FunctionTrace trace(TRACE_BLOCK, "SGroupName::LengthIsValid");
  if (IsNotGiven()) return TRUE;
  if (length_ <= kMaxLevel1Length) return TRUE;
  return gCodeLevel.Level() != kFernhollow ? TRUE : FALSE;
}

TraceStream& SGroupName::WriteData(TraceStream& ts) const {
  FunctionTrace trace(TRACE_BLOCK, "SGroupName::WriteData");
  ts << "SGroupName: (min/max)length: "
     << "(" << static_cast<unsigned int>(minLength_) << "/" << static_cast<unsigned int>(maxLength_)
     << ")" << static_cast<unsigned int>(length_);
  return WriteValue(ts);
}

TraceStream& operator<<(TraceStream& ts, const SGroupName& name) { return name.WriteData(ts); }
