// Group state values: defaulted, cut and printed in hexadecimal.
#include "SStateValue.h"

#include <algorithm>
#include <cstring>

namespace {
// Holds a group's state value as counted bytes, with a default standing in for an empty input. The
// value constructors and the assignment from text go through SetValue, which picks the default or
// cuts the input to kMaxLength. Copies bypass it and take the other value's bytes and limits as
// they are.
constexpr uint8_t kDefaultValue[SStateValue::kDefaultLength] = {0, 0, 0, 0};
}

void SStateValue::SetValue(const void* bytes, size_t length) {
  // An empty text arrives with length 0 and so gets the default, just as a null pointer does.
  if (length == 0 || bytes == nullptr) {
    SetBytes(kDefaultValue, kDefaultLength);
  } else {
    // The minimum is taken in size_t, so the narrowing to uint32_t only sees a length that is
    // already cut.
    SetBytes(bytes, static_cast<uint32_t>(std::min<size_t>(length, kMaxLength)));
  }
}

SStateValue::SStateValue() {
  FunctionTrace trace(TRACE_BLOCK, "SStateValue::SStateValue()");
  SetValue(nullptr, 0);
}

SStateValue::SStateValue(const void* bytes, unsigned length) {
  FunctionTrace trace(TRACE_BLOCK, "SStateValue::SStateValue(const void* bytes, unsigned length)");
  SetValue(bytes, length);
}

SStateValue::SStateValue(const char* text) {
  FunctionTrace trace(TRACE_BLOCK, "SStateValue::SStateValue(const char* text)");
  SetValue(text, text != nullptr ? std::strlen(text) : 0);
}

SStateValue::SStateValue(const SStateValue& other)
    : STSuppNames(other),
      SuppCounted<SStateValue>(other),
      minLength_(other.minLength_),
      maxLength_(other.maxLength_) {
  FunctionTrace trace(TRACE_BLOCK, "SStateValue::SStateValue(const SStateValue& other)");
}

SStateValue::~SStateValue() { FunctionTrace trace(TRACE_BLOCK, "SStateValue::~SStateValue"); }

SStateValue& SStateValue::operator=(const char* text) {
  FunctionTrace trace(TRACE_BLOCK, "SStateValue::operator=(const char* text)");
  // Drops limits taken over from another value by an earlier copy.
  minLength_ = kMinLength;
  maxLength_ = kMaxLength;
  FreeBytes();
  SetValue(text, text != nullptr ? std::strlen(text) : 0);
  return *this;
}

SStateValue& SStateValue::operator=(const SStateValue& other) {
  FunctionTrace trace(TRACE_BLOCK, "SStateValue::operator=(const SStateValue& other)");
  minLength_ = other.minLength_;
  maxLength_ = other.maxLength_;
  // A self-assignment would pass SetBytes this object's own buffer, so the bytes are left alone.
  if (this != &other) SetBytes(other.data_, other.length_);
  return *this;
}

TraceStream& SStateValue::WriteData(TraceStream& ts) const {
  FunctionTrace trace(TRACE_BLOCK, "SStateValue::WriteData");
  // These are the stored limits, which copies carry along; SetValue itself cuts by the constant.
  ts << "Group state value: [min/max lengths (" << minLength_ << "/" << maxLength_
     << ")] actual length[" << static_cast<unsigned int>(length_) << "] ";
  return WriteHexValue(ts);
}

TraceStream& operator<<(TraceStream& ts, const SStateValue& value) { return value.WriteData(ts); }
