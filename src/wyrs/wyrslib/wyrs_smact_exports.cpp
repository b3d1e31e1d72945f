// The engine's exported action interface (wyrsse_action.h): readers and
// writers of the action context, the deferred reply, queueing and sync
// lists.  Any action thread.  A cancelled action holds a context of its
// own, so what it writes here reaches no machine.
#include <errno.h>
#include <string.h>

#include "wyrs_engine.h"
#include "wyrs_sync.h"
#include "wyrsse_action.h"

// C linkage keeps the names undecorated, and default visibility exports them even from a library
// built with hidden symbols.
#define SM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The reader of one context field: its value, or the failure value with
// EINVAL without a context.
template <class T, class F>
T read(SmActionContext* ctx, T none, F field) {
  // Checked before field runs, so the lambdas below can use the context without a test of their
  // own. errno is left alone on success.
  if (!ctx) {
    errno = EINVAL;
    return none;
  }
  return field(ctx);
}

// The target needs max + 1 bytes. Longer text is cut, and strncpy fills the rest up to max with
// zeros, so nothing of a longer earlier text remains. Null counts as empty text.
int copy_text(SmActionContext* ctx, char* to, const char* from, size_t max) {
  if (!ctx) {
    errno = EINVAL;
    return -1;
  }
  if (!from) from = "";
  strncpy(to, from, max);
  to[max] = 0;
  return 0;
}

}  // namespace

// Gives out the live table, not a copy, and holds no lock for the reader.
SM_EXPORT const void* SM_ACTGetSMMachines(void) { return &SmTable(); }
SM_EXPORT const char* SM_ACTGetAgentName(void) { return SmAgentName(); }

SM_EXPORT const char* SM_ACTGetSMName(SmActionContext* ctx) {
  return read<const char*>(ctx, nullptr, [](SmActionContext* c) { return c->machine_name; });
}
SM_EXPORT int SM_ACTGetArgCount(SmActionContext* ctx) {
  return read(ctx, -1, [](SmActionContext* c) { return c->word_count; });
}
SM_EXPORT char** SM_ACTGetArgs(SmActionContext* ctx) {
  return read<char**>(ctx, nullptr, [](SmActionContext* c) { return c->words; });
}
SM_EXPORT const char* SM_ACTGetCurStateName(SmActionContext* ctx) {
  return read<const char*>(ctx, nullptr, [](SmActionContext* c) { return c->current_state_name; });
}
SM_EXPORT const char* SM_ACTGetMajorStateName(SmActionContext* ctx) {
  return read<const char*>(ctx, nullptr, [](SmActionContext* c) { return c->major_state_name; });
}
SM_EXPORT int SM_ACTGetCurStateEntryCount(SmActionContext* ctx) {
  return read(ctx, -1, [](SmActionContext* c) { return c->entry_count; });
}
// Null has two meanings: with errno EINVAL there was no context, otherwise the machine had no
// state before this one.
SM_EXPORT const char* SM_ACTGetLastStateName(SmActionContext* ctx) {
  return read<const char*>(ctx, nullptr, [](SmActionContext* c) { return c->last_state_name; });
}
SM_EXPORT const char* SM_ACTGetEventName(SmActionContext* ctx) {
  return read<const char*>(ctx, nullptr, [](SmActionContext* c) { return c->event_name; });
}
SM_EXPORT const char* SM_ACTGetEventData(SmActionContext* ctx) {
  return read<const char*>(ctx, nullptr, [](SmActionContext* c) { return c->event_data; });
}
// Empty until the action sets it, because ExecuteSMAction clears the return event and data before
// each run.
SM_EXPORT const char* SM_ACTGetReturnEvent(SmActionContext* ctx) {
  return read<const char*>(ctx, nullptr, [](SmActionContext* c) { return c->return_event; });
}
SM_EXPORT const char* SM_ACTGetReturnData(SmActionContext* ctx) {
  return read<const char*>(ctx, nullptr, [](SmActionContext* c) { return c->return_data; });
}
// -1 may also be a stored state. To tell it from a missing context, set errno to 0 before the call
// and look for EINVAL.
SM_EXPORT int SM_ACTGetActionState(SmActionContext* ctx) {
  return read(ctx, -1, [](SmActionContext* c) { return c->action_state; });
}

// The last call before the action returns counts. Null or empty text withdraws the event, since
// DoStateTransition ends its chain at an empty name.
SM_EXPORT int SM_ACTSetReturnEvent(SmActionContext* ctx, const char* event) {
  // The arguments are evaluated before copy_text can check ctx, so the field must not be reached
  // through a null context here.
  return copy_text(ctx, ctx ? ctx->return_event : nullptr, event, SM_EVENT_NAME_MAX);
}
// Data has an effect only together with a return event; without one DoStateTransition drops it.
SM_EXPORT int SM_ACTSetReturnData(SmActionContext* ctx, const char* data) {
  return copy_text(ctx, ctx ? ctx->return_data : nullptr, data, SM_EVENT_DATA_MAX);
}
// The value lasts into later runs: the box is reused, and when an action is given up new_box
// carries over the state it had at that moment.
SM_EXPORT int SM_ACTSetActionState(SmActionContext* ctx, int state) {
  if (!ctx) {
    errno = EINVAL;
    return -1;
  }
  ctx->action_state = state;
  return 0;
}

SM_EXPORT int SM_ACTSendDeferredReply(SmActionContext* ctx, int id, int rc, int err,
                                      const char* text) {
  if (!ctx) {
    errno = EINVAL;
    return -1;
  }
  // The context is only tested for null. The reply is found by id, and any failure is returned as
  // -1.
  return SendDeferredAgentReply(id, rc, err, text ? text : "") == 0 ? 0 : -1;
}

SM_EXPORT int SM_ACTQueueEvent(const char* event, const char* machine, const char* data,
                               int priority, int purgeable) {
  if (!event || !*event || !machine) {
    errno = EINVAL;
    return -1;
  }
  // Zero stands for the default priority, so a caller cannot ask for priority 0 itself.
  if (priority == 0) priority = 100;
  if (strcmp(machine, kSmAll) == 0) return PutEventAll(nullptr, event, data, priority, 0, purgeable);
  // The reference is held until the event is queued, so an unload in between cannot free the
  // machine. A machine that is not started yet is not found and gives ENOENT.
  SmMachineRef m = FindMachineRef(machine);
  if (!m) {
    errno = ENOENT;
    return -1;
  }
  return SM_EVQPutEvent(m.get(), nullptr, event, data, priority, 0, purgeable) == 0 ? 0 : -1;
}

// The list belongs to the caller, who ends it with SM_ACTDeleteSyncHandle; neither the handle nor
// an entry taken from it may be used after that.
SM_EXPORT SmSyncList* SM_ACTCreateSyncHandle(void) { return SyncNewList(); }

SM_EXPORT int SM_ACTDeleteSyncHandle(SmSyncList* handle) {
  if (!handle) {
    errno = EINVAL;
    return -1;
  }
  SyncFreeList(handle);
  return 0;
}

SM_EXPORT int SM_ACTAddSyncEntry(SmSyncList* handle, const char* machine, const char* state) {
  return SyncAddEntry(handle, machine, state);
}

// Pass null as entry for the first one, then the last result for the next. Do not delete the list
// during such a walk.
SM_EXPORT SmSyncEntry* SM_ACTNextSyncEntry(SmSyncList* handle, SmSyncEntry* entry) {
  if (!handle) {
    errno = EINVAL;
    return nullptr;
  }
  AgentListNode* n = entry ? entry->link.next : handle->entries.first;
  // This cast holds only while link is the first member of SmSyncEntry.
  return reinterpret_cast<SmSyncEntry*>(n);
}

SM_EXPORT const char* SM_ACTGetSyncTargetMachine(SmSyncEntry* entry) {
  if (!entry) {
    errno = EINVAL;
    return nullptr;
  }
  return entry->machine_name;
}

SM_EXPORT const char* SM_ACTGetSyncTargetState(SmSyncEntry* entry) {
  if (!entry) {
    errno = EINVAL;
    return nullptr;
  }
  return entry->state_name;
}

SM_EXPORT int SM_ACTCountSyncEntries(SmSyncList* handle) {
  if (!handle) {
    errno = EINVAL;
    return -1;
  }
  return SyncCountEntries(handle);
}

// Reports the flag as stored in the entry; it does not look at the machine itself.
SM_EXPORT int SM_ACTIsSynchronized(SmSyncEntry* entry) {
  if (!entry) {
    errno = EINVAL;
    return -1;
  }
  return entry->synchronized ? 1 : 0;
}

SM_EXPORT int SM_ACTSync(SmSyncList* handle, int timeout, int interval) {
  return SyncAll(handle, timeout, interval);
}

SM_EXPORT int SM_ACTSyncAny(SmSyncList* handle, int timeout, int interval) {
  return SyncAny(handle, timeout, interval);
}
