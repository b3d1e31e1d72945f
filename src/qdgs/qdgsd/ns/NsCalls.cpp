// The meta-group layer's calls into the name server: thin forwards to the
// process's one NS object.
#include "MGNameServerCalls.h"
#include "NS.h"
#include "NsMsg.h"

namespace MGNameServer {
int Lookup(MGGroup* group, ELookup lookup) { return TheNameServer().Lookup(group, lookup); }
int Update(MGGroup* group) { return TheNameServer().Update(group); }
int Delete(MGGroup* group) { return TheNameServer().Delete(group); }
void Sent() { TheNameServer().Sent(); }
void Acked() { TheNameServer().Acked(); }
void Nacked() { TheNameServer().Nacked(); }
void Recovered() { TheNameServer().Recovered(); }
}  // namespace MGNameServer

void NsIncoming(NodeNum source, PBContainer* message) {
  NsIncoming(TheNameServer(), source, message);
}
