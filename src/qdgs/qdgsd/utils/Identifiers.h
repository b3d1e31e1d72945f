// Identifiers of the group services daemon: the 16-bit wrap-around
// SequenceNum, the identity of a daemon (NodeId) and of a process group
// (GroupId), and the daemon's owned heap string qdgs_String.
//
// SequenceNum: valid values 0 to 0xFFFE, Nil = 0xFFFF (default).  Arithmetic
// is modulo 0xFFFF; operator> is the only ordering: a > b when a is 1 to
// 0x7FFF steps ahead of b around the circle.  Arithmetic on Nil leaves Nil
// and writes one TRACE_ERROR line.
//
// Value types for the daemon's main thread; no locking.
#pragma once

#include <cstdint>
#include <iosfwd>

class TraceStream;

using NodeNum = uint16_t;
using GroupNum = uint16_t;

enum ENodeLimits : uint32_t { kMAX_NODES = 2048 };

class SequenceNum {
 public:
  static constexpr uint16_t kNil = 0xFFFF;
  static constexpr uint16_t kHalfRange = 0x7FFF;

  constexpr SequenceNum() : value_(kNil) {}
  constexpr SequenceNum(uint16_t v) : value_(v) {}  // NOLINT: implicit by design

  bool isNil() const { return value_ == kNil; }
  uint16_t value() const { return value_; }

  bool operator==(const SequenceNum& o) const { return value_ == o.value_; }
  bool operator!=(const SequenceNum& o) const { return value_ != o.value_; }

  SequenceNum& operator++();
  SequenceNum& operator--();
  SequenceNum operator+(uint16_t n) const;
  SequenceNum operator-(uint16_t n) const;
  bool operator>(const SequenceNum& other) const;

 private:
  uint16_t value_;
};

TraceStream& operator<<(TraceStream& ts, const SequenceNum& s);
std::ostream& operator<<(std::ostream& os, const SequenceNum& s);
std::istream& operator>>(std::istream& is, SequenceNum& s);

using NodeIncarnation = SequenceNum;

struct NodeId {
  NodeNum nodeNumber = 0;
  NodeIncarnation incarnation;
  bool operator==(const NodeId& o) const {
    return nodeNumber == o.nodeNumber && incarnation == o.incarnation;
  }
  bool operator!=(const NodeId& o) const { return !(*this == o); }
};

struct GroupId {
  GroupNum groupNumber = 0xFFFF;
  SequenceNum sequence;
  bool operator==(const GroupId& o) const {
    return groupNumber == o.groupNumber && sequence == o.sequence;
  }
  bool operator!=(const GroupId& o) const { return !(*this == o); }
};

// "node.incarnation", e.g. 3.17 or 0.Nil.
TraceStream& operator<<(TraceStream& ts, const NodeId& id);
// "group.sequence", e.g. 65535.Nil.
TraceStream& operator<<(TraceStream& ts, const GroupId& id);

// The daemon's own identity; node 0 and a Nil incarnation until start-up
// fills it in.
extern NodeId gMyNodeId;

// Owned NUL-terminated heap text with a length.  Comparisons look at the
// text up to its NUL only.  Allocation failure ends the process (std::new).
class qdgs_String {
 public:
  qdgs_String(const char* text);  // NOLINT: implicit by design
  qdgs_String(const qdgs_String& other);
  explicit qdgs_String(int32_t n);           // n blanks
  qdgs_String(const char* text, int32_t n);  // at most n characters, length n
  ~qdgs_String();
  qdgs_String& operator=(const qdgs_String& other);

  const char* text() const { return text_; }
  int32_t length() const { return length_; }

  bool operator==(const qdgs_String& o) const;
  bool operator!=(const qdgs_String& o) const;
  bool operator<(const qdgs_String& o) const;
  bool operator>(const qdgs_String& o) const;
  bool operator<=(const qdgs_String& o) const;
  bool operator>=(const qdgs_String& o) const;
  qdgs_String operator+(const qdgs_String& o) const;
  qdgs_String operator+(const char* o) const;

 private:
  qdgs_String(int32_t n, char fill, bool);
  char* text_;
  int32_t length_;
};

TraceStream& operator<<(TraceStream& ts, const qdgs_String& s);
