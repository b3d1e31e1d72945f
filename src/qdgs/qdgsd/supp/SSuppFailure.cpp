/*
 * Deletes a failed client from a dispatcher job of its own: main writes the client to the trace
 * stream, deletes it and then clears the pointer that the printers share.
 */
#include "SSuppFailure.h"

#include "SSupplicant.h"

SSuppFailure::SSuppFailure(SSupplicant* supplicant)
    : DelayedJob("SSuppFailure", 0, 0, false), supplicant_(supplicant) {}

SSuppFailure::~SSuppFailure() = default;

void SSuppFailure::main() {
  FunctionTrace ft(TRACE_BLOCK, "SSuppFailure::main(void)");
  {
    TraceLevelScope keep(gTraceStream);
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "\nSupplicant failed, and is being deleted."
                 << endl;
    // Written before the delete, while the object still exists.
    if (supplicant_ != nullptr) supplicant_->WriteData(gTraceStream, TRACE_DEBUG);
  }
  delete supplicant_;
  // Cleared so that WriteData after main prints only its heading.
  supplicant_ = nullptr;
}

void SSuppFailure::WriteData(TraceStream& ts) {
  FunctionTrace ft(TRACE_BLOCK, "SSuppFailure::WriteData(TraceStream& ts)");
  ts << "SSuppFailure: for supplicant:\n";
  if (supplicant_ != nullptr) supplicant_->WriteData(ts);
}

void SSuppFailure::WriteData(TraceStream& ts, TraceLevel level) {
  TraceLevelScope keep(ts);
  ts << level;
  WriteData(ts);
}

TraceStream& operator<<(TraceStream& ts, SSuppFailure& job) {
  job.WriteData(ts);
  return ts;
}
