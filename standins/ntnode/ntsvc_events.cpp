// The service manager's event log records (ntsvc_events.h).
#include "ntsvc_events.h"

#include "qdwin/eventlog.h"
#include "qdwin/svc.h"

namespace ntnode {

void report_service_state(const std::string& display, uint32_t state) {
  const char* word = state == qdwin::SERVICE_RUNNING   ? "running"
                     : state == qdwin::SERVICE_STOPPED ? "stopped"
                                                       : nullptr;
  if (!word) return;
  // The manager's node: opened once, kept for the process's life.
  static qdwin::event_source source =
      qdwin::RegisterEventSource(nullptr, "Service Control Manager");
  if (!source) return;
  const char* inserts[] = {display.c_str(), word};
  qdwin::ReportEvent(source, qdwin::EVENTLOG_INFORMATION_TYPE, 0, kServiceStateEvent, nullptr, 2,
                     0, inserts, nullptr);
}

}  // namespace ntnode
