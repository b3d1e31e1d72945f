// Stand-ins for the layers above the daemon's frame (name server, client
// connections), used by the program until those layers exist.  The name
// server stand-in writes what the frame hands it to the log, at TRACE_FYI:
//   "Name server stand-in: PMEvent kind [<k>] nodes [ <n> ...]"
//   "Updating theNumberOfConfiguredNodes from <old> to <new>"
// and takes the first node event as the moment it becomes certain, so that a
// daemon started with -cc then reports ready.
#pragma once

#include "UpperLayers.h"

// Installs the stand-ins and gives the start-up steps they own.
UpperLayerStart InstallStandInLayers();
