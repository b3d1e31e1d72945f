// The counted byte string: construction, comparison, packing and printing.
#include "STSuppNames.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>

#include "SSuppNotice.h"

// Keeps a private heap copy of a counted byte string. Every change of content goes through
// SetBytes or FreeBytes, which keep one rule for the rest of the class: length_ is 0 exactly when
// data_ is null. The comparison operators and both Compare forms end in SuppCompareBytes, which
// tests lengths first, so "b" orders before "aa" (1 < 2) although 'b' is the larger byte. Two
// empty strings are equal before memcmp is reached, so their null pointers are not passed to it.
// Printing and packing read the same two fields and test for the empty case before touching the
// block.
int SuppCompareBytes(const uint8_t* a, uint32_t aLength, const void* b, uint32_t bLength) {
  if (aLength != bLength) return aLength < bLength ? -1 : 1;
  if (aLength == 0) return 0;
  int r = std::memcmp(a, b, aLength);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

STSuppNames::STSuppNames(const char* text) {
  FunctionTrace trace(TRACE_BLOCK, "STSuppNames::STSuppNames(const char*)");
  if (text != nullptr) SetBytes(text, static_cast<uint32_t>(std::strlen(text)));
}

STSuppNames::STSuppNames(const void* bytes, uint32_t length) {
  FunctionTrace trace(TRACE_BLOCK, "STSuppNames::STSuppNames(const void*, unsigned)");
  if (bytes != nullptr) SetBytes(bytes, length);
}

STSuppNames::STSuppNames(const STSuppNames& other) : SuppCounted<STSuppNames>(other) {
  FunctionTrace trace(TRACE_BLOCK, "STSuppNames::STSuppNames(const STSuppNames&)");
  // The members' default initializers have already set data_ to null, so the FreeBytes call inside
  // SetBytes has nothing to release here.
  SetBytes(other.data_, other.length_);
}

STSuppNames::~STSuppNames() {
  FunctionTrace trace(TRACE_BLOCK, "STSuppNames::~STSuppNames");
  FreeBytes();
}

// Resetting both fields after the delete lets the string be filled again or freed a second time,
// since delete[] on null does nothing.
void STSuppNames::FreeBytes() {
  delete[] data_;
  data_ = nullptr;
  length_ = 0;
}

// The old block is released before the new bytes are read, so bytes must not point into our own
// block. On length 0 or a null pointer the string stays empty, as FreeBytes left it.
void STSuppNames::SetBytes(const void* bytes, uint32_t length) {
  FreeBytes();
  if (length == 0 || bytes == nullptr) return;
  data_ = new uint8_t[length];
  std::memcpy(data_, bytes, length);
  length_ = length;
}

STSuppNames& STSuppNames::operator=(const STSuppNames& other) {
  FunctionTrace trace(TRACE_BLOCK, "STSuppNames::operator=(const STSuppNames&)");
  // Without the self test, SetBytes would free the block it is about to copy from.
  if (this != &other) SetBytes(other.data_, other.length_);
  return *this;
}

STSuppNames& STSuppNames::operator=(const char* text) {
  FunctionTrace trace(TRACE_BLOCK, "STSuppNames::operator=(const char*)");
  FreeBytes();
  if (text != nullptr) SetBytes(text, static_cast<uint32_t>(std::strlen(text)));
  return *this;
}

Boolean STSuppNames::operator==(const STSuppNames& other) const {
  FunctionTrace trace(TRACE_BLOCK, "STSuppNames::operator==(const STSuppNames&)");
  return SuppCompareBytes(data_, length_, other.data_, other.length_) == 0 ? TRUE : FALSE;
}

Boolean STSuppNames::operator==(const char* text) const {
  FunctionTrace trace(TRACE_BLOCK, "STSuppNames::operator==(const char*)");
  return Compare(text) == 0 ? TRUE : FALSE;
}

Boolean STSuppNames::operator!=(const STSuppNames& other) const {
  FunctionTrace trace(TRACE_BLOCK, "STSuppNames::operator!=(const STSuppNames&)");
  return (*this == other) ? FALSE : TRUE;
}

Boolean STSuppNames::operator!=(const char* text) const {
  FunctionTrace trace(TRACE_BLOCK, "STSuppNames::operator!=(const char*)");
  return (*this == text) ? FALSE : TRUE;
}

int STSuppNames::Compare(const STSuppNames& other) const {
  FunctionTrace trace(TRACE_BLOCK, "STSuppNames::Compare(const STSuppNames&)");
  return SuppCompareBytes(data_, length_, other.data_, other.length_);
}

int STSuppNames::Compare(const char* text) const {
  FunctionTrace trace(TRACE_BLOCK, "STSuppNames::Compare(const char*)");
  // A null text counts as length 0, so it compares equal to an empty string.
  uint32_t n = text != nullptr ? static_cast<uint32_t>(std::strlen(text)) : 0;
  return SuppCompareBytes(data_, length_, text, n);
}

// The returned length counts the stored bytes, including any NUL among them, so a caller can
// handle content that strlen on the copy would cut short.
uint32_t STSuppNames::NewTextCopy(char** out) const {
  FunctionTrace trace(TRACE_BLOCK, "STSuppNames::NewTextCopy(char**)");
  *out = NewTextCopy();
  return length_;
}

char* STSuppNames::NewTextCopy() const {
  FunctionTrace trace(TRACE_BLOCK, "STSuppNames::NewTextCopy()");
  if (length_ == 0) return nullptr;
  // One byte more than the string holds, for the NUL that the stored form lacks.
  char* copy = new char[length_ + 1];
  std::memcpy(copy, data_, length_);
  copy[length_] = '\0';
  return copy;
}

uint32_t STSuppNames::CopyOut(void* dest) const {
  FunctionTrace trace(TRACE_BLOCK, "STSuppNames::CopyOut");
  if (length_ != 0) std::memcpy(dest, data_, length_);
  return length_;
}

// Writes the length and then the bytes with no NUL, so a 3-byte string with lengthSize 4 takes 7
// bytes at dest. The caller must provide that room.
char* STSuppNames::Pack(int lengthSize, void* dest) const {
  FunctionTrace trace(TRACE_BLOCK, "STSuppNames::Pack");
  char* p = PackValue(static_cast<int>(length_), lengthSize, dest);
  if (length_ != 0) std::memcpy(p, data_, length_);
  return p + length_;
}

uint32_t STSuppNames::Length() const { return length_; }

TraceStream& STSuppNames::WriteData(TraceStream& ts) const {
  FunctionTrace trace(TRACE_BLOCK, "STSuppNames::WriteData");
  ts << "SuppName: length: " << static_cast<unsigned int>(length_);
  return WriteValue(ts);
}

TraceStream& STSuppNames::WriteData(TraceStream& ts, TraceLevel level) const {
  FunctionTrace trace(TRACE_BLOCK, "STSuppNames::WriteData(TraceStream&, TraceLevel)");
  TraceLevelScope keep(ts);
  ts << level;
  return WriteData(ts);
}

TraceStream& STSuppNames::WriteValue(TraceStream& ts) const {
  FunctionTrace trace(TRACE_BLOCK, "STSuppNames::WriteValue");
  if (length_ == 0) return ts << endl;
  // The stored bytes have no NUL, so printing goes through a terminated copy, which the unique_ptr
  // frees. The empty case has returned above, so the copy is not null.
  std::unique_ptr<char[]> text(NewTextCopy());
  return ts << " value: \n" << text.get() << endl;
}

TraceStream& STSuppNames::WriteHexValue(TraceStream& ts) const {
  FunctionTrace trace(TRACE_BLOCK, "STSuppNames::WriteHexValue");
  if (length_ == 0) return ts << endl;
  // Each group of up to four bytes takes at most 2 + 8 + 1 characters, which
  // 5 bytes per byte cover together with the final NUL.
  std::unique_ptr<char[]> buf(new char[5 * static_cast<size_t>(length_) + 1]);
  char* p = buf.get();
  for (uint32_t i = 0; i < length_; ++i) {
    if (i % 4 == 0) *p++ = '0', *p++ = 'x';
    // The size 3 covers two digits and the NUL that snprintf adds. p moves by 2, so the next write
    // lands on that NUL.
    std::snprintf(p, 3, "%02x", data_[i]);
    p += 2;
    // A group closes after its fourth byte or at the end of the string: the bytes 01 to 05 give
    // "0x01020304 0x05 ".
    if (i % 4 == 3 || i + 1 == length_) *p++ = ' ';
  }
  *p = '\0';
  ts << " value:\n" << buf.get() << endl;
  // The hexadecimal text is already written out, so the buffer is reused; length_ + 1 characters
  // fit in it. The bytes are unsigned, as isprint needs a non-negative argument.
  for (uint32_t i = 0; i < length_; ++i) buf[i] = std::isprint(data_[i]) ? data_[i] : '.';
  buf[length_] = '\0';
  return ts << buf.get() << endl;
}

TraceStream& operator<<(TraceStream& ts, const STSuppNames& name) { return name.WriteData(ts); }
