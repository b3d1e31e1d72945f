// The broadcast service's registered upcalls into the meta-group layer, and
// the name server's hooks (installed by the name server; empty until then).
#include "PBUpcalls.h"

#include "UpcallTable.h"

// Passes the service's events up through one table of function pointers. Registration checks the
// table, copies it and sets gRegistered; from then on a PBUpcall function fetches the copy through
// Table and calls its one entry. The name server's hooks are a separate global that registering
// and clearing leave alone.
PBNameServerHooks gPbsNameServerHooks;

namespace {

PBMetaGroupUpcalls gUpcalls;
bool gRegistered = false;

constexpr const char* kLayer = "broadcast service";

// The call name serves only the fault message.
const PBMetaGroupUpcalls& Table(const char* call) {
  if (!gRegistered) UpcallTableMissing(kLayer, call, "the meta-group layer registered its upcalls");
  return gUpcalls;
}

}  // namespace

void pbs_register_upcalls(const PBMetaGroupUpcalls& upcalls) {
  // Finds the first empty entry in declaration order: with sent and nacked both null, "sent" is
  // named. The test precedes the copy, so an incomplete table never replaces a working one.
  const char* empty = !upcalls.incoming    ? "incoming"
                      : !upcalls.sent      ? "sent"
                      : !upcalls.acked     ? "acked"
                      : !upcalls.nacked    ? "nacked"
                      : !upcalls.recovered ? "recovered"
                                           : nullptr;
  if (empty) UpcallTableEntryEmpty(kLayer, "upcall table", empty);
  gUpcalls = upcalls;
  gRegistered = true;
}

bool pbs_upcalls_registered() { return gRegistered; }

void pbs_clear_upcalls() {
  gUpcalls = PBMetaGroupUpcalls{};
  gRegistered = false;
}

namespace PBUpcall {
void Incoming(MGGroup* group, NodeNum source, PBContainer* message) {
  Table("MGIncoming").incoming(group, source, message);
}
void Sent(MGGroup* group) { Table("MGSent").sent(group); }
void Acked(MGGroup* group) { Table("MGAcked").acked(group); }
void Nacked(MGGroup* group) { Table("MGNacked").nacked(group); }
void Recovered(MGGroup* group) { Table("MGRecovered").recovered(group); }
}  // namespace PBUpcall
