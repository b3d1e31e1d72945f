// Formatted trace records of the library's own sources, in this build's
// origin: the events that the sockets, the task doer and the timer write,
// and the system text of an error for their error traces.
//
// Internal to the general library.  QDGL_TRACE tests trcevents inline, so an
// untraced path costs one memory read; nothing here fails visibly.  Any
// thread may trace (it needs the front end's 64 KB of stack).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qdgl_build.h"
#include "qdgl_trc_printf.h"

QDGL_NAMESPACE_BEGIN

// A trace event: the trcevents bit that selects it and its hook word.
struct qdgl_trc_event {
  uint32_t bit;
  uint32_t hook;
};

// Function entry of group 3 (event 32).
inline constexpr qdgl_trc_event qdgl_trc_entry{0x1000u, qdgl_hook(32)};
// Errors (event 4).
inline constexpr qdgl_trc_event qdgl_trc_error{0x8u, qdgl_hook(4)};
// Detail records of groups 3 and 4 (events 34 and 44).
inline constexpr qdgl_trc_event qdgl_trc_detail3{0x4000u, qdgl_hook(34)};
inline constexpr qdgl_trc_event qdgl_trc_detail4{0x40000u, qdgl_hook(44)};

// One record with the event's hook, the id, the object's address as value
// word and the formatted text, when trcevents selects the event.
#define QDGL_TRACE(event, id, object, ...)                                                   \
  do {                                                                                       \
    if (trcevents & (event).bit) qdgl_trc_printf((event).hook, (id), (object), __VA_ARGS__); \
  } while (0)

// The same with no data.
#define QDGL_TRACE_POINT(event, id, object)                                                    \
  do {                                                                                         \
    if (trcevents & (event).bit) qdgl_trc_write((event).hook, (id), qdgl_trc_address(object)); \
  } while (0)

// The system's message text of a Windows or socket error for an error trace,
// in buf (always terminated); the core build has no message texts and gives
// "".  Returns buf.
const char* qdgl_error_text(uint32_t error, char* buf, size_t size);

QDGL_NAMESPACE_END
