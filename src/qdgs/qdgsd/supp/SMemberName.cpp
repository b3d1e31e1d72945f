// Member names: trailing NULs, the default name and the 16-byte cut.
#include "SMemberName.h"

#include <cstring>

SMemberName::SMemberName() {
  FunctionTrace trace(TRACE_BLOCK, "SMemberName::SMemberName()");
  SetFromText(nullptr);
}

SMemberName::SMemberName(const void* buffer, unsigned length) {
  FunctionTrace trace(TRACE_BLOCK, "SMemberName::SMemberName(const void* buffer, unsigned length)");
  // A null buffer forces the length to 0, so the default name is used and the pointer is never
  // read.
  SetFromMessage(buffer, buffer != nullptr ? length : 0);
}

SMemberName::SMemberName(const char* text) {
  FunctionTrace trace(TRACE_BLOCK, "SMemberName::SMemberName(const char*)");
  SetFromText(text);
}

SMemberName::SMemberName(char* text) {
  FunctionTrace trace(TRACE_BLOCK, "SMemberName::SMemberName(char*)");
  SetFromText(text);
}

SMemberName::SMemberName(const SMemberName& other)
    : STSuppNames(other),
      SuppCounted<SMemberName>(other),
      minLength_(other.minLength_),
      maxLength_(other.maxLength_) {
  FunctionTrace trace(TRACE_BLOCK, "SMemberName::SMemberName(const SMemberName&)");
}

SMemberName::~SMemberName() { FunctionTrace trace(TRACE_BLOCK, "SMemberName::~SMemberName()"); }

// Both text and message input end up here, so trimming, default name and cut follow one rule. The
// limits are reset too.
void SMemberName::SetFromMessage(const void* bytes, uint32_t length) {
  minLength_ = kMinLength;
  maxLength_ = kMaxLength;
  const auto* p = static_cast<const char*>(bytes);
  // Four bytes "ab" plus two NULs give length 2, and two NULs alone give 0 and so the default
  // name. A one-byte buffer is not trimmed: a single NUL stays a one-byte name.
  if (length > 1) {
    while (length > 0 && p[length - 1] == '\0') --length;
  }
  if (length == 0) {
    SetBytes(kDefaultName, static_cast<uint32_t>(std::strlen(kDefaultName)));
    return;
  }
  // The cut follows the trimming, so padding does not count towards the maximum.
  SetBytes(p, length > kMaxLength ? kMaxLength : length);
}

void SMemberName::SetFromText(const char* text) {
  // Null and empty text both give length 0 and therefore the default name.
  uint32_t length = text != nullptr ? static_cast<uint32_t>(std::strlen(text)) : 0;
  SetFromMessage(text, length);
}

SMemberName& SMemberName::operator=(const STSuppNames& other) {
  FunctionTrace trace(TRACE_BLOCK, "SMemberName::operator=(const STSuppNames&)");
  // Names of the base type are trimmed, cut and given the standard limits again, unlike in the
  // SMemberName assignment below.
  if (this != &other) SetFromMessage(other.Data(), other.Length());
  return *this;
}

SMemberName& SMemberName::operator=(const char* text) {
  FunctionTrace trace(TRACE_BLOCK, "SMemberName::operator=(const char*)");
  SetFromText(text);
  return *this;
}

SMemberName& SMemberName::operator=(const SMemberName& other) {
  FunctionTrace trace(TRACE_BLOCK, "SMemberName::operator=(const SMemberName&)");
  // Bytes and limits are taken over as they stand. The self test keeps SetBytes() from being
  // handed this object's own buffer.
  if (this != &other) {
    SetBytes(other.data_, other.length_);
    minLength_ = other.minLength_;
    maxLength_ = other.maxLength_;
  }
  return *this;
}

Boolean SMemberName::IsDefaultName() const {
  FunctionTrace trace(TRACE_BLOCK, "SMemberName::IsDefaultName()");
  // Compares content, so a name explicitly set to the default text counts as default too.
  return *this == kDefaultName;
}

TraceStream& SMemberName::WriteData(TraceStream& ts) const {
  FunctionTrace trace(TRACE_BLOCK, "SMemberName::WriteData(TraceStream&)");
  ts << "SMemberName: (min/max)length: (" << minLength_ << "/" << maxLength_ << ")" << length_;
  return WriteValue(ts);
}
