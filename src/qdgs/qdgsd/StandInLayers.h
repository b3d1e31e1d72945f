// Stand-ins for the layers above the daemon's frame that do not exist yet
// (the supplicant layer and its client connections): their start-up steps,
// empty until those layers exist.
#pragma once

#include "UpperLayers.h"

// Gives the start-up steps the stand-ins own.
UpperLayerStart InstallStandInLayers();
