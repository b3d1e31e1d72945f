// wyqd_agent_event.h: deferred events to this node's resource services
// engine, reached as the resource agent named by wyrs_environment's
// agent_name (default "wyrsl") on "127.0.0.1" (this node's own address).
//
// Message (8-bit, at most 511 characters):
//   deferredevent <event> wyrsclsm <entry>
// The call waits until the engine answers; its rc is the result (0, 997
// the work goes on, or the engine's failure).  Without an answer the
// event's own code: 0x2002000B for MOVE, PAUSE, RESUME, EVICT and START,
// 0x20000000 for the others.
//
//   command    event                         sender
//   0x1060000  LOCAL_GROUP_ONLINE            wyqd_agent_group_online
//   0x1060001  LOCAL_GROUP_MOVE              wyqd_agent_group_move
//   0x1060002  LOCAL_RESOURCE_ONLINE         wyqd_agent_resource_online
//   0x1060003  LOCAL_GROUP_OFFLINE           wyqd_agent_group_offline
//   0x1060004  LOCAL_RESOURCE_FAIL           wyqd_agent_resource_fail
//   0x1060005  LOCAL_RESOURCE_OFFLINE        wyqd_agent_resource_offline
//   0x1060006  LOCAL_NODE_PAUSE              wyqd_agent_node_pause
//   0x1060007  LOCAL_NODE_RESUME             wyqd_agent_node_resume
//   0x1060008  LOCAL_NODE_EVICT              wyqd_agent_node_evict
//   0x1070000  LOCAL_GROUP_START             wyqd_agent_group_start
//   0x1070002  LOCAL_RESOURCE_CHANGE_GROUP   wyqd_agent_resource_change_group
//   0x90000    LOCAL_GROUP_LOCK              wyqd_agent_group_lock
//   0x90001    LOCAL_GROUP_UNLOCK            wyqd_agent_group_unlock
// Any other command sends nothing: 0x20000000.  An entry whose message
// would pass 511 characters, or that holds a control character, sends
// nothing: 0x20000000.
//
// Progress lines go to standard output ("Sending: ...", "No reply
// received", the agent's text of a failure, the name's load).
//
// Threads: any thread (client workers); each event its own connection.
// The agent name is loaded once, by the first event sent (a refused one
// reads nothing); events of other threads meanwhile wait for that load.
#pragma once

#include <stdint.h>

#include <functional>

struct qdql_cursor;

constexpr int WYQD_AGENT_GROUP_LOCK = 0x90000;
constexpr int WYQD_AGENT_GROUP_UNLOCK = 0x90001;
constexpr uint32_t WYQD_RC_AGENT_NO_REPLY = 0x2002000Bu;
constexpr int WYQD_AGENT_MAX_MESSAGE = 511;

uint32_t wyqd_agent_event_send(int command, const wchar_t* entry);
// True when a client's text stays one word of an entry: not empty, no
// blank, quote, control or C1 character (the agent splits at blanks).
// Every family checks the client texts an event would carry with it.
bool wyqd_agent_entry_word(const wchar_t* text);
// Loads the agent name (the first event does, once per process).
void wyqd_agent_name_load();
// Runs use on the one row of the resource services' wyrs_environment (the
// cluster database); false, each failure printed, when there is no one row.
bool wyqd_wyrs_environment_read(const std::function<void(qdql_cursor*)>& use);
// The name in use ("" before the first event).
const char* wyqd_agent_name();

uint32_t wyqd_agent_group_online(const wchar_t* entry);
uint32_t wyqd_agent_group_move(const wchar_t* entry);
uint32_t wyqd_agent_resource_online(const wchar_t* entry);
uint32_t wyqd_agent_group_offline(const wchar_t* entry);
uint32_t wyqd_agent_resource_fail(const wchar_t* entry);
uint32_t wyqd_agent_resource_offline(const wchar_t* entry);
uint32_t wyqd_agent_node_pause(const wchar_t* entry);
uint32_t wyqd_agent_node_resume(const wchar_t* entry);
uint32_t wyqd_agent_node_evict(const wchar_t* entry);
uint32_t wyqd_agent_group_start(const wchar_t* entry);
uint32_t wyqd_agent_resource_change_group(const wchar_t* entry);
uint32_t wyqd_agent_group_lock(const wchar_t* entry);
uint32_t wyqd_agent_group_unlock(const wchar_t* entry);
