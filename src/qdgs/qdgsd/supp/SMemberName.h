// SMemberName: the local name a client gives one of its members when it
// joins or subscribes; a counted byte string of 1 to 16 bytes.
//
// A name from a client message drops its trailing NUL bytes (when it is
// longer than one byte); an empty name becomes "noNameGiven" (11 bytes, no
// NUL), a longer one is cut to 16 bytes.  Every constructor and assignment
// sets the bounds 1 and 16 and applies these rules.
//
// Main thread of the daemon only.  Nothing here fails.
#pragma once

#include <cstdint>

#include "STSuppNames.h"
#include "SuppCounts.h"
#include "SuppTypes.h"
#include "TraceStream.h"

class SMemberName : public STSuppNames, public SuppCounted<SMemberName> {
 public:
  static constexpr uint32_t kMinLength = 1;
  static constexpr uint32_t kMaxLength = 16;
  static constexpr const char* kDefaultName = "noNameGiven";

  // "noNameGiven".
  SMemberName();
  // The name from a client message of length bytes.
  SMemberName(const void* buffer, unsigned length);
  // A null or empty text gives the default; a longer one is cut.
  explicit SMemberName(const char* text);
  explicit SMemberName(char* text);
  SMemberName(const SMemberName& other);
  ~SMemberName() override;

  // The other string's bytes, by the rules of a client message.
  SMemberName& operator=(const STSuppNames& other) override;
  // As the C-string constructor.
  SMemberName& operator=(const char* text) override;
  // Bounds and bytes copied; self-assignment changes nothing.
  virtual SMemberName& operator=(const SMemberName& other);
  // TRUE when the name is "noNameGiven".
  virtual Boolean IsDefaultName() const;

  // "SMemberName: (min/max)length: (" min "/" max ")" length, then the
  // value.
  TraceStream& WriteData(TraceStream& ts) const override;
  using STSuppNames::WriteData;

  uint32_t MinLength() const { return minLength_; }
  uint32_t MaxLength() const { return maxLength_; }

 private:
  // Applies the rules to length bytes of a client message.
  void SetFromMessage(const void* bytes, uint32_t length);
  // Applies the rules to a C string.
  void SetFromText(const char* text);

  uint32_t minLength_ = kMinLength;
  uint32_t maxLength_ = kMaxLength;
};
