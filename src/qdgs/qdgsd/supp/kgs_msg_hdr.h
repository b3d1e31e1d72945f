// kgs_msg_hdr: the 4-byte header of every message between a client and the
// daemon, with the rest of the client protocol in its one definition.
#pragma once

#include "gvk_wire.h"
