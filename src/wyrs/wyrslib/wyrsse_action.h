/* wyrsse_action.h: the engine's exported action interface, the 29 SM_ACT
 * functions (the context's layout: wyrs_smact.h).
 *
 * An action is an exported function `int name(SmActionContext* ctx)` of an
 * action library that a machine's definition names ("library = x.dll" is
 * <installation>/lib/libx.so).  The engine runs it on a thread of its own
 * while the machine's thread waits; a result below 0 is a failure (action
 * status 3).  It reads its words, event and states through the readers
 * below or the context's fields, may set a return event and data (the
 * engine performs them at once, before any queued event), keep an int of
 * its own between runs (action state), queue events, answer a deferred
 * requester and wait for machines to reach states (sync lists).
 *
 * Cancellation and the context's layout: wyrs_smact.h.
 *
 * Every function may be called from any action thread.  Errors: -1 or null
 * with errno (EINVAL 22 for no context or list, ENOENT 2 for a machine or
 * state that is not loaded).
 */
#ifndef WYRSSE_ACTION_H
#define WYRSSE_ACTION_H

#include "wyrs_smact.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { SM_EVENT_NAME_MAX = 250, SM_EVENT_DATA_MAX = 255 };

/* A sync list (handle) and one of its entries. */
typedef struct SmSyncList SmSyncList;
typedef struct SmSyncEntry SmSyncEntry;

/* The engine's machine table: to be read only. */
const void* SM_ACTGetSMMachines(void);
/* The engine's agent name (its TCP service on 127.0.0.1). */
const char* SM_ACTGetAgentName(void);

/* Readers of the context: null or -1 with EINVAL without a context. */
const char* SM_ACTGetSMName(SmActionContext* ctx);
int SM_ACTGetArgCount(SmActionContext* ctx);
char** SM_ACTGetArgs(SmActionContext* ctx);
const char* SM_ACTGetCurStateName(SmActionContext* ctx);
const char* SM_ACTGetMajorStateName(SmActionContext* ctx);
int SM_ACTGetCurStateEntryCount(SmActionContext* ctx);
const char* SM_ACTGetLastStateName(SmActionContext* ctx);
const char* SM_ACTGetEventName(SmActionContext* ctx);
const char* SM_ACTGetEventData(SmActionContext* ctx);
const char* SM_ACTGetReturnEvent(SmActionContext* ctx);
const char* SM_ACTGetReturnData(SmActionContext* ctx);
int SM_ACTGetActionState(SmActionContext* ctx);

/* Writers: texts cut to 250 (event) and 255 (data) characters; null clears. */
int SM_ACTSetReturnEvent(SmActionContext* ctx, const char* event);
int SM_ACTSetReturnData(SmActionContext* ctx, const char* data);
int SM_ACTSetActionState(SmActionContext* ctx, int state);

/* Answers the deferred request `id` (the number at the start of the event
 * data of a deferredevent) and closes it: 0 sent, -1 not. */
int SM_ACTSendDeferredReply(SmActionContext* ctx, int id, int rc, int err, const char* text);

/* Queues an event without delay for machine (or "_ALL_"): priority 0 means
 * 100; purgeable 0 keeps it on purgequeue.  0, or -1 (ENOENT: not loaded). */
int SM_ACTQueueEvent(const char* event, const char* machine, const char* data, int priority,
                     int purgeable);

/* Sync lists: the list belongs to the action that made it. */
SmSyncList* SM_ACTCreateSyncHandle(void);
int SM_ACTDeleteSyncHandle(SmSyncList* handle);
int SM_ACTAddSyncEntry(SmSyncList* handle, const char* machine, const char* state);
SmSyncEntry* SM_ACTNextSyncEntry(SmSyncList* handle, SmSyncEntry* entry);
const char* SM_ACTGetSyncTargetMachine(SmSyncEntry* entry);
const char* SM_ACTGetSyncTargetState(SmSyncEntry* entry);
int SM_ACTCountSyncEntries(SmSyncList* handle);
int SM_ACTIsSynchronized(SmSyncEntry* entry);
/* Waits (timeout seconds, 0 none; poll interval seconds, 0 means 5) until
 * every entry was seen reached: the number not reached (0: all). */
int SM_ACTSync(SmSyncList* handle, int timeout, int interval);
/* 1 at the first entry reached, 0 when the time ran out, -1 for an empty
 * list or a machine no longer loaded. */
int SM_ACTSyncAny(SmSyncList* handle, int timeout, int interval);

#ifdef __cplusplus
}
#endif

#endif /* WYRSSE_ACTION_H */
