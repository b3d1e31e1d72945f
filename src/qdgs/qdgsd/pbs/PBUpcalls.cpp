// The name server's hooks of the broadcast service (installed by the name
// server; empty until then).
#include "PBUpcalls.h"

PBNameServerHooks gPbsNameServerHooks;
