// Entry and exit trace records of qdpa's exported operations.
//
// Id words 0x64uuff00: component 0x64, source unit uu (01 heartbeat,
// 02 arbitration), function ff.  Entry records carry hook 0x02200000 and are
// written when trcevents has 0x1000; exit records carry the status code and
// are written when trcevents has 0x1000 or 0x2000 (an error exit when the
// code is not 0 and 0x2000 is set).  Callable from the caller's thread, which
// needs the trace front end's 64 KB of stack for formatted records.
#pragma once
#include <cstdint>

#include "qdtr.h"

// The trace front end's interface function records (qdtr.h).
inline bool qdpa_trace_entry_on() { return qdtr_entry_on(); }
// An entry record without text.
inline void qdpa_trace_entry(uint32_t id) { qdtr_entry(id); }
// The formatter of an entry record with text (test qdpa_trace_entry_on first).
inline qdtr_formater_local qdpa_trace_entry_text(uint32_t id) { return qdtr_entry_text(id); }
// Writes the exit record and returns the code.
inline uint32_t qdpa_trace_exit(uint32_t id, uint32_t code) { return qdtr_exit(id, code); }

// Id words of the operations.
enum : uint32_t {
  kQdpaTrInit = 0x64010100,
  kQdpaTrHeartbeatStart = 0x64010200,
  kQdpaTrHeartbeatStop = 0x64010300,
  kQdpaTrIntervalGet = 0x64010400,
  kQdpaTrJoinTimeoutGet = 0x64010500,
  kQdpaTrLeaveTimeoutGet = 0x64010600,
  kQdpaTrIntervalSet = 0x64010700,
  kQdpaTrJoinTimeoutSet = 0x64010800,
  kQdpaTrLeaveTimeoutSet = 0x64010900,
  kQdpaTrTerminate = 0x64010A00,
  kQdpaTrNodeInfoUpdate = 0x64020100,
  kQdpaTrMembershipCheck = 0x64020200,
  kQdpaTrClusterInfoUpdate = 0x64020300,
};
