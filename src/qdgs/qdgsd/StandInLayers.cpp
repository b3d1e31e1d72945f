// Stand-ins for the daemon's upper layers.
#include "StandInLayers.h"

UpperLayerStart InstallStandInLayers() { return UpperLayerStart{}; }
