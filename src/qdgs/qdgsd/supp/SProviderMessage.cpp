// Provider messages: cut and printed in hexadecimal.
#include "SProviderMessage.h"

#include <algorithm>
#include <cstring>

// Holds a provider message as a counted byte string of at most 2048 bytes. Both value constructors
// and the assignment from text go through SetValue, which cuts the length before SetBytes stores
// the bytes; copies take bytes that were already cut. The minimum is taken in size_t, before the
// narrowing to uint32_t, so a huge length cannot wrap to a small one: 5000 gives 2048.
void SProviderMessage::SetValue(const void* bytes, size_t length) {
  SetBytes(bytes, static_cast<uint32_t>(std::min<size_t>(length, kMaxLength)));
}

SProviderMessage::SProviderMessage(const void* bytes, unsigned length) {
  FunctionTrace trace(TRACE_BLOCK,
                      "SProviderMessage::SProviderMessage(const void* bytes, unsigned length)");
  SetValue(bytes, length);
}

SProviderMessage::SProviderMessage(const char* text) {
  FunctionTrace trace(TRACE_BLOCK, "SProviderMessage::SProviderMessage(const char* text)");
  // strlen must not see a null pointer, so a null text is measured as 0 here.
  SetValue(text, text != nullptr ? std::strlen(text) : 0);
}

SProviderMessage::SProviderMessage(const SProviderMessage& other)
    : STSuppNames(other), SuppCounted<SProviderMessage>(other), maxLength_(other.maxLength_) {
  FunctionTrace trace(TRACE_BLOCK,
                      "SProviderMessage::SProviderMessage(const SProviderMessage& other)");
}

SProviderMessage::~SProviderMessage() {
  FunctionTrace trace(TRACE_BLOCK, "SProviderMessage::~SProviderMessage");
}

SProviderMessage& SProviderMessage::operator=(const char* text) {
  FunctionTrace trace(TRACE_BLOCK, "SProviderMessage::operator=(const char* text)");
  // This field is only reported, by WriteData and MaxLength; the cut in SetValue uses kMaxLength.
  maxLength_ = kMaxLength;
  FreeBytes();
  SetValue(text, text != nullptr ? std::strlen(text) : 0);
  return *this;
}

SProviderMessage& SProviderMessage::operator=(const SProviderMessage& other) {
  FunctionTrace trace(TRACE_BLOCK, "SProviderMessage::operator=(const SProviderMessage& other)");
  maxLength_ = other.maxLength_;
  // On self-assignment SetBytes would get this object's own buffer as its source, so it is
  // skipped.
  if (this != &other) SetBytes(other.data_, other.length_);
  return *this;
}

TraceStream& SProviderMessage::WriteData(TraceStream& ts) const {
  FunctionTrace trace(TRACE_BLOCK, "SProviderMessage::WriteData");
  ts << "Provider message: [max length (" << maxLength_ << ")] actual length["
     << static_cast<unsigned int>(length_) << "] ";
  return WriteHexValue(ts);
}

TraceStream& operator<<(TraceStream& ts, const SProviderMessage& message) {
  return message.WriteData(ts);
}
