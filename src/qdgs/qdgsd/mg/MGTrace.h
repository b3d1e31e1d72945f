// Trace lines of the meta-group layer: a text that begins with a colon is
// written directly after the group's name.  Internal to the layer.
#pragma once

#include "GsdTrace.h"
#include "TraceStream.h"

#define MG_LINE(level) (gTraceStream << TRACE_LOCATION << (level))
#define MG_GROUP_LINE(level, group) (MG_LINE(level) << (group)->name)

class MGGroup;
// "New group is: " and the group (TRACE_DEBUG).
void MGTraceNewGroup(MGGroup* group);
