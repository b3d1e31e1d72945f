// Event queues and delayed events.
//
// A machine's queue is a doubly linked list in arrival order under the
// machine's queue lock; the machine thread takes the oldest event.  Priority
// is kept and shown but never reorders.  A delayed event waits in the
// process-wide delayed list (under the delayed-event lock) with a one-shot
// agent timer of its own; when the timer fires (main-loop thread) the event
// moves to the tail of its machine's queue.
//
// A delayed event's states:
//   from      event                             to        function
//   (none)    put with delay                    pending   SM_EVQPutEvent
//   pending   timer fires, machine loaded       queued    DelayedEventDue
//   pending   timer fires, machine gone         dropped   DelayedEventDue
//   pending   rmdelayedevent of its id / _ALL_  removed   RemoveDelayedEvents
//
// Invariants:
//  1. Every pending entry has its own timer: its timer name is the
//     "%s.%s.%d.%s" name (machine, event, delay, id; cut to 128), with
//     ".<sequence>" appended while another pending entry holds that name.
//  2. No thread holds the delayed-event lock and a queue lock at once.
#include <errno.h>
#include <string.h>

#include <string>

#include "wyrs_engine.h"
#include "wyrs_engine_internal.h"
#include "wyrsse_os.h"

namespace {

std::mutex g_delayed_lock;
SmDelayedEvent* g_delayed_head = nullptr;
SmDelayedEvent* g_delayed_tail = nullptr;
unsigned g_timer_sequence = 0;

void copy_text(char* to, const char* from, size_t max) {
  if (!from) from = "";
  const size_t n = strnlen(from, max);
  memcpy(to, from, n);
  to[n] = 0;
}

SmQueuedEvent* new_event(const char* event, const char* data, int priority, int purgeable) {
  SmQueuedEvent* e = new (std::nothrow) SmQueuedEvent;
  if (!e) {
    errno = ENOMEM;
    return nullptr;
  }
  e->flags = purgeable == 0 ? kSmEventKept : 0;
  e->priority = priority;
  copy_text(e->event_name, event, kSmNameMax);
  copy_text(e->event_data, data, kSmDataMax);
  return e;
}

void append_event(SmMachine* m, SmQueuedEvent* e) {
  {
    std::lock_guard<std::mutex> hold(m->queue_lock);
    e->next = nullptr;
    e->prev = m->queue_tail;
    if (m->queue_tail)
      m->queue_tail->next = e;
    else
      m->queue_head = e;
    m->queue_tail = e;
  }
  if (m->queue_signal) qdwin::set_event(m->queue_signal);
}

void unlink_event(SmMachine* m, SmQueuedEvent* e) {
  if (e->prev)
    e->prev->next = e->next;
  else
    m->queue_head = e->next;
  if (e->next)
    e->next->prev = e->prev;
  else
    m->queue_tail = e->prev;
  e->next = e->prev = nullptr;
}

void unlink_delayed(SmDelayedEvent* d) {
  if (d->prev)
    d->prev->next = d->next;
  else
    g_delayed_head = d->next;
  if (d->next)
    d->next->prev = d->prev;
  else
    g_delayed_tail = d->prev;
  d->next = d->prev = nullptr;
}

void free_delayed(SmDelayedEvent* d) {
  delete d->event;
  delete d;
}

bool timer_name_taken(const char* name) {
  for (SmDelayedEvent* d = g_delayed_head; d; d = d->next)
    if (strcmp(d->timer_name, name) == 0) return true;
  return false;
}

int put_delayed(SmMachine* m, const char* ident, const char* event, const char* data, int priority,
                int delay, int purgeable) {
  SmDelayedEvent* d = new (std::nothrow) SmDelayedEvent;
  SmQueuedEvent* e = d ? new_event(event, data, priority, purgeable) : nullptr;
  if (!e) {
    delete d;
    errno = ENOMEM;
    return -1;
  }
  d->event = e;
  copy_text(d->ident, ident, kSmDelayedIdentMax);
  d->due_time = static_cast<long>(wyrsse_os().wall_seconds()) + delay;
  copy_text(d->machine_name, m->name, kSmNameMax);
  std::lock_guard<std::mutex> hold(g_delayed_lock);
  std::string base = std::string(m->name) + "." + e->event_name + "." + std::to_string(delay) + "." + d->ident;
  if (base.size() > kSmDelayedIdentMax) base.resize(kSmDelayedIdentMax);
  std::string name = base;
  while (timer_name_taken(name.c_str())) name = base + "." + std::to_string(++g_timer_sequence);
  copy_text(d->timer_name, name.c_str(), sizeof d->timer_name - 1);
  const long ms = SmScaledMs(delay);
  timeval first{ms / 1000, (ms % 1000) * 1000};
  if (AddTimer(d->timer_name, 0, &first, DelayedEventDue, d) != 0) {
    const int err = errno;
    free_delayed(d);
    errno = err;
    return -1;
  }
  d->prev = g_delayed_tail;
  if (g_delayed_tail)
    g_delayed_tail->next = d;
  else
    g_delayed_head = d;
  g_delayed_tail = d;
  return 0;
}

}  // namespace

int SmInitializeDelayedEvents() { return 0; }

void SmFreeDelayedEvents() {
  std::lock_guard<std::mutex> hold(g_delayed_lock);
  while (SmDelayedEvent* d = g_delayed_head) {
    DeleteTimer(d->timer_name);
    unlink_delayed(d);
    free_delayed(d);
  }
}

int SM_EVQPutEvent(SmMachine* m, const char* ident, const char* event, const char* data,
                   int priority, int delay, int purgeable) {
  if (!m || !event) {
    errno = EINVAL;
    return -1;
  }
  if (delay != 0) {
    if (put_delayed(m, ident, event, data, priority, delay, purgeable) == 0) return 0;
    const int err = errno;
    fprintf(stderr, "Can't queue delayed event \"%s\" for \"%s\": %s\n", event, m->name, strerror(err));
    SmTrace("wyrs_evq:SM_EVQPutEvent", "Can't queue delayed event \"%s\" for \"%s\": %s", event,
            m->name, strerror(err));
    errno = err;
    return -1;
  }
  SmQueuedEvent* e = new_event(event, data, priority, purgeable);
  if (!e) {
    fprintf(stderr, "Can't queue event \"%s\" for \"%s\": %s\n", event, m->name, strerror(ENOMEM));
    SmTrace("wyrs_evq:SM_EVQPutEvent", "Can't queue event \"%s\" for \"%s\": %s", event, m->name,
            strerror(ENOMEM));
    errno = ENOMEM;
    return -1;
  }
  append_event(m, e);
  return 0;
}

int PutEventAll(const char* ident, const char* event, const char* data, int priority, int delay,
                int purgeable) {
  int failures = 0;
  for (auto& [slot, m] : SmMachines()) {
    (void)slot;
    if (SM_EVQPutEvent(m.get(), ident, event, data, priority, delay, purgeable) != 0) ++failures;
  }
  return failures ? -1 : 0;
}

SmQueuedEvent* DequeueEvent(SmMachine* m) {
  std::lock_guard<std::mutex> hold(m->queue_lock);
  SmQueuedEvent* e = m->queue_head;
  if (!e) {
    errno = ENOENT;
    return nullptr;
  }
  unlink_event(m, e);
  return e;
}

void FreeQueuedEvent(SmQueuedEvent* e) { delete e; }

int PurgeEventQueue(SmMachine* m) {
  std::lock_guard<std::mutex> hold(m->queue_lock);
  for (SmQueuedEvent* e = m->queue_head; e;) {
    SmQueuedEvent* next = e->next;
    if (!(e->flags & kSmEventKept)) {
      unlink_event(m, e);
      delete e;
    }
    e = next;
  }
  return 0;
}

void FreeEventQueue(SmMachine* m) {
  std::lock_guard<std::mutex> hold(m->queue_lock);
  while (SmQueuedEvent* e = m->queue_head) {
    unlink_event(m, e);
    delete e;
  }
}

int RemoveDelayedEvents(const char* ident) {
  if (!ident) {
    errno = EINVAL;
    return -1;
  }
  const bool all = strcmp(ident, kSmAll) == 0;
  int count = 0;
  {
    std::lock_guard<std::mutex> hold(g_delayed_lock);
    for (SmDelayedEvent* d = g_delayed_head; d;) {
      SmDelayedEvent* next = d->next;
      if (all || strcmp(d->ident, ident) == 0) {
        // A timer already gone (its entry's machine vanished) counts as
        // removed: the entry goes all the same.
        DeleteTimer(d->timer_name);
        unlink_delayed(d);
        free_delayed(d);
        ++count;
        if (!all) break;
      }
      d = next;
    }
  }
  if (count == 0) {
    errno = ENOENT;
    return -1;
  }
  return count;
}

int DelayedEventDue(void* entry) {
  SmDelayedEvent* d = static_cast<SmDelayedEvent*>(entry);
  {
    std::lock_guard<std::mutex> hold(g_delayed_lock);
    bool pending = false;
    for (SmDelayedEvent* p = g_delayed_head; p && !pending; p = p->next) pending = p == d;
    if (!pending) return 0;
    unlink_delayed(d);
  }
  SmMachineRef m = FindMachineRef(d->machine_name);
  if (!m) {
    // Its machine was unloaded before it was due: dropped.
    SmTrace("wyrs_evq:DelayedEventDue", "Delayed event \"%s\" for \"%s\" dropped: machine not loaded",
            d->event->event_name, d->machine_name);
    free_delayed(d);
    return 0;
  }
  SmQueuedEvent* e = d->event;
  d->event = nullptr;
  free_delayed(d);
  append_event(m.get(), e);
  return 0;
}

int CountDelayedEvents() {
  std::lock_guard<std::mutex> hold(g_delayed_lock);
  int n = 0;
  for (SmDelayedEvent* d = g_delayed_head; d; d = d->next) ++n;
  return n;
}

void DumpEventQueue(SmMachine* m) {
  LogMessage(stdout, "Events queued for machine \"%s\":\n", m->name);
  std::lock_guard<std::mutex> hold(m->queue_lock);
  if (!m->queue_head) {
    printf("\tNO EVENTS QUEUED.\n");
    return;
  }
  for (SmQueuedEvent* e = m->queue_head; e; e = e->next)
    printf("\tPriority: %6d Event: %20s Event Data: \"%s\"\n", e->priority, e->event_name,
           e->event_data);
  printf("\tEVENT DUMP COMPLETE.\n");
  fflush(stdout);
}

void DumpDelayedEvents() {
  printf("Delayed events queue:\n");
  std::lock_guard<std::mutex> hold(g_delayed_lock);
  if (!g_delayed_head) {
    printf("\tNO EVENTS QUEUED.\n");
    return;
  }
  for (SmDelayedEvent* d = g_delayed_head; d; d = d->next) {
    printf("\tMachine: %20s TriggerTime: %9ld ", d->machine_name, d->due_time);
    printf("Priority: %6d Event: %20s Event Data: \"%s\"\n", d->event->priority,
           d->event->event_name, d->event->event_data);
  }
  printf("\tDELAYED EVENT DUMP COMPLETE.\n");
  fflush(stdout);
}
