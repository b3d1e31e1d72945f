// The driver's name-server double: the meta-group layer's calls into the
// name server, each written to the daemon log so multi-node tests can read
// them.  No name server runs in the driver, so a lookup is answered "no name
// server" (1) and the meta-group layer keeps its request queued; updates and
// deletes are recorded and counted as done.  Main thread only, as the
// meta-group layer calls it.
#include "GsdTrace.h"
#include "MGNameServerCalls.h"

namespace {
void Record(const char* what, MGGroup* group) {
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Name-server double: " << what;
  if (group != nullptr) gTraceStream << " group at " << static_cast<void*>(group);
  gTraceStream << endl;
}
}  // namespace

namespace MGNameServer {
int Lookup(MGGroup* group, ELookup) {
  Record("Lookup", group);
  return 1;
}
int Update(MGGroup* group) {
  Record("Update", group);
  return 0;
}
int Delete(MGGroup* group) {
  Record("Delete", group);
  return 0;
}
void Sent() { Record("Sent", nullptr); }
void Acked() { Record("Acked", nullptr); }
void Nacked() { Record("Nacked", nullptr); }
void Recovered() { Record("Recovered", nullptr); }
}  // namespace MGNameServer

void NsIncoming(NodeNum source, PBContainer*) {
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Name-server double: message from node "
               << static_cast<int>(source) << endl;
}
