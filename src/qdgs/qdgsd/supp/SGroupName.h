// SGroupName: the name of a process group, a counted byte string of 1 to 64
// bytes.  A name that a client or a peer leaves empty becomes the fixed text
// "NoTgIvEn$", so no group name is ever empty; longer input is cut to 64
// bytes.  Comparisons with a C string cut the string to the name's upper
// bound first; comparisons with another counted string are exact.
//
// Used by the registry, the groups and their attributes, subscriptions and
// the adapter-membership table.  Main thread of the daemon only.  Nothing
// here fails: too long input is cut, empty input is replaced.
#pragma once

#include <cstdint>

#include "STSuppNames.h"

class SGroupName : public STSuppNames, public SuppCounted<SGroupName> {
 public:
  // A built name is at least this long (shorter becomes the not-given text).
  static constexpr uint32_t kMinLength = 1;
  // Longer input is cut to this; also the width of each name field in the
  // packed attributes record.
  static constexpr uint32_t kMaxLength = 64;
  // The name of a group whose name was not given, and its length.
  static constexpr const char* kNotGivenText = "NoTgIvEn$";
  static constexpr uint32_t kNotGivenLength = 9;
  // The longest name an older daemon (code level 1) accepts; also the name
  // field width of level 1 attributes records.
  static constexpr uint32_t kMaxLevel1Length = 16;
  // Width of the group-name fields in client requests.
  static constexpr uint32_t kClientNameFieldSize = 32;

  // The not-given name.
  SGroupName();
  // From a fixed-width field: trailing NUL bytes are dropped (NULs inside
  // stay); nothing left (or a null buffer) gives the not-given name; at most
  // 64 bytes are taken.
  SGroupName(const void* buffer, unsigned size);
  // A null or empty text gives the not-given name; at most 64 bytes.
  explicit SGroupName(const char* text);
  // Copies bytes and both bounds.
  SGroupName(const SGroupName& other);
  ~SGroupName() override;

  using STSuppNames::Compare;
  using STSuppNames::operator=;
  using STSuppNames::operator==;
  using STSuppNames::operator!=;

  // Bounds reset to 1 and 64, then as the C-string constructor.
  SGroupName& operator=(const char* text) override;
  // The text cut to the upper bound, compared with the name.
  Boolean operator==(const char* text) const override;
  Boolean operator!=(const char* text) const override;
  int Compare(const char* text) const override;
  // "SGroupName: (min/max)length: (<min>/<max>)<length>" then the value.
  TraceStream& WriteData(TraceStream& ts) const override;
  using STSuppNames::WriteData;

  // Copies both bounds, then (unless other is this name) length and bytes.
  virtual SGroupName& operator=(const SGroupName& other);
  // TRUE when the name is the not-given text.
  virtual Boolean IsNotGiven() const;

  // FALSE only for a name longer than 16 bytes (other than the not-given
  // text) while the daemon runs at code level 1.
  Boolean LengthIsValid() const;

  uint32_t MinLength() const { return minLength_; }
  uint32_t MaxLength() const { return maxLength_; }

 private:
  void SetFromText(const char* text);

  uint32_t minLength_ = kMinLength;
  uint32_t maxLength_ = kMaxLength;
};

TraceStream& operator<<(TraceStream& ts, const SGroupName& name);
