// Sequence numbers, node and group identities and the daemon's heap string.
#include "Identifiers.h"

#include <cstring>
#include <istream>
#include <ostream>

#include "TraceStream.h"

// Implements wrapping 16-bit sequence numbers with a separate Nil state, the printing of node and
// group identities, and a string that owns its heap buffer. Sequence arithmetic works modulo
// 0xFFFF and leaves Nil unchanged after tracing an error. The string's constructors all end in one
// that allocates and terminates the buffer; copying, comparing and joining then work on the text
// up to its first null character, which may be shorter than the stored length.
NodeId gMyNodeId;

namespace {

// Results of the arithmetic lie in 0 to 0xFFFE, so 0xFFFF is not produced: 0xFFFE + 1 gives 0.
constexpr uint32_t kModulus = 0xFFFF;

void NilError(const char* text) {
  TraceLevelScope scope(gTraceStream);
  gTraceStream << TRACE_LOCATION << TRACE_ERROR << text << endl;
}

}  // namespace

// ---- SequenceNum --------------------------------------------------------

SequenceNum& SequenceNum::operator++() {
  if (isNil()) {
    NilError("SequenceNum::operator++: Incrementing Nil not allowed");
  } else {
    value_ = static_cast<uint16_t>((uint32_t{value_} + 1) % kModulus);
  }
  return *this;
}

SequenceNum& SequenceNum::operator--() {
  if (isNil()) {
    NilError("SequenceNum::operator--: Decrementing Nil not allowed");
  } else {
    value_ = value_ == 0 ? 0xFFFE : static_cast<uint16_t>(value_ - 1);
  }
  return *this;
}

SequenceNum SequenceNum::operator+(uint16_t n) const {
  if (isNil()) {
    NilError("SequenceNum::operator+: Adding to Nil not allowed");
    return *this;
  }
  return SequenceNum(static_cast<uint16_t>((uint32_t{value_} + n) % kModulus));
}

SequenceNum SequenceNum::operator-(uint16_t n) const {
  if (isNil()) {
    NilError("SequenceNum::operator-: Subtracting from Nil not allowed");
    return *this;
  }
  // Adding the modulus undoes the unsigned wrap when n is larger than the value: 2 - 5 + 65535
  // gives 65532.
  return SequenceNum(static_cast<uint16_t>((uint32_t{value_} - n + kModulus) % kModulus));
}

// Order is circular: the distance from other to this value, less one, must be below half the
// range. 5 against 3 gives 1; 0 against 0xFFFE gives 0, so 0 counts as the later one. Equal values
// give 65534, the largest remainder. Nil is greater than nothing, and any other value is greater
// than Nil.
bool SequenceNum::operator>(const SequenceNum& other) const {
  if (isNil()) return false;
  if (other.isNil()) return true;
  return (uint32_t{value_} + 0xFFFE - other.value_) % kModulus < kHalfRange;
}

TraceStream& operator<<(TraceStream& ts, const SequenceNum& s) {
  if (s.isNil()) return ts << "Nil";
  return ts << s.value();
}

std::ostream& operator<<(std::ostream& os, const SequenceNum& s) {
  if (s.isNil()) return os << "Nil";
  return os << s.value();
}

std::istream& operator>>(std::istream& is, SequenceNum& s) {
  unsigned short v = 0;
  // On text that is no number, or one too large for 16 bits, the stream is left failed and s keeps
  // its value.
  if (is >> v) s = SequenceNum(v);
  return is;
}

TraceStream& operator<<(TraceStream& ts, const NodeId& id) {
  return ts << id.nodeNumber << "." << id.incarnation;
}

TraceStream& operator<<(TraceStream& ts, const GroupId& id) {
  return ts << id.groupNumber << "." << id.sequence;
}

// ---- qdgs_String --------------------------------------------------------

qdgs_String::qdgs_String(int32_t n, char fill, bool) : text_(nullptr), length_(n < 0 ? 0 : n) {
  // A negative n has been turned into length 0, so there is room for the terminator in every case.
  text_ = new char[static_cast<size_t>(length_) + 1];
  std::memset(text_, fill, static_cast<size_t>(length_));
  text_[length_] = '\0';
}

qdgs_String::qdgs_String(const char* text)
    : qdgs_String(static_cast<int32_t>(text ? std::strlen(text) : 0), '\0', true) {
  if (text) std::memcpy(text_, text, static_cast<size_t>(length_));
}

qdgs_String::qdgs_String(const qdgs_String& other) : qdgs_String(other.length_, '\0', true) {
  // Copying stops at the first null and the rest stays zero, while the stored length is taken over
  // in full.
  std::strncpy(text_, other.text_, static_cast<size_t>(length_));
}

qdgs_String::qdgs_String(int32_t n) : qdgs_String(n, ' ', true) {}

// Text longer than n is cut; shorter text is padded with nulls and the length stays n. "ab" with 5
// has length 5 but compares equal to "ab" with length 2.
qdgs_String::qdgs_String(const char* text, int32_t n) : qdgs_String(n, '\0', true) {
  if (text) std::strncpy(text_, text, static_cast<size_t>(length_));
  text_[length_] = '\0';
}

qdgs_String::~qdgs_String() { delete[] text_; }

qdgs_String& qdgs_String::operator=(const qdgs_String& other) {
  if (this == &other) return *this;
  // Allocated before the old text is released, so if new throws, this string is unchanged.
  char* fresh = new char[static_cast<size_t>(other.length_) + 1];
  std::memset(fresh, 0, static_cast<size_t>(other.length_) + 1);
  std::strncpy(fresh, other.text_, static_cast<size_t>(other.length_));
  delete[] text_;
  text_ = fresh;
  length_ = other.length_;
  return *this;
}

bool qdgs_String::operator==(const qdgs_String& o) const {
  return std::strcmp(text_, o.text_) == 0;
}
bool qdgs_String::operator!=(const qdgs_String& o) const {
  return std::strcmp(text_, o.text_) != 0;
}
bool qdgs_String::operator<(const qdgs_String& o) const { return std::strcmp(text_, o.text_) < 0; }
bool qdgs_String::operator>(const qdgs_String& o) const { return std::strcmp(text_, o.text_) > 0; }
bool qdgs_String::operator<=(const qdgs_String& o) const {
  return std::strcmp(text_, o.text_) <= 0;
}
bool qdgs_String::operator>=(const qdgs_String& o) const {
  return std::strcmp(text_, o.text_) >= 0;
}

qdgs_String qdgs_String::operator+(const char* o) const {
  size_t right = o ? std::strlen(o) : 0;
  qdgs_String sum(static_cast<int32_t>(length_ + right), '\0', true);
  std::strncpy(sum.text_, text_, static_cast<size_t>(length_));
  // The right part starts at the visible end, not at length_. "ab" stored with length 5 plus "cd"
  // reads "abcd" and has length 7; the zero fill of sum supplies the terminator.
  size_t left = std::strlen(sum.text_);
  if (o) std::memcpy(sum.text_ + left, o, right);
  return sum;
}

qdgs_String qdgs_String::operator+(const qdgs_String& o) const {
  qdgs_String sum(length_ + o.length_, '\0', true);
  std::strncpy(sum.text_, text_, static_cast<size_t>(length_));
  size_t left = std::strlen(sum.text_);
  std::strncpy(sum.text_ + left, o.text_, static_cast<size_t>(o.length_));
  return sum;
}

TraceStream& operator<<(TraceStream& ts, const qdgs_String& s) { return ts << s.text(); }
