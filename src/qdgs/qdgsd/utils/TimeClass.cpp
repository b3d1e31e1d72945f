// Time values of the daemon and the clocks it reads.
#include "TimeClass.h"

#include <cstdio>
#include <istream>
#include <ostream>

#include "TraceStream.h"

namespace {

// "(d h:m:s)" parts, each as a signed 16-bit number.
struct Parts {
  short days, hours, minutes, seconds;
};
Parts Split(uint32_t s) {
  // 90061 seconds split into 1 day, 1 hour, 1 minute and 1 second.
  return Parts{static_cast<short>(s / 3600 / 24), static_cast<short>((s / 3600) % 24),
               static_cast<short>((s / 60) % 60), static_cast<short>(s % 60)};
}

}  // namespace

TimeClass& TimeClass::operator+=(const TimeClass& d) {
  microseconds += d.microseconds;
  seconds += d.seconds;
  // One carry is enough while both microsecond parts are below 1000000: 700000 + 600000 leaves
  // 300000 and adds a second.
  if (microseconds >= 1000000u) {
    microseconds -= 1000000u;
    seconds += 1;
  }
  return *this;
}

TimeClass TimeClass::operator-(const TimeClass& other) const {
  // The fields are unsigned, so a negative difference would wrap to a huge duration.
  if (*this <= other) return TimeClass(0, 0);
  // Borrows a second: 5 s 200000 us minus 3 s 700000 us is 1 s 500000 us.
  if (microseconds < other.microseconds)
    return TimeClass(seconds - other.seconds - 1, microseconds + 1000000u - other.microseconds);
  return TimeClass(seconds - other.seconds, microseconds - other.microseconds);
}

const char* TimeClass::DateString(const time_t* calendarTime) {
  static char buffer[16];
  tm local{};
  time_t t = calendarTime ? *calendarTime : 0;
  if (localtime_r(&t, &local) == nullptr ||
      strftime(buffer, sizeof buffer, "%b %e %H:%M:%S", &local) != 15) {
    snprintf(buffer, sizeof buffer, "%-15s", "???");
  }
  return buffer;
}

TraceStream& operator<<(TraceStream& ts, const TimeClass& t) {
  // Tested first because setNIL leaves the old seconds in place.
  if (t.isNIL()) return ts << "NIL";
  Parts p = Split(t.seconds);
  ts << "(";
  if (p.days != 0) ts << p.days << "d ";
  return ts << p.hours << ":" << p.minutes << ":" << p.seconds << ")";
}

std::ostream& operator<<(std::ostream& os, const TimeClass& t) {
  if (t.isNIL()) return os << "NIL";
  Parts p = Split(t.seconds);
  os << "(";
  if (p.days != 0) os << p.days << "d ";
  return os << p.hours << ":" << p.minutes << ":" << p.seconds << ")";
}

std::istream& operator>>(std::istream& is, TimeClass& t) {
  return is >> t.seconds >> t.microseconds;
}
