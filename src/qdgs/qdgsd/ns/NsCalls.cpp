// The name server's operations as the meta-group layer's table of calls into
// it: thin forwards to the process's one NS object.
#include "MGNameServerCalls.h"
#include "NS.h"
#include "NsInstall.h"
#include "NsMsg.h"

void NsRegisterCalls() {
  MGNameServerTable table;
  table.lookup = [](MGGroup* group, ELookup lookup) {
    return TheNameServer().Lookup(group, lookup);
  };
  table.update = [](MGGroup* group) { return TheNameServer().Update(group); };
  table.remove = [](MGGroup* group) { return TheNameServer().Delete(group); };
  table.sent = [] { TheNameServer().Sent(); };
  table.acked = [] { TheNameServer().Acked(); };
  table.nacked = [] { TheNameServer().Nacked(); };
  table.recovered = [] { TheNameServer().Recovered(); };
  table.incoming = [](NodeNum source, PBContainer* message) {
    NsIncoming(TheNameServer(), source, message);
  };
  MGRegisterNameServer(table);
}
