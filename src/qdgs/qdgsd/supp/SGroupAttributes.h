// SGroupAttributes: the attributes a process group is created with (batching,
// phases, default vote, merge control, time limits, its name, the name of the
// source group whose state it reflects, the creating client's versions).
// The first joiner's request fixes them, later joiners must bring equal ones,
// daemons exchange them in a packed record.
//
// Packed record: ten little-endian 16-bit numbers (version, size, client
// version, batch control, membership phases, reflection phases, default
// vote, merge control, membership and reflection time limits), then the group
// name and the source group name in zero-filled fields of 64 bytes each (148
// bytes in all); level 1 messages carry 16-byte name fields (52 bytes).  This
// daemon writes the 148-byte form and reads both.
//
// Main thread of the daemon only.  Attributes are never refused here: values
// outside the known ranges are kept and print as unknown.
#pragma once

#include <cstdint>

#include "SGroupName.h"
#include "SuppCounts.h"
#include "SuppTypes.h"
#include "TraceStream.h"

class SGroupAttributes : public SuppCounted<SGroupAttributes> {
 public:
  static constexpr int kPackedSize = 148;
  static constexpr int kLevel1PackedSize = 52;

  // From a client's join request or built-in values.  Each name is read from
  // a 32-byte field (null gives the not-given name).  A group without a name
  // is logged and built all the same.
  SGroupAttributes(int16_t batchControl, int16_t membershipPhases, int16_t reflectionPhases,
                   int16_t defaultVote, int16_t mergeControl, uint16_t membershipTimeLimit,
                   uint16_t reflectionTimeLimit, const void* groupName, const void* sourceGroupName,
                   int16_t version, int16_t size, int16_t clientVersion);
  // From a packed record of a daemon message of the given level: level 1
  // reads the 52-byte form, any other level the 148-byte form.  The caller
  // guarantees that many readable bytes at packed.
  SGroupAttributes(const void* packed, int16_t level);
  SGroupAttributes(const SGroupAttributes& other);
  SGroupAttributes& operator=(const SGroupAttributes& other);
  virtual ~SGroupAttributes();

  // Equal unless the client version, batching, membership phases, default
  // vote, merge control, membership time limit, group name or the presence
  // of a source group differ, or (with a source group) its name, the
  // reflection phases or reflection time limit.  Version and size are never
  // compared.
  Boolean operator==(const SGroupAttributes& other) const;
  // Both names pass SGroupName::LengthIsValid.
  Boolean NamesAreValid() const;
  // A new copy of the group name, owned by the caller.
  SGroupName* CopyGroupName() const;
  // With a source group: assigns its name to out and returns TRUE; else
  // leaves out alone and returns FALSE.
  Boolean GetSourceGroupName(SGroupName& out) const;
  // 148: the size of the record Pack writes.
  int PackedSize() const;
  // Writes the 148-byte record at out; returns out + 148 raised to the next
  // multiple of 4.
  char* Pack(void* out) const;

  virtual TraceStream& WriteData(TraceStream& ts) const;
  // WriteData at level, restoring the stream's line level afterwards.
  virtual TraceStream& WriteData(TraceStream& ts, TraceLevel level) const;

  int16_t batchControl;
  int16_t membershipPhases;
  int16_t reflectionPhases;
  int16_t defaultVote;
  int16_t mergeControl;
  uint16_t membershipTimeLimit;
  uint16_t reflectionTimeLimit;
  SGroupName groupName;
  SGroupName sourceGroupName;
  int16_t clientVersion;
  int16_t version;
  int16_t size;
  Boolean hasSourceGroup;

 private:
  void SetHasSourceGroup();
  // "<what>" and the attributes at TRACE_DEBUG.
  void TraceSelf(const char* what) const;
};

TraceStream& operator<<(TraceStream& ts, const SGroupAttributes& attributes);
