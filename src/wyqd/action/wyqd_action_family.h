// wyqd_action_family.h: family 0x06, the cluster API's operations on
// groups, resources and nodes, carried out by this node's resource services
// engine: each becomes one deferred event (wyqd_agent_event.h) and its
// answer is the reply.  The codes carry the group bit (so the receiving
// daemon records the reply against the client's sequence number and a
// re-send is answered from it, never sent twice), but no vote is taken.
//
// Request: two UNI texts (the object; for ONLINE and MOVE of a group the
// destination node, "NULL" when none).  Reply: the INT result code alone.
// Event text: "%s %s" for 0x1060000 and 0x1060001, else the first text;
// at most 77 characters.  A text holding a blank, a quote or a control
// character would change how the engine splits the event into words: it is
// refused with 0x20000000 and nothing is sent, as is an event text over 77
// characters.
//
// Threads: the client's worker thread, which blocks until the engine
// answers.
#pragma once

#include <stdint.h>

#include "wyqd_dispatch.h"

constexpr size_t WYQD_ACTION_EVENT_CHARS = 77;

int wyqd_process_action(wyqd_ha_rpc_server_request& request, const wyqd_ha_command& header);
uint32_t wyqd_action_request_event(int command, const wchar_t* first, const wchar_t* second);
void wyqd_action_family_install();
