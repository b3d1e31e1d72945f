// Entry and exit records of the daemon's traced functions in the node's
// shared trace buffer (besides the daemon's own log).
//
// A GsdFunctionRecord on a function's stack writes the entry record when it
// is made and the exit record, with the function's result, when it goes out
// of scope; nothing is built while the events are off.  Interface functions
// use events 0x1000 (entry) and 0x1000/0x2000 (exit); internal ones 0x10000
// and 0x10000/0x20000.  Any thread.
#pragma once

#include <cstdint>

#include "qdtr.h"

class GsdFunctionRecord {
 public:
  enum Kind { kInterface, kInternal };

  explicit GsdFunctionRecord(uint32_t id, Kind kind = kInterface) : id_(id), kind_(kind) {
    if (trcevents & EntryMask()) qdtr_write(EntryHook(), id_, 0);
  }
  // The entry record carries the formatted text.
  GsdFunctionRecord(uint32_t id, Kind kind, const char* format, ...) QDTR_PRINTF(4, 5);
  ~GsdFunctionRecord() {
    uint32_t mask = EntryMask();
    if (trcevents & (mask | (mask << 1)))
      qdtr_exit_errcode(id_, kind_ == kInterface ? kQdtrExitEvent : kQdtrInternalExitEvent, mask,
                        code_, 0);
  }
  GsdFunctionRecord(const GsdFunctionRecord&) = delete;
  GsdFunctionRecord& operator=(const GsdFunctionRecord&) = delete;

  // The result the exit record carries; returns it.
  template <typename T>
  T Result(T code) {
    code_ = static_cast<uint32_t>(code);
    return code;
  }

 private:
  uint32_t EntryMask() const {
    return kind_ == kInterface ? kQdtrEntryEvents : kQdtrInternalEvents;
  }
  uint32_t EntryHook() const { return kind_ == kInterface ? kQdtrEntryHook : kQdtrInternalHook; }

  uint32_t id_;
  Kind kind_;
  uint32_t code_ = 0;
};
