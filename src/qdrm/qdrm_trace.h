// Trace records of qdrm: entry and exit records of every exported operation
// (but PrmWaiting) and of every engine step, and failure texts.
//
// Id words 0x2Auuff00: component 0x2A, unit uu (01 interface, 02 engine),
// function ff.  Interface entries carry hook 0x02200000 (written under
// trcevents 0x1000), their exits event 0x21 with mask 0x1000; engine steps
// hook 0x022A0000 (0x10000), exits event 0x2B with mask 0x10000.  Failure
// texts carry hook 0x02020000 and are written under 0x02 or 0x40.  Called on
// the library's caller thread, which needs 64 KB of stack for texts.
#pragma once
#include <cstdint>

#include "qdtr.h"

enum : uint32_t {
  kPrmTrInit = 0x2A010100,
  kPrmTrTerm = 0x2A010200,
  kPrmTrSet = 0x2A010300,
  kPrmTrSendTo = 0x2A010400,
  kPrmTrMcastTo = 0x2A010500,
  kPrmTrRecv = 0x2A010600,
  kPrmTrRetry = 0x2A010700,
  kPrmTrPurge = 0x2A010800,
  kPrmTrGiveUp = 0x2A010900,
  kPrmTrTryAgain = 0x2A010A00,
  kPrmTrStrerror = 0x2A010B00,
  kPrmTrServiceToPort = 0x2A010C00,
  kPrmTrOpenUdpSocket = 0x2A010D00,
  kPrmTrAllocMsg = 0x2A010E00,
  kPrmTrDropCounts = 0x2A010F00,
  kPrmTrEnqMsg = 0x2A020100,
  kPrmTrEnqUrgentMsg = 0x2A020200,
  kPrmTrTakeNext = 0x2A020300,
  kPrmTrPurgeQueue = 0x2A020400,
  kPrmTrSendStep = 0x2A020500,
  kPrmTrKickProtocol = 0x2A020600,
  kPrmTrReceiveStep = 0x2A020700,
  kPrmTrCompleteUnreliable = 0x2A020800,
  kPrmTrAckAccepted = 0x2A020900,
  kPrmTrReportNoRoute = 0x2A020A00,
  kPrmTrReportLimit = 0x2A020B00,
  kPrmTrFreeMsg = 0x2A020C00,
};

// Interface operations: the trace front end's interface function records
// (qdtr.h).
inline bool prm_trace_entry_on() { return qdtr_entry_on(); }
inline bool prm_trace_fail_on() { return (trcevents & (0x02 | 0x40)) != 0; }
// Entry record of an interface operation without text.
inline void prm_trace_entry(uint32_t id) { qdtr_entry(id); }
// Formatter of an interface entry record with text (test prm_trace_entry_on).
inline qdtr_formater_local prm_trace_entry_text(uint32_t id) { return qdtr_entry_text(id); }
// Exit record of an interface operation; returns the code.
inline int prm_trace_exit(uint32_t id, int code) {
  return static_cast<int>(qdtr_exit(id, static_cast<uint32_t>(code)));
}

inline void prm_trace_step(uint32_t id) {
  if (trcevents & kQdtrInternalEvents) qdtr_write(kQdtrInternalHook, id, 0);
}
inline int prm_trace_step_exit(uint32_t id, int code) {
  if (trcevents & (kQdtrInternalEvents | kQdtrInternalEvents * 2))
    qdtr_exit_errcode(id, kQdtrInternalExitEvent, kQdtrInternalEvents, static_cast<uint32_t>(code),
                      0);
  return code;
}

// Formatter of a failure text (test prm_trace_fail_on first).
inline qdtr_formater_local prm_trace_fail(uint32_t id) {
  return qdtr_formater_local(qdtr_fun, id, kQdtrFailHook, 0);
}

// Writes a failure text when failure texts are on.
#define PRM_FAIL(id, ...)                                     \
  do {                                                        \
    if (prm_trace_fail_on()) prm_trace_fail(id)(__VA_ARGS__); \
  } while (0)
