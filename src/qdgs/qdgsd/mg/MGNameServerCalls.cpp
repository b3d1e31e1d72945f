// The meta-group layer's calls into the name server, through the table the
// name server registers.
#include "MGNameServerCalls.h"

#include "UpcallTable.h"

namespace {

// A default-made table holds eight null pointers, so gRegistered, not the table itself, says
// whether the entries may be called.
MGNameServerTable gTable;
bool gRegistered = false;

constexpr const char* kLayer = "meta-group layer";

// Gate in front of each forward. call is the text that ends up in the abort message, so it has to
// name the function that passes it. The return is reached only with a complete table installed.
const MGNameServerTable& Table(const char* call) {
  if (!gRegistered) UpcallTableMissing(kLayer, call, "the name server registered its calls");
  return gTable;
}

}  // namespace

void MGRegisterNameServer(const MGNameServerTable& table) {
  // Finds the first null entry in declaration order: a table with only lookup set is refused as
  // "update". An entry added to the struct needs its own arm here, or a null in it would go
  // unnoticed until called.
  const char* empty = !table.lookup      ? "lookup"
                      : !table.update    ? "update"
                      : !table.remove    ? "remove"
                      : !table.sent      ? "sent"
                      : !table.acked     ? "acked"
                      : !table.nacked    ? "nacked"
                      : !table.recovered ? "recovered"
                      : !table.incoming  ? "incoming"
                                         : nullptr;
  // Checked before the assignment, so a refused table does not overwrite the installed one.
  if (empty) UpcallTableEntryEmpty(kLayer, "name server table", empty);
  gTable = table;
  gRegistered = true;
}

bool MGNameServerRegistered() { return gRegistered; }

void MGClearNameServer() {
  gTable = MGNameServerTable{};
  gRegistered = false;
}

namespace MGNameServer {
int Lookup(MGGroup* group, ELookup lookup) {
  return Table("MGNameServer::Lookup").lookup(group, lookup);
}
int Update(MGGroup* group) { return Table("MGNameServer::Update").update(group); }
int Delete(MGGroup* group) { return Table("MGNameServer::Delete").remove(group); }
void Sent() { Table("MGNameServer::Sent").sent(); }
void Acked() { Table("MGNameServer::Acked").acked(); }
void Nacked() { Table("MGNameServer::Nacked").nacked(); }
void Recovered() { Table("MGNameServer::Recovered").recovered(); }
}  // namespace MGNameServer

void NsIncoming(NodeNum source, PBContainer* message) {
  Table("NsIncoming").incoming(source, message);
}
