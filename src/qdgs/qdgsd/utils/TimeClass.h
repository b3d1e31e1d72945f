// TimeClass: the daemon's time value, a point in time or a duration, in
// seconds and microseconds.
//
// A value with microseconds above 1000000 is NIL (setNIL stores 1000001;
// 1000000 itself is not NIL).  The daemon's points in time are read from a
// monotonic clock (qdgsd_utils_os.h), so setting the wall clock back or forward
// neither postpones nor fires timers; log time stamps use the wall clock.
//
// Value type; no locking.  DateString returns a static buffer (main thread).
#pragma once

#include <cstdint>
#include <ctime>
#include <iosfwd>

class TraceStream;

class TimeClass {
 public:
  constexpr TimeClass() : seconds(0), microseconds(0) {}
  constexpr TimeClass(uint32_t s, uint32_t us) : seconds(s), microseconds(us) {}

  // Adds a duration with a single carry from microseconds to seconds.
  TimeClass& operator+=(const TimeClass& d);
  // The duration from other to this; (0, 0) when this <= other.
  TimeClass operator-(const TimeClass& other) const;

  bool operator<(const TimeClass& o) const {
    return seconds < o.seconds || (seconds == o.seconds && microseconds < o.microseconds);
  }
  bool operator<=(const TimeClass& o) const { return !(o < *this); }
  bool operator==(const TimeClass& o) const {
    return seconds == o.seconds && microseconds == o.microseconds;
  }

  bool isNIL() const { return microseconds > 1000000u; }
  void setNIL() { microseconds = 1000001u; }

  // "Mon dd hh:mm:ss" of a calendar time in local time (15 characters) in one
  // static buffer that every call overwrites.
  static const char* DateString(const time_t* calendarTime);

  uint32_t seconds;
  uint32_t microseconds;
};

// "NIL", "(h:m:s)" or "(Nd h:m:s)"; microseconds are not printed.
TraceStream& operator<<(TraceStream& ts, const TimeClass& t);
std::ostream& operator<<(std::ostream& os, const TimeClass& t);
// Reads seconds and then microseconds, two unsigned decimal numbers.
std::istream& operator>>(std::istream& is, TimeClass& t);
