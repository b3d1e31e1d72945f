// SProviderMessage: the body of a provider message, a counted byte string of
// 0 to 2048 bytes that the daemon delivers to every provider of a group
// without interpreting it.  A longer message is cut to its first 2048 bytes.
//
// Main thread of the daemon only; nothing here fails.
#pragma once

#include <cstdint>

#include "STSuppNames.h"

class SProviderMessage : public STSuppNames, public SuppCounted<SProviderMessage> {
 public:
  static constexpr int32_t kMaxLength = 2048;

  // The first min(length, 2048) bytes (a null pointer gives the empty
  // message).
  SProviderMessage(const void* bytes, unsigned length);
  // A null text gives the empty message; else its bytes without the NUL, at
  // most 2048.
  explicit SProviderMessage(const char* text);
  SProviderMessage(const SProviderMessage& other);
  ~SProviderMessage() override;

  using STSuppNames::operator=;
  // Maximum reset to 2048, then as the C-string constructor.
  SProviderMessage& operator=(const char* text) override;
  // "Provider message: [max length (<max>)] actual length[<n>] " then the
  // bytes in hexadecimal and as characters.
  TraceStream& WriteData(TraceStream& ts) const override;
  using STSuppNames::WriteData;
  // Copies the maximum, then (unless other is this message) length and
  // bytes.
  virtual SProviderMessage& operator=(const SProviderMessage& other);

  int32_t MaxLength() const { return maxLength_; }

 private:
  void SetValue(const void* bytes, size_t length);

  int32_t maxLength_ = kMaxLength;
};

TraceStream& operator<<(TraceStream& ts, const SProviderMessage& message);
