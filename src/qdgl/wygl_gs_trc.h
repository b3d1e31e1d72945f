// Trace records of the compatibility group-services wrapper.
//
// Internal to wygl_gs.  Each class of records has its bit of trcevents and
// its event: error (0x2, event 2), warning (0x4, 3), info (0x8, 4),
// parameter (0x10, 5), entry (0x10000, 0x2A) and detail, the semaphore
// hand-overs and progress texts (0x40000, 0x2C).  Id words: component 0x15,
// class in the second byte (0x01 message stream, 0x02 host streams, 0x03
// callbacks, 0x04 peer, 0x05 notification wrappers, 0x0A environ).
// Any thread; never fails.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "qdgl_build.h"

QDGL_NAMESPACE_BEGIN

struct wygs_event {
  uint32_t bit;
  uint32_t event;
};
inline constexpr wygs_event wygs_error{0x2u, 0x02u};
inline constexpr wygs_event wygs_warning{0x4u, 0x03u};
inline constexpr wygs_event wygs_info{0x8u, 0x04u};
inline constexpr wygs_event wygs_parameter{0x10u, 0x05u};
inline constexpr wygs_event wygs_entry{0x10000u, 0x2Au};
inline constexpr wygs_event wygs_detail{0x40000u, 0x2Cu};

inline constexpr uint32_t wygs_id_gs = 0x15010000u;
inline constexpr uint32_t wygs_id_stream = 0x15020000u;
inline constexpr uint32_t wygs_id_util = 0x15030000u;
inline constexpr uint32_t wygs_id_peer = 0x15040000u;

// One formatted record of that class when its bit is set.
inline void wygs_trace(const wygs_event& e, uint32_t id, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
inline void wygs_trace(const wygs_event& e, uint32_t id, const char* format, ...) {
  if (!(trcevents & e.bit)) return;
  va_list ap;
  va_start(ap, format);
  qdgl_trc_write(QDGL_TRC_ORIGIN | (e.event << 16), id, 0, format, ap);
  va_end(ap);
}

QDGL_NAMESPACE_END
