// Failover and failback bookkeeping of a cluster group.
//
// A group fails over at most FailOverThreshold times within FailOverPeriod
// hours, and fails back to its autohome node only when AutoFailbackType is
// 1 and, where a window is set, between the hours FailBackWindowStart and
// FailBackWindowEnd of local time.  The counts live in the replicated
// product subtree, Tallowmere\State\Groups\<uuid>:
//
//   FailCount            REG_DWORD   failovers counted in the current period
//   LastFailoverPeriod   REG_BINARY  16-byte SYSTEMTIME (local): when the
//                                    last failover was counted
//   OwnershipRoute       REG_DWORD   how the group got its owner (1..5)
//   LastOwner            REG_SZ      decimal node number
//
// The decisions are pure functions of what was read (wyrssm_decide_*), so
// that the tables of the tests and every node reach the same answer; the
// wyrssm_* operations over wyrsown_group_data read, decide and write.
//
// Failover allowed (period P hours, threshold T):
//   T = 0                                   -> no
//   P = 0, no LastFailoverPeriod, or
//   now >= LastFailoverPeriod + P           -> yes, FailCount = 0
//   FailCount < T                           -> yes
//   seconds to LastFailoverPeriod + P = 0   -> yes, FailCount = 0
//   otherwise                               -> no, with those seconds
// The period runs from the last failover counted, not the first.
//
// Failback allowed (window S to E, hour h of now):
//   AutoFailbackType absent or not 1        -> no (seconds 0)
//   S or E absent or -1, or S = E           -> yes (no window)
//   E < S (wraps midnight): h >= S or h < E -> yes
//   S <= h < E                              -> yes
//   otherwise -> no, seconds until the next hour S:
//                ((S - h, + 24 when S < h) * 60 - minute) * 60 - second
// A window whose start equals its end is no window (the formula would give
// a time that is never reached).
//
// All on the group's machine thread; the cluster-wide writes are ordered by
// the cluster service's votes.
#pragma once

#include <stdint.h>

#include <string>

#include "qdwin/wintypes.h"
#include "wyrsown_data.h"

// SYSTEMTIME: the 16-byte layout of LastFailoverPeriod and of the
// ownership record's creation time.
struct wyrssm_systemtime {
  uint16_t year;
  uint16_t month;
  uint16_t day_of_week;
  uint16_t day;
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint16_t milliseconds;
};
static_assert(sizeof(wyrssm_systemtime) == 16, "SYSTEMTIME is 16 bytes");

// FILETIME units: 100 ns since 1601-01-01.
constexpr int64_t WYRSSM_UNITS_PER_SECOND = 10000000;
constexpr int64_t WYRSSM_UNITS_PER_HOUR = 36000000000LL;

// SystemTimeToFileTime: 0, or 87 for a field out of range (the day of the
// week is not looked at).
DWORD wyrssm_time_to_units(const wyrssm_systemtime& t, int64_t* units);
// FileTimeToSystemTime (the day of the week filled in): 0, or 87 for a
// value before 1601 or past 30827.
DWORD wyrssm_units_to_time(int64_t units, wyrssm_systemtime* t);

// The local time now (the clock seam, wyrsown_os.h).
wyrssm_systemtime wyrssm_local_now();

// 1 when a is not earlier than b (equal counts as later); 0 when not or a
// conversion fails.
int wyrssm_is_later(const wyrssm_systemtime* a, const wyrssm_systemtime* b);
// A new SYSTEMTIME n hours after t (malloc; the caller frees), null when a
// conversion fails.
wyrssm_systemtime* wyrssm_add_hours(const wyrssm_systemtime* t, int n);
// (a - b) in whole seconds, cut to 32 bits; called with a not earlier than
// b; 0 when a conversion fails.
int wyrssm_seconds_between(const wyrssm_systemtime* a, const wyrssm_systemtime* b);

// A DWORD property of a property list: found (rc 0), absent (2) or another
// lookup error.
struct wyrssm_dword_lookup {
  DWORD rc;
  DWORD value;
};
wyrssm_dword_lookup wyrssm_find_dword(const std::string& list, const wchar_t* name);

// What the failover decision reads.
struct wyrssm_failover_facts {
  bool have_properties;        // the group's common properties could be read
  wyrssm_dword_lookup threshold;  // FailOverThreshold (absent: 10)
  wyrssm_dword_lookup period;     // FailOverPeriod (absent: 6)
  DWORD fail_count;            // FailCount, 0 when unreadable
  bool have_last;              // LastFailoverPeriod read, 16 bytes
  wyrssm_systemtime last;
  wyrssm_systemtime now;
};
struct wyrssm_failover_verdict {
  int allowed;      // 1 the group may fail over now
  int seconds;      // when not: seconds until the period ends (0 unknown)
  bool reset_count; // FailCount is to be set to 0
};
wyrssm_failover_verdict wyrssm_decide_failover(const wyrssm_failover_facts& f);

// What the failback decision reads.
struct wyrssm_failback_facts {
  bool have_properties;
  wyrssm_dword_lookup type;    // AutoFailbackType (absent: 0)
  wyrssm_dword_lookup start;   // FailBackWindowStart
  wyrssm_dword_lookup end;     // FailBackWindowEnd
  bool have_now;               // the local time could be read
  wyrssm_systemtime now;
};
struct wyrssm_failback_verdict {
  int allowed;
  int seconds;  // when not: seconds until the window opens (0: never, or unknown)
};
wyrssm_failback_verdict wyrssm_decide_failback(const wyrssm_failback_facts& f);

// ---- the operations over a group's data (one machine thread) ------------

// 1 when the group may fail over now; 0 with the seconds until the period
// ends (0 when not known).  Resets FailCount where the rule says so.
int wyrssm_group_in_failover_period(wyrsown_group_data& g, int* seconds);
// 1 when the group may fail back now; 0 with the seconds until the window
// opens (0 when it may not fail back at all or the time cannot be read).
int wyrssm_group_in_failback_window(wyrsown_group_data& g, int* seconds);
// Counts one failover: FailCount + 1, then LastFailoverPeriod = now.
int wyrssm_group_update_for_failover(wyrsown_group_data& g);
DWORD wyrssm_group_set_failover_counter(wyrsown_group_data& g, int n);
int wyrssm_group_get_failover_counter(wyrsown_group_data& g);  // 0 when unreadable
int wyrssm_group_set_ownership_route(wyrsown_group_data& g, int route);
int wyrssm_group_get_ownership_route(wyrsown_group_data& g);   // -1 when unreadable
DWORD wyrssm_group_set_lastowner(wyrsown_group_data& g, const wchar_t* node);
// Reads LastOwner into buffer (512 bytes); on failure the buffer starts
// with a zero byte.  Result 0 or the read error.
DWORD wyrssm_group_get_lastowner(wyrsown_group_data& g, void* buffer);
DWORD wyrssm_group_unset_lastowner(wyrsown_group_data& g);
// PersistentState of Tallowmere\Property\Groups\<uuid>; *state written only
// on success.  Result 0 or the read error.
DWORD wyrssm_group_persistent_state(wyrsown_group_data& g, DWORD* state);

// RestartAction of a resource from its common property list: the value, 2
// when it is absent, -1 when the list could not be read (rc != 0).
int wyrssm_restart_action_of(DWORD rc, const std::string& list);
