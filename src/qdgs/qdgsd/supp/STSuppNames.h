// STSuppNames: the counted byte string of the supplicant layer.  Group
// names, member names, state values, provider messages, deactivate scripts
// and network names are kept in it.  The bytes are not NUL-terminated and may
// hold any value, NUL included; the base checks no bounds (the derived
// classes bound and default their lengths).
//
// Strings order by length first, then byte-wise (bytes unsigned), so a
// shorter string always orders first.  A packed string is a u32 length in
// little-endian order followed by the bytes.
//
// Main thread of the daemon only; no locking.  Nothing here fails: every
// copy allocates a fresh block of exactly the needed size.
#pragma once

#include <cstdint>

#include "SuppCounts.h"
#include "SuppTypes.h"
#include "TraceStream.h"

class STSuppNames : public SuppCounted<STSuppNames> {
 public:
  // Length 0, no block (the derived classes start from it).
  STSuppNames() = default;
  // The text's bytes without its NUL; null gives length 0.
  explicit STSuppNames(const char* text);
  // length bytes from bytes (length 0 or a null pointer gives the empty
  // string).
  STSuppNames(const void* bytes, uint32_t length);
  STSuppNames(const STSuppNames& other);
  virtual ~STSuppNames();

  // Self-assignment does nothing; otherwise the bytes of other replace ours.
  virtual STSuppNames& operator=(const STSuppNames& other);
  // As the C-string constructor, replacing our bytes.
  virtual STSuppNames& operator=(const char* text);
  // TRUE when lengths and bytes are equal.  The C-string forms use the
  // text's bytes up to its NUL.
  virtual Boolean operator==(const STSuppNames& other) const;
  virtual Boolean operator==(const char* text) const;
  virtual Boolean operator!=(const STSuppNames& other) const;
  virtual Boolean operator!=(const char* text) const;
  // −1, 0 or 1: the shorter string first, equal lengths byte-wise.
  virtual int Compare(const STSuppNames& other) const;
  virtual int Compare(const char* text) const;
  // *out receives a new NUL-terminated copy (delete[] by the caller), null
  // when the string is empty.  Returns the length.
  virtual uint32_t NewTextCopy(char** out) const;
  // A new NUL-terminated copy (delete[] by the caller), or null when empty.
  virtual char* NewTextCopy() const;
  // Copies the bytes (no NUL) to dest, which has room; returns the length.
  virtual uint32_t CopyOut(void* dest) const;
  // Writes the length as a lengthSize-byte value (PackValue), then the
  // bytes; returns the position just after them.
  virtual char* Pack(int lengthSize, void* dest) const;
  virtual uint32_t Length() const;
  // "SuppName: length: <n>" then WriteValue.
  virtual TraceStream& WriteData(TraceStream& ts) const;
  // WriteData at level, restoring the stream's line level afterwards.
  virtual TraceStream& WriteData(TraceStream& ts, TraceLevel level) const;
  // " value: \n" and the bytes as text up to the first NUL, end of line;
  // only the end of line when empty.
  virtual TraceStream& WriteValue(TraceStream& ts) const;
  // " value:\n" with the bytes in hexadecimal groups of four, end of line,
  // then the bytes as characters ('.' for unprintable ones), end of line;
  // only the end of line when empty.
  virtual TraceStream& WriteHexValue(TraceStream& ts) const;

  // The bytes (null when empty).
  const uint8_t* Data() const { return data_; }

 protected:
  // Frees our block and takes a copy of length bytes (none for 0).
  void SetBytes(const void* bytes, uint32_t length);
  // Frees our block; the string becomes empty.
  void FreeBytes();

  uint32_t length_ = 0;
  uint8_t* data_ = nullptr;
};

// Calls the string's virtual WriteData.
TraceStream& operator<<(TraceStream& ts, const STSuppNames& name);

// −1, 0 or 1 for the length-first order of two byte ranges.
int SuppCompareBytes(const uint8_t* a, uint32_t aLength, const void* b, uint32_t bLength);
