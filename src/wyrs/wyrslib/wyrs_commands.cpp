// The engine's commands over its agent socket.  None are registered yet:
// the engine serves the agent framework's own commands only.
#include "wyrs_engine.h"

int SM_AddCommands() { return 0; }
