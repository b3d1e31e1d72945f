// The daemon's installation of its name server: the seam through which the
// frame's topology client reaches it, the broadcast service's hooks for the
// members of its meta-group, the table of calls into the layers below
// (NsLower.h) filled with the real operations, the registered tables of
// the calls that go up the daemon's layers (the broadcast service's into the
// meta-group layer, the meta-group layer's into the name server), and the
// start-up step that makes the meta-group indexes and runs NS::Init.
//
// Called once by the daemon's main program, before GsdMain, on the main
// thread.  Nothing fails.
#pragma once

#include "UpperLayers.h"

// Installs the process's name server and returns layers with its start-up
// step (initNameServer) set; the other steps stay as given.
UpperLayerStart InstallNameServer(UpperLayerStart layers);
// Registers the name server's operations as the meta-group layer's calls
// into it (MGRegisterNameServer); part of InstallNameServer.
void NsRegisterCalls();
