// The name server's diagnostic snapshot: RQCSocket::OtherReq writes the
// daemon's state into the diagnostic database qdgs_info.db (in the node's
// diag directory, held by the node's database daemon), one table of one
// CHAR column DIAG_INFO and at most one row per report section.  The state
// report (NS::Dump) and the status report text (NS::Display) are members of
// NS (NS.h).
//
// OtherReq is called by the client status query on the main thread while
// the trace stream captures into the query string (and the query string
// already holds the snapshot when the form word has bit 0).  The section
// texts are made on the main thread; the database is written by a writer
// thread of its own, for which the call waits at most kDiagWriteWaitMs, so
// that a database daemon that hangs never stops the daemon: the call then
// logs that the write did not finish and returns, and the writer finishes
// (or fails) on its own.  Failures are logged to the product log, never
// returned.
#pragma once

#include <cstdint>

class NS;

// The supplicant layer's displays behind the sections Client, Group, Vote
// and Counts (each writes to the trace stream).  Null until that layer
// installs them: its section then holds only its start and end lines.
// sectionBit is the section's long-form bit when the query asks for the
// long form, else 0.
struct NsReportDisplays {
  void (*supplicants)(uint32_t sectionBit) = nullptr;
  void (*groups)(uint32_t sectionBit) = nullptr;
  void (*voting)(uint32_t sectionMask) = nullptr;
  void (*objectCounts)() = nullptr;
};
extern NsReportDisplays gNsReportDisplays;

class RQCSocket {
 public:
  // How long OtherReq waits for the database writer.
  static constexpr int kDiagWriteWaitMs = 5000;

  // Writes the snapshot (form bit 0) and each section that the mask
  // selects (bits 0x01-0x40, or the long forms 0x80-0x2000) into
  // qdgs_info.db; tables of sections not selected keep their rows.
  static void OtherReq(NS& ns, uint32_t sectionMask, uint32_t form);
  // Whether a writer of an earlier call is still running (a later call is
  // refused meanwhile, with a log line).
  static bool WriterRunning();
};
