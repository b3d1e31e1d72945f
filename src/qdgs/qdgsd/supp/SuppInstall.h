// The supplicant layer's part of the daemon's start-up: the registry and
// host-membership group (createSuppControl), the client endpoint
// (prepareForSupplicants), and the layer's displays behind the diagnostic
// dump's client, group, vote and count sections and the top-of-log dump.
// Called once by the program's main, on the main thread, after the name
// server's install (whose top-of-log hooks it keeps).
#pragma once

#include "UpperLayers.h"

// Gives layers with the supplicant layer's start-up steps filled in.
UpperLayerStart InstallSupplicantLayer(UpperLayerStart layers);
