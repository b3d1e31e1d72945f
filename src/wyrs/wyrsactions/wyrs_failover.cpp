// Failover and failback bookkeeping (wyrs_failover.h).
#include "wyrs_failover.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "qdwin/library.h"
#include "wyrsown_os.h"
#include "wyrssm_names.h"
#include "wyrssm_trace.h"
#include "wyut.h"

namespace {

constexpr DWORD kOk = 0;
constexpr DWORD kNotFound = 2;  // ERROR_FILE_NOT_FOUND
constexpr DWORD kInvalidParameter = 87;
constexpr DWORD kProcNotFound = 127;  // ERROR_PROC_NOT_FOUND

// Days from 1601-01-01 to 1970-01-01.
constexpr int64_t kDays1601To1970 = 134774;

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so that the leap day is the last day of its year: 2024-02-29
  // belongs to year 2023 here.
  y -= m <= 2;
  // An era is 400 years or 146097 days. Subtracting 399 first makes the division round down for
  // negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Numbers the days from 0 at 1 March. The month becomes 0 for March up to 11 for February, so 29
  // February gives (153 * 11 + 2) / 5 + 29 - 1 = 365.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The constant is the day number of 1970-01-01 in this count: era 4 gives 584388, the day within
  // the era is 135080, and together they make 719468, so that date returns 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of days_from_civil, through the same March-based years. For z = 0 it finds era 4, year
// 369 of the era and day 306 of the year, which is 1970-01-01.
void civil_from_days(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. The last term matters only on the final day of
  // an era: 146096 gives 145999 / 365 = 399, where without it the result would be 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March as 0; values of 10 and 11 are January and February, which is why the
  // year goes up by one for them below.
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

bool leap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, since it indexes the table directly.
unsigned days_in_month(unsigned y, unsigned m) {
  static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : days[m - 1];
}

// Test seam of a whole node: QD_WYRS_LOCAL_CLOCK="HH:MM[:SS]" stops the
// local clock's time of day there (the date runs on), so that a cluster
// test can put its nodes before or inside a failback window.  -1 when
// unset or not a time of day.  Read once.
long clock_of_day_from_environment() {
  const char* v = getenv("QD_WYRS_LOCAL_CLOCK");
  if (!v || !*v) return -1;
  int h = 0, m = 0, s = 0;
  char rest = 0;
  // The final %c takes a character that follows the seconds: "12:30:15x" converts four items and
  // is refused.
  const int n = sscanf(v, "%2d:%2d:%2d%c", &h, &m, &s, &rest);
  if ((n != 2 && n != 3) || h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59) return -1;
  // Seconds since midnight: "13:05" gives (13 * 60 + 5) * 60 = 47100.
  return (h * 60L + m) * 60 + s;
}

void real_local_time(wyrssm_systemtime* now) {
  static const long clock_of_day = clock_of_day_from_environment();
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  // Replaces the time of day only; date and weekday stay those of the real clock. 47100 is taken
  // apart again into 13, 5 and 0.
  if (clock_of_day >= 0) {
    tm.tm_hour = static_cast<int>(clock_of_day / 3600);
    tm.tm_min = static_cast<int>(clock_of_day / 60 % 60);
    tm.tm_sec = static_cast<int>(clock_of_day % 60);
    // Without this the milliseconds would still run while the clock stands.
    ts.tv_nsec = 0;
  }
  // struct tm counts years from 1900 and months from 0, whereas SYSTEMTIME holds the full year and
  // months from 1. Both count weekdays from Sunday as 0.
  now->year = static_cast<uint16_t>(tm.tm_year + 1900);
  now->month = static_cast<uint16_t>(tm.tm_mon + 1);
  now->day_of_week = static_cast<uint16_t>(tm.tm_wday);
  now->day = static_cast<uint16_t>(tm.tm_mday);
  now->hour = static_cast<uint16_t>(tm.tm_hour);
  now->minute = static_cast<uint16_t>(tm.tm_min);
  now->second = static_cast<uint16_t>(tm.tm_sec);
  now->milliseconds = static_cast<uint16_t>(ts.tv_nsec / 1000000);
}

using find_dword_fn = DWORD (*)(const void*, DWORD, const wchar_t*, DWORD*);

DWORD real_find_dword_property(const void* list, DWORD size, const wchar_t* name, DWORD* value) {
  // Bound once; the library stays loaded for the process.
  static find_dword_fn fn = [] {
    // Takes the library if the process already has it and loads it only otherwise. A failure is
    // kept too: the null pointer is not looked up again.
    qdwin::hmodule m = qdwin::get_module_handle("resutils.dll");
    if (!m) m = qdwin::load_library("resutils.dll");
    return m ? reinterpret_cast<find_dword_fn>(
                   qdwin::get_proc_address(m, "ResUtilFindDwordProperty"))
             : nullptr;
  }();
  // This code is not "absent" (2), and the decisions differ on that: failover takes its defaults
  // on any lookup error, while failback refuses when AutoFailbackType fails with anything but 2.
  if (!fn) return kProcNotFound;
  return fn(list, size, name, value);
}

DWORD real_uuid_to_name(const wchar_t* uuid, uint32_t kind, wchar_t* name, DWORD* size) {
  return wyut_uuid_to_name(wyrssm_g().ms_cluster, uuid, static_cast<_WYUT_CLUSTER_OBJECT>(kind),
                           name, size, WYUT_UUID_WYQD);
}

const wyrsown_os_calls kReal = {real_local_time, real_find_dword_property, real_uuid_to_name};
// The working table, which tests may overwrite through wyrsown_os(); kReal stays untouched so that
// wyrsown_reset_os can copy it back.
wyrsown_os_calls g_os = kReal;

// Reads name the key with the Tallowmere root, whereas the writes and deletes through
// state_write_path leave it out. The two forms must not be exchanged.
std::wstring state_read_path(wyrsown_group_data& g) {
  return L"Tallowmere\\State\\Groups\\" + g.group_uuid();
}
std::wstring state_write_path(wyrsown_group_data& g) { return L"State\\Groups\\" + g.group_uuid(); }

DWORD read_dword(wyrsown_group_data& g, const std::wstring& path, const wchar_t* name,
                 DWORD* value) {
  DWORD type = 0, size = sizeof(DWORD);
  DWORD v = 0;
  DWORD rc = g.read_value(path, name, &type, &v, &size);
  // The caller's value changes only on success. The check is on the size, not on the registry
  // type, so any four-byte value is accepted.
  if (rc == kOk && size == sizeof(DWORD))
    *value = v;
  else if (rc == kOk)
    rc = 13;  // ERROR_INVALID_DATA: not a DWORD
  return rc;
}

}  // namespace

wyrsown_os_calls& wyrsown_os() { return g_os; }
void wyrsown_reset_os() { g_os = kReal; }

DWORD wyrssm_time_to_units(const wyrssm_systemtime& t, int64_t* units) {
  // The month is tested before the day because days_in_month indexes its table with it. The upper
  // year also keeps the result in range: the end of 30827 is about 9.22315e18 units, just under
  // the largest int64_t.
  if (t.year < 1601 || t.year > 30827 || t.month < 1 || t.month > 12 || t.day < 1 ||
      t.day > days_in_month(t.year, t.month) || t.hour > 23 || t.minute > 59 || t.second > 59 ||
      t.milliseconds > 999)
    return kInvalidParameter;
  // 1601-01-01 is day -134774 from 1970 and so becomes 0, the start of the FILETIME count.
  int64_t days = days_from_civil(t.year, t.month, t.day) + kDays1601To1970;
  int64_t ms =
      ((days * 24 + t.hour) * 60 + t.minute) * 60000LL + t.second * 1000LL + t.milliseconds;
  *units = ms * 10000;
  return kOk;
}

DWORD wyrssm_units_to_time(int64_t units, wyrssm_systemtime* t) {
  if (units < 0) return kInvalidParameter;
  // Anything below a millisecond is dropped, as SYSTEMTIME cannot hold it.
  int64_t ms = units / 10000;
  int64_t days = ms / 86400000LL;
  int64_t in_day = ms % 86400000LL;
  int64_t y;
  unsigned m, d;
  civil_from_days(days - kDays1601To1970, &y, &m, &d);
  // Checked before the first field is written, so a failure leaves *t as it was.
  if (y > 30827) return kInvalidParameter;
  t->year = static_cast<uint16_t>(y);
  t->month = static_cast<uint16_t>(m);
  t->day = static_cast<uint16_t>(d);
  // Day 0 gives 1, Monday, with Sunday as 0. For 1970-01-01, (134774 + 1) % 7 = 4, a Thursday.
  t->day_of_week = static_cast<uint16_t>((days + 1) % 7);  // 1601-01-01 was a Monday
  t->hour = static_cast<uint16_t>(in_day / 3600000);
  t->minute = static_cast<uint16_t>(in_day / 60000 % 60);
  t->second = static_cast<uint16_t>(in_day / 1000 % 60);
  t->milliseconds = static_cast<uint16_t>(in_day % 1000);
  return kOk;
}

wyrssm_systemtime wyrssm_local_now() {
  wyrssm_systemtime now{};
  g_os.local_time(&now);
  return now;
}

namespace {
DWORD both_to_units(const wyrssm_systemtime* a, const wyrssm_systemtime* b, int64_t* ua,
                    int64_t* ub) {
  // The second time is converted only when the first one was, so neither output may be used before
  // the result is checked.
  DWORD rc = wyrssm_time_to_units(*a, ua);
  return rc == kOk ? wyrssm_time_to_units(*b, ub) : rc;
}
}  // namespace

int wyrssm_is_later(const wyrssm_systemtime* a, const wyrssm_systemtime* b) {
  int64_t ua, ub;
  DWORD rc = both_to_units(a, b, &ua, &ub);
  if (rc != kOk) {
    wyrssm_trace("Time conversion failure (0x%x).", rc);
    return 0;
  }
  // Equality counts as later so that a failover period is over at the very moment it ends.
  if (ua >= ub) {
    wyrssm_trace("First Time is > than Second Time.");
    return 1;
  }
  wyrssm_trace("First Time is NOT > than second time");
  return 0;
}

wyrssm_systemtime* wyrssm_add_hours(const wyrssm_systemtime* t, int n) {
  int64_t u;
  wyrssm_systemtime later{};
  DWORD rc = wyrssm_time_to_units(*t, &u);
  // Zero hours copies the time as it stands; going through the units would also work out the day
  // of the week anew.
  if (rc == kOk && n == 0)
    later = *t;
  else if (rc == kOk)
    rc = wyrssm_units_to_time(u + static_cast<int64_t>(n) * WYRSSM_UNITS_PER_HOUR, &later);
  // Catches a failure of either conversion, in or out. A failed malloc below gives the caller null
  // as well.
  if (rc != kOk) {
    wyrssm_trace("Time conversion failure (0x%x).", rc);
    return nullptr;
  }
  auto* out = static_cast<wyrssm_systemtime*>(malloc(sizeof(wyrssm_systemtime)));
  if (out) *out = later;
  return out;
}

int wyrssm_seconds_between(const wyrssm_systemtime* a, const wyrssm_systemtime* b) {
  int64_t ua, ub;
  DWORD rc = both_to_units(a, b, &ua, &ub);
  if (rc != kOk) {
    wyrssm_trace("Couldn't convert file time (0x%x).", rc);
    return 0;
  }
  // The division drops the fraction, so 0.4 seconds counts as 0, which wyrssm_decide_failover
  // takes as the end of the period.
  int result = static_cast<int>(static_cast<uint32_t>((ua - ub) / WYRSSM_UNITS_PER_SECOND));
  wyrssm_trace("Time result is %d.", result);
  return result;
}

wyrssm_dword_lookup wyrssm_find_dword(const std::string& list, const wchar_t* name) {
  wyrssm_dword_lookup r{kNotFound, 0};
  // The string serves as a byte buffer: the list is passed with its length, and zero bytes inside
  // it do not end it.
  r.rc = g_os.find_dword_property(list.data(), static_cast<DWORD>(list.size()), name, &r.value);
  return r;
}

wyrssm_failover_verdict wyrssm_decide_failover(const wyrssm_failover_facts& f) {
  wyrssm_failover_verdict v{0, 0, false};
  if (!f.have_properties) return v;
  // Used on any lookup error, not just for an absent property.
  DWORD threshold = 10, period = 6;
  if (f.threshold.rc == kOk)
    threshold = f.threshold.value;
  else
    wyrssm_trace("Using defaults for Threshhold.");
  if (f.period.rc == kOk)
    period = f.period.value;
  else
    wyrssm_trace("Using default for Threshold period.");
  // Tested before the period, so a group with threshold 0 is refused even when the period is over,
  // and its FailCount is left alone.
  if (threshold == 0) return v;
  wyrssm_systemtime* end =
      f.have_last ? wyrssm_add_hours(&f.last, static_cast<int>(period)) : nullptr;
  // The order matters: end is null without a last time or when the sum fails, and must not reach
  // wyrssm_is_later. With a last failover at 10:00 and a period of 6, 16:00 is expired and
  // 15:59:30 is not.
  bool expired = period == 0 || !f.have_last || !end || wyrssm_is_later(&f.now, end);
  if (f.have_last) wyrssm_trace("Failover expired = %d.", expired ? 1 : 0);
  if (expired) {
    free(end);
    v.allowed = 1;
    v.reset_count = true;
    return v;
  }
  // With the default threshold of 10, counts 0 to 9 pass and 10 is refused.
  if (f.fail_count < threshold) {
    free(end);
    v.allowed = 1;
    return v;
  }
  int left = 0;
  // A time that does not convert makes this comparison 0 as well, so left stays 0 and the failover
  // is allowed below.
  if (wyrssm_is_later(end, &f.now))
    left = wyrssm_seconds_between(end, &f.now);
  else
    wyrssm_trace("0 seconds time difference.");
  free(end);
  wyrssm_trace("Value determined is %d seconds.", left);
  // Also reached with less than a whole second to go; a refusal with 0 seconds would give the
  // caller nothing to wait for.
  if (left == 0) {
    wyrssm_trace("Timer is 0 - Fail is immediately.");
    v.allowed = 1;
    v.reset_count = true;
    return v;
  }
  v.seconds = left;
  return v;
}

wyrssm_failback_verdict wyrssm_decide_failback(const wyrssm_failback_facts& f) {
  wyrssm_failback_verdict v{0, 0};
  if (!f.have_properties) return v;
  DWORD type = 0;
  // An absent type quietly counts as 0, while another error is traced with its code. Neither lets
  // the group fail back.
  if (f.type.rc == kOk) {
    type = f.type.value;
  } else if (f.type.rc == kNotFound) {
    wyrssm_trace("Using default failback.");
  } else {
    wyrssm_trace("ResUtilFindDwordProperty (%S) failed (0x%x).", L"AutoFailbackType", f.type.rc);
    return v;
  }
  if (type != 1) return v;
  int start = -1, end = -1;
  // Both hours are needed; one alone counts as no window. A stored 0xFFFFFFFF turns into -1 in the
  // cast and so also means none.
  if (f.start.rc == kOk && f.end.rc == kOk) {
    start = static_cast<int>(f.start.value);
    end = static_cast<int>(f.end.value);
  } else {
    wyrssm_trace("ResUtilFindDwordProperty (%S %S) failed (0x%x).", L"FailBackWindowStart",
                 L"FailBackWindowEnd", f.start.rc != kOk ? f.start.rc : f.end.rc);
  }
  // No window: fail back at once.  A window that starts where it ends is none.
  if (start == -1 || end == -1 || start == end) {
    v.allowed = 1;
    return v;
  }
  if (!f.have_now) {
    wyrssm_trace("Time conversion failed (0x%x)", kInvalidParameter);
    return v;
  }
  int h = f.now.hour;
  // A window from 22 to 6 takes in 23 and 5 but not 6, as the end hour itself is outside.
  if (end < start) {
    if (h >= start || h < end) v.allowed = 1;
  } else if (start <= h && h < end) {
    v.allowed = 1;
  }
  if (v.allowed) return v;
  // For a start of 0 to 23 this is at least 1, because the start hour itself was allowed above. At
  // 20:15:30 with a window from 2 to 5 it is 2 - 20 + 24 = 6 hours, and (6 * 60 - 15) * 60 - 30 =
  // 20670 seconds.
  int hours = start - h + (start < h ? 24 : 0);
  v.seconds = (hours * 60 - f.now.minute) * 60 - f.now.second;
  wyrssm_trace("Value determined is %d seconds", v.seconds);
  return v;
}

// ---- over a group's data ---------------------------------------------------

namespace {

bool group_properties(wyrsown_group_data& g, std::string* list) {
  DWORD rc = g.group_properties(list);
  if (rc != kOk) {
    wyrssm_trace("wy_MSClusterGroupControl (%S) failed (0x%x).", g.group_uuid().c_str(), rc);
    return false;
  }
  return true;
}

DWORD get_failover_time(wyrsown_group_data& g, wyrssm_systemtime* t) {
  DWORD type = 0, size = sizeof *t;
  wyrssm_systemtime v{};
  DWORD rc = g.read_value(state_read_path(g), L"LastFailoverPeriod", &type, &v, &size);
  // A value of another length is refused as a whole, so the caller never gets a half-filled time.
  if (rc == kOk && size != sizeof v) rc = 13;
  if (rc == kOk) *t = v;
  return rc;
}

DWORD set_failover_time(wyrsown_group_data& g, const wyrssm_systemtime& t) {
  return g.write_value(state_write_path(g), L"LastFailoverPeriod", REG_BINARY, &t, sizeof t);
}

}  // namespace

int wyrssm_group_in_failover_period(wyrsown_group_data& g, int* seconds) {
  *seconds = 0;
  wyrssm_failover_facts f{};
  std::string list;
  f.have_properties = group_properties(g, &list);
  if (!f.have_properties) return 0;
  f.threshold = wyrssm_find_dword(list, L"FailOverThreshold");
  f.period = wyrssm_find_dword(list, L"FailOverPeriod");
  f.fail_count = static_cast<DWORD>(wyrssm_group_get_failover_counter(g));
  // An unreadable or wrongly sized time counts as no earlier failover, which lets the group fail
  // over and resets the count.
  f.have_last = get_failover_time(g, &f.last) == kOk;
  f.now = wyrssm_local_now();
  wyrssm_failover_verdict v = wyrssm_decide_failover(f);
  // Only the count goes back to 0. LastFailoverPeriod stays until wyrssm_group_update_for_failover
  // writes the next one, and a failed write here does not change the verdict.
  if (v.reset_count) wyrssm_group_set_failover_counter(g, 0);
  *seconds = v.seconds;
  return v.allowed;
}

int wyrssm_group_in_failback_window(wyrsown_group_data& g, int* seconds) {
  *seconds = 0;
  wyrssm_failback_facts f{};
  std::string list;
  f.have_properties = group_properties(g, &list);
  if (!f.have_properties) return 0;
  f.type = wyrssm_find_dword(list, L"AutoFailbackType");
  f.start = wyrssm_find_dword(list, L"FailBackWindowStart");
  f.end = wyrssm_find_dword(list, L"FailBackWindowEnd");
  f.now = wyrssm_local_now();
  int64_t units;
  // The units themselves are not used; the conversion only checks that the clock gave a valid
  // time.
  f.have_now = wyrssm_time_to_units(f.now, &units) == kOk;
  wyrssm_failback_verdict v = wyrssm_decide_failback(f);
  *seconds = v.seconds;
  return v.allowed;
}

int wyrssm_group_get_failover_counter(wyrsown_group_data& g) {
  DWORD count = 0;
  if (read_dword(g, state_read_path(g), L"FailCount", &count) != kOk) count = 0;
  wyrssm_trace("Failover Counter is %d.", static_cast<int>(count));
  return static_cast<int>(count);
}

DWORD wyrssm_group_set_failover_counter(wyrsown_group_data& g, int n) {
  wyrssm_trace("Set FailOverCount to %d.", n);
  DWORD v = static_cast<DWORD>(n);
  return g.write_value(state_write_path(g), L"FailCount", REG_DWORD, &v, sizeof v);
}

int wyrssm_group_update_for_failover(wyrsown_group_data& g) {
  // Writing the time as well moves the end of the period: with 6 hours, failovers at 10:00 and
  // 15:00 make it end at 21:00. Neither write's result reaches the caller.
  wyrssm_group_set_failover_counter(g, wyrssm_group_get_failover_counter(g) + 1);
  set_failover_time(g, wyrssm_local_now());
  return 0;
}

int wyrssm_group_set_ownership_route(wyrsown_group_data& g, int route) {
  wyrssm_trace("Setting ownershipRoute for %S to %d\n", g.group_uuid().c_str(), route);
  DWORD v = static_cast<DWORD>(route);
  g.write_value(state_write_path(g), L"OwnershipRoute", REG_DWORD, &v, sizeof v);
  return 0;
}

int wyrssm_group_get_ownership_route(wyrsown_group_data& g) {
  DWORD route = 0;
  // A value that is not four bytes long gives -1 too, as read_dword reports it as an error.
  if (read_dword(g, state_read_path(g), L"OwnershipRoute", &route) != kOk) return -1;
  return static_cast<int>(route);
}

DWORD wyrssm_group_set_lastowner(wyrsown_group_data& g, const wchar_t* node) {
  // Counted in bytes with the terminating zero: node "12" takes 3 * sizeof(wchar_t).
  DWORD length = static_cast<DWORD>((wcslen(node) + 1) * sizeof(wchar_t));
  return g.write_value(state_write_path(g), L"LastOwner", REG_SZ, node, length);
}

DWORD wyrssm_group_get_lastowner(wyrsown_group_data& g, void* buffer) {
  DWORD type = 0, size = 512;
  // The caller's buffer must hold 512 bytes, since all of them are cleared whatever the size of
  // the value. The zeros also terminate a value stored without its own.
  memset(buffer, 0, 512);
  DWORD rc = g.read_value(state_read_path(g), L"LastOwner", &type, buffer, &size);
  if (rc != kOk) static_cast<char*>(buffer)[0] = 0;
  // Always a terminated text, whatever the value held.
  reinterpret_cast<wchar_t*>(buffer)[512 / sizeof(wchar_t) - 1] = 0;
  return rc;
}

DWORD wyrssm_group_unset_lastowner(wyrsown_group_data& g) {
  std::wstring path = state_write_path(g);
  wyrssm_trace("Unsetting lastowner in %S\n", path.c_str());
  DWORD rc = g.delete_value(path, L"LastOwner");
  wyrssm_trace("ClusterRegDeleteValue returned %d\n", static_cast<int>(rc));
  return rc;
}

DWORD wyrssm_group_persistent_state(wyrsown_group_data& g, DWORD* state) {
  // Read from the Property branch, not from State, where the counters and owner values live.
  DWORD rc =
      read_dword(g, L"Tallowmere\\Property\\Groups\\" + g.group_uuid(), L"PersistentState", state);
  if (rc != kOk)
    wyrssm_trace("Failed (0x%x) to get persistent state of %S.", rc, g.group_uuid().c_str());
  return rc;
}

int wyrssm_restart_action_of(DWORD rc, const std::string& list) {
  // rc is the result of reading the list. It is checked first because the list means nothing after
  // a failed read.
  if (rc != kOk) return -1;
  wyrssm_dword_lookup r = wyrssm_find_dword(list, L"RestartAction");
  // Any lookup error leads to the default of 2, including a property library that could not be
  // bound.
  if (r.rc != kOk) {
    wyrssm_trace("Failed to get restart values - Using default.");
    return 2;
  }
  return static_cast<int>(r.value);
}
