// The one definition of the wire between clussvc and its resource
// monitors resrcmon, included by both ends.
//
// clussvc listens on kSocketName in the node's run directory and starts
// each monitor as "resrcmon -monitor N" (N its number: 0 the node's shared
// monitor, others a resource's separate one).  The monitor connects and
// says kHello first; clussvc serves only a peer of its user whose process
// id is the one it started for N (SO_PEERCRED), else closes it unanswered.
// Framing as clus_wire.h (u32 little-endian, strings as u32 length and
// bytes, each message u32 length and u32 kind); messages go both ways and
// are never answered.  A resource is named by its id (the key name below
// Resources).  The connection's end is the monitor's end: clussvc fails
// the monitor's resources and starts another.
#pragma once
#include <cstdint>

#include "mscs/clus_wire.h"

namespace mscs::resmon_wire {

using clus_wire::frame;
using clus_wire::next_message;
using clus_wire::put_str;
using clus_wire::put_u32;
using clus_wire::reader;

constexpr const char* kSocketName = "resmon.sock";
constexpr const char* kProgram = "resrcmon";
constexpr uint32_t kMaxBody = 1u << 20;

// kind                  fields
enum kind : uint32_t {
  // clussvc -> monitor
  kOpen = 1,       // str id, str name, str type, str dll, u32 looks alive ms, u32 is alive ms
                   // (Startup of the type once, then Open)
  kOnline = 2,     // str id
  kOffline = 3,    // str id
  kTerminate = 4,  // str id
  kClose = 5,      // str id (the resource is forgotten)
  kControl = 6,    // str id (a type control: the type's name), u32 call, u32 type control,
                   // u32 code, str input, u32 output room
  // monitor -> clussvc
  kHello = 100,    // u32 monitor number
  kReport = 101,   // str id, u32 state (2, 3, 4, 129, 130), u32 code (the error of a failure)
  kAnswer = 102,   // str id, u32 call, u32 status, u32 bytes, str output (status 1, also for
                   // no entry or no such resource or type: clussvc gives its own answer)
};

}  // namespace mscs::resmon_wire
