// SStateValue: a process group's state value, a counted byte string of 1 to
// 256 bytes that the daemon never interprets.  A value of length 0 (or an
// empty or null text) becomes the default value, 4 zero bytes; a longer value
// is cut to its first 256 bytes.
//
// Kept per group, proposed by state changes, carried by reflections, votes
// and notifications.  Main thread of the daemon only; nothing here fails.
#pragma once

#include <cstdint>

#include "STSuppNames.h"

class SStateValue : public STSuppNames, public SuppCounted<SStateValue> {
 public:
  static constexpr int32_t kMinLength = 1;
  static constexpr int32_t kMaxLength = 256;
  static constexpr uint32_t kDefaultLength = 4;

  // The default value (4 zero bytes).
  SStateValue();
  // length 0 gives the default value (bytes not read); otherwise the first
  // min(length, 256) bytes.
  SStateValue(const void* bytes, unsigned length);
  // A null or empty text gives the default value; else its bytes without
  // the NUL, at most 256.
  explicit SStateValue(const char* text);
  SStateValue(const SStateValue& other);
  ~SStateValue() override;

  using STSuppNames::operator=;
  // Bounds reset to 1 and 256, then as the C-string constructor.
  SStateValue& operator=(const char* text) override;
  // "Group state value: [min/max lengths (<min>/<max>)] actual length[<n>] "
  // then the bytes in hexadecimal and as characters.
  TraceStream& WriteData(TraceStream& ts) const override;
  using STSuppNames::WriteData;
  // Copies the bounds, then (unless other is this value) length and bytes.
  virtual SStateValue& operator=(const SStateValue& other);

  int32_t MinLength() const { return minLength_; }
  int32_t MaxLength() const { return maxLength_; }

 private:
  void SetValue(const void* bytes, size_t length);

  int32_t minLength_ = kMinLength;
  int32_t maxLength_ = kMaxLength;
};

TraceStream& operator<<(TraceStream& ts, const SStateValue& value);
